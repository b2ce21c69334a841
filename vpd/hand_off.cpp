#include "vpd/hand_off.h"

#include <QDir>
#include <QProcess>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

void startSendBat() {
    QProcess process;
    process.setWorkingDirectory(QDir::currentPath());
#ifdef Q_OS_WIN
    // "cmd /c send.bat" in a console window of its own, shown (SW_SHOW).
    process.setProgram(QStringLiteral("cmd.exe"));
    process.setNativeArguments(QStringLiteral("/c send.bat"));
    process.setCreateProcessArgumentsModifier([](QProcess::CreateProcessArguments *args) {
        args->flags &= ~DWORD(CREATE_NO_WINDOW);
        args->flags |= CREATE_NEW_CONSOLE;
        args->startupInfo->dwFlags |= STARTF_USESHOWWINDOW;
        args->startupInfo->wShowWindow = SW_SHOW;
    });
#else
    // A fixed interpreter path, so PATH cannot choose the shell. The detached
    // start leaves no zombie behind.
    process.setProgram(QStringLiteral("/bin/sh"));
    process.setArguments({QStringLiteral("send.bat")});
#endif
    process.startDetached();
}
