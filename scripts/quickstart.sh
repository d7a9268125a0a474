#!/usr/bin/env bash
# One command from a fresh machine to music, or to a tested build.
#   bash scripts/quickstart.sh         install, build, and run the player
#   bash scripts/quickstart.sh test    install, build, and run every test
set -euo pipefail
cd "$(dirname "$0")/.."

mode="${1:-run}"
jobs="$(nproc 2>/dev/null || echo 2)"

case "$mode" in
  run)
    bash scripts/setup.sh
    cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DMEADOWLIGHTS_TESTS=OFF -DMEADOWLIGHTS_BENCH=OFF >/dev/null
    cmake --build build -j "$jobs"
    exec bash scripts/run-main.sh build
    ;;
  test)
    bash scripts/setup.sh --test
    cmake -S . -B build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMEADOWLIGHTS_WINDOWS_BUILD="$PWD/build-windows" \
      -DMEADOWLIGHTS_WEB_BUILD="$PWD/build-web" -DMEADOWLIGHTS_ARM64_BUILD="$PWD/build-arm64" >/dev/null
    cmake --build build-test -j "$jobs"
    # The Windows programs, for the tests labelled wine (which skip, saying
    # why, where they are missing).
    if command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
      MEADOWLIGHTS_SONGC="$PWD/build-test/tools/meadowlights-songc" bash scripts/build-windows.sh build-windows
    fi
    # The page, for the test labelled web, and the ARM64 programs, for the
    # tests labelled arm64 (which skip the same way).
    if command -v em++ >/dev/null; then
      MEADOWLIGHTS_SONGC="$PWD/build-test/tools/meadowlights-songc" bash scripts/build-web.sh build-web
    fi
    if command -v aarch64-linux-gnu-g++ >/dev/null; then
      MEADOWLIGHTS_SONGC="$PWD/build-test/tools/meadowlights-songc" bash scripts/build-arm64.sh build-arm64
    fi
    ctest --test-dir build-test --output-on-failure -j "$jobs"
    ;;
  *)
    echo "usage: bash scripts/quickstart.sh [run|test]" >&2
    exit 2
    ;;
esac
