#!/usr/bin/env bash
# The bundle in the build folder as LV2's own tools see it: lv2_validate finds
# no error in its description, lv2info lists a preset by name for every
# program of the built-in bank, and jalv runs it in a private JACK server at
# 48000 Hz and reports the clear refusal at 192000 Hz.
# Usage: bundle_tools.sh BUNDLE_DIR PLUGIN_URI BANK_TOML [--no-jalv], where
# BANK_TOML is the built-in bank's source. --no-jalv leaves
# jalv out (a sanitizer build's plugin loads only into a program built with
# the sanitizer). Exit 77 (skipped) when none of the tools is installed; with
# CI=true a missing tool fails the test instead, since CI installs them all.
set -u
bundle=$1
uri=$2
bank=$3
use_jalv=1
[ "${4:-}" = "--no-jalv" ] && use_jalv=0
ran=0
failed=0

if [ "${CI:-}" = "true" ]; then
  needed=(lv2_validate sord_validate lv2info)
  [ $use_jalv -eq 1 ] && needed+=(jalv jackd)
  for tool in "${needed[@]}"; do
    if ! command -v "$tool" >/dev/null; then
      echo "$tool is not installed (scripts/setup.sh --test installs it)"
      failed=1
    fi
  done
  [ $failed -eq 0 ] || exit 1
fi

if command -v lv2_validate >/dev/null && command -v sord_validate >/dev/null; then
  ran=1
  out=$(lv2_validate "$bundle"/*.ttl 2>&1)
  rc=$?
  summary=$(grep -E '^Found [0-9]+ errors' <<<"$out")
  echo "lv2_validate: $summary (exit $rc)"
  if [ $rc -ne 0 ] || ! grep -q '^Found 0 errors' <<<"$summary"; then
    grep -v '^Skipping' <<<"$out" | head -40
    failed=1
  fi
fi

if command -v lv2info >/dev/null; then
  ran=1
  # The program names as the bank file spells them: the name line after each
  # program's number.
  names=$(awk '/^\[\[program\]\]/ { p = 1; next } p && /^name = / { sub(/^name = "/, ""); sub(/"$/, ""); print; p = 0 }' "$bank")
  listed=$(LV2_PATH="$(dirname "$bundle")" lv2info "$uri" 2>&1 |
           awk '/^\tPresets:/ { on = 1; next } on && /^\t   / { sub(/^\t +/, ""); print; next } on { exit }')
  missing=$(comm -23 <(sort <<<"$names") <(sort <<<"$listed"))
  count=$(grep -c . <<<"$names")
  if [ "$count" -gt 0 ] && [ -z "$missing" ] && [ "$(grep -c . <<<"$listed")" -eq "$count" ]; then
    echo "lv2info: a preset for each of the $count built-in programs, by name"
  else
    echo "lv2info lists these presets:"; echo "$listed"
    echo "missing of the bank's $count programs:"; echo "$missing"
    failed=1
  fi
fi

jack_pid=
stop_jack() {
  if [ -n "$jack_pid" ]; then
    kill "$jack_pid" 2>/dev/null
    wait "$jack_pid" 2>/dev/null
    jack_pid=
  fi
}
trap stop_jack EXIT

# Runs jalv (console) at a rate; its output in $jalv_out, its status in $jalv_rc.
run_jalv() {
  local rate=$1
  export JACK_DEFAULT_SERVER="meadowlights-test-$$-$rate"
  jackd --no-realtime -d dummy -r "$rate" -p 256 >/dev/null 2>&1 &
  jack_pid=$!
  jalv_out=
  jalv_rc=1
  # jalv gives up at once without a server: retry while the server starts.
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    sleep 0.5
    jalv_out=$(LV2_PATH="$(dirname "$bundle")" timeout -s INT 20 jalv -n meadowlights-test "$uri" </dev/null 2>&1)
    jalv_rc=$?
    grep -q 'Plugin:' <<<"$jalv_out" && break
  done
  stop_jack
}

if [ $use_jalv -eq 1 ] && command -v jalv >/dev/null && command -v jackd >/dev/null; then
  ran=1
  run_jalv 48000
  if [ $jalv_rc -eq 0 ] && grep -q "Plugin: *$uri" <<<"$jalv_out" && grep -q 'Sample rate: *48000' <<<"$jalv_out" &&
     ! grep -qi 'fail\|error' <<<"$jalv_out"; then
    echo "jalv: loads and runs the instrument at 48000 Hz"
  else
    echo "jalv at 48000 Hz (exit $jalv_rc):"; echo "$jalv_out"
    failed=1
  fi
  run_jalv 192000
  if [ $jalv_rc -ne 0 ] && grep -q 'meadowlights.lv2: the sample rate 192000 Hz is not supported' <<<"$jalv_out"; then
    echo "jalv: refused at 192000 Hz with the instrument's message"
  else
    echo "jalv at 192000 Hz (exit $jalv_rc):"; echo "$jalv_out"
    failed=1
  fi
fi

if [ $ran -eq 0 ]; then
  echo "none of lv2_validate (lv2-dev, sordi), lv2info (lilv-utils) or jalv with jackd (jalv, jackd2) is installed: skipped"
  exit 77
fi
exit $failed
