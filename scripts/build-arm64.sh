#!/usr/bin/env bash
# Cross-builds the command-line programs and the portable test suites for
# 64-bit ARM Linux with g++-aarch64-linux-gnu into build-arm64/.
#   bash scripts/build-arm64.sh [BUILD_FOLDER]
# Run them on an x86-64 machine with qemu-aarch64 -L /usr/aarch64-linux-gnu.
# meadowlights-songc compiles the embedded song at build time, so a small
# native build of it comes first (BUILD_FOLDER/native), unless
# MEADOWLIGHTS_SONGC names one.
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-build-arm64}"
jobs="$(nproc 2>/dev/null || echo 2)"
# The cross compiler comes through the setup script, only where missing.
command -v aarch64-linux-gnu-g++ >/dev/null || bash scripts/setup.sh --arm64
command -v aarch64-linux-gnu-g++ >/dev/null || { echo "build-arm64: aarch64-linux-gnu-g++ is missing" >&2; exit 1; }

source scripts/native-songc.sh
native_songc "$out" "$jobs"

# No sound device or window layers: the ARM build is the renderer, the
# compiler and the portable core with its tests.
cmake -S . -B "$out" -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DCMAKE_BUILD_TYPE=Release \
  -DMEADOWLIGHTS_PLATFORM=OFF -DMEADOWLIGHTS_LV2=OFF -DMEADOWLIGHTS_BENCH=OFF \
  -DMEADOWLIGHTS_SONGC="$compiler" >/dev/null
cmake --build "$out" -j "$jobs"
echo "build-arm64: $(cd "$out" && pwd)/tools/meadowlights-render"
