#!/usr/bin/env bash
# Builds the player as a static web page with Debian's emscripten into
# build-web/: index.html, its scripts, and the module twice, with WebAssembly
# SIMD (meadowlights-simd.wasm) and without (meadowlights.wasm); the page
# takes the first where the browser has SIMD. Serve the folder with any
# static web server, for instance: cd build-web && python3 -m http.server
#   bash scripts/build-web.sh [BUILD_FOLDER]
# meadowlights-songc compiles the embedded song at build time, so a small
# native build of it comes first (BUILD_FOLDER/native), unless
# MEADOWLIGHTS_SONGC names one.
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-build-web}"
jobs="$(nproc 2>/dev/null || echo 2)"
# What the build needs comes through the setup script, only where missing.
for tool in emcmake em++ node; do
  command -v "$tool" >/dev/null || { bash scripts/setup.sh --web; break; }
done
for tool in emcmake em++ node; do
  command -v "$tool" >/dev/null || { echo "build-web: $tool is missing" >&2; exit 1; }
done
# emscripten's JavaScript tools load Debian's node modules (acorn); a
# node other than Debian's does not look there by itself.
export NODE_PATH="${NODE_PATH:+$NODE_PATH:}/usr/share/nodejs"

source scripts/native-songc.sh
native_songc "$out" "$jobs"

# web/toolchain_compat.h fills in what this emscripten's C++ library lacks.
for variant in simd plain; do
  flags="-include $PWD/web/toolchain_compat.h"
  name=meadowlights
  if [ "$variant" = simd ]; then
    flags="$flags -msimd128"
    name=meadowlights-simd
  fi
  emcmake cmake -S . -B "$out/$variant" -DCMAKE_BUILD_TYPE=Release -DMEADOWLIGHTS_PLATFORM=OFF \
    -DMEADOWLIGHTS_TESTS=OFF -DMEADOWLIGHTS_BENCH=OFF -DMEADOWLIGHTS_LV2=OFF \
    -DMEADOWLIGHTS_SONGC="$compiler" -DCMAKE_CXX_FLAGS="$flags" -DMEADOWLIGHTS_WEB_NAME="$name" >/dev/null
  cmake --build "$out/$variant" -j "$jobs" --target meadowlights_web
  cp "$out/$variant/web/$name.js" "$out/$variant/web/$name.wasm" "$out/"
done
cp web/index.html web/player.css web/player.js web/player-worker.js web/stream-worklet.js "$out/"
echo "build-web: $(cd "$out" && pwd)/index.html"
