#!/usr/bin/env bash
# Times the daemon's pass against the baseline, the cheapest program that
# leaves the message area the same with the same reads and the same safe
# rewrite, on synthetic areas of M messages and U users (20 % unknown
# addressees), on the default file system and on loop devices:
#
#   bash bench/run.sh [--quick] [--runs N] [--disks LIST] BUILD_DIR
#   bash bench/run.sh [--quick] [--runs N] [--disks LIST] DAEMON BASELINE GENERATOR TIMER
#
# The programs: the daemon; the baseline that syncs its rewrites 64 at a
# time, all writebacks started before it waits for each (--group-syncs 64);
# the baseline that syncs them 64 at a time in one io_uring submission, as
# the daemon does (--group-flush 64); on the default file system the plain
# baseline, one rewrite after the other; and the one that doesn't sync at
# all (--no-sync), the floor, at 2,000 x 2,000 and on the loop devices.
#
# --disks: a comma-separated list of default (the work directory's file
# system: 2,000 x 2,000, 10,000 x 10,000 and 10,000 x 100,000), ext4, xfs
# and btrfs (each made fresh on a loop device of its own with direct I/O,
# losetup --direct-io=on, so that the machine's page cache doesn't stand
# between the file system and the disk: 10,000 x 10,000). Default: all four
# as root where mkfs.ext4, mkfs.xfs and mkfs.btrfs are installed, else the
# default file system alone.
#
# For each disk and size it makes the area once, then runs the programs in
# rounds: in each round every program once, each on a fresh copy of the
# area (the copy made and synced before the clock starts, the page cache
# warm), the order rotated by one from round to round; after each round it
# checks that all of them left every file the same, byte for byte, and
# printed the same lines. It prints, from N rounds (default 5), the median
# wall and CPU time (user + system) of each program, the ratios daemon /
# program within each round (the median, and the lowest and highest in
# parentheses), the peak resident memory, and from one more run under
# strace -f -c, the system calls per message, in all and by kind.
#
# --quick: a tiny area, the default file system and one round, only to show
# that everything runs and that the programs agree; the timings mean
# nothing then.
set -euo pipefail

quick=false
runs=5
disks=""
while [ $# -gt 0 ]; do
    case "$1" in
    --quick) quick=true; shift ;;
    --runs) runs=$2; shift 2 ;;
    --disks) disks=$2; shift 2 ;;
    *) break ;;
    esac
done
if [ $# -eq 1 ]; then
    set -- "$1/daemon/daemon" "$1/bench/baseline" "$1/bench/make_bench_area" "$1/bench/run_timed"
fi
if [ $# -ne 4 ]; then
    echo "usage: run.sh [--quick] [--runs N] [--disks default,ext4,xfs,btrfs] BUILD_DIR" >&2
    echo "       run.sh [--quick] [--runs N] [--disks LIST] DAEMON BASELINE GENERATOR TIMER" >&2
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

fail() {
    echo "run.sh: $*" >&2
    exit 1
}

loop_file_systems=(ext4 xfs btrfs)
mkfs_of() {
    case "$1" in
    ext4) echo "mkfs.ext4 -q -F" ;;
    xfs) echo "mkfs.xfs -q -f" ;;
    btrfs) echo "mkfs.btrfs -q -f" ;;
    esac
}
if $quick; then
    runs=1
    disks=default
elif [ -z "$disks" ]; then
    disks=default
    if [ "$(id -u)" = 0 ]; then
        for fs in "${loop_file_systems[@]}"; do
            if command -v "$(mkfs_of "$fs" | cut -d' ' -f1)" >/dev/null; then
                disks+=",$fs"
            else
                echo "run.sh: $(mkfs_of "$fs" | cut -d' ' -f1) is not installed: no $fs loop device" >&2
            fi
        done
    else
        echo "run.sh: the loop devices take root: the default file system alone" >&2
    fi
fi
IFS=, read -r -a disk_list <<<"$disks"
for disk in "${disk_list[@]}"; do
    case "$disk" in
    default | ext4 | xfs | btrfs) ;;
    *) fail "no such disk: $disk (default, ext4, xfs or btrfs)" ;;
    esac
    if [ "$disk" != default ] && [ "$(id -u)" != 0 ]; then
        fail "a $disk loop device takes root"
    fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/fidomail-bench.XXXXXX")
