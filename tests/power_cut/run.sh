#!/usr/bin/env bash
# The power-cut test: the daemon on small ext4, xfs and btrfs file systems,
# each stopped dead again and again during a pass or just after it, as a
# power cut would stop it, and then an account of every message.
#
#   bash tests/power_cut/run.sh BUILD_DIR [CUTS]     (default 24 cuts each)
#
# BUILD_DIR is a build of the project with its tests (build/dev after
# `cmake --workflow --preset test`). Runs as root only: it makes loop
# devices and file systems (mkfs.ext4, mkfs.xfs and mkfs.btrfs: Debian's
# e2fsprogs, xfsprogs and btrfs-progs) and mounts them, in a mount
# namespace of its own (unshare). Without these it says what is missing and
# exits 0, having tested nothing; with POWER_CUT_REQUIRED=1 (as in CI) it
# exits 1 instead.
# POWER_CUT_SEED=N repeats the moments of the cuts of an earlier run (the
# messages are always the same); POWER_CUT_DAEMON=PATH cuts the power under
# another build of the daemon.
#
# The area: 300 messages (make_area), most of them to strangers, so that a
# pass returns them and rewrites nearly every file, a few to nicknames of
# the alias file and to users; the user and alias files are the soak's and
# stay outside the file system that is cut. An uncut pass in the work
# directory gives the reference: every message as a pass leaves it.
#
# The three file systems side by side, each on a loop device of its own,
# mounted under the work directory in BUILD_DIR: first one uncut pass,
# which must leave the area as the reference and which times the pass;
# then CUTS times: the area copied in and synced, the daemon started on it,
# and the file system told that it is going down, without writing its log
# out (shut_down: FS_IOC_SHUTDOWN with FS_SHUTDOWN_FLAGS_NOLOGFLUSH, the
# call of all three), so that the disk keeps what had reached it and
# nothing after; the odd cuts at a random moment of the pass (0 to its
# time), the even ones 0 to 50 ms after the pass ended with status 0. Then
# it is unmounted, and mounted again once it has let go of its device
# (wait_released), which replays its log as after a power cut, and
# `check_area` checks:
# 1. Every message is still in its file; after a cut during the pass,
#    wholly as it was before the pass or wholly as the reference has it,
#    byte for byte; after a cut once the pass had ended, as the reference
#    has it, for a pass makes its rewrites last before it ends. A
#    temporary file of the cut pass (.rewrite-*) may be left by a cut
#    during the pass, the daemon's lock file by either; no other file.
# 2. The next pass ends with exit status 0, prints only lines that the
#    uncut pass printed, and leaves every message as the reference has it,
#    with no temporary file and no lock file.
# It prints the seed, and for each file system the pass's time, how many
# messages the cuts during the pass left old (fewest and most) and how
# many of them left a temporary file, and the time. Exit status 0 when
# every cut is accounted for; 1 with every fault found (the area of each
# cut that went wrong is kept in the work directory then); 2 on a wrong
# command line or a missing program of ours. The loop devices and mounts
# are let go on every way out.
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "usage: run.sh BUILD_DIR [CUTS]" >&2
    exit 2
fi
build=$(realpath "$1")
cuts=${2:-24}
if ! [[ $cuts =~ ^[1-9][0-9]*$ ]]; then
    echo "run.sh: CUTS must be a whole number, not $cuts" >&2
    exit 2
fi
daemon=$(realpath "${POWER_CUT_DAEMON:-$build/daemon/daemon}")
tools=$build/tests/power_cut
for program in "$daemon" "$tools/make_area" "$tools/check_area" "$tools/shut_down" \
    "$tools/wait_released" "$build/tests/soak/write_bbs_files"; do
    if [ ! -x "$program" ]; then
        echo "run.sh: $program is missing: build the tests first" >&2
        exit 2
    fi
done

file_systems=(ext4 xfs btrfs)
cannot_run() {
    if [ -n "${POWER_CUT_REQUIRED:-}" ]; then
        echo "power cut: cannot run: $*" >&2
        exit 1
    fi
    echo "power cut: skipped, nothing tested: $*"
    exit 0
}
[ "$(id -u)" -eq 0 ] || cannot_run "it needs root, for loop devices and mounts"
for command in losetup mount umount mkfs.ext4 mkfs.xfs mkfs.btrfs; do
    command -v "$command" >/dev/null || cannot_run "$command is missing"
