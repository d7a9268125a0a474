#!/usr/bin/env bash
# Cross-builds the Windows programs with mingw-w64 into build-windows/ and
# packs them into build-windows/meadowlights-windows-x86_64.zip.
#   bash scripts/build-windows.sh [BUILD_FOLDER]
# meadowlights-songc compiles the embedded song at build time, so a small
# native build of it comes first (BUILD_FOLDER/native), unless
# MEADOWLIGHTS_SONGC names one.
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-build-windows}"
jobs="$(nproc 2>/dev/null || echo 2)"
for tool in x86_64-w64-mingw32-g++-posix zip; do
  command -v "$tool" >/dev/null || {
    echo "build-windows: $tool is missing (bash scripts/setup.sh --windows installs it)" >&2
    exit 1
  }
done

source scripts/native-songc.sh
native_songc "$out" "$jobs"

cmake -S . -B "$out" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release \
  -DMEADOWLIGHTS_BENCH=OFF -DMEADOWLIGHTS_SONGC="$compiler" >/dev/null
cmake --build "$out" -j "$jobs"

# The package holds the four programs without their symbols, a short readme
# and the licence, both with the line ends Windows editors expect.
package="$(cd "$out" && pwd)/meadowlights-windows-x86_64.zip"
staging="$out/package"
rm -rf "$package" "$staging"
mkdir -p "$staging"
programs=(app/meadowlights.exe tools/meadowlights-render.exe tools/meadowlights-play.exe tools/meadowlights-songc.exe)
for program in "${programs[@]}"; do
  x86_64-w64-mingw32-strip -o "$staging/$(basename "$program")" "$out/$program"
done
sed 's/$/\r/' docs/windows-readme.txt >"$staging/README.txt"
sed 's/$/\r/' LICENSE >"$staging/LICENSE.txt"
(cd "$staging" && zip -q "$package" "${programs[@]##*/}" README.txt LICENSE.txt)
echo "build-windows: $package"
