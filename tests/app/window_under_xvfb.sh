#!/usr/bin/env bash
# Runs the real program in a virtual X display with a small window manager and
# drives it as a user would: looks at the window (its layout at several text
# sizes and the address's contrast), clicks Play and Render Wave, drags the
# window, and ends it every way a user can: Escape with another window
# focused, Escape in the window itself, the window manager's close, SIGTERM
# and SIGINT. Each must end the program with status 0 and at once.
#   window_under_xvfb.sh PROGRAM RENDER_TOOL ARTIFACT_DIR
# Where a tool is missing the test is skipped (77), except under CI=true,
# where it must run and fails instead.
set -euo pipefail
program="$1"
render_tool="$2"
artifacts="$3"
mkdir -p "$artifacts"

cannot_run() {
  if [ "${CI:-}" = true ]; then
    echo "FAIL: $* (CI=true: the window test must run here)" >&2
    exit 1
  fi
  echo "SKIP: $*"
  exit 77
}
for tool in Xvfb openbox xdotool xwininfo xprop xmessage xdpyinfo import; do
  command -v "$tool" >/dev/null || cannot_run "$tool is not installed (bash scripts/setup.sh --test installs it)"
done
work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  chmod -R u+rwx "$work" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

run=""  # the folder of the program run under way
fail() {
  echo "FAIL: $*" >&2
  if [ -n "$run" ]; then
    [ -f "$run/trace" ] && grep -v '^allocation ' "$run/trace" | sed 's/^/  trace: /' >&2
    [ -f "$run/program.log" ] && sed 's/^/  program: /' "$run/program.log" >&2
  fi
  exit 1
}

# A display of our own: Xvfb takes the first free number and writes it to the
# descriptor once it accepts clients, so suites run side by side never pick
# the same one.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || fail "Xvfb did not start: $(tail -n 5 "$work/xvfb.log")"
export DISPLAY=":$(head -n 1 "$work/display")"
xdpyinfo >/dev/null 2>&1 || fail "Xvfb did not start: $(tail -n 5 "$work/xvfb.log")"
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
traced() { grep -qx "$1" "$run/trace" 2>/dev/null; }
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

