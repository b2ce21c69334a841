#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running Tessel need.
# Quick when they are all there already; under CI it always asks apt.
# With "windows": also what building and testing the Windows station needs
# (MinGW-w64, wixl, Wine; scripts/build-windows.sh, scripts/test-windows.sh).
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config
    qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins libgl-dev
    libqt6sql6-sqlite libqt6sql6-psql libsqlite3-dev sqlite3
    libpq-dev libxcb1-dev postgresql postgresql-contrib
    xvfb xauth xdotool fonts-noto-cjk
    util-linux iproute2 clang-format
    freeipmi-tools locales
    libsystemd-dev dpkg-dev file lintian systemd
    binutils openssl iputils-arping libssl-dev
    # Qt HttpServer for the monitoring port; its CMake package needs
    # WebSockets' too. Prometheus and Chromium are the monitoring tests' peers,
    # curl the benchmark's and the guide's reader of it.
    qt6-httpserver-dev qt6-websockets-dev prometheus chromium curl
)
if [ "${1:-}" = windows ]; then
    packages+=(g++-mingw-w64-x86-64-posix wixl msitools gcab wine64 wine xclip)
fi

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -eq 0 ] && [ "${CI:-}" != "true" ]; then
    exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
    echo "Missing Debian packages: ${missing[*]}" >&2
    echo "Run this script as root (or with sudo) to install them." >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${packages[@]}"
