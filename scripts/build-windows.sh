#!/usr/bin/env bash
# Cross-builds the Windows station (tessel.exe, tessel-fru.exe) with Debian's
# MinGW-w64 and packs it: the folder build-windows/Tessel/ (programs, Qt and
# MinGW runtime DLLs, the reference send.bat) and the installer
# build-windows/tessel-<version>-x64.msi. $TESSEL_WINDOWS_BUILD_DIR moves it.
# Extra arguments go to CMake's configure step, e.g. the site's server address:
#   bash scripts/build-windows.sh -DTESSEL_SERVER_ADDRESS=10.1.2.3
# The first run on a machine also builds Qt for Windows (scripts/build-windows-qt.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TESSEL_WINDOWS_BUILD_DIR:-$root/build-windows}
triplet=x86_64-w64-mingw32

bash "$root/scripts/install-deps.sh" windows
qt=$(bash "$root/scripts/build-windows-qt.sh")

# The Windows branches are compiled nowhere else, so their warnings stop the
# build here.
cmake -S "$root" -B "$build/cmake" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$qt/lib/cmake/Qt6/qt.toolchain.cmake" \
    -DQT_CHAINLOAD_TOOLCHAIN_FILE="$root/packaging/windows/mingw-w64.cmake" \
    -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" "$@" >/dev/null
cmake --build "$build/cmake" -j"$(nproc)" --target tessel tessel-fru

stage=$build/Tessel
rm -rf "$stage"
mkdir -p "$stage/platforms" "$stage/styles" "$stage/tls"
cp "$build/cmake/station/tessel.exe" "$build/cmake/fru/tessel-fru.exe" "$stage/"
cp "$qt"/bin/Qt6{Core,Gui,Network,Widgets}.dll "$stage/"
cp "$qt/plugins/platforms/qwindows.dll" "$stage/platforms/"
cp "$qt/plugins/styles/qwindowsvistastyle.dll" "$stage/styles/"
# The station's TLS: Schannel, which trusts the machine's certificate store.
cp "$qt/plugins/tls/qschannelbackend.dll" "$stage/tls/"
gcc_dir=$(dirname "$("$triplet-g++-posix" -print-libgcc-file-name)")
cp "$gcc_dir/libstdc++-6.dll" "$gcc_dir/libgcc_s_seh-1.dll" "/usr/$triplet/lib/libwinpthread-1.dll" "$stage/"
cp "$root/packaging/hand-off/windows/send.bat" "$stage/"
find "$stage" -name '*.exe' -o -name '*.dll' | xargs "$triplet-strip" --strip-unneeded

# Every DLL that a program or DLL imports and that this machine has a Windows
# build of (MinGW's runtime, Qt) must be in the folder; the rest are Windows'.
ours=$(find "/usr/$triplet/lib" "$gcc_dir" "$qt/bin" -maxdepth 1 -iname '*.dll' -printf '%f\n' | tr A-Z a-z)
for binary in $(find "$stage" -name '*.exe' -o -name '*.dll'); do
    for dll in $("$triplet-objdump" -p "$binary" | sed -n 's/^\s*DLL Name: //p' | tr A-Z a-z); do
        if grep -qx "$dll" <<<"$ours" && ! find "$stage" -maxdepth 1 -iname "$dll" | grep -q .; then
            echo "build-windows.sh: ${binary#"$stage"/} needs $dll, which is not packed" >&2
            exit 1
        fi
    done
done

version=$(sed -n 's/^project(Tessel VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
msi=$build/tessel-$version-x64.msi
# The MSI names the server that tessel.exe's settings block holds.
settings=$(bash "$root/packaging/tessel-stamp" --show "$stage/tessel.exe")
settings=${settings%%$'\n'*}
settings=${settings#server }
# wixl resolves the sources from its working folder.
(cd "$stage" && wixl -a x64 -D SourceDir=. -D Version="$version" -D ServerAddress="${settings%% *}" \
    -D ServerSettings="$settings" -o "$msi" "$root/packaging/windows/tessel.wxs")

# What wixl cannot say, set in its tables: the upgrade row includes this
# version (VersionMaxInclusive), so that a re-stamped MSI of the same version
# replaces the installed one; the reference send.bat's component is
# NeverOverwrite, so that no install replaces the plant's own send.bat.
tables=$build/msi-tables
rm -rf "$tables"
mkdir "$tables"
msiinfo export "$msi" Upgrade >"$tables/Upgrade.idt"
msiinfo export "$msi" Component >"$tables/Component.idt"
awk -F'\t' -v OFS='\t' 'NR > 3 && $7 ~ /^WIX_UPGRADE_DETECTED\r?$/ && $5 % 1024 < 512 { $5 += 512; n++ } 1
    END { exit n != 1 }' "$tables/Upgrade.idt" >"$tables/Upgrade.new"
awk -F'\t' -v OFS='\t' 'NR > 3 && $1 == "SendBat" && $4 % 256 < 128 { $4 += 128; n++ } 1
    END { exit n != 1 }' "$tables/Component.idt" >"$tables/Component.new"
mv "$tables/Upgrade.new" "$tables/Upgrade.idt"
mv "$tables/Component.new" "$tables/Component.idt"
(cd "$tables" && msibuild "$msi" -i Upgrade.idt Component.idt)
echo "$msi"
