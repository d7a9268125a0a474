#!/usr/bin/env bash
# Runs the cross-built Windows programs under Wine and compares them with the
# native ones:
#   under_wine.sh core                                  the zip's contents, the portable test suites
#   under_wine.sh render NATIVE_RENDER WRITE_IMAGE SONGS  the same WAV bytes
#   under_wine.sh window NATIVE_RENDER                  the window under Xvfb
#   under_wine.sh play NATIVE_RENDER RECORDING_SPEED    DirectSound into a null sink
# MEADOWLIGHTS_WINDOWS_BUILD names the cross build (scripts/build-windows.sh)
# and WINEPREFIX the Wine prefix, made on first use and shared by every test.
# Where Wine or the cross build is missing the test is skipped (77), saying
# why; under CI (CI=true) it fails instead, since CI installs both.
set -euo pipefail
mode="$1"
shift
build="${MEADOWLIGHTS_WINDOWS_BUILD:?}"
export WINEPREFIX="${WINEPREFIX:?}"
export WINEDEBUG=-all
# No prompts to install optional Windows components.
export WINEDLLOVERRIDES="mscoree,mshtml="

source "$(dirname "${BASH_SOURCE[0]}")/../support/cross_checks.sh"

wine=""
for candidate in wine wine64; do
  command -v "$candidate" >/dev/null && { wine="$candidate"; break; }
done
[ -n "$wine" ] || unavailable "Wine is not installed (bash scripts/setup.sh --test installs it)"
[ -f "$build/tests/core_tests.exe" ] || unavailable "no Windows build in $build (bash scripts/build-windows.sh builds it)"

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  # This test's Wine processes end with it; the prefix stays for the next.
  wineserver -k 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The prefix, made once: the first boot of Wine takes a while.
mkdir -p "$(dirname "$WINEPREFIX")"
(
  flock 9
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    env -u DISPLAY WINEARCH=win64 "$wine" wineboot --init >"$work/wineboot.log" 2>&1 || true
    wineserver -w 2>/dev/null || true
  fi
) 9>"$WINEPREFIX.lock"
[ -f "$WINEPREFIX/system.reg" ] || { cat "$work/wineboot.log" >&2; unavailable "Wine could not make a prefix in $WINEPREFIX"; }

wait_for() {  # wait_for SECONDS COMMAND...
  local limit=$(( $1 * 10 )); shift
  for _ in $(seq "$limit"); do "$@" && return 0; sleep 0.1; done
  return 1
}

# A private sound server with one null sink at RATE Hz, which Wine's sound
# driver reaches through PULSE_SERVER.
start_sound_server() {
  local server="$work/pulse"
  mkdir -p "$server"
  export XDG_RUNTIME_DIR="$server" XDG_CONFIG_HOME="$server" PULSE_RUNTIME_PATH="$server" PULSE_STATE_PATH="$server"
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --realtime=no --high-priority=no \
    --log-target=stderr -L "module-native-protocol-unix auth-anonymous=1 socket=$server/native" \
    -L "module-null-sink sink_name=meadowlights format=s16le channels=2 rate=$1" >"$work/server.log" 2>&1 &
  pids+=($!)
  export PULSE_SERVER="unix:$server/native"
  wait_for 10 test -S "$server/native" || { cat "$work/server.log" >&2; fail "the sound server did not start"; }
  sleep 0.5
}

