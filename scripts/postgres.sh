# Sourced by the test and benchmark scripts: a private, throw-away PostgreSQL
# server in a temporary folder, on a free loopback port.
#   start_test_postgres  sets TESSEL_TEST_PG (an admin URL) and TESSEL_PG_DIR
#   stop_test_postgres   stops it (and its standby) and removes its folder
# PostgreSQL refuses to run as root, so as root the server runs as the
# postgres user in a folder that user owns.

pg_bin() {
    local dir
    dir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
    [ -n "$dir" ] || { echo "PostgreSQL server binaries not found" >&2; return 1; }
    echo "$dir"
}

as_pg_owner() {
    if [ "$(id -u)" -eq 0 ]; then
        runuser -u postgres -- "$@"
    else
        "$@"
    fi
}

start_test_postgres() {
    local bin port
    bin=$(pg_bin)
    TESSEL_PG_DIR=$(mktemp -d /tmp/tessel-pg.XXXXXX)
    chmod 755 "$TESSEL_PG_DIR"
    [ "$(id -u)" -eq 0 ] && chown postgres: "$TESSEL_PG_DIR"
    as_pg_owner "$bin/initdb" -D "$TESSEL_PG_DIR/data" -U postgres --auth=trust \
        --encoding=UTF8 --locale=C.UTF-8 >"$TESSEL_PG_DIR/initdb.log" 2>&1 || {
        cat "$TESSEL_PG_DIR/initdb.log" >&2
        return 1
    }
    for _ in 1 2 3 4 5; do
        port=$((20000 + RANDOM % 20000))
        if as_pg_owner "$bin/pg_ctl" -D "$TESSEL_PG_DIR/data" -l "$TESSEL_PG_DIR/server.log" -w \
            -o "-p $port -k $TESSEL_PG_DIR -c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=300 -c wal_level=replica -c max_wal_senders=10" \
            start >/dev/null; then
            export TESSEL_TEST_PG="postgresql://postgres@127.0.0.1:$port/postgres"
            export TESSEL_PG_DIR TESSEL_PG_PORT=$port
            echo "PostgreSQL test server on 127.0.0.1:$port"
            return 0
        fi
    done
    cat "$TESSEL_PG_DIR/server.log" >&2
    return 1
}

stop_test_postgres() {
    stop_test_standby
    [ -n "${TESSEL_PG_DIR:-}" ] && [ -d "$TESSEL_PG_DIR/data" ] || return 0
    as_pg_owner "$(pg_bin)/pg_ctl" -D "$TESSEL_PG_DIR/data" -m immediate stop >/dev/null 2>&1 || true
    rm -rf "$TESSEL_PG_DIR"
}

# A streaming standby of the test server (after start_test_postgres): a base
# backup with -R (standby.signal and primary_conninfo), on a free port of its
# own. initdb --auth=trust already lets local replication connections in, and
# PostgreSQL's defaults (wal_level=replica, max_wal_senders=10, hot_standby=on)
# are what streaming needs; they are set anyway so a changed default shows.
#   start_test_standby  sets TESSEL_TEST_PG_STANDBY (an admin URL),
#                       TESSEL_PG_STANDBY_DIR (its data folder, whose
#                       configuration holds its port: pg_ctl -D DIR start
#                       brings it back as it was) and TESSEL_PG_STANDBY_PORT
#   stop_test_standby   stops it (stop_test_postgres calls it too)
start_test_standby() {
    local bin port dir
    bin=$(pg_bin)
    [ -n "${TESSEL_PG_PORT:-}" ] || { echo "start_test_standby: no primary" >&2; return 1; }
    dir=$TESSEL_PG_DIR/standby
    as_pg_owner "$bin/pg_basebackup" -h 127.0.0.1 -p "$TESSEL_PG_PORT" -U postgres -D "$dir" \
        -R -X stream -c fast >"$TESSEL_PG_DIR/basebackup.log" 2>&1 || {
        cat "$TESSEL_PG_DIR/basebackup.log" >&2
        return 1
    }
    for _ in 1 2 3 4 5; do
        port=$((20000 + RANDOM % 20000))
        # A hot standby needs at least the primary's max_connections.
        as_pg_owner sh -c "cat >>'$dir/postgresql.auto.conf'" <<CONF
port = $port
listen_addresses = '127.0.0.1'
unix_socket_directories = '$TESSEL_PG_DIR'
fsync = off
max_connections = 300
hot_standby = on
CONF
        if as_pg_owner "$bin/pg_ctl" -D "$dir" -l "$TESSEL_PG_DIR/standby.log" -w start \
            >/dev/null; then
            export TESSEL_TEST_PG_STANDBY="postgresql://postgres@127.0.0.1:$port/postgres"
            export TESSEL_PG_STANDBY_DIR=$dir TESSEL_PG_STANDBY_PORT=$port
            echo "PostgreSQL standby on 127.0.0.1:$port, streaming from port $TESSEL_PG_PORT"
            return 0
        fi
    done
    cat "$TESSEL_PG_DIR/standby.log" >&2
    return 1
}

stop_test_standby() {
    [ -n "${TESSEL_PG_STANDBY_DIR:-}" ] && [ -d "$TESSEL_PG_STANDBY_DIR" ] || return 0
    as_pg_owner "$(pg_bin)/pg_ctl" -D "$TESSEL_PG_STANDBY_DIR" -m immediate stop >/dev/null 2>&1 || true
}
