#!/usr/bin/env bash
# Times the daemon's pass against the baseline, the cheapest program that
# leaves the message area the same with the same reads and the same safe
# rewrite, on synthetic areas of M messages and U users (20 % unknown
# addressees):
#
#   bash bench/run.sh [--quick] [--runs N] BUILD_DIR
#   bash bench/run.sh [--quick] [--runs N] DAEMON BASELINE GENERATOR TIMER
#
# For each size it makes the area once, then runs the programs in turn, the
# order alternating, each on a fresh copy of the area (the copy made and
# synced before the clock starts, the page cache warm), and checks that all
# of them leave every file the same, byte for byte, and print the same lines.
# It prints the median wall time and CPU time (user + system) of N runs
# (default 5), the ratios daemon / program, the peak resident memory and,
# from one more run under strace -f -c, the system calls per message.
#
# --quick: a tiny area and one run, only to show that everything works and
# that the programs agree; the timings mean nothing then.
set -euo pipefail

quick=false
runs=5
while [ $# -gt 0 ]; do
    case "$1" in
    --quick) quick=true; shift ;;
    --runs) runs=$2; shift 2 ;;
    *) break ;;
    esac
done
if [ $# -eq 1 ]; then
    set -- "$1/daemon/daemon" "$1/bench/baseline" "$1/bench/make_bench_area" "$1/bench/run_timed"
fi
if [ $# -ne 4 ]; then
    echo "usage: run.sh [--quick] [--runs N] BUILD_DIR" >&2
    echo "       run.sh [--quick] [--runs N] DAEMON BASELINE GENERATOR TIMER" >&2
    exit 2
fi
for program in "$@"; do
    if [ ! -x "$program" ]; then
        echo "run.sh: $program is not a program" >&2
        exit 2
    fi
done
daemon=$(realpath "$1")
baseline=$(realpath "$2")
generator=$(realpath "$3")
timer=$(realpath "$4")

work=$(mktemp -d "${TMPDIR:-/tmp}/fidomail-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

if $quick; then
    runs=1
    sizes=("40 40")
else
    sizes=("2000 2000" "10000 10000" "10000 100000")
fi
have_strace=true
command -v strace >/dev/null || have_strace=false

fail() {
    echo "run.sh: $*" >&2
    exit 1
}

# The command line of each program of the comparison, by its label.
command_of() {
    case "$1" in
    daemon) echo "$daemon" ;;
    baseline) echo "$baseline" ;;
    "baseline --group-syncs 64") echo "$baseline --group-syncs 64" ;;
    "baseline --no-sync") echo "$baseline --no-sync" ;;
    esac
}

# run_in LABEL DIRECTORY [WRAPPER...]: one run of the program in a fresh copy
# of the area, standard output into DIRECTORY.out.
run_in() {
    local label=$1 directory=$2
    shift 2
    local -a program
    read -r -a program <<<"$(command_of "$label")"
    rm -rf "$directory"
    cp -a "$work/area" "$directory"
    sync -f "$directory"
    local status=0
    (cd "$directory" && "$@" "${program[@]}" -uUSER.BBS -aALIASES.BBS) >"$directory.out" || status=$?
    [ $status -eq 0 ] || fail "$label ended with exit status $status in $directory"
}

