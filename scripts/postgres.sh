# Sourced by the test and benchmark scripts: a private, throw-away PostgreSQL
# server in a temporary folder, on a free loopback port.
#   start_test_postgres  sets TESSEL_TEST_PG (an admin URL) and TESSEL_PG_DIR
#   stop_test_postgres   stops it and removes its folder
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
            -o "-p $port -k $TESSEL_PG_DIR -c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=300" \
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
    [ -n "${TESSEL_PG_DIR:-}" ] && [ -d "$TESSEL_PG_DIR/data" ] || return 0
    as_pg_owner "$(pg_bin)/pg_ctl" -D "$TESSEL_PG_DIR/data" -m immediate stop >/dev/null 2>&1 || true
    rm -rf "$TESSEL_PG_DIR"
}
