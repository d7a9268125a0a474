#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a short while from its seeds:
#   bash fuzz/smoke.sh BUILD_FOLDER [SECONDS_PER_TARGET]
# The corpus grows in a temporary folder; the seeds in the tree stay as they are.
set -euo pipefail
build="$1"
seconds="${2:-20}"
list="$build/fuzz/targets.txt"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
status=0
while read -r target seeds max_len; do
  [ -n "$target" ] || continue
  mkdir -p "$work/$target"
  echo "fuzzing $target for $seconds s" >&2
  limit=()
  [ "${max_len:-0}" = 0 ] || limit=(-max_len="$max_len")
  if ! "$build/fuzz/$target" "${limit[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$work/$target-" "$work/$target" "$seeds" >"$work/$target.log" 2>&1; then
    tail -n 40 "$work/$target.log" >&2
    for crash in "$work/$target"-*; do
      [ -e "$crash" ] && cp "$crash" "$build/" && echo "input kept in $build/$(basename "$crash")" >&2
    done
    status=1
  else
    grep -E 'stat::number_of_executed_units' "$work/$target.log" >&2 || true
  fi
done <"$list"
exit "$status"
