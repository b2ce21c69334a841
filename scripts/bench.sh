#!/usr/bin/env bash
# Runs the benchmarks of bench/ and writes their table with every ratio and
# target: bench/results.md (full mode) or bench/data/results-quick.md (--quick).
#   bash scripts/bench.sh          plants of 10 000 and 1 000 000 units, full runs
#   bash scripts/bench.sh --quick  a large plant of 100 000 units, short runs
# Builds into build-bench/ (Release). Plants are generated into bench/data/
# and reused while their parameters stay the same; the PostgreSQL plants live
# in a private server whose data folder is bench/data/pg.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TESSEL_BENCH_BUILD_DIR:-$root/build-bench}
data=$root/bench/data
mode=full
[ "${1:-}" = "--quick" ] && mode=quick

small_units=10000
if [ "$mode" = quick ]; then
    large_units=100000 count=300 warmup=50 seconds=3 scans=200 startups=5
    report=$data/results-quick.md
else
    large_units=1000000 count=2000 warmup=200 seconds=10 scans=1000 startups=15
    report=$root/bench/results.md
fi
clients=64 idle_connections=1000

bash "$root/scripts/install-deps.sh"
if ! dpkg-query -W -f='${Status}' libxcb1-dev 2>/dev/null | grep -q 'install ok installed'; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends libxcb1-dev
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 --target tessel tessel-apserver tessel-plantgen tessel-bench \
    tessel-bench-scan tessel-bench-startup

bench=$build/bench/tessel-bench
apserver=$build/apserver/tessel-apserver
mkdir -p "$data"
figures=$data/figures-$mode.txt
: >"$figures"
record() { echo "$*" >>"$figures"; }
log() { echo "== $*" >&2; }

work=$(mktemp -d /tmp/tessel-bench.XXXXXX)
server_pids=()
cleanup() {
    for pid in "${server_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    stop_bench_postgres
    rm -rf "$work"
}

# --- PostgreSQL: a private server on a free loopback port, data kept in bench/data/pg.
. "$root/scripts/postgres.sh"
pg_dir=$data/pg
pg_port=
start_bench_postgres() {
    local bin
    bin=$(pg_bin)
    if [ ! -f "$pg_dir/data/PG_VERSION" ]; then
        rm -rf "$pg_dir"
        mkdir -p "$pg_dir"
        [ "$(id -u)" -eq 0 ] && chown postgres: "$pg_dir"
        as_pg_owner "$bin/initdb" -D "$pg_dir/data" -U postgres --auth=trust --encoding=UTF8 \
            --locale=C.UTF-8 >"$work/initdb.log" 2>&1 || { cat "$work/initdb.log" >&2; return 1; }
    fi
    for _ in 1 2 3 4 5; do
        pg_port=$((20000 + RANDOM % 20000))
        if as_pg_owner "$bin/pg_ctl" -D "$pg_dir/data" -l "$pg_dir/server.log" -w \
            -o "-p $pg_port -k $pg_dir -c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=300 -c shared_buffers=256MB" \
            start >/dev/null; then
            return 0
        fi
    done
    cat "$pg_dir/server.log" >&2
    return 1
}
stop_bench_postgres() {
    [ -n "$pg_port" ] || return 0
    as_pg_owner "$(pg_bin)/pg_ctl" -D "$pg_dir/data" -m fast stop >/dev/null 2>&1 || true
    pg_port=
}
psql_admin() { "$(pg_bin)/psql" -X -q -h 127.0.0.1 -p "$pg_port" -U postgres "$@"; }
pg_url() { echo "postgresql://postgres@127.0.0.1:$pg_port/$1"; }

load_at_start=$(cut -d' ' -f1-3 /proc/loadavg)
trap cleanup EXIT
start_bench_postgres
log "PostgreSQL on 127.0.0.1:$pg_port"

