#!/usr/bin/env bash
# The picture of the instrument in jalv.gtk3 for the README: the plugin from a
# build folder, under a virtual display, with a private JACK server on the
# dummy back end, with the preset of a built-in program chosen. Keeps the top
# of the window, where the program and bank controls are.
# Usage: scripts/lv2-screenshot.sh [BUILD_DIR] [OUT.png] [PROGRAM]
#        (default: build, docs/lv2-jalv.png, 5: the preset "Strings")
set -euo pipefail
build=${1:-build}
out=${2:-docs/lv2-jalv.png}
program=${3:-5}
bundles="$(cd "$build/lv2/bundles" && pwd)"
uri=http://www.brantholm.example/plugins/meadowlights
for tool in Xvfb jackd jalv.gtk3 xdotool import; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (scripts/setup.sh --test installs it)"; exit 1; }
done

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A display of our own: Xvfb picks a free number and writes it to the fd.
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 900x1000x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$work/display")"

export JACK_DEFAULT_SERVER="meadowlights-shot-$$"
jackd --no-realtime -d dummy -r 48000 -p 256 >/dev/null 2>&1 &
pids+=($!)
sleep 1
LV2_PATH="$bundles" jalv.gtk3 --jack-name meadowlights-shot --preset="$uri#program$(printf %03d "$program")" "$uri" >"$work/jalv.log" 2>&1 &
pids+=($!)

wid=
for _ in $(seq 100); do
  wid="$(xdotool search --name Meadowlights 2>/dev/null | head -1 || true)"
  [ -n "$wid" ] && break
  sleep 0.1
done
[ -n "$wid" ] || { echo "jalv.gtk3 showed no window:"; cat "$work/jalv.log"; exit 1; }
# Time for the first cycles: the plugin reports the values the sound uses.
xdotool mousemove 899 999
sleep 3
import -window root -crop 640x760+0+0 +repage "$out"
echo "wrote $out"
