@echo off
rem Reference hand-off for the station on Windows, where it runs as
rem "cmd /c send.bat" in the station's working folder, its own scan's VPD.TXT
rem named by TESSEL_VPD: keeps a copy of that file in handed-off\ and turns
rem the copy into one IPMI FRU image per board in fru\, for any
rem EEPROM writer to program (docs/fru.md). A plant replaces this file with
rem its own send.bat.
rem The station neither waits for this script nor shows what it prints, so a
rem hand-off leaves tessel-fru's reasons or warnings beside its copy, in
rem .errors. Run by hand, it takes VPD.TXT.
setlocal
if not defined TESSEL_VPD set "TESSEL_VPD=VPD.TXT"
if not defined TESSEL_FRU set "TESSEL_FRU=%ProgramFiles%\Tessel\tessel-fru.exe"
if not exist handed-off\ mkdir handed-off
if not exist handed-off\ exit /b 1

rem A folder of its own for each hand-off, claimed by mkdir, which fails when
rem the folder exists: scans handed off in the same instant never share one.
rem Whether it failed is read from what it says, not from || (Wine's cmd runs
rem the || branch after a mkdir that succeeded).
set tries=0
:claim
set /a tries+=1
if %tries% gtr 100 exit /b 1
set "folder=handed-off\VPD-%RANDOM%%RANDOM%"
for /f "delims=" %%e in ('mkdir "%folder%" 2^>^&1') do goto claim
set "copy=%folder%\VPD.TXT"

copy /b "%TESSEL_VPD%" "%copy%" >nul

if exist "%TESSEL_FRU%" goto convert
>"%copy%.errors" echo send.bat: %TESSEL_FRU% not found: install tessel-fru or set TESSEL_FRU to its path
type "%copy%.errors" 1>&2
exit /b 9009

:convert
"%TESSEL_FRU%" --out fru "%copy%" 2>"%copy%.errors"
set status=%ERRORLEVEL%
for %%f in ("%copy%.errors") do if %%~zf equ 0 del "%copy%.errors"
if %status% equ 0 exit /b 0
type "%copy%.errors" 1>&2
exit /b %status%