# launch NAME [VAR=VALUE...]: starts the program in a folder of its own, with
# SDL's disk driver as the sound device, and waits for its window. A fixed
# seed for the song's sample-and-hold waves lets the window's export equal
# the command-line renderer's (which takes it as --seed).
launch() {
  run="$work/$1"; shift
  mkdir -p "$run/cwd"
  (cd "$run/cwd" && exec env MEADOWLIGHTS_SEED=1 MEADOWLIGHTS_TRACE="$run/trace" SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$run/sound.raw" \
    "$@" "$program" >"$run/program.log" 2>&1) &
  app=$!
  pids+=($app)
  wait_for 10 traced "shown Meadowlights - brantholm" || fail "the window was not shown"
  wait_for 10 bash -c "xdotool search --name '^Meadowlights - brantholm$' >/dev/null" \
    || fail "no window titled 'Meadowlights - brantholm'"
  wid="$(xdotool search --name '^Meadowlights - brantholm$' | head -n 1)"
  sleep 0.5
  read -r x y w h < <(geometry)
}
same_size() {  # same_size WHEN: the window keeps its size whatever the label says
  local w2 h2
  read -r _ _ w2 h2 < <(geometry)
  [ "$w2" = "$w" ] && [ "$h2" = "$h" ] || fail "the window went from ${w}x${h} to ${w2}x${h2} $1"
}
geometry() { xwininfo -id "$wid" | awk '/Absolute upper-left X/{x=$NF} /Absolute upper-left Y/{y=$NF} /Width:/{w=$NF} /Height:/{h=$NF} END{print x, y, w, h}'; }
click() { xdotool mousemove "$(( x + $1 ))" "$(( y + $2 ))" click 1; }
focus_player() {
  xdotool windowactivate --sync "$wid" 2>/dev/null || xdotool windowfocus --sync "$wid"
  [ "$(xdotool getwindowfocus)" = "$wid" ] || fail "the player window did not take the focus"
}

# A normal close, from the key press or signal to the process's end: about
# 150-300 ms here (most of it the sound device's own closing, which waits
# two device buffers). The budget leaves more than twice that for a loaded
# machine; a mixing thread that really hangs would take over a second.
close_budget_ms=800

# ended_by REASON START_MS: the program ends with status 0 for REASON, within
# the budget counted from START_MS, after closing the sound device.
ended_by() {
  while kill -0 "$app" 2>/dev/null; do
    [ $(( $(now_ms) - $2 )) -lt 5000 ] || fail "the program did not end after $1"
    sleep 0.02
  done
  local taken=$(( $(now_ms) - $2 ))
  local status=0
  wait "$app" || status=$?
  [ "$status" = 0 ] || fail "the program ended with status $status after $1"
  traced "quit $1" || fail "the program did not end for $1"
  traced "sound-device closed" || fail "the sound device was not closed after $1"
  [ "$taken" -le "$close_budget_ms" ] || fail "ending after $1 took $taken ms (budget $close_budget_ms ms)"
  echo "ended by $1 in $taken ms"
}

# check_layout SCALE: every control inside the window, none overlapping
# another, each with at least the room its text asks for; at the usual size
# exactly the window's 280 by 66 and the controls' places.
check_layout() {
  local problems
  problems="$(awk -v scale="$1" -v W="$w" -v H="$h" '
    $1 == "allocation" { x[$2]=$3; y[$2]=$4; w[$2]=$5; h[$2]=$6; nw[$2]=$7; nh[$2]=$8; seen[$2]=1 }
    END {
      split("play address render progress", names, " ")
      for (i = 1; i <= 4; i++) {
        n = names[i]
        if (!seen[n]) { print n " was never placed"; continue }
        if (x[n] < 0 || y[n] < 0 || x[n] + w[n] > W || y[n] + h[n] > H)
          print n " at " x[n] "," y[n] " " w[n] "x" h[n] " runs off the " W "x" H " window"
        if (w[n] < nw[n] || h[n] < nh[n]) print n " is " w[n] "x" h[n] " but its text needs " nw[n] "x" nh[n]
        for (j = i + 1; j <= 4; j++) {
          m = names[j]
          if (x[n] < x[m] + w[m] && x[m] < x[n] + w[n] && y[n] < y[m] + h[m] && y[m] < y[n] + h[n])
            print n " overlaps " m
        }
      }
      if (scale == 1) {
        if (W != 280 || H != 66) print "window is " W "x" H ", not 280x66"
        want["play"] = "10 9 100 21"; want["address"] = "118 10 149 17"
        want["render"] = "10 33 100 21"; want["progress"] = "118 37 150 12"
        for (n in want) if (x[n] " " y[n] " " w[n] " " h[n] != want[n]) print n " is at " x[n] " " y[n] " " w[n] " " h[n] ", not " want[n]
      }
    }' "$run/trace")"
  [ -z "$problems" ] || fail "layout at text scale $1: $problems"
}

# check_text_room SCALE: in a screenshot, the strips just inside each
# button's border (3 pixels wide, left and right) hold no text: one colour
# each, so the text keeps a margin and does not touch the border.
check_text_room() {
  local shot="$run/room.png" name bx by bw bh side column spread
  import -window root "$shot" 2>/dev/null || fail "no screenshot at text scale $1"
  for name in play render; do
    read -r bx by bw bh < <(awk -v n="$name" '$1 == "allocation" && $2 == n { x=$3; y=$4; w=$5; h=$6 } END { print x, y, w, h }' "$run/trace")
    for side in left right; do
      if [ "$side" = left ]; then column=$(( x + bx + 1 )); else column=$(( x + bx + bw - 4 )); fi
      spread="$(convert "$shot" -crop "3x$(( bh - 4 ))+$column+$(( y + by + 2 ))" +repage -colorspace Gray \
                -format '%[fx:round(255*(maxima-minima))]' info:)"
      [ "$spread" -le 8 ] || fail "at text scale $1 the $name button's text touches its $side border"
    done
  done
}

# The address against the window's background: relative luminance of its
# darkest pixel (the glyphs' cores) and of the background beside it.
check_contrast() {
  local lx ly lw lh
  read -r lx ly lw lh < <(awk '$1 == "allocation" && $2 == "address" { v = $3 " " $4 " " $5 " " $6 } END { print v }' "$run/trace")
  local ratio
  ratio="$(import -window root -crop "${lw}x${lh}+$(( x + lx ))+$(( y + ly ))" txt:- | awk '
    function lin(c) { c /= 255; return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ^ 2.4 }
    /srgb\(/ {
      match($0, /srgb\([0-9]+,[0-9]+,[0-9]+\)/); split(substr($0, RSTART + 5, RLENGTH - 6), c, ",")
      l = 0.2126 * lin(c[1]) + 0.7152 * lin(c[2]) + 0.0722 * lin(c[3])
      if (n++ == 0) { background = l; darkest = l }
      if (l < darkest) darkest = l
    }
    END { printf "%.2f", (background + 0.05) / (darkest + 0.05) }')"
  echo "address contrast $ratio:1"
  awk -v r="$ratio" 'BEGIN { exit !(r >= 4.5) }' || fail "the address has a contrast of only $ratio:1 (4.5:1 needed)"
  awk -v r="$ratio" 'BEGIN { exit !(r < 10) }' || fail "the address ($ratio:1) is no longer greyed"
}

# The usual text size: placement, looks, Play, Render Wave, drag, and Escape
# pressed while another window has the focus.
launch main
[ "$x" = $(( (1024 - 280) / 2 )) ] && [ "$y" = $(( (768 - 66) / 2 )) ] || fail "window at $x,$y, not centred"
check_layout 1
check_text_room 1
xprop -id "$wid" _NET_WM_STATE | grep -q _NET_WM_STATE_ABOVE || fail "window is not kept above others"
frame="$(xprop -id "$wid" _NET_FRAME_EXTENTS 2>/dev/null || true)"
case "$frame" in *"= 0, 0, 0, 0"*|*"not found"*|"") ;; *) fail "window is decorated: $frame" ;; esac
import -window root "$artifacts/window.png" 2>/dev/null || true
check_contrast