case "$mode" in
  core)
    # The zip a Windows user downloads: the four programs, a readme and the licence.
    package="$build/meadowlights-windows-x86_64.zip"
    [ -f "$package" ] || fail "no $package (bash scripts/build-windows.sh packs it)"
    contents="$(unzip -Z1 "$package" | sort | tr '\n' ' ')"
    [ "$contents" = "LICENSE.txt README.txt meadowlights-play.exe meadowlights-render.exe meadowlights-songc.exe meadowlights.exe " ] ||
      fail "the zip holds: $contents"
    cd "$work"
    "$wine" "$build/tests/core_tests.exe" --gtest_brief=1 || fail "the core test suites failed under Wine"
    "$wine" "$build/tests/platform_tests.exe" --gtest_brief=1 || fail "the stream and window command suites failed under Wine"
    ;;

  render)
    native="$1"; songc="$2"; songs="$3"
    cd "$work"
    # The Windows program reads and writes names relative to the folder it
    # runs in.
    same_renders "$native" "$songc" "$songs" windows "meadowlights-render.exe failed" Windows \
      "$wine" "$build/tools/meadowlights-render.exe"
    # Threaded renders again and again, through the worker pool (2 threads)
    # and the pipeline (4): the threads sleep and wake between blocks, and
    # none may sleep through its wake-up (this runtime's atomic wait once
    # did, and the render hung with every thread asleep).
    for round in $(seq 6); do
      for threads in 2 4; do
        timeout 60 "$wine" "$build/tools/meadowlights-render.exe" --song voice_units.img --seed 7 --threads "$threads" \
          --out threaded.wav >/dev/null || fail "meadowlights-render.exe --threads $threads failed or hung (round $round)"
        cmp voice_units-native.wav threaded.wav || fail "voice_units renders differently with --threads $threads on Windows"
      done
    done
    echo "voice_units: 6 renders each with --threads 2 and 4, identical"
    ;;

  window)
    native="$1"
    for tool in Xvfb xdotool xwininfo xdpyinfo pulseaudio; do
      command -v "$tool" >/dev/null || unavailable "$tool is not installed (bash scripts/setup.sh --test installs it)"
    done
    # Sound, so that a song that is played comes to its end.
    start_sound_server 44100
    # Xvfb takes the first free display number and writes it once it accepts
    # clients, so suites run side by side never pick the same one.
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
    pids+=($!)
    wait_for 10 test -s "$work/display" || fail "Xvfb did not start: $(tail -n 5 "$work/xvfb.log")"
    export DISPLAY=":$(head -n 1 "$work/display")"
    wait_for 10 xdpyinfo >/dev/null 2>&1 || fail "Xvfb did not start"

    cd "$work"
    "$native" --seed 1 --out reference.wav >/dev/null || fail "meadowlights-render failed"
    # The trace file is named relative to the folder the program runs in; the
    # seed makes the window's export comparable with the reference.
    MEADOWLIGHTS_SEED=1 MEADOWLIGHTS_TRACE=trace "$wine" "$build/app/meadowlights.exe" >"$work/program.log" 2>&1 &
    app=$!
    pids+=($app)
    wait_for 60 bash -c "xdotool search --name '^Meadowlights - brantholm$' >/dev/null 2>&1" \
      || fail "no window titled 'Meadowlights - brantholm'"
    wid="$(xdotool search --name '^Meadowlights - brantholm$' | head -n 1)"
    # Shown once the song is open and the sound output started (or failed).
    traced() { grep -qx "$1" trace 2>/dev/null; }
    wait_for 60 traced "shown Meadowlights - brantholm" || fail "the window was not shown"
    sleep 0.5
    read -r x y w h < <(xwininfo -id "$wid" | awk '/Absolute upper-left X/{x=$NF} /Absolute upper-left Y/{y=$NF}
                                                 /Width:/{w=$NF} /Height:/{h=$NF} END{print x, y, w, h}')
    [ "$w" = 280 ] && [ "$h" = 66 ] || fail "window is ${w}x${h}, not 280x66"
    [ "$x" = $(( (1024 - 280) / 2 )) ] && [ "$y" = $(( (768 - 66) / 2 )) ] || fail "window at $x,$y, not centred"

    # The buttons sit at 10,9 and 10,33 (100 × 21) in the client area, which
    # starts inside the window's edges. Play and Stop switch the button.
    xdotool mousemove --window "$wid" 60 22 click 1
    wait_for 5 traced "play-button Stop" || fail "Play did not switch the button to Stop"
    traced "render-enabled no" || fail "Render Wave was not greyed out while the song plays"
    xdotool mousemove --window "$wid" 60 22 click 1
    wait_for 5 traced "play-button Play" || fail "Stop did not switch the button back to Play"
    traced "render-enabled yes" || fail "Render Wave stayed greyed out after Stop"

    # Render Wave: Wait... while it runs, the progress bar to 100, and the file
    # the native renderer writes.
    xdotool mousemove --window "$wid" 60 46 click 1
    wait_for 120 test -f "velmora mz4004 - meadowlights.wav" || fail "Render Wave wrote no file"
    cmp "velmora mz4004 - meadowlights.wav" reference.wav || fail "Render Wave's file differs from meadowlights-render's"
    wait_for 5 bash -c "sed -n '/^render-button Wait/,\$p' trace | grep -qx 'render-button Render Wave'" ||
      fail "the button did not return to Render Wave"
    # The status line, as in the GTK window: the file name whole and the
    # folder it went to (Wine's drive letter for this one), then the address
    # again after a few seconds.
    wait_for 5 bash -c "grep -q '^label Saved velmora mz4004 - meadowlights.wav in .*[\\/]$(basename "$work")\$' trace" ||
      fail "the label did not say where the file went: $(grep '^label' trace || true)"
    [ -z "${MEADOWLIGHTS_WINE_SCREENSHOT:-}" ] || import -window root "$MEADOWLIGHTS_WINE_SCREENSHOT" 2>/dev/null || true
    wait_for 10 traced "label www.brantholm.example" || fail "the address did not come back after the status"
    traced "render-button Wait..." || fail "Render Wave did not show Wait..."
    traced "progress 100" || fail "the progress bar did not reach 100"
    [ "$(grep -c '^progress ' trace)" -ge 10 ] || fail "the progress bar did not advance step by step"

    # The button's return to Play at the song's end is the front end's own
    # idle step, tested in the platform suite: the song lasts almost four
    # minutes, too long to wait for here.

    # Dragging from a point outside the controls moves the window.
    xdotool mousemove --window "$wid" 200 55 mousedown 1
    for step in 1 2 3; do sleep 0.2; xdotool mousemove --window "$wid" $(( 200 + 20 * step )) $(( 55 + 20 * step )); done
    xdotool mouseup 1
    # The move reaches the X server when Wine gets to it, later on a busy machine.
    moved() {
      read -r x2 y2 < <(xwininfo -id "$wid" | awk '/Absolute upper-left X/{x=$NF} /Absolute upper-left Y/{y=$NF} END{print x, y}')
      [ "$x2" != "$x" ] || [ "$y2" != "$y" ]
    }
    wait_for 5 moved || fail "dragging did not move the window"

    # Escape ends the program with status 0.
    xdotool mousemove --window "$wid" 200 55
    xdotool keydown Escape
    sleep 0.5
    xdotool keyup Escape
    wait_for 10 bash -c "! kill -0 $app 2>/dev/null" || fail "Escape did not end the program"
    status=0
    wait "$app" || status=$?
    [ "$status" = 0 ] || fail "the program ended with status $status"
    echo "window: 280x66, centred; Play/Stop switched the button and greyed Render Wave; Render Wave showed Wait..., ran the progress bar to 100, wrote the same file and said where; dragging moved it to $x2,$y2; Escape ended it with status 0"
    ;;

  play)
    native="$1"; recording_speed="$2"
    for tool in pulseaudio parec sox; do
      command -v "$tool" >/dev/null || unavailable "$tool is not installed (bash scripts/setup.sh --test installs it)"
    done
    rate=48000
    start_sound_server "$rate"
    parec --device=meadowlights.monitor --format=s16le --channels=2 --rate="$rate" --raw --latency-msec=20 \
      >"$work/recorded.raw" 2>"$work/parec.log" &
    recorder=$!
    pids+=($recorder)
    sleep 0.5

    cd "$work"
    started=$(date +%s.%N)
    "$wine" "$build/tools/meadowlights-play.exe" --seconds 5 >"$work/play.log" 2>&1 \
      || { cat "$work/play.log" >&2; fail "meadowlights-play.exe failed"; }
    ended=$(date +%s.%N)
    sleep 0.5
    kill "$recorder" 2>/dev/null || true
    cat "$work/play.log"

    # Non-silent, and the song's first seconds at the right speed: the sound
    # lasts 5 s of the song (not played slower or faster), give or take the
    # stream's start and the server's buffering.
    sox -t raw -r "$rate" -e signed -b 16 -c 2 "$work/recorded.raw" -n stat 2>"$work/stat.txt" || fail "sox cannot read the recording"
    rms=$(awk '/RMS +amplitude/{print $3}' "$work/stat.txt")
    awk -v r="$rms" 'BEGIN{exit !(r > 0.01)}' || fail "the recording is silent (RMS $rms)"
    # The span from the first to the last loud frame.
    sox -t raw -r "$rate" -e signed -b 16 -c 2 "$work/recorded.raw" -t raw -e signed -b 16 -c 1 "$work/mono.raw" remix 1,2
    span=$(od -An -v -td2 -w2 "$work/mono.raw" | awk -v rate="$rate" '
      { if ($1 > 300 || $1 < -300) { if (first == "") first = NR; last = NR } }
      END { if (first == "") print 0; else printf "%.3f\n", (last - first) / rate }')
    took=$(awk -v a="$started" -v b="$ended" 'BEGIN{printf "%.3f", b - a}')
    echo "recorded: RMS $rms, sound for $span s; the program ran $took s"
    awk -v s="$span" 'BEGIN{exit !(s > 4.3 && s < 5.5)}' || fail "sound for $span s, not about 5 s"
    # The song at its own speed: two stretches of the offline render, 3 s
    # apart in the song, lie 3 s apart in the recording.
    "$native" --out reference.wav >/dev/null || fail "meadowlights-render failed"
    "$recording_speed" "$work/recorded.raw" "$rate" reference.wav || fail "the song did not play at its speed"
    ;;

  *)
    echo "usage: under_wine.sh core|render|window|play ..." >&2
    exit 2
    ;;
esac