done
[ -e /dev/loop-control ] || cannot_run "this system has no loop devices"
# The mounts are made in a mount namespace of the test's own: one that
# another program makes meanwhile (a systemd user manager, a sandbox) would
# otherwise copy them and keep a file system alive after its unmount here,
# so that the next mount found it still shut down instead of reading the
# disk. They also go with the namespace, however the test ends.
if [ -z "${POWER_CUT_OWN_MOUNTS:-}" ]; then
    command -v unshare >/dev/null || cannot_run "unshare is missing"
    POWER_CUT_OWN_MOUNTS=1 exec unshare --mount --propagation private bash "$0" "$@"
fi
for fs in "${file_systems[@]}"; do
    grep -qw "$fs" /proc/filesystems || modprobe -q "$fs" 2>/dev/null \
        || cannot_run "the kernel has no $fs"
done

seed=${POWER_CUT_SEED:-$(($(date +%s) % 100000))}
messages=300
started=$SECONDS

work=$(mktemp -d "$build/power-cut.XXXXXX")
mkdir "$work/original"
"$tools/make_area" "$work/original" "$messages" 1
"$build/tests/soak/write_bbs_files" "$work/USER.BBS" "$work/ALIASES.BBS"
cp -a "$work/original" "$work/reference"
daemon_in() {
    (cd "$1" && exec timeout 60 "$daemon" "-u$work/USER.BBS" "-a$work/ALIASES.BBS" 2>&1)
}
daemon_in "$work/reference" >"$work/reference.log"

