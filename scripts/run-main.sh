#!/usr/bin/env bash
# The main job of a fresh build: export the embedded song to a WAV file in the
# current folder and say where it went.
set -euo pipefail
build="${1:-build}"
out="velmora mz4004 - meadowlights.wav"
"$build/tools/meadowlights-render" --out "$out"
echo "The song is in $(pwd)/$out"
