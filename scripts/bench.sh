#!/usr/bin/env bash
# Runs the benchmarks of bench/ and writes their table with every ratio and
# target: bench/results.md (full mode) or bench/data/results-quick.md (--quick).
#   bash scripts/bench.sh          plants of 10 000 and 1 000 000 units, full runs
#   bash scripts/bench.sh --quick  a large plant of 100 000 units, short runs
# Builds into build-bench/ (Release). Plants are generated into bench/data/
# and reused while their parameters stay the same; the PostgreSQL plants live
# in a private server whose data folder is bench/data/pg. The throughput
# section adds, on the same server: pgbench through PgBouncer (Debian's
# pgbouncer, installed when missing; plain and with its own TLS) and directly,
# a streaming standby made for the run, and two tessel-apservers sharing the
# stations. The TLS rows use a plant CA and a server certificate for
# 127.0.0.1 made for the run with the openssl command.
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
    stop_pgbouncer
    stop_bench_standby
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
stop_pgbouncer() {
    [ -n "${bouncer:-}" ] && [ -s "$bouncer/pgbouncer.pid" ] || return 0
    kill "$(cat "$bouncer/pgbouncer.pid")" 2>/dev/null || true
    rm -f "$bouncer/pgbouncer.pid"
}
# A streaming standby of the bench server, made afresh for the standby row.
standby_port=
start_bench_standby() {
    local bin=$(pg_bin) dir=$work/standby
    mkdir -p "$dir"
    chmod 755 "$work"
    [ "$(id -u)" -eq 0 ] && chown postgres: "$dir"
    as_pg_owner "$bin/pg_basebackup" -h 127.0.0.1 -p "$pg_port" -U postgres -D "$dir/data" -R \
        -X stream -c fast >"$work/basebackup.log" 2>&1 || { cat "$work/basebackup.log" >&2; return 1; }
    for _ in 1 2 3 4 5; do
        standby_port=$((20000 + RANDOM % 20000))
        if as_pg_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w \
            -o "-p $standby_port -k $dir -c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=300 -c shared_buffers=256MB -c hot_standby=on" \
            start >/dev/null; then
            return 0
        fi
    done
    standby_port=
    cat "$dir/server.log" >&2
    return 1
}
stop_bench_standby() {
    [ -n "$standby_port" ] || return 0
    as_pg_owner "$(pg_bin)/pg_ctl" -D "$work/standby/data" -m immediate stop >/dev/null 2>&1 || true
    standby_port=
}
psql_admin() { "$(pg_bin)/psql" -X -q -h 127.0.0.1 -p "$pg_port" -U postgres "$@"; }
pg_url() { echo "postgresql://postgres@127.0.0.1:$pg_port/$1"; }

load_at_start=$(cut -d' ' -f1-3 /proc/loadavg)
trap cleanup EXIT

# --- TLS: a plant CA and the server's certificate for 127.0.0.1, as
# docs/operations.md makes them.
tls=$work/tls
mkdir -p "$tls"
(
    cd "$tls"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
        -keyout plant-ca.key -out plant-ca.pem -days 30 -subj "/CN=Bench Tessel CA"
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
        -keyout server.key -out server.csr -subj "/CN=tessel-apserver 127.0.0.1"
    printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >server.ext
    openssl x509 -req -in server.csr -CA plant-ca.pem -CAkey plant-ca.key -CAcreateserial \
        -days 30 -extfile server.ext -out server.pem
    chmod 600 server.key
) >"$work/openssl.log" 2>&1 || { cat "$work/openssl.log" >&2; exit 1; }
tls_ca=$tls/plant-ca.pem
tls_server=(--tls-cert "$tls/server.pem" --tls-key "$tls/server.key")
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
# The server reads a PostgreSQL plant through a role of its own with the
# grants its --help recommends, as a plant runs it: it refuses a privileged one.
grant_reader() {
    psql_admin -v ON_ERROR_STOP=1 -d "$1" >/dev/null <<'SQL'
DO $$ BEGIN CREATE ROLE tessel_reader LOGIN; EXCEPTION WHEN duplicate_object THEN NULL; END $$;
GRANT USAGE ON SCHEMA public, zovek TO tessel_reader;
GRANT SELECT ON g_sn_keyparts, g_sn_status, sys_part, vpd_sas_alloc TO tessel_reader;
GRANT EXECUTE ON FUNCTION zovek.get_vpd_sasmac(text, text) TO tessel_reader;
SQL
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
    if [ "$backend" = postgresql ]; then
        grant_reader "plant_$units"
        spec="postgresql://tessel_reader@127.0.0.1:$pg_port/plant_$units"
    fi
    spec_of[$backend.$plant]=$spec
}
declare -A spec_of samples_of
for backend in sqlite postgresql; do
    generate "$backend" small "$small_units"
    generate "$backend" large "$large_units"
