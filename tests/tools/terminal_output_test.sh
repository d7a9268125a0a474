#!/usr/bin/env bash
# The console tools on a terminal: the progress line is drawn with carriage
# returns and blanked with spaces, never with escape sequences, which a
# Windows console without terminal emulation prints as text ("[K").
# Usage: terminal_output_test.sh RENDER PLAY SONG
set -euo pipefail
render="$1"; play="$2"; song="$3"
command -v script >/dev/null || { echo "SKIP: script (bsdutils) is missing"; exit 77; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

check() {  # check NAME LOG: progress drawn, no escape sequence
  local name="$1" log="$2"
  # script's own first and last lines name the command; the rest is the tool's.
  sed '1d;$d' "$log" >"$log.body"
  grep -q $'\r' "$log.body" || fail "$name drew no progress line on the terminal"
  if grep -q $'\x1b' "$log.body"; then
    fail "$name wrote an escape sequence: $(grep -ao $'\x1b[^ ]*' "$log.body" | head -n 3 | od -c | head -n 2)"
  fi
}
script -qec "'$render' '$song' --out '$work/x.wav'" "$work/render.log" >/dev/null
check meadowlights-render "$work/render.log"
SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$work/sound.raw" \
  script -qec "'$play' '$song' --seconds 1" "$work/play.log" >/dev/null
check meadowlights-play "$work/play.log"
# What the play line shows: the length it will play, not the song's.
grep -qa '0:01 / 0:01' "$work/play.log.body" || grep -qa '0:00 / 0:01' "$work/play.log.body" ||
  fail "meadowlights-play --seconds 1 did not show 0:01 as the length: $(tr '\r' '\n' <"$work/play.log.body" | tail -n 3)"
exit $status
