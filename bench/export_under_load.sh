#!/usr/bin/env bash
# The export of the embedded song with every core busy: the default threads
# against --threads 1, in the same run, so that both meet the same load.
#
#   bench/export_under_load.sh [RENDER] [ROUNDS] [LOAD] [THREADS]
#
# RENDER: the meadowlights-render to time (default build/tools/meadowlights-render);
# ROUNDS: how many times each is timed, alternating (default 3);
# LOAD:   busy processes in the background (default: one per core; 0 times
#         the idle machine);
# THREADS: the --threads of the export compared with one thread (default:
#         none given, every core).
# With CPUS set (a taskset list, e.g. CPUS=0,1), the busy processes and both
# exports run on those cores only, as on a smaller machine; the default
# threads count only those cores, as the program does.
# The busy processes are ended when the script ends, however it ends, and
# each dies on its own after ten minutes whatever happens to the script.
# It prints every time and the best and worst of each; both exports must
# write the same bytes.
set -euo pipefail

render=${1:-build/tools/meadowlights-render}
rounds=${2:-3}
load=${3:-$(nproc)}
threads=${4:-}
[[ -x $render ]] || { echo "export_under_load: no program $render: build it first" >&2; exit 2; }

pin=()
[[ -z ${CPUS:-} ]] || pin=(taskset -c "$CPUS")

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

for ((i = 0; i < load; ++i)); do
    "${pin[@]}" timeout 600 sh -c 'while :; do :; done' &
    pids+=($!)
done
sleep 1  # let the load settle on the cores

seconds() {  # the wall time of one export, in seconds
    local start end
    start=$(date +%s%N)
    "${pin[@]}" "$render" -q --seed 7 "$@"
    end=$(date +%s%N)
    awk -v ns=$((end - start)) 'BEGIN { printf "%.2f", ns / 1e9 }'
}

declare -a many one
for ((r = 0; r < rounds; ++r)); do
    many+=("$(seconds ${threads:+--threads "$threads"} -o "$work/many.wav")")
    one+=("$(seconds --threads 1 -o "$work/one.wav")")
    cmp -s "$work/many.wav" "$work/one.wav" || { echo "export_under_load: the two exports differ" >&2; exit 1; }
done

range() { printf '%s\n' "$@" | sort -n | sed -n '1p;$p' | paste -sd' ' | awk '{printf "%.2f–%.2f s", $1, $2}'; }
echo "busy processes: $load on ${CPUS:+cores $CPUS of }$(nproc --all) cores"
label=${threads:+--threads $threads}
echo "${label:-default threads ($("${pin[@]}" nproc))}: ${many[*]} s  (${rounds} runs: $(range "${many[@]}"))"
echo "--threads 1: ${one[*]} s  (${rounds} runs: $(range "${one[@]}"))"