mounted=()
loops=()
clean_up() {
    local path device
    for path in "${mounted[@]}"; do
        umount "$path" || umount -l "$path" || true
    done
    for device in "${loops[@]}"; do
        losetup -d "$device" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap clean_up EXIT

have_strace=true
command -v strace >/dev/null || have_strace=false

# The one-flush baseline needs io_uring; where this machine refuses it, the
# comparison goes without.
have_uring=true
probe_status=0
(cd "$work" && "$baseline" --group-flush 64 -u/dev/null -a >/dev/null 2>"$work/probe") || probe_status=$?
if [ $probe_status -eq 3 ]; then
    have_uring=false
    echo "run.sh: $(cat "$work/probe"): no baseline --group-flush 64" >&2
fi

# The command line of each program of the comparison, by its label.
command_of() {
    case "$1" in
    daemon) echo "$daemon" ;;
    baseline) echo "$baseline" ;;
    "baseline --group-syncs 64") echo "$baseline --group-syncs 64" ;;
    "baseline --group-flush 64") echo "$baseline --group-flush 64" ;;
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
    cp -a "$area" "$directory"
    sync -f "$directory"
    local status=0
    (cd "$directory" && "$@" "${program[@]}" -uUSER.BBS -aALIASES.BBS) >"$directory.out" || status=$?
    [ $status -eq 0 ] || fail "$label ended with exit status $status in $directory"
}