# --- Plants. A plant is reused when its parameters file matches.
plant_params() { echo "units=$1 boards-per-unit=8 subassembly-every=10 depth=2 seed=1"; }
# The data of a reused PostgreSQL plant stays; its functions are taken again
# from the current schema, so a plant made before a change of them runs the
# current ones.
refresh_pg_functions() {
    awk '/^CREATE (OR REPLACE )?FUNCTION/ { on = 1 } on { print } on && /^\$\$;/ { on = 0 }' \
        "$root/db/postgresql/schema.sql" |
        sed 's/^CREATE FUNCTION/CREATE OR REPLACE FUNCTION/' >"$work/functions.sql"
    [ -s "$work/functions.sql" ] || return 0
    psql_admin -v ON_ERROR_STOP=1 -d "$1" -f "$work/functions.sql"
}
# generate BACKEND PLANT UNITS: sets spec; records the generation line and time.
generate() {
    local backend=$1 plant=$2 units=$3 name=plant-$3 spec start end
    local stamp=$data/$name.$backend.params
    if [ "$backend" = sqlite ]; then
        spec=sqlite:$data/$name.sqlite
    else
        spec=$(pg_url "plant_$units")
    fi
    if [ "$(cat "$stamp" 2>/dev/null)" != "$(plant_params "$units")" ]; then
        log "generating the $plant plant ($units units) in $backend"
        rm -f "$stamp"
        if [ "$backend" = postgresql ]; then
            psql_admin -c "DROP DATABASE IF EXISTS plant_$units" -c "CREATE DATABASE plant_$units"
        fi
        start=$(date +%s%N)
        "$build/db/tessel-plantgen" --db "$spec" --replace --units "$units" --boards-per-unit 8 \
            --subassembly-every 10 --depth 2 --seed 1 >"$data/$name.samples.new" \
            2>"$data/$name.$backend.gen"
        end=$(date +%s%N)
        mv "$data/$name.samples.new" "$data/$name.samples"
        awk "BEGIN { printf \"%.1f\\n\", ($end - $start) / 1e9 }" >"$data/$name.$backend.seconds"
        plant_params "$units" >"$stamp"
    else
        log "reusing the $plant plant ($units units) in $backend"
        [ "$backend" = postgresql ] && refresh_pg_functions "plant_$units"
    fi
    record "gen.$backend.$plant.line $(sed 's/^tessel-plantgen: //' "$data/$name.$backend.gen" | tail -n 1)"
    record "gen.$backend.$plant.seconds $(cat "$data/$name.$backend.seconds")"
    spec_of[$backend.$plant]=$spec
}
declare -A spec_of samples_of
for backend in sqlite postgresql; do
    generate "$backend" small "$small_units"
    generate "$backend" large "$large_units"
done
samples_of[small]=$data/plant-$small_units.samples
samples_of[large]=$data/plant-$large_units.samples

# start_server SPEC [extra args]: sets server_pid and server_port.
start_server() {
    local spec=$1 log_file
    shift
    log_file=$(mktemp "$work/apserver.XXXXXX.log")
    # Every simulated station comes from 127.0.0.1: no per-address limit.
    "$apserver" --db "$spec" --listen 127.0.0.1:0 --peer-workers 256 "$@" 2>"$log_file" >/dev/null &
    server_pid=$!
    server_pids+=("$server_pid")
    # The server checks a SQLite file before it listens: seconds on a large plant.
    for _ in $(seq 1200); do
        grep -q 'listening on' "$log_file" && break
        kill -0 "$server_pid" 2>/dev/null || break
        sleep 0.05
    done
    server_port=$(sed -n 's/.*listening on .*:\([0-9]*\)$/\1/p' "$log_file" | head -n 1)
    if [ -z "$server_port" ]; then
        echo "tessel-apserver on $spec did not start listening:" >&2
        cat "$log_file" >&2
        return 1
    fi
}
stop_server() {
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
}

# --- 2, 3: latency, one client, small and large plants.
for backend in sqlite postgresql; do
    for plant in small large; do
        log "latency: $backend, $plant plant"
        start_server "${spec_of[$backend.$plant]}"
        "$bench" latency --db "${spec_of[$backend.$plant]}" --port "$server_port" \
            --samples "${samples_of[$plant]}" --label "$backend.$plant" --count "$count" \
            --warmup "$warmup" >>"$figures"
        stop_server
    done
