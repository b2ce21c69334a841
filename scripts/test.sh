#!/usr/bin/env bash
# Builds Tessel and runs the whole test suite, the PostgreSQL tests included,
# against a private PostgreSQL server and a streaming standby of it that live
# only for this run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TESSEL_BUILD_DIR:-$root/build}

bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" "$@"

. "$root/scripts/postgres.sh"
trap stop_test_postgres EXIT
start_test_postgres
start_test_standby

ctest --test-dir "$build" --output-on-failure -j2