# Play: the sound device receives the song (after what it had played of the
# stream's silence before the click).
before=$(stat -c %s "$run/sound.raw" 2>/dev/null || echo 0)
click 60 19
wait_for 5 traced "play-button Stop" || fail "Play did not switch the button to Stop"
traced "render-enabled no" || fail "Render Wave was not greyed out while the song plays"
wait_for 15 bash -c "[ \$(stat -c %s '$run/sound.raw' 2>/dev/null || echo 0) -gt $(( before + 400000 )) ]" \
  || fail "the sound device received nothing"
dd if="$run/sound.raw" of="$run/played.raw" bs=4 skip="$(( before / 4 ))" count=100000 status=none
od -An -v -td2 -w2 "$run/played.raw" >"$run/played.txt"
awk '$1 != 0 {found=1} END {exit !found}' "$run/played.txt" || fail "the sound device received only silence"
click 60 19
wait_for 5 traced "play-button Play" || fail "Stop did not switch the button back to Play"
[ "$(grep '^render-enabled ' "$run/trace" | tail -n 1)" = "render-enabled yes" ] ||
  fail "Render Wave stayed greyed out after Stop"

# Render Wave: the file equals the command-line renderer's, and the window
# and stderr say where it went.
click 60 43
wait_for 5 traced "render-button Wait..." || fail "Render Wave did not show Wait..."
import -window root "$artifacts/exporting.png" 2>/dev/null || true
wait_for 300 traced "render-button Render Wave" || fail "the export did not finish"
exported="$run/cwd/velmora mz4004 - meadowlights.wav"
"$render_tool" --seed 1 --out "$run/reference.wav" >/dev/null 2>&1 || fail "meadowlights-render failed"
cmp -s "$exported" "$run/reference.wav" || fail "the exported file differs from meadowlights-render's"
grep -q '^progress 100$' "$run/trace" || fail "the progress bar did not reach 100"
[ "$(grep -c '^progress ' "$run/trace")" -ge 10 ] || fail "the progress bar did not advance step by step"
# The file name whole, then its folder, shortened from its start to fit.
wait_for 2 bash -c "grep -q '^label Saved velmora mz4004 - meadowlights.wav in ' '$run/trace'" ||
  fail "the label did not say where the file went"
