#!/usr/bin/env bash
# Draws the spectrogram of the whole embedded song for the README.
#   bash data/spectrogram.sh [BUILD_DIR] [OUTPUT.png]
# Renders the song with the build's meadowlights-render (seeded, so the
# picture is the same every time) and draws both sides, mixed, with sox.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
out="${2:-docs/meadowlights-spectrogram.png}"
render="$build/tools/meadowlights-render"
[ -x "$render" ] || { echo "spectrogram.sh: no $render; build first" >&2; exit 1; }
command -v sox >/dev/null || { echo "spectrogram.sh: sox is missing (bash scripts/setup.sh --test)" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$render" --seed 1 --out "$work/song.wav" >/dev/null
sox "$work/song.wav" -n remix 1,2 rate 22050 \
  spectrogram -x 1200 -y 320 -z 90 -t "Meadowlights" -c "meadowlights-render | sox" -o "$out"
echo "$out"