echo "power cut: $cuts cuts on each of ${file_systems[*]} (Linux $(uname -r)), $messages" \
    "messages, seed $seed, in $work"

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# cut_power_under FS: makes the file system FS on a loop device of its own,
# cuts the power under the daemon on it CUTS times and accounts for each
# cut; its lines go to standard output, each fault on a FAULT line. Exit
# status 0 when every cut is accounted for. Runs in a process of its own,
# beside the other file systems' (its own seed, device, mount point and
# files, all named after FS): run it in a subshell.
cut_power_under() {
    # Not local: the trap below reads them as the process ends.
    fs=$1
    mount_point=$work/$fs
    area=$mount_point/area
    device=""
    faults=0
    fault() {
        echo "FAULT $*"
        faults=$((faults + 1))
    }
    # Whatever happens, nothing stays mounted or attached; the image goes.
    let_go() {
        if mountpoint -q "$mount_point"; then
            umount "$mount_point" || umount -l "$mount_point" || true
        fi
        if [ -n "$device" ]; then
            losetup -d "$device" || true
        fi
        rm -f "$work/$fs.img"
    }
    trap let_go EXIT
    trap 'exit 1' INT TERM
    # Unmounts the file system and waits until it has let go of its device,
    # so that the next mount reads the disk anew (and replays the log).
    unmount() {
        umount "$mount_point"
        if ! "$tools/wait_released" "$device" 30; then
            fault "$fs still holds $device 30 s after its unmount"
            return 1
        fi
    }
    # Copies the area onto the file system, makes it last there.
    lay_area() {
        cp -a "$work/original" "$area"
        sync -f "$area"
    }
    # check_after WHAT MODE: accounts for the area; a fault keeps a copy.
    check_after() {
        if ! "$tools/check_area" "$2" "$area" "$work/original" "$work/reference" \
            >"$work/$fs-check.out" 2>&1; then
            fault "$1: $(grep -v ' old, ' "$work/$fs-check.out" | head -5 | paste -sd ';' -)" \
                "($(grep -vc ' old, ' "$work/$fs-check.out") in all)"
            cp -a "$area" "$work/faulty-${1//[ ,]/-}" 2>/dev/null || true
            return 1
        fi
    }
    # next_pass WHAT: the pass after a cut must finish what the cut one began.
    next_pass() {
        local status=0
        daemon_in "$area" >"$work/$fs-next.log" || status=$?
        [ "$status" -eq 0 ] || fault "$1: the next pass ended with exit status $status"
        if grep -qvxFf "$work/reference.log" "$work/$fs-next.log"; then
            fault "$1: the next pass printed" \
                "$(grep -vxFf "$work/reference.log" "$work/$fs-next.log" | head -1)"
        fi
        check_after "$1, after the next pass" final || true
    }

    case $fs in
    ext4) RANDOM=$seed ;;
    xfs) RANDOM=$((seed + 1)) ;;
    btrfs) RANDOM=$((seed + 2)) ;;
    esac
    local size=64M
    [ "$fs" != xfs ] || size=300M # the smallest that mkfs.xfs makes
    [ "$fs" != btrfs ] || size=128M
    mkdir "$mount_point"
    truncate -s "$size" "$work/$fs.img"
    device=$(losetup -f --show "$work/$fs.img")
    case $fs in
    ext4) mkfs.ext4 -q -F "$device" ;;
    xfs) mkfs.xfs -q -f "$device" ;;
    btrfs) mkfs.btrfs -q -f "$device" >/dev/null ;;
    esac

    # The uncut pass, which the cuts' moments are drawn from.
    mount "$device" "$mount_point"
    lay_area
    local before pass_ms
    before=$(now_ms)
    daemon_in "$area" >"$work/$fs-uncut.log"
    pass_ms=$(($(now_ms) - before + 1))
    check_after "$fs, uncut" final || true
    rm -rf "$area"
    unmount || return 1

    local fewest_old=$messages most_old=0 with_temporary=0
    local cut delay pass_pid what mode status old
    for cut in $(seq "$cuts"); do
        mount "$device" "$mount_point"
        lay_area
        daemon_in "$area" >"$work/$fs-cut.log" &
        pass_pid=$!
        # Odd cuts fall during the pass, even ones shortly after it ended,
        # when every rewrite of it must be on the disk.
        if [ $((cut % 2)) -eq 1 ]; then
            delay=$((RANDOM % pass_ms))
            what="$fs, cut $cut, $delay ms into the pass"
            mode="cut"
        else
            delay=$((RANDOM % 50))
            what="$fs, cut $cut, $delay ms after the pass"
            mode="done"
            status=0
            wait "$pass_pid" || status=$?
            [ "$status" -eq 0 ] || fault "$what: the pass ended with exit status $status"
        fi
        if ! "$tools/shut_down" "$mount_point" "$delay"; then
            wait "$pass_pid" || true
            fault "Linux $(uname -r) can't shut $fs down: nothing can be tested on it"
            return 1
        fi
        wait "$pass_pid" || true
        unmount || return 1
        mount "$device" "$mount_point"
        if check_after "$what" "$mode" && [ "$mode" = cut ]; then
            old=$(sed -n 's/^\([0-9]*\) old, .*/\1/p' "$work/$fs-check.out")
            [ "$old" -ge "$fewest_old" ] || fewest_old=$old
            [ "$old" -le "$most_old" ] || most_old=$old
            grep -q ' 0 temporary$' "$work/$fs-check.out" || with_temporary=$((with_temporary + 1))
        fi
        next_pass "$what"
        if ! rm -rf "$area" 2>/dev/null; then
            fault "$what: the area can't be removed: the file system is damaged"
            return 1
        fi
        unmount || return 1
    done
    echo "power cut: $fs: a pass takes $pass_ms ms; the cuts during it left $fewest_old to" \
        "$most_old of $messages messages old and $with_temporary times a temporary file;" \
        "$((SECONDS - started)) s"
    [ "$faults" -eq 0 ]
}

# The file systems side by side, each on its own device.
jobs=()
for fs in "${file_systems[@]}"; do
    (cut_power_under "$fs") >"$work/$fs.out" 2>&1 &
    jobs+=($!)
done
failed=()
for i in "${!file_systems[@]}"; do
    wait "${jobs[$i]}" || failed+=("${file_systems[$i]}")
done
for fs in "${file_systems[@]}"; do
    cut -c1-2000 "$work/$fs.out"
done

echo "power cut: $((SECONDS - started)) s"
if [ ${#failed[@]} -ne 0 ]; then
    echo "power cut: FAILED on ${failed[*]}, seed $seed; everything is in $work"
    exit 1
fi
rm -rf "$work"
echo "power cut: passed"