done
samples_of[small]=$data/plant-$small_units.samples
samples_of[large]=$data/plant-$large_units.samples

# start_server SPEC [extra args]: sets server_pid, server_port and server_log.
start_server() {
    local spec=$1 log_file
    shift
    log_file=$(mktemp "$work/apserver.XXXXXX.log")
    server_log=$log_file
    # The latency runs serve as the bench server's superuser; every simulated
    # station comes from 127.0.0.1, so no per-address limit.
    case $spec in postgresql:*) set -- --accept-privileged-role "$@" ;; esac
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
# The lookups over an established TLS link against the same over a plain
# link to the same server, taken in turn.
for backend in sqlite postgresql; do
    log "latency over TLS and plain: $backend, large plant"
    start_server "${spec_of[$backend.large]}" "${tls_server[@]}"
    "$bench" latency-tls --port "$server_port" --samples "${samples_of[large]}" \
        --label "$backend.large" --tls-ca "$tls_ca" --count "$count" --warmup "$warmup" \
        >>"$figures"
    stop_server
done

# --- 4: throughput, 64 stations, against what a plant would run instead:
# pgbench -S, and the station's own key-part text run by pgbench directly and
# through PgBouncer (transaction pooling) as a read-only role. The PostgreSQL
# rows serve through that role too.
ro_role=tessel_ro
psql_admin -v ON_ERROR_STOP=1 -d "plant_$large_units" <<SQL
DO \$\$ BEGIN
    IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = '$ro_role') THEN
        CREATE ROLE $ro_role LOGIN;
    END IF;
END \$\$;
ALTER ROLE $ro_role SET default_transaction_read_only = on;
GRANT USAGE ON SCHEMA public, zovek TO $ro_role;
GRANT SELECT ON g_sn_keyparts, g_sn_status, sys_part, vpd_sas_alloc TO $ro_role;
GRANT EXECUTE ON FUNCTION zovek.get_vpd_sasmac(text, text) TO $ro_role;
SQL
ro_spec="postgresql://$ro_role@127.0.0.1:$pg_port/plant_$large_units"
workers=8 # the server's default: its connections, and PgBouncer's pool