done

# --- 4: throughput, 64 stations, and pgbench -S with the same clients.
for backend in postgresql sqlite; do
    log "throughput: $backend, $clients stations, $seconds s"
    start_server "${spec_of[$backend.large]}"
    "$bench" throughput --port "$server_port" --samples "${samples_of[large]}" \
        --label "$backend" --clients "$clients" --seconds "$seconds" >>"$figures"
    stop_server
done
log "pgbench -S -M prepared, $clients clients, $seconds s"
if [ ! -f "$data/pgbench.params" ] || [ "$(cat "$data/pgbench.params")" != "scale=10" ]; then
    psql_admin -c "DROP DATABASE IF EXISTS pgbench" -c "CREATE DATABASE pgbench"
    "$(pg_bin)/pgbench" -h 127.0.0.1 -p "$pg_port" -U postgres -i -s 10 -q pgbench >/dev/null 2>&1
    echo "scale=10" >"$data/pgbench.params"
fi
"$(pg_bin)/pgbench" -h 127.0.0.1 -p "$pg_port" -U postgres -n -S -M prepared -c "$clients" -j 2 \
    -T "$seconds" pgbench >"$work/pgbench.out" 2>&1
record "pgbench.tps $(sed -n 's/^tps = \([0-9.]*\).*/\1/p' "$work/pgbench.out" | tail -n 1)"
record "pgbench.clients $clients"

# --- 5: scan end to end, the real window, large SQLite plant.
log "scan end to end: $scans scans of each lookup"
start_server "${spec_of[sqlite.large]}"
QT_QPA_PLATFORM=offscreen "$build/bench/tessel-bench-scan" --port "$server_port" \
    --samples "${samples_of[large]}" --count "$scans" --warmup 50 >>"$figures"
stop_server

# --- 6: server memory idle and with idle stations (a fresh server).
log "server memory: idle, then $idle_connections idle stations"
start_server "${spec_of[sqlite.large]}"
sleep 1
"$bench" idle --port "$server_port" --pid "$server_pid" --label server \
    --connections "$idle_connections" >>"$figures"
stop_server

# --- 6: station start-up, in a private network namespace so the station's
# built-in 127.0.0.1:211 is this run's server, on a private Xvfb.
log "station start-up: $startups runs"
mkdir -p "$work/station"
cat >"$work/startup.sh" <<SCRIPT
set -euo pipefail
ip link set lo up
"$apserver" --db "${spec_of[sqlite.large]}" --listen 127.0.0.1:211 2>"$work/startup-server.log" &
server=\$!
Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3>"$work/display" 2>/dev/null &
xvfb=\$!
trap 'kill \$server \$xvfb 2>/dev/null || true' EXIT
for _ in \$(seq 1200); do
    grep -q 'listening on' "$work/startup-server.log" && [ -s "$work/display" ] && break
    sleep 0.05
done
cd "$work/station"
DISPLAY=:\$(cat "$work/display") "$build/bench/tessel-bench-startup" "$build/station/tessel" $startups
SCRIPT
if unshare -rn true 2>/dev/null; then
    unshare -rn bash "$work/startup.sh" >>"$figures"
else
    echo "no private network namespace here (unshare -rn): start-up not measured" >&2
fi

# --- The report.
record "run.mode $mode"
record "run.date $(date -u '+%Y-%m-%d %H:%M UTC')"
record "run.commit $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)"
record "run.machine $(nproc) cores ($(lscpu | sed -n 's/^Model name: *//p' | head -n 1)), $(free -g | awk '/^Mem:/ {print $2}') GB RAM, Linux $(uname -r), PostgreSQL $("$(pg_bin)/postgres" --version | awk '{print $3}'), SQLite $(sqlite3 --version | awk '{print $1}'); load average (1, 5, 15 min) $load_at_start at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end"
"$bench" report --in "$figures" --out "$report"
echo "Written: $report" >&2
