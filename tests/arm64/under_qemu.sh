#!/usr/bin/env bash
# Runs the cross-built ARM64 programs under qemu-aarch64 and compares them
# with the native ones:
#   under_qemu.sh core                                   the portable test suites
#   under_qemu.sh render NATIVE_RENDER SONGC SONGS       the same WAV bytes
# MEADOWLIGHTS_ARM64_BUILD names the cross build (scripts/build-arm64.sh).
# Where qemu or the cross build is missing the test is skipped (77), saying
# why; under CI (CI=true) it fails instead, since CI installs both.
set -euo pipefail
mode="$1"
shift
build="${MEADOWLIGHTS_ARM64_BUILD:?}"

source "$(dirname "${BASH_SOURCE[0]}")/../support/cross_checks.sh"

qemu="$(command -v qemu-aarch64 || command -v qemu-aarch64-static || true)"
[ -n "$qemu" ] || unavailable "qemu-aarch64 is not installed (bash scripts/setup.sh --arm64 installs it)"
[ -d /usr/aarch64-linux-gnu/lib ] || unavailable "no ARM64 C library in /usr/aarch64-linux-gnu (bash scripts/setup.sh --arm64)"
[ -x "$build/tests/core_tests" ] && [ -x "$build/tools/meadowlights-render" ] \
  || unavailable "no ARM64 build in $build (bash scripts/build-arm64.sh builds it)"
arm() { "$qemu" -L /usr/aarch64-linux-gnu "$@"; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"

case "$mode" in
  core)
    # The suites that render the whole song are left to the render check
    # below, which covers the same bytes at a fraction of their time.
    arm "$build/tests/core_tests" --gtest_brief=1 \
      --gtest_filter="-GoldenRender.*:RenderPathsExport.*:WaveExportTest.SamplesAreTheRenderOutputConverted" \
      || fail "the core test suites failed on ARM64"
    ;;

  render)
    native="$1"; songc="$2"; songs="$3"
    # On as many threads as natively would be used.
    same_renders "$native" "$songc" "$songs" arm64 "meadowlights-render failed on ARM64" ARM64 \
      arm "$build/tools/meadowlights-render"
    # The song's MIDI file compiled by the ARM64 compiler: the same image.
    arm "$build/tools/meadowlights-songc" "$songs/voice_units.mid" --bank "$songs/voice_units.toml" -o arm64.img \
      || fail "meadowlights-songc failed on ARM64"
    cmp voice_units.img arm64.img || fail "the ARM64 compiler writes a different image"
    echo "voice_units image: identical"
    ;;
esac