# Where the cores went during a run, in clock ticks. stat_ticks PID FIELDS:
# the sum of those fields of /proc/PID/stat, counted after the command name
# (12,13: the process's user and system time; 14,15: those of the children
# it has waited for), 0 once it is gone. ticks_of PID...; postgres_ticks (the
# bench server's postmaster and every backend, ended ones included);
# child_ticks (the commands this script has run); busy_ticks (the machine).
stat_ticks() {
    awk -v fields="$2" '{sub(/^.*\) /, ""); n = split(fields, f, ","); t = 0
        for (i = 1; i <= n; i++) t += $f[i]; print t}' "/proc/$1/stat" 2>/dev/null || echo 0
}
ticks_of() {
    local pid total=0
    for pid in "$@"; do total=$((total + $(stat_ticks "$pid" 12,13))); done
    echo "$total"
}
postgres_ticks() {
    local postmaster
    postmaster=$(head -n 1 "$pg_dir/data/postmaster.pid")
    echo $(($(stat_ticks "$postmaster" 12,13,14,15) + $(ticks_of $(pgrep -P "$postmaster"))))
}
child_ticks() { stat_ticks $$ 14,15; }
busy_ticks() { awk '/^cpu / {print $2 + $3 + $4 + $7 + $8 + $9}' /proc/stat; }
# cpu_record LABEL [SERVER_TICKS]: what each party used since cpu_start.
cpu_start() { cpu0=("$(postgres_ticks)" "$(child_ticks)" "$(busy_ticks)"); }
cpu_record() {
    [ $# -gt 1 ] && record "cpu.$1.server_ticks $2"
    record "cpu.$1.postgres_ticks $(($(postgres_ticks) - cpu0[0]))"
    record "cpu.$1.stations_ticks $(($(child_ticks) - cpu0[1]))"
    record "cpu.$1.busy_ticks $(($(busy_ticks) - cpu0[2]))"
}
record "run.cores $(nproc)"
record "run.ticks_per_s $(getconf CLK_TCK)"
record "run.throughput_seconds $seconds"

# throughput_run LABEL SPEC GENERATOR [CPU LABEL] [tls]: the stations against a
# fresh server, over TLS when asked.
throughput_run() {
    local label=$1 spec=$2 generator=$3 cpu=${4:-} server_ticks server_args=() station_args=()
    if [ "${5:-}" = tls ]; then
        server_args=("${tls_server[@]}")
        station_args=(--tls-ca "$tls_ca")
    fi
    log "throughput: $label, $clients stations ($generator${5:+, $5}), $seconds s"
    start_server "$spec" --workers "$workers" "${server_args[@]}"
    server_ticks=$(ticks_of "$server_pid")
    cpu_start
    "$bench" throughput --port "$server_port" --samples "${samples_of[large]}" \
        --label "$label" --clients "$clients" --seconds "$seconds" --generator "$generator" \
        "${station_args[@]}" >>"$figures"
    [ -n "$cpu" ] && cpu_record "$cpu" $(($(ticks_of "$server_pid") - server_ticks))
    stop_server
}
throughput_run postgresql "$ro_spec" loop server
throughput_run postgresql.tls "$ro_spec" loop tls tls
# TLS against plain is judged over three rounds taken in turn: one pair of
# 10 s runs swings by a tenth on these shared cores.
for round in 2 3; do
    throughput_run "postgresql.round$round" "$ro_spec" loop
    throughput_run "postgresql.tls.round$round" "$ro_spec" loop "" tls
done
throughput_run sqlite "${spec_of[sqlite.large]}" loop
# The previous generator, a thread per station, for comparison.
throughput_run postgresql.threads "$ro_spec" threads threads

log "the database's ceiling: the key-part text through libpq, $workers connections, 64 in flight"
cpu_start
"$bench" libpq --db "$ro_spec" --samples "${samples_of[large]}" --label keypart \
    --connections "$workers" --in-flight 64 --seconds "$seconds" >>"$figures"
cpu_record ceiling

log "two servers on one PostgreSQL, $((clients / 2)) stations each"
start_server "$ro_spec" --workers "$workers"
first_pid=$server_pid first_port=$server_port
start_server "$ro_spec" --workers "$workers"
"$bench" throughput --port "$first_port,$server_port" --samples "${samples_of[large]}" \
    --label postgresql.two_servers --clients "$clients" --seconds "$seconds" >>"$figures"
stop_server
server_pid=$first_pid stop_server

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

# The key-part text as pgbench scripts: pgbench variables hold numbers only,
# so each script is the text with its '?' as :serial_N, N a real sample serial
# given quoted with -D; pgbench picks a script at random for each transaction.
# The simple protocol, where pgbench puts the values into the text: with
# parameters it would take the text's own ':MI' (in 'YYYY/MM/DD-HH24:MI') for
# a variable too. PgBouncer 1.18 in transaction pooling keeps no prepared
# statements anyway (each transaction may get another server connection).
keypart_sql=$("$bench" lookup-sql --dialect postgresql --lookup keypart)
pgbench_scripts=()
n=0
while read -r serial && [ "$n" -lt 100 ]; do
    printf '%s\n' "${keypart_sql//\?/:serial_$n}" >"$work/keypart-$n.sql"
    pgbench_scripts+=(-f "$work/keypart-$n.sql" -D "serial_$n='$serial'")
    n=$((n + 1))
done < <(awk '$1 == "sample" && $2 ~ /^keypart/ { print $3 }' "${samples_of[large]}")

# pgbench_keypart LABEL PORT MODE: the scripts with the station's clients;
# records transactions/s and the median and p99 of the per-transaction log (µs).
pgbench_keypart() {
    local label=$1 port=$2 mode=$3 logs=$work/pgbench-$1
    mkdir -p "$logs"
    (cd "$logs" && "$(pg_bin)/pgbench" -h 127.0.0.1 -p "$port" -U "$ro_role" -n -M "$mode" \
        -c "$clients" -j 2 -T "$seconds" -l --log-prefix="$logs/tx" "${pgbench_scripts[@]}" \
        "plant_$large_units" >"$logs/out" 2>&1) || { cat "$logs/out" >&2; return 1; }
    record "pgbench.$label.tps $(sed -n 's/^tps = \([0-9.]*\).*/\1/p' "$logs/out" | tail -n 1)"
    cat "$logs"/tx.* | awk '{ print $3 }' | sort -n >"$logs/latencies"
    awk -v key="pgbench.$label" '{ v[NR] = $1 } END {
        p99 = int(NR * 0.99); if (p99 < 1) p99 = 1
        printf "%s.median_us %s\n%s.p99_us %s\n", key, v[int((NR + 1) / 2)], key, v[p99] }' \
        "$logs/latencies" >>"$figures"
}
log "pgbench -f (the key-part text), $clients clients, directly"
pgbench_keypart keypart.direct "$pg_port" simple