median() {
    sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# Every file of the two areas the same, byte for byte, none more or less, and
# the same console lines (in the order of each copy's directory).
compare() {
    local label=$1 a=$2 b=$3
    diff -r -q "$a" "$b" >"$work/diff" || {
        head -20 "$work/diff" >&2
        fail "daemon and $label leave different files"
    }
    cmp -s <(sort "$a.out") <(sort "$b.out") || {
        diff <(sort "$a.out") <(sort "$b.out") | head -20 >&2
        fail "daemon and $label print different lines"
    }
}

# 10000 as 10,000.
grouping() {
    sed ':a; s/\B[0-9]\{3\}\>/,&/; ta' <<<"$1"
}

echo "fidomail benchmark: $(date -u '+%Y-%m-%d %H:%M UTC'), $(uname -sr), $(nproc) cores,"
echo "$(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'),"
echo "work area on $(df -T "$work" | awk 'NR == 2 { print $2 " (" $1 ")" }'); median of $runs runs"
echo "daemon: $daemon"
echo
echo "| messages x users | program | wall s | CPU s | daemon / program: wall | CPU | peak RSS KiB | system calls / message |"
echo "|---|---|---|---|---|---|---|---|"

for size in "${sizes[@]}"; do
    read -r messages users <<<"$size"
    rm -rf "$work/area"
    mkdir "$work/area"
    "$generator" "$work/area" --messages "$messages" --users "$users"
    labels=(daemon baseline)
    if [ "$messages" = 2000 ] || $quick; then
        labels+=("baseline --group-syncs 64" "baseline --no-sync")
    fi
    declare -A walls=() cpus=() peaks=() calls=()

    for ((run = 0; run < runs; ++run)); do
        order=("${labels[@]}")
        if ((run % 2 == 1)); then  # every other run the other way round
            order=()
            for ((i = ${#labels[@]} - 1; i >= 0; --i)); do order+=("${labels[i]}"); done
        fi
        for label in "${order[@]}"; do
            directory="$work/run-${label// /_}"
            run_in "$label" "$directory" "$timer" "$work/cost"
            read -r wall user system peak <"$work/cost"
            walls[$label]+="$wall "
            cpus[$label]+="$(awk -v u="$user" -v s="$system" 'BEGIN { print u + s }') "
            if [ -z "${peaks[$label]:-}" ] || [ "$peak" -gt "${peaks[$label]}" ]; then
                peaks[$label]=$peak
            fi
        done
        for label in "${labels[@]:1}"; do
            compare "$label" "$work/run-daemon" "$work/run-${label// /_}"
        done
    done

    # The comparison shows something only if the pass changed the area.
    returned=$(grep -c 'returned to sender' "$work/run-daemon.out" || true)
    [ "$returned" -gt 0 ] || fail "no message was returned to its sender"
    if diff -r -q "$work/area" "$work/run-daemon" >/dev/null; then
        fail "the daemon changed no file"
    fi

    for label in "${labels[@]}"; do
        if $have_strace; then
            directory="$work/run-${label// /_}"
            # LeakSanitizer can't work under ptrace: off for this run of a
            # sanitizer build, on for the others.
            run_in "$label" "$directory" env "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
                strace -f -c -o "$work/strace"
            total=$(awk '$NF == "total" { print $4 }' "$work/strace")
            [ -n "$total" ] || fail "no total in the strace summary of $label"
            calls[$label]=$(awk -v t="$total" -v m="$messages" 'BEGIN { printf "%.1f", t / m }')
        else
            calls[$label]="(no strace)"
        fi
    done

    daemon_wall=$(tr ' ' '\n' <<<"${walls[daemon]}" | grep . | median)
    daemon_cpu=$(tr ' ' '\n' <<<"${cpus[daemon]}" | grep . | median)
    for label in "${labels[@]}"; do
        wall=$(tr ' ' '\n' <<<"${walls[$label]}" | grep . | median)
        cpu=$(tr ' ' '\n' <<<"${cpus[$label]}" | grep . | median)
        if [ "$label" = daemon ]; then
            ratios="| |"
        else
            ratios=$(awk -v dw="$daemon_wall" -v w="$wall" -v dc="$daemon_cpu" -v c="$cpu" \
                'BEGIN { printf "%.2f | %.2f |", (w > 0 ? dw / w : 0), (c > 0 ? dc / c : 0) }')
        fi
        printf "| %s x %s | %s | %.3f | %.3f | %s %s | %s |\n" "$(grouping "$messages")" \
            "$(grouping "$users")" "$label" "$wall" "$cpu" "$ratios" "${peaks[$label]}" \
            "${calls[$label]}"
    done
    unset walls cpus peaks calls
done
echo
echo "All programs left identical files and printed the same lines at every size."
