#!/usr/bin/env bash
# Builds the Debian packages tessel-apserver and tessel into build-deb/ (or
# $TESSEL_DEB_BUILD_DIR) from a Release build of the installed programs only.
# Extra arguments go to CMake's configure step, e.g. the site's server address:
#   bash scripts/build-packages.sh -DTESSEL_SERVER_ADDRESS=10.1.2.3
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TESSEL_DEB_BUILD_DIR:-$root/build-deb}

bash "$root/scripts/install-deps.sh"
# Debian's hardening flags (fortify, stack protector, relro and bindnow), as
# dpkg-buildpackage would set them.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSEL_BUILD_TESTS=OFF \
    -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" "$@" >/dev/null
cmake --build "$build" -j"$(nproc)"
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >/dev/null)
ls "$build"/*.deb
