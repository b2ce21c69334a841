#!/usr/bin/env bash
# Configures build-fuzz/ with -DTESSEL_FUZZ=ON and clang, builds the libFuzzer
# target of the wire decoder (fuzz/wire_fuzzer.cpp) there and runs it for the
# given number of seconds (default 600) from the seed corpus in fuzz/corpus.
# New inputs go to build-fuzz/corpus, a crash to build-fuzz/artifacts/ (and a
# non-zero exit).
#   bash scripts/fuzz.sh [seconds] [extra libFuzzer flags...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TESSEL_FUZZ_DIR:-$root/build-fuzz}
seconds=${1:-600}
shift || true

bash "$root/scripts/install-deps.sh"
cc=$(command -v clang-14 || command -v clang || true)
cxx=$(command -v clang++-14 || command -v clang++ || true)
if [ -z "$cxx" ] || ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "clang and libFuzzer are missing: install clang-14 and libclang-rt-14-dev" >&2
        exit 1
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends clang-14 libclang-rt-14-dev
    cc=$(command -v clang-14)
    cxx=$(command -v clang++-14)
fi

mkdir -p "$build/corpus" "$build/artifacts"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
CC=$cc CXX=$cxx cmake -S "$root" -B "$build" -G Ninja -DTESSEL_FUZZ=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
cmake --build "$build" --target wire_fuzzer

cd "$build"
exec ./wire_fuzzer -max_total_time="$seconds" -max_len=8192 -timeout=10 \
    -artifact_prefix="$build/artifacts/" -print_final_stats=1 "$@" \
    "$build/corpus" "$root/fuzz/corpus"