# The median of the numbers on standard input; and "median (lowest..highest)".
median() {
    sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
with_range() {
    sort -g | awk '{ v[NR] = $1 }
        END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
              if (NR > 1) printf "%.2f (%.2f..%.2f)", m, v[1], v[NR]; else printf "%.2f", m }'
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

# make_disk FS: a fresh FS on a loop device with direct I/O, mounted on
# $work/FS, which becomes $place.
make_disk() {
    local fs=$1 image="$work/$1.img" device
    place="$work/$1"
    truncate -s 4G "$image"
    device=$(losetup --direct-io=on --find --show "$image")
    loops+=("$device")
    [ "$(cat "/sys/block/${device#/dev/}/loop/dio")" = 1 ] || fail "$device has no direct I/O"
    $(mkfs_of "$fs") "$device" >/dev/null
    mkdir "$place"
    mount "$device" "$place"
    mounted+=("$place")
}

echo "fidomail benchmark: $(date -u '+%Y-%m-%d %H:%M UTC'), $(uname -sr), $(nproc) cores,"
echo "$(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'), load $(cut -d' ' -f1-3 /proc/loadavg);"
echo "work directory on $(df -T "$work" | awk 'NR == 2 { print $2 " (" $1 ")" }'); $runs rounds"
echo "daemon: $daemon"

for disk in "${disk_list[@]}"; do
    if [ "$disk" = default ]; then
        place=$work
        where="default file system ($(df -T "$work" | awk 'NR == 2 { print $2 }'))"
        if $quick; then sizes=("40 40"); else sizes=("2000 2000" "10000 10000" "10000 100000"); fi
    else
        make_disk "$disk"
        where="$disk on a loop device, direct I/O"
        sizes=("10000 10000")
    fi
    for size in "${sizes[@]}"; do
        read -r messages users <<<"$size"
        area="$place/area"
        rm -rf "$area"
        mkdir "$area"
        "$generator" "$area" --messages "$messages" --users "$users"
        labels=(daemon "baseline --group-syncs 64")
        if $have_uring; then labels+=("baseline --group-flush 64"); fi
        if [ "$disk" = default ]; then labels+=(baseline); fi
        if [ "$disk" != default ] || [ "$messages" = 2000 ] || $quick; then
            labels+=("baseline --no-sync")
        fi
        declare -A walls=() cpus=() wall_ratios=() cpu_ratios=() peaks=() calls=()

        for ((run = 0; run < runs; ++run)); do
            order=()
            for ((i = 0; i < ${#labels[@]}; ++i)); do
                order+=("${labels[(i + run) % ${#labels[@]}]}")
            done
            declare -A round_wall=() round_cpu=()
            for label in "${order[@]}"; do
                directory="$place/run-${label// /_}"
                run_in "$label" "$directory" "$timer" "$work/cost"
                read -r wall user system peak <"$work/cost"
                round_wall[$label]=$wall
                round_cpu[$label]=$(awk -v u="$user" -v s="$system" 'BEGIN { print u + s }')
                walls[$label]+="$wall "
                cpus[$label]+="${round_cpu[$label]} "
                if [ -z "${peaks[$label]:-}" ] || [ "$peak" -gt "${peaks[$label]}" ]; then
                    peaks[$label]=$peak
                fi
            done
            # A round counts only if every program left what the daemon left.
            for label in "${labels[@]:1}"; do
                compare "$label" "$place/run-daemon" "$place/run-${label// /_}"
                wall_ratios[$label]+="$(awk -v d="${round_wall[daemon]}" -v p="${round_wall[$label]}" \
                    'BEGIN { print (p > 0 ? d / p : 0) }') "
                cpu_ratios[$label]+="$(awk -v d="${round_cpu[daemon]}" -v p="${round_cpu[$label]}" \
                    'BEGIN { print (p > 0 ? d / p : 0) }') "
            done
            unset round_wall round_cpu
        done

        # The comparison shows something only if the pass changed the area.
        returned=$(grep -c 'returned to sender' "$place/run-daemon.out" || true)
        [ "$returned" -gt 0 ] || fail "no message was returned to its sender"
        if diff -r -q "$area" "$place/run-daemon" >/dev/null; then
            fail "the daemon changed no file"
        fi

        for label in "${labels[@]}"; do
            if $have_strace; then
                directory="$place/run-${label// /_}"
                # LeakSanitizer can't work under ptrace: off for this run of a
                # sanitizer build, on for the others.
                run_in "$label" "$directory" env "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
                    strace -f -c -o "$work/strace-${label// /_}"
                total=$(awk '$NF == "total" { print $4 }' "$work/strace-${label// /_}")
                [ -n "$total" ] || fail "no total in the strace summary of $label"
                calls[$label]=$(awk -v t="$total" -v m="$messages" 'BEGIN { printf "%.1f", t / m }')
            else
                calls[$label]="(no strace)"
            fi
        done

        echo
        echo "$where, $(grouping "$messages") messages x $(grouping "$users") users:"
        echo
        echo "| program | wall s | CPU s | daemon / program: wall | CPU | peak RSS KiB | system calls / message |"
        echo "|---|---|---|---|---|---|---|"
        for label in "${labels[@]}"; do
            wall=$(tr ' ' '\n' <<<"${walls[$label]}" | grep . | median)
            cpu=$(tr ' ' '\n' <<<"${cpus[$label]}" | grep . | median)
            if [ "$label" = daemon ]; then
                ratios="| |"
            else
                ratios="$(tr ' ' '\n' <<<"${wall_ratios[$label]}" | grep . | with_range) |"
                ratios+=" $(tr ' ' '\n' <<<"${cpu_ratios[$label]}" | grep . | with_range) |"
            fi
            printf "| %s | %.3f | %.3f | %s %s | %s |\n" "$label" "$wall" "$cpu" "$ratios" \
                "${peaks[$label]}" "${calls[$label]}"
        done

        if $have_strace; then
            # Per message, every call that some program makes at least once
            # every 20 messages, and every call that syncs, the daemon's most
            # frequent first. Traced, the daemon is slower and its groups
            # meet their time limit sooner: io_uring_enter counts more often
            # here than in the timed runs.
            echo
            printf "| system calls / message |"
            printf " %s |" "${labels[@]}"
            echo
            printf "|---|"
            printf -- "---|%.0s" "${labels[@]}"
            echo
            for label in "${labels[@]}"; do
                awk -v p="$label" -v m="$messages" \
                    '$NF != "total" && $NF != "syscall" && $4 ~ /^[0-9]+$/ { print p "\t" $NF "\t" $4 / m }' \
                    "$work/strace-${label// /_}"
            done | awk -F'\t' -v order="$(printf '%s\t' "${labels[@]}")" '
                BEGIN { n = split(order, names, "\t") - 1 }
                { per[$2, $1] = $3
                  if ($3 >= 0.05 || $2 ~ /sync|io_uring/) shown[$2] = 1
                  if ($1 == names[1]) first[$2] = $3 }
                END { for (call in shown) {
                          line = sprintf("%012.4f\t| %s |", 1e6 - first[call], call)
                          for (i = 1; i <= n; ++i)
                              line = line sprintf(per[call, names[i]] == 0 ? " 0 |" \
                                                  : per[call, names[i]] < 0.1 ? " %.3f |" : " %.2f |",
                                                  per[call, names[i]])
                          print line }
                }' | sort | cut -f2-
        fi
        unset walls cpus wall_ratios cpu_ratios peaks calls
        rm -rf "$place"/run-*
    done
done
echo
echo "All programs left identical files and printed the same lines in every round."