grep '^label Saved' "$run/trace" | tail -n 1 | grep -qE "in (\.\.\.)?/?.*cwd$" ||
  fail "the label does not end with the file's folder: $(grep '^label Saved' "$run/trace" | tail -n 1)"
grep -qxF "meadowlights: wrote $exported" "$run/program.log" || fail "stderr did not say where the file went"
sleep 0.3
same_size "with the file's path in the label"
import -window root "$artifacts/exported.png" 2>/dev/null || true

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

other="$(xdotool search --class xmessage | head -n 1)"
xdotool windowactivate --sync "$other" 2>/dev/null || xdotool windowfocus "$other"
start=$(now_ms)
xdotool keydown Escape
sleep 0.3
xdotool keyup Escape
ended_by escape-key "$start"

# Escape in the player window itself: a short tap, as a key event to the
# window (the only way under Wayland), not seen through the key state.
launch focused
focus_player
start=$(now_ms)
xdotool key Escape
ended_by escape-in-window "$start"

# The window manager's close (Alt+F4 in this one).
launch closed
focus_player
start=$(now_ms)
xdotool key alt+F4
ended_by window-manager "$start"

# A failed export says so, in the label and on stderr: here the current
# folder is removed under the running program. Then SIGTERM ends it.
launch failing
rmdir "$run/cwd"
click 60 43
wait_for 30 traced "label Failed: velmora mz4004 - meadowlights.wav No such file or directory" ||
  fail "the label did not show the failed export, naming the file"
grep -q '^meadowlights: Render Wave failed: .*No such file or directory$' "$run/program.log" \
  || fail "stderr did not tell of the failed export"
sleep 0.3
same_size "with the failure in the label"
import -window root "$artifacts/export-failed.png" 2>/dev/null || true
start=$(now_ms)
kill -TERM "$app"
ended_by SIGTERM "$start"

# SIGTERM during Render Wave: the export stops, the earlier file stays as it
# was and nothing is left beside it; the program ends with status 0.
launch export-interrupted
echo "earlier" >"$run/cwd/velmora mz4004 - meadowlights.wav"
click 60 43
wait_for 5 traced "render-button Wait..." || fail "Render Wave did not show Wait..."
sleep 0.5
start=$(now_ms)
kill -TERM "$app"
ended_by SIGTERM "$start"
[ "$(cat "$run/cwd/velmora mz4004 - meadowlights.wav")" = earlier ] || fail "SIGTERM during Render Wave replaced the file"
[ "$(ls -A "$run/cwd" | wc -l)" = 1 ] || fail "SIGTERM during Render Wave left files behind: $(ls -A "$run/cwd")"
grep -q '^meadowlights: Render Wave failed: the export was interrupted$' "$run/program.log" \
  || fail "stderr did not tell of the interrupted export"

# SIGINT while the song plays: the device closes with its fade, in time.
launch interrupted
click 60 19
wait_for 5 traced "play-button Stop" || fail "Play did not switch the button to Stop"
sleep 1
start=$(now_ms)
kill -INT "$app"
ended_by SIGINT "$start"
tail -c 4 "$run/sound.raw" | od -An -td2 | awk '{ exit !($1 == 0 && $2 == 0) }' \
  || fail "the sound did not end in silence after SIGINT"

# Larger text: the window grows with it and nothing overlaps.
for scale in 1.25 1.5 2; do
  launch "scale-$scale" GDK_DPI_SCALE="$scale"
  check_layout "$scale"
  check_text_room "$scale"
  [ "$w" -gt 280 ] || fail "at text scale $scale the window stayed ${w}x${h}"
  import -window root "$artifacts/window-scale-$scale.png" 2>/dev/null || true
  start=$(now_ms)
  kill -TERM "$app"
  ended_by SIGTERM "$start"
