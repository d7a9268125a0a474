#!/usr/bin/env bash
# The main job of a fresh build: open the player window where there is a
# display; without one, say so and export the song to a WAV file instead.
set -euo pipefail
build="${1:-build}"
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -x "$build/app/meadowlights" ]; then
  exec "$build/app/meadowlights"
fi
out="velmora mz4004 - meadowlights.wav"
echo "No display found (DISPLAY and WAYLAND_DISPLAY are unset): exporting the song instead of opening the window."
"$build/tools/meadowlights-render" --out "$out"
echo "The song is in $(pwd)/$out"
