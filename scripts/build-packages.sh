#!/usr/bin/env bash
# Builds the Debian packages tessel-apserver and tessel into build-deb/ (or
# $TESSEL_DEB_BUILD_DIR) from a Release build of the installed programs only.
# Extra arguments go to CMake's configure step, e.g. the site's server address:
#   bash scripts/build-packages.sh -DTESSEL_SERVER_ADDRESS=10.1.2.3
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TESSEL_DEB_BUILD_DIR:-$root/build-deb}

bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSEL_BUILD_TESTS=OFF "$@" >/dev/null
cmake --build "$build" -j"$(nproc)"
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >/dev/null)
ls "$build"/*.deb
