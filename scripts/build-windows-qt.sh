#!/usr/bin/env bash
# Cross-builds Qt (Core, Gui, Widgets, Network; shared) for 64-bit Windows
# with Debian's MinGW-w64, from Debian's own qt6-base source at the version of
# the installed host tools, and prints the installed prefix.
#
# The result is cached outside the clone, under $TESSEL_CACHE_DIR (default
# /var/cache/tessel), in a folder named after the Qt version and a hash of the
# options, toolchain and compiler: only the first run on a machine builds it
# (about an hour on two cores). The build's log and its configure and build
# times are kept in that folder too. A machine's first run unpacks that
# folder instead when $TESSEL_QT_PREBUILT (default: shared/cache beside the
# clone) holds it as <folder>.tar.xz, listed in a SHA256SUMS that holds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cache=${TESSEL_CACHE_DIR:-/var/cache/tessel}
jobs=${TESSEL_QT_JOBS:-$(nproc)}
toolchain=$root/packaging/windows/mingw-w64.cmake

# Everything that the station does not use is off: it shortens the build and
# the installer. Debian's source lacks wintab.h (tablet events), and the
# Windows platform plugin does not compile with dynamic OpenGL left on. With
# Direct2D off, Gui leaves out the DirectWrite 3 font database that the
# plugin still calls, so DirectWrite 3 goes too (GDI's fonts remain).
qt_options=(
    -DCMAKE_BUILD_TYPE=Release
    -DBUILD_SHARED_LIBS=ON
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF
    -DFEATURE_tabletevent=OFF
    -DFEATURE_opengl=OFF -DINPUT_opengl=no -DFEATURE_vulkan=OFF
    -DFEATURE_sql=OFF -DFEATURE_dbus=OFF -DFEATURE_printsupport=OFF
    -DFEATURE_concurrent=OFF -DFEATURE_xml=OFF -DFEATURE_testlib=OFF
    -DFEATURE_openssl=OFF -DFEATURE_direct2d=OFF -DFEATURE_directwrite3=OFF
    -DFEATURE_gif=OFF -DFEATURE_ico=OFF -DFEATURE_jpeg=OFF
)

host_version=$(dpkg-query -W -f='${Version}' qt6-base-dev-tools)
compiler_version=$(x86_64-w64-mingw32-g++-posix -dumpfullversion)
key=$(printf '%s\n' "$host_version" "$compiler_version" "${qt_options[@]}" | cat - "$toolchain" |
    sha256sum | cut -c1-12)
prefix=$cache/qt-${host_version%%+*}-mingw-$key

mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9 # two builds at once would both pay the hour
if [ -e "$prefix/.complete" ]; then
    echo "$prefix"
    exit 0
fi

# The same build, made elsewhere: its name is the key, the checksum says it
# arrived whole. Unpacked beside the cache first, so that a failed unpack
# leaves nothing that looks complete.
prebuilt=${TESSEL_QT_PREBUILT:-$root/../shared/cache}
archive=$(basename "$prefix").tar.xz
if [ -f "$prebuilt/$archive" ]; then
    if (cd "$prebuilt" && grep -F " $archive" SHA256SUMS | sha256sum --check --status); then
        unpack=$(mktemp -d "$cache/.unpack.XXXXXX")
        if tar -xJf "$prebuilt/$archive" -C "$unpack" && [ -e "$unpack/$(basename "$prefix")/.complete" ]; then
            rm -rf "$prefix" "$prefix.work"
            mv "$unpack/$(basename "$prefix")" "$prefix"
            rm -rf "$unpack"
            echo "build-windows-qt: unpacked $prebuilt/$archive" >&2
            echo "$prefix"
            exit 0
        fi
        rm -rf "$unpack"
        echo "build-windows-qt: $prebuilt/$archive did not unpack whole; building Qt instead" >&2
    else
        echo "build-windows-qt: $prebuilt/$archive does not match SHA256SUMS; building Qt instead" >&2
    fi
fi

# An interrupted build goes on where it stopped: the work folder keeps the
# source and the build tree until the install has succeeded.
work=$prefix.work
if ! find "$work" -maxdepth 1 -type d -name 'qt6-base-*' 2>/dev/null | grep -q .; then
    # The source comes from the archive apt already uses: its deb-src twin.
    if ! apt-get source --print-uris "qt6-base=$host_version" >/dev/null 2>&1; then
        if [ "$(id -u)" -ne 0 ]; then
            echo "Qt's source needs a deb-src entry in apt's sources; run this as root once." >&2
            exit 1
        fi
        if [ -f /etc/apt/sources.list.d/debian.sources ]; then
            sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
                >/etc/apt/sources.list.d/tessel-deb-src.sources
        else
            sed -n 's/^deb /deb-src /p' /etc/apt/sources.list >/etc/apt/sources.list.d/tessel-deb-src.list
        fi
        apt-get update >&2
    fi
    rm -rf "$prefix" "$work"
    mkdir -p "$work"
    (cd "$work" && apt-get source --only-source "qt6-base=$host_version" >&2)
fi
# --fetch: only the source, so that apt is free again before a long build.
[ "${1:-}" != --fetch ] || exit 0
src=$(find "$work" -maxdepth 1 -type d -name 'qt6-base-*' | head -n1)
mkdir -p "$prefix"
# Qt's toolchain file refers to the one it was built with: keep a copy beside it.
cp "$toolchain" "$prefix/mingw-w64.cmake"

log=$prefix/build.log
times=$work/times
if [ ! -f "$work/build/build.ninja" ]; then
    started=$(date +%s)
    cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$prefix/mingw-w64.cmake" \
        -DCMAKE_INSTALL_PREFIX="$prefix" \
        -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
        "${qt_options[@]}" >"$log" 2>&1 || { tail -n 40 "$log" >&2; exit 1; }
    echo "configure_seconds=$(($(date +%s) - started))" >>"$times"
fi
started=$(date +%s)
cmake --build "$work/build" -j"$jobs" >>"$log" 2>&1 || { tail -n 40 "$log" >&2; exit 1; }
echo "build_seconds=$(($(date +%s) - started)) jobs=$jobs" >>"$times"
cmake --install "$work/build" --strip >>"$log" 2>&1 || { tail -n 40 "$log" >&2; exit 1; }
{
    cat "$times" 2>/dev/null
    echo "options=${qt_options[*]}"
} >"$prefix/build-times.txt"
rm -rf "$work"
touch "$prefix/.complete"
echo "$prefix"
