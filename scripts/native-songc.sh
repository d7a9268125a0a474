# Sourced by the cross builds (build-arm64.sh, build-web.sh, build-windows.sh)
# from the source folder. meadowlights-songc compiles the embedded song at
# build time, so a cross build needs one that runs on this machine:
#   native_songc OUT JOBS
# sets compiler to MEADOWLIGHTS_SONGC where that names one, else to a songc of
# a small native build (no platform layers, tests, benchmarks or plug-in) in
# OUT/native.
native_songc() {
  local out="$1" jobs="$2"
  compiler="${MEADOWLIGHTS_SONGC:-}"
  if [ -z "$compiler" ]; then
    cmake -S . -B "$out/native" -DCMAKE_BUILD_TYPE=Release -DMEADOWLIGHTS_PLATFORM=OFF \
      -DMEADOWLIGHTS_TESTS=OFF -DMEADOWLIGHTS_BENCH=OFF -DMEADOWLIGHTS_LV2=OFF >/dev/null
    cmake --build "$out/native" -j "$jobs" --target meadowlights-songc
    compiler="$(cd "$out/native" && pwd)/tools/meadowlights-songc"
  fi
}
