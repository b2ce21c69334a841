#!/usr/bin/env bash
# Builds Tessel with AddressSanitizer and UndefinedBehaviorSanitizer into
# build-asan/ (or $TESSEL_ASAN_BUILD_DIR) and runs the whole test suite under
# them, against a private PostgreSQL server, like scripts/test.sh.
# Any sanitizer report fails the test that caused it. Leak reports are
# suppressed only for system libraries (scripts/lsan.supp), never for ours.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TESSEL_ASAN_BUILD_DIR:-$root/build-asan}

bash "$root/scripts/install-deps.sh"
TESSEL_BUILD_DIR=$build bash "$root/scripts/build.sh" -DTESSEL_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"

. "$root/scripts/postgres.sh"
trap stop_test_postgres EXIT
start_test_postgres
start_test_standby

# The servers the tests start inherit these too.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:detect_stack_use_after_return=0:check_initialization_order=1"
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# Sanitized code runs a few times slower: give each test more room.
ctest --test-dir "$build" --output-on-failure -j2 --timeout 900
