#!/usr/bin/env bash
# CI: builds both Debian packages, checks them with lintian, installs them with
# apt-get, checks what they hold (the plant database's SQL, the station's font
# and its start in ~/Tessel, the informational options), sets up a SQLite and
# then a PostgreSQL plant from the packaged files as docs/operations.md does,
# checks each with "tessel-apserver --check" as the guide runs it, runs the
# installed server the way its systemd unit does (as _tessel, with
# CAP_NET_BIND_SERVICE only, options from the config file) on port 211, asks
# it with tessel-apserver-check, then purges the packages and checks that
# nothing of theirs is left. Installs and purges packages: for CI or a
# throw-away machine, as root.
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
cleanup() {
    [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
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
