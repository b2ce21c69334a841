#!/usr/bin/env bash
# Builds Tessel, creates the demo database, starts tessel-apserver on
# 127.0.0.1:211 in the background and opens the station window.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TESSEL_BUILD_DIR:-$root/build}

bash "$root/scripts/install-deps.sh"
# The programs only (the station, the server and the hand-off's tessel-fru):
# the tests and benchmarks take most of a full build.
cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j"$(nproc)" --target tessel tessel-apserver tessel-fru

db="$build/demo.sqlite"
pidfile="$build/apserver.pid"
log="$build/apserver.log"

# A server left from an earlier run holds the port: stop it first.
if [ -f "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null; then
    kill "$(cat "$pidfile")"
    sleep 0.5
fi
rm -f "$db"
nohup "$build/apserver/tessel-apserver" --db "sqlite:$db" --init-demo --listen 127.0.0.1:211 \
    >/dev/null 2>"$log" &
echo $! >"$pidfile"
for _ in $(seq 50); do
    grep -q 'listening on' "$log" 2>/dev/null && break
    kill -0 "$(cat "$pidfile")" 2>/dev/null || break
    sleep 0.1
done
if ! grep -q 'listening on' "$log"; then
    echo "tessel-apserver did not start:" >&2
    cat "$log" >&2
    exit 1
fi
echo "tessel-apserver serves the demo database $db on 127.0.0.1:211 (pid $(cat "$pidfile"), log $log)."
echo "Demo serials: see db/demo.sql. Stop the server with: kill \$(cat $pidfile)"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "No display: the station needs a desktop session. Run it from one with" >&2
    echo "    cd <a working folder with send.bat> && $build/station/tessel" >&2
    echo "or without a desktop: xvfb-run $build/station/tessel" >&2
    exit 2
fi
workdir="$build/station-work"
mkdir -p "$workdir"
# A newer reference send.bat replaces the copy of an earlier demo.
cp -u "$root/packaging/hand-off/posix/send.bat" "$workdir/send.bat"
cd "$workdir"
# The reference send.bat finds tessel-fru here rather than on PATH.
export TESSEL_FRU="$build/fru/tessel-fru"
echo "The station writes VPD.TXT and runs send.bat in $workdir; FRU images go to $workdir/fru."
exec "$build/station/tessel"