done
# SIGTERM while the song plays into a sound server that has been paused: the
# device's close never returns there, and the program still ends, at once
# and with status 0, leaving the close to the system.
if command -v pulseaudio >/dev/null; then
  pulse="$work/pulse"
  mkdir -p "$pulse"
  echo "autospawn = no" >"$pulse/client.conf"
  pulse_env=(HOME="$pulse" XDG_RUNTIME_DIR="$pulse" XDG_CONFIG_HOME="$pulse" PULSE_RUNTIME_PATH="$pulse"
             PULSE_STATE_PATH="$pulse" PULSE_CLIENTCONFIG="$pulse/client.conf")
  env "${pulse_env[@]}" pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --realtime=no \
    --high-priority=no --log-target=stderr -L "module-native-protocol-unix auth-anonymous=1 socket=$pulse/native" \
    -L "module-null-sink sink_name=meadowlights format=s16le channels=2 rate=44100" >"$work/pulse.log" 2>&1 &
  server=$!
  pids+=($server)
  wait_for 20 test -S "$pulse/native" || fail "the sound server did not start: $(tail -n 5 "$work/pulse.log")"
  launch paused "${pulse_env[@]}" PULSE_SERVER="unix:$pulse/native" SDL_AUDIODRIVER=pulseaudio
  click 60 19
  wait_for 5 traced "play-button Stop" || fail "Play did not switch the button to Stop"
  sleep 1
  kill -STOP "$server"
  sleep 0.5
  start=$(now_ms)
  kill -TERM "$app"
  while kill -0 "$app" 2>/dev/null; do
    [ $(( $(now_ms) - start )) -lt 8000 ] || { kill -CONT "$server"; fail "the program did not end after SIGTERM with the sound server paused"; }
    sleep 0.05
  done
  status=0
  wait "$app" || status=$?
  kill -CONT "$server"
  [ "$status" = 0 ] || fail "the program ended with status $status after SIGTERM with the sound server paused"
  traced "quit SIGTERM" || fail "the program did not end for SIGTERM"
  traced "sound-device left to the system" || fail "the sound device's close did not hang: the server was not paused"
  echo "ended by SIGTERM with the sound server paused in $(( $(now_ms) - start )) ms"
  # Paused before the program starts, the server does not answer the
  # device's open (the sound library would wait half a minute): SIGTERM
  # still ends the program at once, with status 0.
  run="$work/paused-open"
  mkdir -p "$run/cwd"
  kill -STOP "$server"
  (cd "$run/cwd" && exec env MEADOWLIGHTS_TRACE="$run/trace" "${pulse_env[@]}" PULSE_SERVER="unix:$pulse/native" \
    SDL_AUDIODRIVER=pulseaudio "$program" >"$run/program.log" 2>&1) &
  app=$!
  pids+=($app)
  sleep 2
  start=$(now_ms)
  kill -TERM "$app"
  while kill -0 "$app" 2>/dev/null; do
    [ $(( $(now_ms) - start )) -lt 5000 ] || { kill -CONT "$server"; fail "the program did not end after SIGTERM while the sound device was opening"; }
    sleep 0.05
  done
  status=0
  wait "$app" || status=$?
  kill -CONT "$server"
  [ "$status" = 0 ] || fail "the program ended with status $status after SIGTERM while the sound device was opening"
  traced "quit SIGTERM" || fail "the program did not end for SIGTERM while the sound device was opening"
  traced "sound-device left to the system" || fail "the sound device's open did not hang: the server was not paused"
  echo "ended by SIGTERM while the sound device was opening in $(( $(now_ms) - start )) ms"
elif [ "${CI:-}" = true ]; then
  fail "pulseaudio is not installed (CI=true: the paused-server case must run)"
else
  echo "SKIP (part): pulseaudio is not installed, the paused-server case did not run"
fi
echo "window test passed"
