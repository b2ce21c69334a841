#!/usr/bin/env bash
# The long abuse runs: the abuse and PostgreSQL fault suites with
# TESSEL_LONG_TESTS=1, which adds eight attackers at once each asking for an
# answer of about 20 GB (the server must stay near its --max-answer per
# request). Not part of CI; needs a few GB of free memory in case of a fault.
#   bash scripts/abuse.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TESSEL_BUILD_DIR:-$root/build}

cmake --build "$build" --target tessel-apserver test_abuse_apserver test_faults_postgres \
    -j"$(nproc)"
export TESSEL_LONG_TESTS=1
ctest --test-dir "$build" -R 'test_abuse_apserver|test_faults_postgres' --output-on-failure \
    --timeout 3600
