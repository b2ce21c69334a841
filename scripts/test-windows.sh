#!/usr/bin/env bash
# Installs the Windows station's MSI (scripts/build-windows.sh) with Wine's
# msiexec on a private Xvfb, then copies of it that tessel-stamp wrote for
# other server addresses over it, drives the installed station with real key
# events against a Linux tessel-apserver on the demo plant, and uninstalls it.
# It runs in a private network namespace, which holds the stamped address
# 10.77.0.1 for this test's server. The Wine session is in zh-TW: code page
# 950 and the Taiwanese regional formats.
# Ends with "windows: N passed, N failed"; exits 1 when a check failed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TESSEL_BUILD_DIR:-$root/build}
winbuild=${TESSEL_WINDOWS_BUILD_DIR:-$root/build-windows}

if [ -z "${TESSEL_WINDOWS_TEST_INSIDE:-}" ]; then
    bash "$root/scripts/install-deps.sh" windows
    # The Linux server, and the Linux station's VPD.TXT to compare with.
    [ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja >/dev/null
    cmake --build "$build" -j"$(nproc)" --target tessel-apserver tessel-vpd-reference
    if ! ls "$winbuild"/tessel-*-x64.msi >/dev/null 2>&1; then
        echo "No MSI in $winbuild: run scripts/build-windows.sh first." >&2
        exit 1
    fi
    # A mount namespace too: the plant CA joins the host's trust store there.
    unshare_flags=-nm
    [ "$(id -u)" -eq 0 ] || unshare_flags=-rnm
    exec unshare "$unshare_flags" env TESSEL_WINDOWS_TEST_INSIDE=1 bash "$0" "$@"
fi

# From here on a failure is a check's, counted and told at the end.
set +e
ip link set lo up
site_address=10.77.0.1
ip addr add "$site_address/32" dev lo
msi=$(ls "$winbuild"/tessel-*-x64.msi | head -n1)
work=$(mktemp -d /tmp/tessel-windows-test.XXXXXX)
server_pid=
xvfb_pid=
cleanup() {
    wineserver -k 2>/dev/null || true
    for pid in $server_pid $xvfb_pid; do kill "$pid" 2>/dev/null || true; done
    if [ -n "${TESSEL_KEEP_TEST_DIR:-}" ]; then echo "kept: $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

passed=0
failed=0
pass() {
    passed=$((passed + 1))
    echo "PASS: $1"
}
fail() {
    failed=$((failed + 1))
    echo "FAIL: $1" >&2
    [ -z "${2:-}" ] || printf '      %s\n' "$2" >&2
}
# check NAME COMMAND...: a pass when the command succeeds.
check() {
    local name=$1
    shift
    if "$@"; then pass "$name"; else fail "$name"; fi
}
# wait_for SECONDS COMMAND...: until the command succeeds; false at the limit.
# at_least N COMMAND...: the command prints a number of N or more.
at_least() {
    local n=$1
    shift
    test "$("$@")" -ge "$n"
}
wait_for() {
    local tenths=$(($1 * 10))
    shift
    for _ in $(seq "$tenths"); do
        "$@" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

# --- The plant CA in the trust store, before the prefix is made: Wine builds
# a new prefix's Root store (the machine's, as Schannel reads it) from the
# host's /etc/ssl/certs, as a Windows PC gets it from Group Policy.
plant_ca() {
    local certs=$work/certs
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
        -keyout "$work/plant-ca.key" -out "$work/plant-ca.pem" -days 30 \
        -subj "/CN=Plant Tessel CA" 2>/dev/null
    cp -rL /etc/ssl/certs "$certs"
    cp "$work/plant-ca.pem" "$certs/plant-tessel-ca.pem"
    cat "$work/plant-ca.pem" >>"$certs/ca-certificates.crt"
    openssl rehash "$certs" 2>/dev/null
    mount --bind "$certs" /etc/ssl/certs
}
plant_ca

# --- Wine, zh-TW, on its own display.
Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3>"$work/display" 2>/dev/null &
xvfb_pid=$!
wait_for 30 test -s "$work/display"
export DISPLAY=:$(cat "$work/display")
export WINEPREFIX=$work/prefix WINEARCH=win64 WINEDEBUG=-all
# No Mono or Gecko download dialogs, no menu entries on the Linux desktop.
export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe="
zh_tw() { LC_ALL=zh_TW.UTF-8 "$@"; }
zh_tw wine wineboot -i >/dev/null 2>&1
wineserver -w
drive_c=$WINEPREFIX/drive_c
installed=$drive_c/Program\ Files/Tessel
workdir=$drive_c/ProgramData/Tessel
station_exe='C:\Program Files\Tessel\tessel.exe'

# --- Install.
zh_tw wine msiexec /i "$(winepath -w "$msi")" /qn >"$work/msiexec.log" 2>&1
check "msiexec /i /qn exits 0" test $? -eq 0
missing=
for f in tessel.exe tessel-fru.exe Qt6Core.dll Qt6Gui.dll Qt6Network.dll Qt6Widgets.dll \
    libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll platforms/qwindows.dll; do
    [ -f "$installed/$f" ] || missing+=" $f"
done
[ -z "$missing" ] && pass "programs and DLLs under Program Files\\Tessel" ||
    fail "programs and DLLs under Program Files\\Tessel" "missing:$missing"
check "send.bat in the working folder ProgramData\\Tessel" test -f "$workdir/send.bat"
# Windows keeps an all-users shortcut under ProgramData, Wine in the user's
# Start menu: either is the Start menu.
shortcut=$(find "$drive_c" -path '*/Start Menu/Programs/Tessel station.lnk' | head -n1)
check "Start-menu shortcut" test -n "$shortcut"

# --- The site's copies. tessel-stamp refuses a plant CA for the MSI (Schannel
# takes no anchors of the program's own), writes the generic MSI's copy for
# 10.77.0.2 with TLS on the machine's store, then stamps that copy again for
# the site's address, plain. Each replaces the installed station (the same
# version), keeps the plant's own send.bat and names its server in the
# product's comments; tessel.exe --version reads its settings block.
station_version() { wine "$station_exe" --version 2>/dev/null | tr -d '\r'; }
uninstall_entries() { wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null | tr -d '\r'; }
install_the_stamped_copies() {
    local stamp=$root/packaging/tessel-stamp name
    name=$(basename "$msi")
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/ca.key" \
        -out "$work/ca.pem" -days 30 -subj "/CN=Plant CA" 2>/dev/null
    local refusal started
    refusal=$(bash "$stamp" --address=10.77.0.2 --tls --ca="$work/ca.pem" --out="$work/refused" "$msi" 2>&1)
    [ $? -eq 1 ] && grep -qF "is a Windows station: --ca does not work there; put the plant CA into the machines' Root store (group policy) and stamp with --tls alone" <<<"$refusal" &&
        [ -z "$(ls -A "$work/refused" 2>/dev/null)" ] &&
        pass "tessel-stamp: --ca for the MSI refused, nothing written" ||
        fail "tessel-stamp: --ca for the MSI refused, nothing written" "$refusal"
    started=$EPOCHREALTIME
    bash "$stamp" --address=10.77.0.2 --tls --out="$work/stamped" "$msi" >"$work/stamp.log" 2>&1
    check "tessel-stamp: the generic MSI for 10.77.0.2, TLS" test $? -eq 0
    bash "$stamp" --address="$site_address" --out="$work/site" "$work/stamped/$name" >>"$work/stamp.log" 2>&1
    check "tessel-stamp: that copy again for $site_address, plain" test $? -eq 0
    echo "two stamps in $(awk "BEGIN { printf \"%.1f\", $EPOCHREALTIME - $started }") s"
    site_msi=$work/site/$name
    cp "$workdir/send.bat" "$work/send.bat.reference"
    printf '@echo off\r\nREM the plant'"'"'s own hand-off\r\n' >"$workdir/send.bat"
    local copy settings summary
    for copy in "$work/stamped/$name" "$site_msi"; do
        if [ "$copy" = "$site_msi" ]; then
            settings="server $site_address port 211, TLS off"
        else
            settings="server 10.77.0.2 port 211, TLS on, system trust store"
        fi
        summary=$(head -n 1 <<<"$settings")
        zh_tw wine msiexec /i "$(winepath -w "$copy")" /qn >>"$work/msiexec.log" 2>&1
        check "msiexec /i: the copy for ${settings%%,*} over the installed station" test $? -eq 0
        [ "$(station_version | tail -n +2)" = "$settings" ] &&
            pass "tessel.exe --version: $summary" || fail "tessel.exe --version: $summary" "$(station_version)"
        [ "$(uninstall_entries | grep -c 'DisplayName.*Tessel station')" = 1 ] &&
            pass "one Tessel station installed" || fail "one Tessel station installed" "$(uninstall_entries)"
        check "its comments: Application server: ${summary#server }" \
            grep -qF "Application server: ${summary#server }" <<<"$(uninstall_entries)"
        check "the plant's send.bat kept" grep -q "the plant's own hand-off" "$workdir/send.bat"
    done
    cp "$work/send.bat.reference" "$workdir/send.bat"
}
install_the_stamped_copies

# --- Start-up with the server down: the last-chance report, exit code 1.
(cd "$workdir" && zh_tw wine "$station_exe" >/dev/null 2>"$work/startup.err"
    echo $? >"$work/startup.rc") &
report=$(timeout 90 xdotool search --sync --onlyvisible --name '^Application Error$' | head -n1) || true
if [ -n "$report" ]; then
    pass "the last-chance report's box"
    check "the window is never shown" test -z "$(xdotool search --onlyvisible --name '^Tessel$')"
    xdotool windowfocus --sync "$report" key Return
else
    fail "the last-chance report's box"
fi
wait_for 60 test -s "$work/startup.rc" || true
check "exit code 1 after the report" test "$(cat "$work/startup.rc" 2>/dev/null)" = 1
report_text=$(iconv -f CP950 -t UTF-8 "$work/startup.err" 2>/dev/null | tr -d '\r')
grep -Pzq "Exception ESocketError in module tessel\.exe at [0-9A-F]{8}\.\nWindows socket error: .+ \(10061\), on API 'connect'\.\n" <<<"$report_text" &&
    pass "the report's text: ESocketError, 10061 refused" ||
    fail "the report's text: ESocketError, 10061 refused" "$report_text"

# --- The server, and the Linux station's files for the same scans.
"$build/apserver/tessel-apserver" --db "sqlite:$work/demo.sqlite" --init-demo \
    --listen "$site_address:211" 2>"$work/apserver.log" &
server_pid=$!
wait_for 30 grep -q 'listening on' "$work/apserver.log"
# The Linux station reaches loopback: a server of its own there, for a while.
"$build/apserver/tessel-apserver" --db "sqlite:$work/demo.sqlite" --listen 127.0.0.1:2211 \
    2>"$work/reference-server.log" &
reference_server=$!
wait_for 30 grep -q 'listening on' "$work/reference-server.log"
mainboard='主板甲-01'
backplane='背板乙'
backplane_type='十二槽'
serials=(QA26I00101 2M26000201 1M26001201) # assembly, key-part, status lookups
mkdir "$work/expected"
: >"$work/expected/send.bat"
(cd "$work/expected" && LC_ALL=C.UTF-8 QT_QPA_PLATFORM=offscreen \
    "$build/tests/tessel-vpd-reference" 2211 "$mainboard" "$backplane" "$backplane_type" "${serials[@]}")
kill "$reference_server"
wait "$reference_server" 2>/dev/null
for s in "${serials[@]}"; do
    iconv -f UTF-8 -t CP950 "$work/expected/$s.TXT" >"$work/expected/$s.950"
done

# --- The station through its Start-menu shortcut: the window in SetupMode.
(cd "$work" && zh_tw wine start "$(winepath -w "$shortcut")" >/dev/null 2>&1) &
window=$(timeout 90 xdotool search --sync --onlyvisible --name '^Tessel$' | head -n1) || true
if [ -z "$window" ]; then
    fail "the window, with the server up"
    echo "windows: $passed passed, $((failed + 1)) failed"
    exit 1
fi
pass "the window, with the server up"
# The operator starts by clicking into the first entry (no field has the
# focus at first). With no window manager that click is also what activates
# the window under Wine.
# The window is raised first: a console of send.bat may lie over it.
clicked_into() { xdotool windowraise "$window" mousemove --window "$window" "$@" click 1; }
clicked_into 230 18
keys() { xdotool windowfocus --sync "$window" key --delay 50 "$@"; }
# send.bat's console takes the activation (SW_SHOW) when it opens, and
# Wine with no window manager does not give it back to the station when it
# closes; either can come in the middle of a typed serial. So a serial is
# typed once the consoles have closed (typed_now: with one open), after a
# click into Edit1, as an operator would.
consoles() { xdotool search --onlyvisible --name 'cmd\.exe' 2>/dev/null | wc -l; }
no_consoles() { test "$(consoles)" -eq 0; }
typed_now() {
    clicked_into 230 172
    xdotool windowfocus --sync "$window" type --delay 50 "$1"
}
typed() {
    wait_for 60 no_consoles
    typed_now "$1"
}
# Chinese comes in through the clipboard and Ctrl+V: Wine's keyboard driver
# does not pass on the characters that xdotool types beyond the keymap.
pasted() {
    printf '%s' "$1" | xclip -selection clipboard
    keys ctrl+v
}
# Enter moves on from the first two entries, Tab from the third to the
# confirm button.
board_run() {
    pasted "$mainboard"
    keys Return
    pasted "$backplane"
    keys Return
    pasted "$backplane_type"
    keys Tab Return
}
board_run

# --- One scan of each lookup: VPD.TXT in code page 950, send.bat's copy.
copies() { find "$workdir/handed-off" -mindepth 1 -maxdepth 1 -type d 2>/dev/null | wc -l; }
# The FRU's text fields are Latin-1: tessel-fru.exe refuses the Chinese
# entries, and naming them shows that it read code page 950.
fru_errors() { cat "$workdir"/handed-off/*/VPD.TXT.errors 2>/dev/null | iconv -f CP950 -t UTF-8; }
fru_refusals() { fru_errors | grep -c 'tessel-fru: no image written'; }
for i in "${!serials[@]}"; do
    s=${serials[$i]}
    typed "$s"
    keys Return
    if wait_for 60 at_least $((i + 1)) copies; then
        pass "$s: send.bat ran and kept a copy"
    else
        fail "$s: send.bat ran and kept a copy"
        continue
    fi
    # The copy is send.bat's first step, which may come before its console
    # is shown: the next serial waits for its last step, tessel-fru.exe,
    # and then for the console to close.
    wait_for 60 at_least $((i + 1)) fru_refusals
    if cmp -s "$workdir/VPD.TXT" "$work/expected/$s.950"; then
        pass "$s: VPD.TXT byte for byte in code page 950"
    else
        fail "$s: VPD.TXT byte for byte in code page 950" \
            "$(diff <(iconv -f CP950 -t UTF-8 "$workdir/VPD.TXT" | cat -A) <(iconv -f CP950 -t UTF-8 "$work/expected/$s.950" | cat -A) | head -n 10)"
    fi
done
vpd_lines=$(wc -l <"$workdir/VPD.TXT")
check "CR LF line ends" test "$(grep -c $'\r$' "$workdir/VPD.TXT")" -eq "$vpd_lines"
check "no byte-order mark" test "$(head -c 3 "$workdir/VPD.TXT" | od -An -tx1 | tr -d ' ')" != efbbbf
check "the Chinese entries in Big5" grep -q "$(iconv -f UTF-8 -t CP950 <<<"$mainboard")" "$workdir/VPD.TXT"
wait_for 60 at_least 3 fru_refusals
for s in "${serials[@]}"; do
    own=0
    for copy in "$workdir"/handed-off/*/VPD.TXT; do cmp -s "$copy" "$work/expected/$s.950" && own=$((own + 1)); done
    check "$s: one copy in handed-off, byte for byte" test $own -eq 1
done
grep -q 'board.product_name: character "主" (U+4E3B) is not in ISO 8859-1' <<<"$(fru_errors)" &&
    pass "tessel-fru.exe ran on each copy, read it in code page 950, left its reasons" ||
    fail "tessel-fru.exe ran on each copy, read it in code page 950, left its reasons" "$(fru_errors | head -n 5)"
typed QA26I09999
keys Return

# --- The log: copied out of the window as an operator would (Ctrl+A, Ctrl+C).
# From Edit1, Tab passes the two buttons to the log; Shift+Tab goes back.
today=$(date +%Y/%-m/%-d)
# zh-TW: short date yyyy/M/d; long time with 上午/下午 before a 12-hour hour.
stamp="$today (上午|下午) \d{1,2}:\d{2}:\d{2}"
log_has_not_found() {
    keys Tab Tab Tab ctrl+a ctrl+c
    log=$(xclip -o -selection clipboard 2>/dev/null | tr -d '\r')
    keys shift+Tab shift+Tab shift+Tab
    grep -q 'S/N(QA26I09999)' <<<"$log"
}
log=
wait_for 30 log_has_not_found
check "nothing found: no VPD.TXT" test ! -e "$workdir/VPD.TXT"
line_count=$(grep -c . <<<"$log" || true)
check "four log lines" test "$line_count" -eq 4
for s in "${serials[@]}"; do
    grep -Pq "^$stamp : S/N\($s\) 已完成$" <<<"$log" && pass "$s: the log line, Windows regional time stamp" ||
        fail "$s: the log line, Windows regional time stamp" "$log"
done
grep -Pq "^$stamp : S/N\(QA26I09999\) 搜尋不到資料$" <<<"$log" && pass "the not-found log line" ||
    fail "the not-found log line" "$log"

# --- send.bat: through cmd.exe, shown, in the working folder, not awaited.
# A probe that records where it runs, then waits to be released.
cp "$workdir/send.bat" "$work/send.bat.reference"
printf '@echo off\r\n>>probe.txt echo %%CD%%\r\n:wait\r\nif not exist release goto wait\r\n' \
    >"$workdir/send.bat"
# Both probes run in console windows of their own, titled after cmd.exe,
# which close when the batch ends (cmd /c). The second serial is typed once
# the first console is up.
typed QA26I00101
keys Return
wait_for 30 at_least 1 consoles
typed_now 2M26000201
keys Return
probes() { grep -c . "$workdir/probe.txt" 2>/dev/null; }
wait_for 60 at_least 2 probes &&
    pass "a second scan while the first send.bat still runs (not awaited)" ||
    fail "a second scan while the first send.bat still runs (not awaited)"
probe=$(head -n1 "$workdir/probe.txt" 2>/dev/null | tr -d '\r')
grep -qix 'C:\\ProgramData\\Tessel' <<<"$probe" && pass "send.bat runs in the working folder" ||
    fail "send.bat runs in the working folder" "$probe"
check "send.bat shown, in cmd.exe's console windows" test "$(consoles)" -ge 2
touch "$workdir/release"
wait_for 30 no_consoles && pass "cmd /c: the consoles close with the batch" ||
    fail "cmd /c: the consoles close with the batch"

# --- A send.bat that asks the operator: pause waits for a key in its
# console, while its scan's copy is there by name; the copy goes when
# send.bat has ended.
printf '@echo off\r\n>named.txt echo %%TESSEL_VPD%%\r\npause\r\n>answered.txt echo answered\r\n' \
    >"$workdir/send.bat"
typed QA26I00101
keys Return
if wait_for 60 test -s "$workdir/named.txt"; then
    copy=$(winepath -u "$(tr -d '\r' <"$workdir/named.txt")" 2>/dev/null)
    check "TESSEL_VPD names the scan's copy in sending\\, byte for byte" \
        cmp -s "$copy" "$work/expected/QA26I00101.950"
    sleep 2
    check "pause waits for the operator" test ! -e "$workdir/answered.txt"
    console=$(xdotool search --onlyvisible --name 'cmd\.exe' | head -n1)
    xdotool windowfocus --sync "$console" key Return
    wait_for 30 test -e "$workdir/answered.txt" && pass "pause goes on at a key in its console" ||
        fail "pause goes on at a key in its console"
    wait_for 30 test ! -e "$copy" && pass "the copy removed once send.bat has ended" ||
        fail "the copy removed once send.bat has ended" "$copy"
else
    fail "send.bat started with TESSEL_VPD"
fi
wait_for 30 no_consoles
cp "$work/send.bat.reference" "$workdir/send.bat"

# message_box_text [SECONDS]: the text of the box that the station put up,
# copied with Ctrl+C as on Windows; then the box is closed with Enter.
message_box_text() {
    local box=
    for _ in $(seq $((${1:-30} * 10))); do
        box=$(xdotool search --onlyvisible --name '^Tessel$' 2>/dev/null | grep -vx "$window" | head -n1) || true
        [ -n "$box" ] && break
        sleep 0.1
    done
    [ -n "$box" ] || return 1
    echo -n | xclip -selection clipboard
    xdotool windowfocus --sync "$box" key ctrl+c
    sleep 0.5
    xclip -o -selection clipboard 2>/dev/null | tr -d '\r'
    xdotool windowfocus --sync "$box" key Return
}

# --- Another program holds VPD.TXT open without sharing.
x86_64-w64-mingw32-gcc-posix -municode -O2 -o "$work/hold_file.exe" "$root/tests/windows/hold_file.c"
(cd "$workdir" && zh_tw wine "$work/hold_file.exe" VPD.TXT >"$work/hold.out" 2>/dev/null) &
wait_for 60 grep -q held "$work/hold.out"
typed 2M26000201
keys Return
box=$(message_box_text) || box=
grep -q 'I/O error 32' <<<"$box" && pass "VPD.TXT held by another program: I/O error 32" ||
    fail "VPD.TXT held by another program: I/O error 32" "$box"
touch "$workdir/VPD.TXT.release"
wait_for 30 sh -c "! pgrep -f hold_file.exe" || true
# Enter again retries the scan, which now goes through.
rm -f "$workdir/VPD.TXT"
keys Return
wait_for 60 cmp -s "$workdir/VPD.TXT" "$work/expected/2M26000201.950" &&
    pass "Enter retries the scan once the file is free" ||
    fail "Enter retries the scan once the file is free"
# Its send.bat done before the next serial is typed, as in the scans above.
wait_for 60 at_least 4 fru_refusals

# --- The server goes away: the socket error with Windows' error number.
kill "$server_pid"
wait "$server_pid" 2>/dev/null || true
server_pid=
# An idle station says nothing of the closed link; the next scan's connect
# fails and says so.
if box=$(message_box_text 3); then
    fail "server gone while idle: no box before a scan" "$box"
else
    pass "server gone while idle: no box before a scan"
fi
typed 1M26001201
keys Return
box=$(message_box_text) || box=
grep -Pq "Windows socket error: .+ \(100\d\d\), on API '\w+'" <<<"$box" &&
    pass "server gone: Windows socket error with a Winsock number" ||
    fail "server gone: Windows socket error with a Winsock number" "$box"

# --- Close the window, uninstall.
clicked_into 230 172
keys alt+F4
wait_for 30 sh -c "! xdotool search --onlyvisible --name '^Tessel\$' >/dev/null" &&
    pass "the window closes" || fail "the window closes"
zh_tw wine msiexec /x "$(winepath -w "$site_msi")" /qn >>"$work/msiexec.log" 2>&1
check "msiexec /x /qn exits 0" test $? -eq 0
check "uninstalled: Program Files\\Tessel gone" test ! -e "$installed"
check "uninstalled: the shortcut gone" test ! -e "$shortcut"
check "uninstalled: the working folder's send.bat kept" test -f "$workdir/send.bat"

# --- TLS: the site's copy stamped with --tls and no CA of its own trusts the
# machine's store (the plant CA above) through Schannel: a scan over TLS. A
# server whose certificate no trusted CA signed is refused with its reason.
# (Schannel takes no CA stamped into the station as an anchor: "The issuer
# certificate could not be found"; tessel-stamp refuses --ca for it above.)
tls_station() {
    local name tls_msi cert serial=1M26001201
    name=$(basename "$msi")
    bash "$root/packaging/tessel-stamp" --address="$site_address" --tls --out="$work/tls" "$msi" \
        >>"$work/stamp.log" 2>&1
    tls_msi=$work/tls/$name
    zh_tw wine msiexec /i "$(winepath -w "$tls_msi")" /qn >>"$work/msiexec.log" 2>&1
    check "TLS: msiexec /i the copy stamped with --tls" test $? -eq 0
    check "TLS: the MSI ships Schannel" test -f "$installed/tls/qschannelbackend.dll"
    printf 'subjectAltName=IP:%s\nextendedKeyUsage=serverAuth\n' "$site_address" >"$work/server.ext"
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/server.key" \
        -out "$work/server.csr" -subj "/CN=tessel-apserver $site_address" 2>/dev/null
    openssl x509 -req -in "$work/server.csr" -CA "$work/plant-ca.pem" -CAkey "$work/plant-ca.key" \
        -CAcreateserial -days 30 -extfile "$work/server.ext" -out "$work/server.pem" 2>/dev/null
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/rogue.key" \
        -out "$work/rogue.pem" -days 30 -subj "/CN=rogue" -addext "subjectAltName=IP:$site_address" \
        2>/dev/null
    for cert in server rogue; do
        "$build/apserver/tessel-apserver" --db "sqlite:$work/demo.sqlite" --require-tls \
            --listen "$site_address:211" --tls-cert="$work/$cert.pem" --tls-key="$work/$cert.key" \
            2>"$work/tls-$cert.log" &
        server_pid=$!
        wait_for 30 grep -q 'listening on' "$work/tls-$cert.log"
        (cd "$workdir" && zh_tw wine "$station_exe" >/dev/null 2>"$work/tls-$cert.err") &
        if [ "$cert" = server ]; then
            window=$(timeout 90 xdotool search --sync --onlyvisible --name '^Tessel$' | head -n1) || true
            if [ -n "$window" ]; then
                pass "TLS: the window, its hello over TLS"
                local before
                before=$(copies)
                clicked_into 230 18
                board_run
                typed "$serial"
                keys Return
                wait_for 60 at_least $((before + 1)) copies &&
                    pass "TLS: a scan over TLS, send.bat ran" || fail "TLS: a scan over TLS, send.bat ran"
                clicked_into 230 172
                keys alt+F4
                wait_for 30 sh -c "! xdotool search --onlyvisible --name '^Tessel\$' >/dev/null"
            else
                fail "TLS: the window, its hello over TLS" "$(iconv -f CP950 -t UTF-8 "$work/tls-$cert.err")"
            fi
        else
            report=$(timeout 90 xdotool search --sync --onlyvisible --name '^Application Error$' | head -n1) || true
            [ -n "$report" ] && xdotool windowfocus --sync "$report" key Return
            wait_for 30 sh -c "! pgrep -f tessel.exe >/dev/null"
            grep -q "TLS: the server's certificate is untrusted" <(iconv -f CP950 -t UTF-8 "$work/tls-$cert.err") &&
                pass "TLS: a server no trusted CA signed is refused: untrusted" ||
                fail "TLS: a server no trusted CA signed is refused: untrusted" \
                    "$(iconv -f CP950 -t UTF-8 "$work/tls-$cert.err")"
        fi
        kill "$server_pid"
        wait "$server_pid" 2>/dev/null
        server_pid=
    done
    zh_tw wine msiexec /x "$(winepath -w "$tls_msi")" /qn >>"$work/msiexec.log" 2>&1
    check "TLS: msiexec /x the TLS copy" test $? -eq 0
}
tls_station

echo "windows: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