log "pgbench -f (the key-part text), $clients clients, through PgBouncer"
if ! command -v pgbouncer >/dev/null; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends pgbouncer
fi
bouncer=$work/pgbouncer
mkdir -p "$bouncer"
chmod 755 "$work"
[ "$(id -u)" -eq 0 ] && chown postgres: "$bouncer"
# start_pgbouncer [INI LINES]: PgBouncer on a free port (bouncer_port), its
# [pgbouncer] section with the lines given added.
start_pgbouncer() {
    bouncer_port=$((20000 + RANDOM % 20000))
    cat >"$bouncer/pgbouncer.ini" <<INI
[databases]
plant_$large_units = host=127.0.0.1 port=$pg_port dbname=plant_$large_units user=$ro_role
[pgbouncer]
listen_addr = 127.0.0.1
listen_port = $bouncer_port
unix_socket_dir =
auth_type = any
pool_mode = transaction
default_pool_size = $workers
max_client_conn = $((clients * 2))
logfile = $bouncer/pgbouncer.log
pidfile = $bouncer/pgbouncer.pid
${1:-}
INI
    as_pg_owner pgbouncer -d -q "$bouncer/pgbouncer.ini"
    for _ in $(seq 100); do [ -s "$bouncer/pgbouncer.pid" ] && break; sleep 0.05; done
}
# bouncer_run LABEL CPU LABEL: the key-part scripts through the running PgBouncer.
bouncer_run() {
    local bouncer_ticks
    bouncer_ticks=$(ticks_of "$(cat "$bouncer/pgbouncer.pid")")
    cpu_start
    pgbench_keypart "$1" "$bouncer_port" simple
    cpu_record "$2" $(($(ticks_of "$(cat "$bouncer/pgbouncer.pid")") - bouncer_ticks))
}
start_pgbouncer
bouncer_run keypart.pgbouncer pgbouncer
stop_pgbouncer

log "pgbench -f (the key-part text), $clients clients, through PgBouncer with its own TLS"
# PgBouncer reads its key as the postgres user; pgbench checks its
# certificate as the stations check the server's (the CA, the address).
install -m 600 "$tls/server.key" "$bouncer/server.key"
install -m 644 "$tls/server.pem" "$bouncer/server.pem"
[ "$(id -u)" -eq 0 ] && chown postgres: "$bouncer/server.key" "$bouncer/server.pem"
start_pgbouncer "client_tls_sslmode = require
client_tls_key_file = $bouncer/server.key
client_tls_cert_file = $bouncer/server.pem"
PGSSLMODE=verify-full PGSSLROOTCERT=$tls_ca bouncer_run keypart.pgbouncer_tls pgbouncer_tls
stop_pgbouncer

