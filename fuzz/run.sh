#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each of them, side by side, for the
# given number of seconds (default 30) on a copy of its seed corpus, so the
# committed corpus never grows by itself. Exits non-zero when a target
# crashes or finds a broken property; the input that did it is kept in
# build/fuzz/crashes/ and the target's log in build/fuzz/logs/.
#
#   bash fuzz/run.sh            # 30 s each, as CI does
#   bash fuzz/run.sh 3600       # an hour each
#
# Longer, or on more cores, run a target by hand after a build, with a
# corpus directory of your own that it may grow (the first directory given
# receives the new inputs, the others are only read):
#
#   mkdir -p /tmp/route && build/fuzz/fuzz/route_message_fuzz -max_len=4400 \
#       -max_total_time=36000 -jobs=8 -workers=8 /tmp/route fuzz/corpus/route_message_fuzz
#
# A crash or a broken property leaves its input as crash-<hash> (the line
# "broken property: ..." says which rule failed). To see it again, to cut it
# down to its smallest form, and to keep it as a seed once it is fixed:
#
#   build/fuzz/fuzz/alias_file_fuzz build/fuzz/crashes/alias_file_fuzz-crash-<hash>
#   build/fuzz/fuzz/alias_file_fuzz -minimize_crash=1 -runs=100000 \
#       -exact_artifact_path=/tmp/small build/fuzz/crashes/alias_file_fuzz-crash-<hash>
#   cp /tmp/small fuzz/corpus/alias_file_fuzz/<what-it-shows>
#
# To take the best of a long run into the seeds, keeping them few and small:
#
#   build/fuzz/fuzz/route_message_fuzz -merge=1 -max_len=4400 fuzz/corpus/route_message_fuzz /tmp/route
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
    echo "usage: bash fuzz/run.sh [seconds]" >&2
    exit 2
fi

cmake --preset fuzz
cmake --build --preset fuzz

build=build/fuzz
mkdir -p "$build/crashes" "$build/logs"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The largest input of each target: a message file needs more than its 4286
# bytes read to reach a text too long for the daemon; an alias file more
# than one 1023-character read.
declare -A max_len=([alias_file_fuzz]=4096 [route_message_fuzz]=4400 [command_line_fuzz]=1024)

declare -A pids=()
for target in "${!max_len[@]}"; do
    mkdir "$work/$target"
    cp fuzz/corpus/"$target"/* "$work/$target"/
    "$build/fuzz/$target" -max_total_time="$seconds" -max_len="${max_len[$target]}" \
        -print_final_stats=1 -artifact_prefix="$PWD/$build/crashes/$target-" \
        "$work/$target" >"$build/logs/$target.log" 2>&1 &
    pids[$target]=$!
done

failed=0
for target in "${!pids[@]}"; do
    if wait "${pids[$target]}"; then
        echo "$target: $(grep -E '^Done [0-9]+ runs' "$build/logs/$target.log" || echo done)"
    else
        failed=1
        echo "$target: FAILED (log: $build/logs/$target.log)" >&2
        tail -n 60 "$build/logs/$target.log" >&2
    fi
done
exit "$failed"
