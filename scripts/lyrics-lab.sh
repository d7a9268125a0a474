#!/usr/bin/env bash
# Measures the lyric timing rules with the speech recognizer: for each speed,
# vowel multiplier and way of holding a long note, how many of the song's 22
# sung lines the recognizer understands, sung by the singer alone (dry) and in
# the whole mix. This is how the compiler's defaults were chosen (README:
# "Lyrics"). Needs a build with the listening tools:
#
#   bash scripts/lyrics-lab.sh build-test [MIDI BANK]
set -euo pipefail
build=${1:-build-test}
midi=${2:-data/meadowlights.mid}
bank=${3:-data/meadowlights.toml}
lab="$build/tests/lyrics_lab"
printf '%-6s %-10s %-10s %-8s %-8s\n' speed multiplier hold alone mix
for speed in 2 3; do
  for multiplier in 1 2 3; do
    for hold in breath h vowel clipped consonant schwa; do
      alone=$("$lab" "$midi" "$bank" --speed "$speed" --multiplier "$multiplier" --hold "$hold" 2>/dev/null | tail -1)
      mix=$("$lab" "$midi" "$bank" --speed "$speed" --multiplier "$multiplier" --hold "$hold" --mix 2>/dev/null | tail -1)
      printf '%-6s %-10s %-10s %-8s %-8s\n' "$speed" "$multiplier" "$hold" "$alone" "$mix"
    done
  done
done
