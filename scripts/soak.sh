#!/usr/bin/env bash
# The soak: 20 000 scans (or the first argument, a multiple of 1000) through
# the real station window against a real tessel-apserver on SQLite, bounded by
# 30 minutes (or the second argument). Checks every VPD.TXT and that the
# resident memory of both processes stays within 10 % after the warm-up. Not
# part of CI.
#   bash scripts/soak.sh [scans] [max-minutes]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TESSEL_BUILD_DIR:-$root/build}

bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"
cmake --build "$build" --target tessel-soak -j"$(nproc)"

export QT_QPA_PLATFORM=offscreen
export TESSEL_SOURCE_DIR=$root
export TESSEL_APSERVER=$build/apserver/tessel-apserver
exec "$build/tests/tessel-soak" "${1:-20000}" "${2:-30}"
