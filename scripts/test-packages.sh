#!/usr/bin/env bash
# CI: builds both Debian packages, checks them with lintian, installs them with
# apt-get, checks what they hold (the plant database's SQL, the station's font
# and its start in ~/Tessel, the informational options), sets up a SQLite and
# then a PostgreSQL plant from the packaged files as docs/operations.md does,
# checks each with "tessel-apserver --check" as the guide runs it, runs the
# installed server the way its systemd unit does (as _tessel, with
# CAP_NET_BIND_SERVICE only, options from the config file) on port 211, asks
# it with tessel-apserver-check; stamps the generic station for another
# server address with the installed tessel-stamp, installs that copy over the
# generic one and scans with it (the window driven on a private Xvfb) in
# private network namespaces where two servers hold that address in turn;
# then purges the packages and checks that nothing of theirs is left.
# Installs and purges packages: for CI or a throw-away machine, as root.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TESSEL_DEB_BUILD_DIR:-$root/build-deb}
packages=(tessel-apserver tessel)
config=/etc/default/tessel-apserver
datadir=/var/lib/tessel
db=$datadir/plant.sqlite
share=/usr/share/tessel-apserver
pgpass=/etc/tessel-apserver.pgpass
fail() { echo "test-packages: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || fail "run as root: it installs and purges the packages"
for p in "${packages[@]}"; do
    if dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qv '^not-installed$'; then
        fail "$p is installed here; this check installs and purges it (apt-get purge ${packages[*]} first)"
    fi
done
[ ! -e "$db" ] || fail "$db exists; this check would put its demo database there"
[ ! -e "$pgpass" ] || fail "$pgpass exists; this check would write its own there"
if ss -Hltn 'sport = :211' | grep -q .; then
    ss -Hltnp 'sport = :211' >&2
    fail "port 211 is taken (a demo server of run-demo.sh? stop it: kill \$(cat build/apserver.pid))"
fi

bash "$root/scripts/build-packages.sh"
debs=("$build"/tessel-apserver_*.deb "$build"/tessel_*.deb)

echo "== lintian"
lintian --fail-on error --suppress-tags initial-upload-closes-no-bugs "${debs[@]}"

work=$(mktemp -d)
server_pid=
. "$root/scripts/postgres.sh"
# What the stamped station's scans start (below): processes, namespaces.
site_pids=()
site_namespaces=()
stop_site_network() {
    local pid ns
    for pid in "${site_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for ns in "${site_namespaces[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
    site_pids=()
    site_namespaces=()
}
cleanup() {
    [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
    stop_site_network
    stop_test_postgres
    rm -f "$db" "$pgpass"
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -q "${packages[@]}" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

echo "== apt-get install"
DEBIAN_FRONTEND=noninteractive apt-get install -y -q -o Dpkg::Use-Pty=0 "${debs[@]}"
for p in "${packages[@]}"; do
    dpkg-query -L "$p" >>"$work/files"
done
dpkg-query -W -f='${Conffiles}\n' tessel-apserver | awk 'NF { print $1 }' >"$work/conffiles"
grep -qx "$config" "$work/conffiles" || fail "$config is not a conffile"
id _tessel >/dev/null || fail "the package did not create the user _tessel"
[ "$(stat -c %U:%G:%a "$datadir")" = "root:_tessel:750" ] || fail "$datadir: $(stat -c %U:%G:%a "$datadir")"
systemd-analyze verify /lib/systemd/system/tessel-apserver.service

echo "== what the packages hold"
for f in sqlite/schema.sql postgresql/schema.sql postgresql/role.sql postgresql/pg_hba.conf.example demo.sql; do
    [ -s "$share/$f" ] || fail "$share/$f is missing"
done
for page in man1/tessel.1.gz man1/tessel-fru.1.gz man8/tessel-apserver.8.gz man8/tessel-apserver-check.8.gz; do
    [ -f "/usr/share/man/$page" ] || fail "no man page $page"
done
# The informational options need no display.
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM tessel --version | grep -qx 'tessel [0-9.]*' ||
    fail "tessel --version"
tessel-fru --version | grep -qx 'tessel-fru [0-9.]*' || fail "tessel-fru --version"
! tessel-apserver-check --help | grep -q -- --help-all || fail "tessel-apserver-check --help lists Qt's options"

echo "== the station's labels in a font of its dependencies"
font_files=$(dpkg-query -W -f='${Depends}' tessel | tr ',|' '\n\n' | sed 's/(.*//; s/ //g' |
    grep '^fonts-' | while read -r p; do dpkg-query -L "$p" 2>/dev/null; done |
    grep -E '\.(ttf|ttc|otf)$' || true)
[ -n "$font_files" ] || fail "the station depends on no installed font"
labels=$(grep -ohP '[\x{3000}-\x{9fff}\x{ff00}-\x{ffef}]' "$root"/station/*.ui "$root"/station/*.cpp "$root"/vpd/*.cpp | sort -u)
[ -n "$labels" ] || fail "no Chinese labels found in the station's sources"
for c in $labels; do
    code=$(printf '%s' "$c" | iconv -f UTF-8 -t UTF-32BE | od -An -tx1 | tr -d ' \n' | sed 's/^0*//')
    fc-list ":charset=$code" file | sed 's/: *$//' | grep -qxF "$font_files" ||
        fail "no font of the station's dependencies draws $c (U+$code)"
done
echo "drawn by $(echo "$font_files" | head -n 1): $(echo $labels | tr -d ' ')"

echo "== the desktop entry starts the station in ~/Tessel with a send.bat"
grep -qx 'Exec=/usr/share/tessel/start-tessel' /usr/share/applications/tessel.desktop ||
    fail "the desktop entry does not start /usr/share/tessel/start-tessel"
home=$work/home
mkdir -p "$home/bin"
# A stand-in station that tells where it was started.
printf '#!/bin/sh\npwd >"$HOME/started-in"\n' >"$home/bin/tessel"
chmod +x "$home/bin/tessel"
HOME=$home PATH=$home/bin:/usr/bin:/bin /usr/share/tessel/start-tessel
[ "$(cat "$home/started-in")" = "$home/Tessel" ] || fail "started in $(cat "$home/started-in")"
cmp -s "$home/Tessel/send.bat" /usr/share/tessel/send.bat || fail "no reference send.bat in ~/Tessel"
echo 'echo the site hand-off' >"$home/Tessel/send.bat"
HOME=$home PATH=$home/bin:/usr/bin:/bin /usr/share/tessel/start-tessel
grep -q 'the site hand-off' "$home/Tessel/send.bat" || fail "start-tessel wrote over the site's send.bat"

unit=/lib/systemd/system/tessel-apserver.service
setting() { sed -n "s/^$1=//p" "$unit"; }
[ "$(setting EnvironmentFile)" = "$config" ] || fail "the unit reads $(setting EnvironmentFile), not $config"
[ "$(setting RestartPreventExitStatus)" = "2 78" ] ||
    fail "the unit restarts on a bad command line or a configuration error"
exec_start=$(setting ExecStart)
user=$(setting User)
group=$(setting Group)
# CAP_NET_BIND_SERVICE in the unit is net_bind_service for setpriv.
caps=$(setting AmbientCapabilities | tr 'A-Z ' 'a-z\n' | sed -n 's/^cap_/+/p' | paste -sd,)
[ "$caps" = "$(setting CapabilityBoundingSet | tr 'A-Z ' 'a-z\n' | sed -n 's/^cap_/+/p' | paste -sd,)" ] ||
    fail "the unit's ambient and bounding capabilities differ"
[ "$(setting NoNewPrivileges)" = yes ] || fail "the unit no longer sets NoNewPrivileges=yes"

# "tessel-apserver --check" as operations.md runs it before a restart: the
# config file's options, as the service's user.
check_as_guide() {
    (set -af; . "$config"; exec runuser -u _tessel -- tessel-apserver --check $TESSEL_APSERVER_OPTS)
}
# A check that must fail with the exit code and the text given.
check_fails() {
    local code=0
    check_as_guide >"$work/check.out" 2>&1 || code=$?
    cat "$work/check.out"
    [ "$code" = "$1" ] || fail "--check exited $code, not $1"
    [ "$(wc -l <"$work/check.out")" = 1 ] || fail "--check printed more than one line"
    grep -qF "$2" "$work/check.out" || fail "--check did not say: $2"
}

# The server as the unit's ExecStart runs it. systemd splits
# $TESSEL_APSERVER_OPTS at white space and expands no patterns: the shell does
# the same with globbing off. The environment is the config file's only, as
# with EnvironmentFile=.
start_as_unit() {
    echo "ExecStart=$exec_start as $user:$group with $caps, umask $(setting UMask)"
    : >"$work/server.log"
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin /bin/sh -c '
        set -a -f; . '"$config"'; set +a
        umask '"$(setting UMask)"'
        exec setpriv --reuid='"$user"' --regid='"$group"' --init-groups --no-new-privs \
            --inh-caps=-all,'"$caps"' --ambient-caps=-all,'"$caps"' --bounding-set=-all,'"$caps"' \
            -- '"$exec_start" 2>"$work/server.log" &
    server_pid=$!
    for _ in $(seq 100); do
        grep -q 'listening on' "$work/server.log" && break
        kill -0 "$server_pid" 2>/dev/null || break
        sleep 0.1
    done
    cat "$work/server.log"
    grep -q 'listening on 0.0.0.0:211' "$work/server.log" || fail "the installed server did not start"
}

stop_server() {
    kill -TERM "$server_pid"
    wait "$server_pid" || fail "the server did not stop cleanly on SIGTERM"
    server_pid=
    tail -n 1 "$work/server.log" | grep -qx 'tessel-apserver: stopped' || fail "no stop line"
}

# --- The site's station: the generic package stamped with tessel-stamp for
# the site's server address, which belongs to the service: two servers hold
# it in turn, as keepalived would move it.
site_address=10.77.0.1

stamp_the_station() {
    echo "== tessel-stamp: the generic station for a server at $site_address"
    dpkg-query -W -f='${Recommends}\n' tessel-apserver | grep -q 'msitools' ||
        fail "the server package does not recommend tessel-stamp's tools"
    local started=$EPOCHREALTIME
    tessel-stamp --address="$site_address" --out="$work/site" "$build"/tessel_*.deb
    echo "stamped in $(awk "BEGIN { printf \"%.1f\", $EPOCHREALTIME - $started }") s"
    stamped=$(ls "$work"/site/tessel_*+stamp*_*.deb)
    lintian --fail-on error --suppress-tags initial-upload-closes-no-bugs "$stamped"
    dpkg-deb --field "$stamped" Description | tee "$work/description"
    [ "$(head -n 1 "$work/description")" = "operator station of a Tessel line, server $site_address" ] ||
        fail "the stamped package's synopsis does not name $site_address"
    grep -qx " Application server: $site_address port 211, TLS off." "$work/description" ||
        fail "the stamped package's description does not name $site_address"
    if tessel-stamp --address="$site_address" --out="$work/site" "$build"/tessel-apserver_*.deb 2>"$work/refused"; then
        fail "tessel-stamp stamped the server package"
    fi
    grep -q 'is the package tessel-apserver, not the station tessel' "$work/refused" || fail "$(cat "$work/refused")"
    # Over the generic package: a newer version.
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q -o Dpkg::Use-Pty=0 "$stamped"
    dpkg-query -W -f='${Version}\n' tessel | grep -q '+stamp' || fail "apt kept the generic station"
    dpkg --verify tessel || fail "the stamped package's md5sums do not match its files"
    [ "$(env -u DISPLAY tessel --version | sed -n 2p)" = "server $site_address port 211, TLS off" ] ||
        fail "tessel --version: $(tessel --version)"
}

# The line's network: the station's namespace and a bridge to two servers'
# namespaces, A (10.77.0.11) and B (10.77.0.12).
start_site_network() {
    local ns
    for ns in line a b; do
        ip netns add "tessel-test-$ns-$$"
        site_namespaces+=("tessel-test-$ns-$$")
        ip -n "tessel-test-$ns-$$" link set lo up
    done
    local line=tessel-test-line-$$
    ip -n "$line" link add br0 type bridge
    ip -n "$line" addr add 10.77.0.100/24 dev br0
    ip -n "$line" link set br0 up
    for ns in a b; do
        ip -n "$line" link add "to-$ns" type veth peer name eth0 netns "tessel-test-$ns-$$"
        ip -n "$line" link set "to-$ns" master br0 up
        ip -n "tessel-test-$ns-$$" link set eth0 up
    done
    ip -n "tessel-test-a-$$" addr add 10.77.0.11/24 dev eth0
    ip -n "tessel-test-b-$$" addr add 10.77.0.12/24 dev eth0
}

# wait_for SECONDS COMMAND...: until the command succeeds; false at the limit.
wait_for() {
    local tenths=$(($1 * 10))
    shift
    for _ in $(seq "$tenths"); do
        "$@" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

# The floating address moved as keepalived moves it: off one server, onto
# the other, and a gratuitous ARP so that the line's neighbours learn where.
move_site_address() {
    ip -n "tessel-test-$1-$$" addr del "$site_address/24" dev eth0
    ip -n "tessel-test-$2-$$" addr add "$site_address/24" dev eth0
    ip netns exec "tessel-test-$2-$$" arping -q -U -c 2 -I eth0 "$site_address"
}

# One scan typed into the station's window; VPD.TXT written for it and the
# request in the log of the server that should have answered.
scan_served_by() {
    local serial=$1 server=$2
    rm -f "$work/line/VPD.TXT"
    xdotool windowfocus --sync "$window" type --delay 50 "$serial"
    xdotool windowfocus --sync "$window" key Return
    wait_for 60 test -s "$work/line/VPD.TXT" || fail "$serial: no VPD.TXT"
    grep -q '^\[Mainboard\]' "$work/line/VPD.TXT" || fail "$serial: VPD.TXT holds no board"
    # Request lines are written in batches.
    wait_for 30 grep -q "serial=\"$serial\" rows=" "$work/server-$server.log" ||
        fail "$serial: server $server did not answer it"
    echo "$serial: answered by server $server through $site_address"
}

scan_through_the_site_address() {
    echo "== the stamped station's scans through $site_address: server A holds it, then B"
    start_site_network
    ip -n "tessel-test-a-$$" addr add "$site_address/24" dev eth0
    # Both listen on every interface, as the guide says for a floating address.
    local server_a server_b
    ip netns exec "tessel-test-a-$$" tessel-apserver --db="sqlite:$db" --listen=0.0.0.0:211 2>"$work/server-a.log" &
    server_a=$!
    ip netns exec "tessel-test-b-$$" tessel-apserver --db="sqlite:$db" --listen=0.0.0.0:211 2>"$work/server-b.log" &
    server_b=$!
    site_pids+=("$server_a" "$server_b")
    wait_for 30 grep -q 'listening on' "$work/server-a.log" || fail "server A did not start"
    wait_for 30 grep -q 'listening on' "$work/server-b.log" || fail "server B did not start"
    Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3>"$work/display" 2>/dev/null &
    site_pids+=($!)
    wait_for 30 test -s "$work/display" || fail "Xvfb did not start"
    export DISPLAY=:$(cat "$work/display")
    mkdir -p "$work/line"
    : >"$work/line/send.bat"
    (cd "$work/line" && exec ip netns exec "tessel-test-line-$$" tessel) 2>"$work/station.log" &
    site_pids+=($!)
    window=$(timeout 60 xdotool search --sync --onlyvisible --name '^Tessel$' | head -n 1) ||
        fail "no station window: $(cat "$work/station.log")"
    # The board run: a click into the first entry, as an operator starts.
    xdotool mousemove --window "$window" 230 18 click 1
    xdotool windowfocus --sync "$window" type --delay 50 MB-01
    xdotool windowfocus --sync "$window" key Return
    xdotool windowfocus --sync "$window" type --delay 50 BP-02
    xdotool windowfocus --sync "$window" key Return
    xdotool windowfocus --sync "$window" type --delay 50 12
    xdotool windowfocus --sync "$window" key Tab Return
    scan_served_by QA26I00101 a
    # A stopped with SIGTERM answers what it received and closes the
    # station's link; the station's next scan connects to the address again,
    # which B now holds.
    kill -TERM "$server_a"
    wait "$server_a" || fail "server A did not stop cleanly"
    move_site_address a b
    scan_served_by 2M26000201 b
    ! grep -q 'serial="2M26000201"' "$work/server-a.log" || fail "server A answered after its stop"
    kill "$server_b"
    stop_site_network
    unset DISPLAY
}

echo "== a SQLite plant in $db from the packaged SQL, as operations.md says"
sqlite3 "$db" <"$share/sqlite/schema.sql"
sqlite3 "$db" <"$share/demo.sql"
chmod 0600 "$db"
check_fails 78 "cannot be read by user _tessel (permission denied"
install -o root -g _tessel -m 0640 "$db" "$db.new"
mv "$db.new" "$db"
check_as_guide || fail "tessel-apserver --check: exit $?"

echo "== the installed server as its unit's ExecStart runs it"
start_as_unit
grep -E '^(Uid|CapEff|CapBnd|CapAmb|NoNewPrivs)' "/proc/$server_pid/status"
[ "$(awk '/^Uid/ { print $2 }' "/proc/$server_pid/status")" = "$(id -u "$user")" ] ||
    fail "the server does not run as $user"
grep -q '^CapEff:[[:space:]]*0000000000000400$' "/proc/$server_pid/status" ||
    fail "the server holds more than CAP_NET_BIND_SERVICE"
echo "== health check"
tessel-apserver-check --port=211 || fail "tessel-apserver-check: exit $?"
stop_server
stamp_the_station
scan_through_the_site_address
rm -f "$db"

echo "== a PostgreSQL plant from the packaged SQL, as operations.md says"
start_test_postgres
admin=(runuser -u postgres -- psql -qX -v ON_ERROR_STOP=1 -h "$TESSEL_PG_DIR" -p "$TESSEL_PG_PORT")
"${admin[@]}" -c 'CREATE DATABASE plant'
for f in postgresql/schema.sql demo.sql postgresql/role.sql; do
    "${admin[@]}" -d plant -f "$share/$f"
done
"${admin[@]}" -c "ALTER ROLE tessel_reader PASSWORD 'reader-secret'"
# The example's line, for a server on the database's own machine, above
# Debian's own rule for loopback TCP (the administrator comes in by the socket).
hba=$("${admin[@]}" -Atc 'SHOW hba_file')
sed -n 's/^#host\( *plant *tessel_reader *127\.0\.0\.1\/32 *scram-sha-256\)$/host\1/p' \
    "$share/postgresql/pg_hba.conf.example" | grep . >"$work/hba" || fail "no loopback line in the pg_hba.conf example"
echo 'host all all 127.0.0.1/32 scram-sha-256' >>"$work/hba"
cat "$hba" >>"$work/hba"
cp "$work/hba" "$hba"
"${admin[@]}" -c 'SELECT pg_reload_conf()' >/dev/null
install -o _tessel -g _tessel -m 0600 /dev/null "$pgpass"
echo "127.0.0.1:$TESSEL_PG_PORT:plant:tessel_reader:reader-secret" >"$pgpass"
cat >"$config" <<CONF
TESSEL_APSERVER_OPTS="--db=postgresql://tessel_reader@127.0.0.1:$TESSEL_PG_PORT/plant?sslmode=prefer --listen=0.0.0.0:211"
PGPASSFILE=$pgpass
CONF
check_as_guide || fail "tessel-apserver --check: exit $?"
sed -i 's|/plant?|/plnat?|' "$config"
check_fails 78 "has no line for 127.0.0.1:$TESSEL_PG_PORT:plnat:tessel_reader"
sed -i 's|/plnat?|/plant?|' "$config"
start_as_unit
tessel-apserver-check --port=211 | tee "$work/check.out" || fail "tessel-apserver-check: exit $?"
grep -q '(postgresql)' "$work/check.out" || fail "the health check did not reach PostgreSQL"
stop_server
stop_test_postgres

echo "== apt-get purge"
rm -f "$pgpass"
DEBIAN_FRONTEND=noninteractive apt-get purge -y -q -o Dpkg::Use-Pty=0 "${packages[@]}"
left=()
while read -r path; do
    # Folders such as /usr/bin stay, owned by other packages; files may not.
    if [ -e "$path" ] && [ ! -d "$path" ]; then left+=("$path"); fi
done <"$work/files"
for path in $(cat "$work/conffiles") "$datadir" /usr/share/doc/tessel-apserver /usr/share/doc/tessel \
    /usr/share/tessel /var/lib/systemd/deb-systemd-helper-enabled/multi-user.target.wants/tessel-apserver.service \
    /var/lib/systemd/deb-systemd-helper-enabled/tessel-apserver.service.dsh-also; do
    if [ -e "$path" ]; then left+=("$path"); fi
done
for p in "${packages[@]}"; do
    if dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qv '^not-installed$'; then
        left+=("dpkg still knows $p")
    fi
done
[ "${#left[@]}" -eq 0 ] || fail "left after the purge: ${left[*]}"
# Debian policy keeps system users on purge: files may still belong to them.
echo "test-packages: all good (the system user _tessel stays, as Debian policy allows)"
