#!/usr/bin/env bash
# Runs the real program in a virtual X display with a small window manager and
# drives it as a user would: looks at the window, clicks Play and Render Wave,
# drags the window and presses Escape while another window has the focus.
#   window_under_xvfb.sh PROGRAM RENDER_TOOL ARTIFACT_DIR
set -euo pipefail
program="$1"
render_tool="$2"
artifacts="$3"
mkdir -p "$artifacts"
for tool in Xvfb openbox xdotool xwininfo xprop xmessage xdpyinfo; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (bash scripts/setup.sh --test installs it)"; exit 77; }
done
work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; [ -f "$work/trace" ] && sed 's/^/  trace: /' "$work/trace" >&2; exit 1; }

# A free display number.
for n in $(seq 91 140); do
  [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || { display=":$n"; break; }
done
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
export DISPLAY="$display"
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
xdpyinfo >/dev/null 2>&1 || fail "Xvfb did not start"
openbox >"$work/openbox.log" 2>&1 &
pids+=($!)
sleep 0.5

# Another application's window, to take the focus later.
xmessage -geometry 200x50+10+10 "another application" >/dev/null 2>&1 &
pids+=($!)

wait_for() {  # wait_for SECONDS COMMAND...
  local limit=$(( $1 * 10 )); shift
  for _ in $(seq "$limit"); do "$@" && return 0; sleep 0.1; done
  return 1
}
traced() { grep -qx "$1" "$work/trace" 2>/dev/null; }

cd "$work"
# A fixed seed for the song's sample-and-hold waves, so that the window's
# export can equal the command-line renderer's (which takes it as --seed).
MEADOWLIGHTS_SEED=1 MEADOWLIGHTS_TRACE="$work/trace" SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$work/sound.raw" \
  "$program" >"$work/program.log" 2>&1 &
app=$!
pids+=($app)
wait_for 10 traced "shown Meadowlights - brantholm" || fail "the window was not shown"
wid=""
wait_for 10 bash -c "xdotool search --name '^Meadowlights - brantholm$' >/dev/null" || fail "no window titled 'Meadowlights - brantholm'"
wid="$(xdotool search --name '^Meadowlights - brantholm$' | head -n 1)"
sleep 0.5

geometry() { xwininfo -id "$wid" | awk '/Absolute upper-left X/{x=$NF} /Absolute upper-left Y/{y=$NF} /Width:/{w=$NF} /Height:/{h=$NF} END{print x, y, w, h}'; }
read -r x y w h < <(geometry)
[ "$w" = 280 ] && [ "$h" = 66 ] || fail "window is ${w}x${h}, not 280x66"
[ "$x" = $(( (1024 - 280) / 2 )) ] && [ "$y" = $(( (768 - 66) / 2 )) ] || fail "window at $x,$y, not centred"
xprop -id "$wid" _NET_WM_STATE | grep -q _NET_WM_STATE_ABOVE || fail "window is not kept above others"
frame="$(xprop -id "$wid" _NET_FRAME_EXTENTS 2>/dev/null || true)"
case "$frame" in *"= 0, 0, 0, 0"*|*"not found"*|"") ;; *) fail "window is decorated: $frame" ;; esac
import -window root "$artifacts/window.png" 2>/dev/null || true

click() { xdotool mousemove "$(( x + $1 ))" "$(( y + $2 ))" click 1; }

# Play: the sound device receives the song (after what it had played of the
# stream's silence before the click).
before=$(stat -c %s "$work/sound.raw" 2>/dev/null || echo 0)
click 60 19
wait_for 5 traced "play-button Stop" || fail "Play did not switch the button to Stop"
wait_for 15 bash -c "[ \$(stat -c %s '$work/sound.raw' 2>/dev/null || echo 0) -gt $(( before + 400000 )) ]" \
  || fail "the sound device received nothing"
dd if="$work/sound.raw" of="$work/played.raw" bs=4 skip="$(( before / 4 ))" count=100000 status=none
od -An -v -td2 -w2 "$work/played.raw" >"$work/played.txt"
awk '$1 != 0 {found=1} END {exit !found}' "$work/played.txt" || fail "the sound device received only silence"
click 60 19
wait_for 5 traced "play-button Play" || fail "Stop did not switch the button back to Play"

# Render Wave: the file equals the command-line renderer's.
click 60 43
wait_for 5 traced "render-button Wait..." || fail "Render Wave did not show Wait..."
import -window root "$artifacts/exporting.png" 2>/dev/null || true
wait_for 300 bash -c "tail -n 1 '$work/trace' | grep -qx 'render-button Render Wave'" || fail "the export did not finish"
"$render_tool" --seed 1 --out "$work/reference.wav" >/dev/null 2>&1 || fail "meadowlights-render failed"
cmp -s "$work/velmora mz4004 - meadowlights.wav" "$work/reference.wav" || fail "the exported file differs from meadowlights-render's"
grep -q '^progress 100$' "$work/trace" || fail "the progress bar did not reach 100"
[ "$(grep -c '^progress ' "$work/trace")" -ge 10 ] || fail "the progress bar did not advance step by step"

# Drag from a point outside the controls.
xdotool mousemove "$(( x + 200 ))" "$(( y + 60 ))" mousedown 1
sleep 0.2
xdotool mousemove "$(( x + 230 ))" "$(( y + 80 ))"
sleep 0.2
xdotool mousemove "$(( x + 260 ))" "$(( y + 100 ))"
sleep 0.2
xdotool mouseup 1
sleep 0.5
read -r x2 y2 _ _ < <(geometry)
[ "$x2" != "$x" ] || [ "$y2" != "$y" ] || fail "dragging did not move the window"

# Escape while another window has the focus ends the program with status 0.
other="$(xdotool search --class xmessage | head -n 1)"
xdotool windowactivate --sync "$other" 2>/dev/null || xdotool windowfocus "$other"
xdotool keydown Escape
sleep 0.3
xdotool keyup Escape
status=0
for _ in $(seq 50); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
kill -0 "$app" 2>/dev/null && fail "Escape did not end the program"
wait "$app" || status=$?
[ "$status" = 0 ] || fail "the program ended with status $status"
echo "window test passed"
