#!/usr/bin/env bash
# CI: builds both Debian packages, checks them with lintian, installs them with
# apt-get, runs the installed server the way its systemd unit does (as _tessel,
# with CAP_NET_BIND_SERVICE only, options from the config file) on port 211,
# asks it with tessel-apserver-check, then purges the packages and checks that
# nothing of theirs is left. Installs and purges packages: for CI or a
# throw-away machine, as root.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TESSEL_DEB_BUILD_DIR:-$root/build-deb}
packages=(tessel-apserver tessel)
config=/etc/default/tessel-apserver
datadir=/var/lib/tessel
db=$datadir/plant.sqlite
fail() { echo "test-packages: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || fail "run as root: it installs and purges the packages"
for p in "${packages[@]}"; do
    if dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qv '^not-installed$'; then
        fail "$p is installed here; this check installs and purges it (apt-get purge ${packages[*]} first)"
    fi
done
[ ! -e "$db" ] || fail "$db exists; this check would put its demo database there"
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
cleanup() {
    [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
    rm -f "$db"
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

echo "== the demo plant in $db, as operations.md says"
sqlite3 "$db" <"$root/db/sqlite/schema.sql"
sqlite3 "$db" <"$root/db/demo.sql"
chown root:_tessel "$db"
chmod 0640 "$db"

echo "== the installed server as its unit's ExecStart runs it"
unit=/lib/systemd/system/tessel-apserver.service
setting() { sed -n "s/^$1=//p" "$unit"; }
[ "$(setting EnvironmentFile)" = "$config" ] || fail "the unit reads $(setting EnvironmentFile), not $config"
exec_start=$(setting ExecStart)
user=$(setting User)
group=$(setting Group)
# CAP_NET_BIND_SERVICE in the unit is net_bind_service for setpriv.
caps=$(setting AmbientCapabilities | tr 'A-Z ' 'a-z\n' | sed -n 's/^cap_/+/p' | paste -sd,)
[ "$caps" = "$(setting CapabilityBoundingSet | tr 'A-Z ' 'a-z\n' | sed -n 's/^cap_/+/p' | paste -sd,)" ] ||
    fail "the unit's ambient and bounding capabilities differ"
[ "$(setting NoNewPrivileges)" = yes ] || fail "the unit no longer sets NoNewPrivileges=yes"
echo "ExecStart=$exec_start as $user:$group with $caps, umask $(setting UMask)"
: >"$work/server.log"
# systemd splits $TESSEL_APSERVER_OPTS at white space and expands no patterns:
# the shell does the same with globbing off. The environment is the config
# file's only, as with EnvironmentFile=.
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
grep -E '^(Uid|CapEff|CapBnd|CapAmb|NoNewPrivs)' "/proc/$server_pid/status"
[ "$(awk '/^Uid/ { print $2 }' "/proc/$server_pid/status")" = "$(id -u "$user")" ] ||
    fail "the server does not run as $user"
grep -q '^CapEff:[[:space:]]*0000000000000400$' "/proc/$server_pid/status" ||
    fail "the server holds more than CAP_NET_BIND_SERVICE"

echo "== health check"
tessel-apserver-check --port=211 || fail "tessel-apserver-check: exit $?"
kill -TERM "$server_pid"
wait "$server_pid" || fail "the server did not stop cleanly on SIGTERM"
server_pid=

echo "== apt-get purge"
rm -f "$db"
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