log "throughput: a streaming standby of the same PostgreSQL, $clients stations"
start_bench_standby
standby_lsn=$(psql_admin -At -c "SELECT pg_current_wal_lsn()")
for _ in $(seq 600); do
    [ "$("$(pg_bin)/psql" -X -At -h 127.0.0.1 -p "$standby_port" -U postgres \
        -c "SELECT pg_last_wal_replay_lsn() >= '$standby_lsn'" 2>/dev/null)" = t ] && break
    sleep 0.1
done
start_server "postgresql://$ro_role@127.0.0.1:$standby_port/plant_$large_units" --workers "$workers"
"$bench" throughput --port "$server_port" --samples "${samples_of[large]}" \
    --label postgresql.standby --clients "$clients" --seconds "$seconds" >>"$figures"
stop_server
stop_bench_standby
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

log "server memory: idle, then $idle_connections idle TLS stations"
start_server "${spec_of[sqlite.large]}" "${tls_server[@]}"
sleep 1
"$bench" idle --port "$server_port" --pid "$server_pid" --label tls \
    --connections "$idle_connections" --tls-ca "$tls_ca" >>"$figures"
stop_server

log "server memory: idle, then after rounds of large answers to 8 stations at once"
start_server "${spec_of[sqlite.small]}" --allow-other-queries
sleep 1
"$bench" large-answers --port "$server_port" --pid "$server_pid" --label large \
    --stations 8 >>"$figures"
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

# --- 7: the monitoring's cost: one client's scans against a server without
# the monitoring port and one with it, scraped every second by Debian's
# Prometheus meanwhile.
log "monitoring: lookups with and without a scraped monitoring port"
start_server "${spec_of[sqlite.small]}"
off_pid=$server_pid off_port=$server_port
start_server "${spec_of[sqlite.small]}" --metrics-listen 127.0.0.1:0
metrics_port=$(sed -n 's/.*monitoring on .*:\([0-9]*\)$/\1/p' "$server_log" | head -n 1)
cat >"$work/prometheus.yml" <<YAML
global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: tessel-apserver
    static_configs:
      - targets: ['127.0.0.1:$metrics_port']
YAML
prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/prometheus" \
    --web.listen-address=127.0.0.1:0 >"$work/prometheus.log" 2>&1 &
prometheus_pid=$!
server_pids+=("$prometheus_pid")
scrapes() {
    curl -s "http://127.0.0.1:$metrics_port/metrics" |
        sed -n 's/^tessel_apserver_http_responses_total{code="200"} //p'
}
sleep 3 # Prometheus' first scrapes, before the run
before=$(scrapes)
"$bench" monitoring --port-off "$off_port" --port-on "$server_port" \
    --samples "${samples_of[small]}" --seconds $((seconds * 3)) >>"$figures"
# Less this reading's own and the one before the run.
record "mon.scrapes $(($(scrapes) - before - 1))"
kill "$prometheus_pid" 2>/dev/null || true
wait "$prometheus_pid" 2>/dev/null || true
stop_server
server_pid=$off_pid
stop_server

# --- The report.
record "run.mode $mode"
record "run.load_at_start ${load_at_start%% *}"
record "run.date $(date -u '+%Y-%m-%d %H:%M UTC')"
record "run.commit $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)"
record "run.machine $(nproc) cores ($(lscpu | sed -n 's/^Model name: *//p' | head -n 1)), $(free -g | awk '/^Mem:/ {print $2}') GB RAM, Linux $(uname -r), PostgreSQL $("$(pg_bin)/postgres" --version | awk '{print $3}'), SQLite $(sqlite3 --version | awk '{print $1}'); load average (1, 5, 15 min) $load_at_start at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end"
"$bench" report --in "$figures" --out "$report"
echo "Written: $report" >&2
