#!/usr/bin/env bash
# The soak: the daemon in a live message area for half a minute, beside a
# real tosser and the other programs of a BBS, and then an account of every
# message.
#
#   bash tests/soak/run.sh BUILD_DIR [SECONDS]      (default 30 seconds)
#
# BUILD_DIR is a build of the project with its tests (build/dev after
# `cmake --workflow --preset test`). Needs crashmail (Debian's package) and
# Linux leases: run it as root, or as the owner of everything it makes. As
# root, with mkfs.ext4 and tune2fs (Debian's e2fsprogs), the area is on a
# small ext4 file system of its own that some passes find full (below), in
# a mount namespace of the soak's own; otherwise it says so and the soak
# runs without them, unless SOAK_FULL_DISK=required (as in CI), which makes
# that a failure.
# SOAK_SEED=N repeats the mail of an earlier run (the timing never repeats);
# SOAK_KEEP=1 keeps the work directory after a run that passed;
# SOAK_DAEMON=PATH soaks another build of the daemon with these helpers;
# SOAK_KILLS=1 has the second loop below kill its passes.
#
# For SECONDS seconds, all at once, in one work directory:
# - make_packets plays the mailer: every few hundred milliseconds a FidoNet
#   packet (type 2+) with one to a dozen netmails for our node 2:250/100
#   lands in the inbound directory (written aside, then renamed in);
# - crashmail tosses the inbound directory again and again into its
#   NETMAIL area, a *.msg area that is the daemon's message area, where it
#   names the messages 2.msg, 3.msg, ... and writes each in one go; with
#   MSG_HIGHWATER left out it keeps no high-water mark in 1.msg, a file
#   addressed to nobody that the daemon would return;
# - write_slowly creates new messages S00001.MSG, S00002.MSG, ... directly
#   in the area, each in several pieces some milliseconds apart;
# - two mark_messages play the BBS: they open random messages for writing
#   and write a new read count into bytes 164-165 in place, and record
#   every count they wrote; the quick one holds each message a few
#   milliseconds, the slow one up to 200 ms before its write, and each
#   marks its own half of the messages. They also note every read of a
#   message that they had read whole before and that isn't whole now;
# - the daemon runs pass after pass in the area (-uUSER.BBS -aALIASES.BBS,
#   named Mailer Daemon), its lines into daemon.log; every third pass runs
#   as on a disk that is nearly full: one time no file it writes growing
#   past 2 KiB (ulimit -f: EFBIG), its lines into full.log, the next time
#   on a disk that really is full (ENOSPC), its lines into nospace.log. For
#   that the area's file system keeps half of its blocks for a group that
#   every program of the soak belongs to but these passes, and a filler file
#   takes the other half but for 0 to 47 KiB, drawn anew before each of
#   them: the tosser and the writers go on writing, and such a pass can
#   store a few rewrites and then meets a full disk (as a daemon run by a
#   user without the right to the root reserve would). Without the file
#   system, every third pass is one with ulimit -f. And a second loop of passes, as
#   from cron beside the BBS's own, starts the daemon again and again in
#   the same area (one daemon waits for the other), its lines into
#   second.log. With SOAK_KILLS=1 it kills each of its passes with SIGKILL
#   5 to 80 ms after its start, as a crash would; the lines of a killed
#   pass, which stop anywhere, go into killed.log, which no rule reads.
# Every message comes from a user of USER.BBS and goes to a user, All,
# Mailer Daemon or a gateway ("Internet TOKEN"), all of which stay; to a
# nickname of ALIASES.BBS ("Nick 00017"), which the daemon replaces by the
# user's name, or by a former user's ("Gone 00017") whom the user file
# lacks; or to a stranger of its own ("Stranger TOKEN"). Mail to a
# stranger or a former user is returned. Each message's token (P00012-3
# from packet 12, S00007 from the slow writer) stands in its subject, and
# its text follows from the token, so the accounting knows every byte it
# must find. Some texts are
# long enough that their return is cut at 4095 characters, and many too
# long for their return to fit in 2 KiB.
#
# When all of them have stopped (crashmail after a last toss), the daemon
# makes one pass with the area at rest (settle.log) and one more
# (last.log). Then `account` checks these rules:
# 1. Every message that went in is in exactly one file of the area, the
#    slow writer's under its own name; every file of the area is a message
#    of the soak (no .rewrite-* file left, nothing else).
# 2. A message that stays is as it went in: names, subject, date, routing
#    words and text, and the NUL behind the text; the slow writer's
#    messages byte for byte but for the read count. A message to a
#    nickname of a user is the same but for the addressee, now the user,
#    and the NUL, which the daemon doesn't write.
# 3. A message to be returned is returned exactly once: sender Mailer
#    Daemon, addressee its original sender, subject, date and routing words
#    as they went in, and the text the notice (naming the stranger or the
#    former user) followed by the old text, the whole cut to 4095
#    characters, with nothing behind it.
# 4. Every message's read count is the last count that its marker wrote
#    into it (the last of its record: a marker marks one message at a time
#    and records a count only after its write and its close have
#    succeeded), or 0 when it was never marked. No count went into a file
#    that had been removed when the marker's open returned, or was removed
#    while the marker held it: such a count is lost, whatever came after.
# 5. No open of a marker waited 5 seconds or more for the daemon.
# 6. No message that a marker had read whole was ever read otherwise:
#    every message is wholly old or wholly new at every moment.
# 7. The daemon's lines while the others worked are only these:
#    `-mail to "NAME" returned to sender` for a message to be returned;
#    right after one, `Cannot reopen FILE for write!` with FILE that
#    message's file, when another program wrote it meanwhile or the disk
#    was full (that return doesn't count, and a later pass makes it);
#    `Error: Failed to rewrite FILE message to "USER" ("NICKNAME")` for a
#    message to that nickname, in that file, for the same reasons; and
#    `Warning: FILE is being written by another program, left alone`
#    (daemon.log, full.log, nospace.log and second.log alike). A failure
#    line comes right after the returned line of its message, never after
#    a warning or another message's line, as the daemon promises: a line
#    waits while a rewrite before it waits. The passes on a full disk
#    (nospace.log) print at least one failure: the disk really was full.
#    The lines of each pass of the first loop (daemon.log, full.log and
#    nospace.log, each pass headed by a line "--- pass N") come in the
#    order of the area's names, listed just before it into order.txt (the
#    directory keeps that order for the names that stay), since a pass
#    routes the messages in that order and no line overtakes one that
#    waits.
#    Each message to be returned has exactly one returned line not followed
#    by a failure, over all the passes. (With SOAK_KILLS=1 it may have
#    none, when its file shows that it was returned: a killed pass may have
#    returned it and lost its line.) The pass at rest prints only returned
#    lines; the last pass prints nothing. Standard error goes into the same
#    logs, under the same rules. Every pass that isn't killed ends with
#    exit status 0.
# 8. Every crashmail toss ends with exit status 0; the inbound directory is
#    empty at the end and crashmail's BAD area has no message.
# The exit status is 0 when everything is accounted for, 1 with a report of
# what is missing or wrong (the work directory is kept then), 2 on a wrong
# command line or a missing program.
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "usage: run.sh BUILD_DIR [SECONDS]" >&2
    exit 2
fi
build=$(realpath "$1")
seconds=${2:-30}
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
    echo "run.sh: SECONDS must be a whole number of seconds, not $seconds" >&2
    exit 2
fi
daemon=$(realpath "${SOAK_DAEMON:-$build/daemon/daemon}")
tools=$build/tests/soak
for program in "$daemon" "$tools/write_bbs_files" "$tools/make_packets" \
    "$tools/write_slowly" "$tools/mark_messages" "$tools/account"; do
    if [ ! -x "$program" ]; then
        echo "run.sh: $program is missing: build the tests first" >&2
        exit 2
    fi
done
if ! command -v crashmail >/dev/null; then
    echo "run.sh: crashmail is missing (apt-get install crashmail)" >&2
    exit 2
fi
seed=${SOAK_SEED:-$(($(date +%s) % 100000))}

# The full disk: a group of no one's, which alone may use the reserved half
# of the area's file system. Every program of the soak gets it, in a mount
# namespace of the soak's own (another program's namespace made meanwhile
# doesn't keep the mount then, and the mounts go when the soak ends); the
# passes on a full disk run without it.
reserve_group=65533
full_disk=""
if [ -n "${SOAK_OWN_MOUNTS:-}" ]; then
    full_disk=yes
else
    why_not=""
    if [ "$(id -u)" -ne 0 ]; then
        why_not="not root"
    elif [ ! -e /dev/loop-control ]; then
        why_not="no loop devices"
    else
        for command in losetup mkfs.ext4 tune2fs setpriv unshare mountpoint fallocate; do
            command -v "$command" >/dev/null || why_not="$command is missing"
        done
    fi
    if [ -z "$why_not" ]; then
        SOAK_OWN_MOUNTS=1 exec unshare --mount --propagation private \
            setpriv --groups "$(id -G | tr ' ' ','),$reserve_group" bash "$0" "$@"
    fi
    if [ "${SOAK_FULL_DISK:-}" = required ]; then
        echo "run.sh: no full disk for the soak: $why_not" >&2
        exit 2
    fi
    echo "soak: $why_not: the area is on no file system of its own, no pass meets a full disk"
fi

# The names in the work directory are the ones `account` reads.
work=$(mktemp -d "${TMPDIR:-/tmp}/fidomail-soak.XXXXXX")
area=$work/area
mkdir "$area" "$work/bad" "$work/inbound" "$work/staging" "$work/outbound" "$work/tmp"
for file in tossed.txt slow.txt marks-quick.txt marks-slow.txt torn-quick.txt torn-slow.txt \
    daemon.log full.log nospace.log order.txt second.log killed.log settle.log last.log \
    daemon.statuses toss.statuses kills crashmail.out; do
    : >"$work/$file"
done
"$tools/write_bbs_files" "$work/USER.BBS" "$work/ALIASES.BBS"

# The area's file system: 256 MiB of 1 KiB blocks, half of them kept for
# the reserve group (and for no user: root gets no more than the others),
# mounted in the work directory; the area is its folder area/, mounted
# onto the work directory's area/ too. On the way out, the area is copied
# back into the work directory when that is kept.
disk=$work/disk
disk_device=""
keep_area=yes
let_go_of_disk() {
    if mountpoint -q "$area"; then
        umount "$area" || umount -l "$area" || true
    fi
    if [ -n "$keep_area" ] && [ -d "$disk/area" ]; then
        cp -a "$disk/area/." "$area/" 2>/dev/null || true
    fi
    if mountpoint -q "$disk"; then
        umount "$disk" || umount -l "$disk" || true
    fi
    if [ -n "$disk_device" ]; then
        losetup -d "$disk_device" || true
        disk_device=""
    fi
    rm -f "$work/disk.img"
}
if [ -n "$full_disk" ]; then
    trap let_go_of_disk EXIT
    mkdir "$disk"
    truncate -s 256M "$work/disk.img"
    disk_device=$(losetup -f --show "$work/disk.img")
    mkfs.ext4 -q -F -b 1024 -m 50 "$disk_device"
    tune2fs -u 65534 -g "$reserve_group" "$disk_device" >/dev/null
    mount "$disk_device" "$disk"
    mkdir "$disk/area"
    mount --bind "$disk/area" "$area"
fi
# The order of the area's names, which the account checks the passes'
# lines against, changes once as the directory grows from a list of names
# into an index; filled and emptied now, it is one from the start.
for i in $(seq 400); do
    : >"$area/.grown-$i"
done
rm -f "$area"/.grown-*
# leave_room BYTES: the filler takes all the room that the passes on a
# full disk could use but BYTES (the programs of the reserve group keep
# theirs).
leave_room() {
    local room filler=$disk/filler
    room=$(($(stat -f -c '%a * %S' "$disk")))
    local size=0
    [ ! -e "$filler" ] || size=$(stat -c %s "$filler")
    if [ "$room" -gt "$1" ]; then
        fallocate -l $((size + room - $1)) "$filler"
    elif [ "$size" -gt $(($1 - room)) ]; then
        truncate -s $((size - ($1 - room))) "$filler"
    fi
}

# crashmail's settings: our node, the netmail area in *.msg format that is
# the daemon's area, a BAD area beside it, no high-water mark, no dupe
# checks (every message is new), no routing (all mail is for us).
cat >"$work/crashmail.prefs" <<EOF
SYSOP "Sysop"
LOGFILE "$work/crashmail.log"
LOGLEVEL 3
DUPEMODE IGNORE
DEFAULTZONE 2
INBOUND "$work/inbound"
OUTBOUND "$work/outbound"
TEMPDIR "$work/tmp"
CREATEPKTDIR "$work/tmp"
PACKETDIR "$work/outbound"
STATSFILE "$work/crashmail.stats"
NOROUTE
AKA 2:250/100.0
DOMAIN "FidoNet"
NETMAIL "NETMAIL" 2:250/100.0 MSG "$area"
AREA "BAD" 2:250/100.0 MSG "$work/bad"
EOF

echo "soak: $seconds s in $work, seed $seed"
started=$SECONDS

"$tools/make_packets" "$work/inbound" "$work/staging" "$work/tossed.txt" "$seconds" "$seed" \
    >"$work/make_packets.out" 2>&1 &
packets_pid=$!
"$tools/write_slowly" "$area" "$work/slow.txt" "$seconds" $((seed + 1)) \
    >"$work/write_slowly.out" 2>&1 &
slow_pid=$!
marker_pids=()
marker_seed=$((seed + 2))
for kind in quick slow; do
    "$tools/mark_messages" "$area" "$work/marks-$kind.txt" "$work/torn-$kind.txt" "$seconds" \
        "$marker_seed" "$kind" >"$work/mark_messages-$kind.out" 2>&1 &
    marker_pids+=($!)
    marker_seed=$((marker_seed + 1))
done

toss() {
    local status=0
    timeout 120 crashmail SETTINGS "$work/crashmail.prefs" TOSS >>"$work/crashmail.out" 2>&1 \
        || status=$?
    echo "$status" >>"$work/toss.statuses"
}
# Tosses while packets keep coming, then once more for the last of them.
(
    while kill -0 "$packets_pid" 2>/dev/null; do
        toss
        sleep 0.2
    done
    toss
) &
tosser_pid=$!

# pass LOG [KIB|full]: one pass of the daemon in the area, its lines added
# to LOG; with KIB, no file that it writes may grow past KIB KiB; with
# full, it runs without the reserve group, on a full disk. Its lines go
# through a pipe, so that the limit doesn't cut the log. A pass takes well
# under a second; one that hangs ends after two minutes with status 124.
pass() {
    local status=0
    local without_reserve=()
    if [ "${2:-}" = full ]; then
        without_reserve=(setpriv --clear-groups)
    fi
    (
        cd "$area"
        if [ $# -gt 1 ] && [ "$2" != full ]; then
            ulimit -f "$2"
        fi
        exec "${without_reserve[@]}" timeout 120 "$daemon" "-u$work/USER.BBS" \
            "-a$work/ALIASES.BBS" 2>&1
    ) | cat >>"$1" || status=$?
    echo "$status" >>"$work/daemon.statuses"
}
# A pass killed at a random moment; a pass that ended first counts as any.
killed_pass() {
    local status=0
    (
        cd "$area"
        exec timeout --foreground -s KILL "$(printf '0.%03d' $((RANDOM % 76 + 5)))" "$daemon" \
            "-u$work/USER.BBS" "-a$work/ALIASES.BBS" 2>&1
    ) >"$work/pass.out" || status=$?
    # Killed: 137; 124 when the pass ended as its time ran out.
    if [ "$status" -eq 137 ] || [ "$status" -eq 124 ]; then
        cat "$work/pass.out" >>"$work/killed.log"
        echo "--- killed" >>"$work/killed.log"
        echo killed >>"$work/kills"
    else
        cat "$work/pass.out" >>"$work/second.log"
        echo "$status" >>"$work/daemon.statuses"
    fi
}
helpers_running() {
    kill -0 "$packets_pid" "$slow_pid" "${marker_pids[@]}" "$tosser_pid" 2>/dev/null
}
(
    while helpers_running; do
        if [ -n "${SOAK_KILLS:-}" ]; then
            killed_pass
        else
            pass "$work/second.log"
        fi
    done
) &
second_pid=$!
# listed_pass LOG [KIB|full]: a pass, headed by a line of its own in LOG
# and in order.txt, where the area's names follow as listed just before it.
listed_pass() {
    echo "--- pass $passes" | tee -a "$work/order.txt" >>"$1"
    ls -f "$area" >>"$work/order.txt"
    pass "$@"
}
passes=0
full_passes=0
while helpers_running; do
    if [ $((passes % 6)) -eq 5 ] && [ -n "$full_disk" ]; then
        leave_room $((RANDOM % 48 * 1024))
        full_passes=$((full_passes + 1))
        listed_pass "$work/nospace.log" full
    elif [ $((passes % 3)) -eq 2 ]; then
        listed_pass "$work/full.log" 2
    else
        listed_pass "$work/daemon.log"
    fi
    passes=$((passes + 1))
done
wait "$second_pid"
helpers_failed=()
wait "$packets_pid" || helpers_failed+=(make_packets)
wait "$slow_pid" || helpers_failed+=(write_slowly)
wait "${marker_pids[0]}" || helpers_failed+=("the quick mark_messages")
wait "${marker_pids[1]}" || helpers_failed+=("the slow mark_messages")
wait "$tosser_pid" || helpers_failed+=("the crashmail loop")
pass "$work/settle.log"
pass "$work/last.log"

second=$(($(wc -l <"$work/daemon.statuses") - 2 - passes))
killed=""
if [ -n "${SOAK_KILLS:-}" ]; then
    killed=" and $(wc -l <"$work/kills") killed"
fi
echo "soak: $passes passes of the daemon beside the others ($((passes / 3)) as on a full disk," \
    "$full_passes of them on one that really was full)," \
    "$second more from the second loop$killed, then 2 at rest;" \
    "$(wc -l <"$work/toss.statuses") tosses; $((SECONDS - started)) s"
cat "$work/make_packets.out" "$work/write_slowly.out" "$work/mark_messages-quick.out" \
    "$work/mark_messages-slow.out"

faults=0
fault() {
    echo "FAULT $*"
    faults=$((faults + 1))
}
for helper in "${helpers_failed[@]}"; do
    fault "$helper failed: see $work"
done
if grep -qv '^0$' "$work/daemon.statuses"; then
    fault "daemon passes that ended with another status than 0:" \
        "$(grep -cv '^0$' "$work/daemon.statuses")"
fi
if [ "$full_passes" -gt 0 ] && ! grep -q '^Cannot reopen \|^Error: Failed to rewrite ' \
    "$work/nospace.log"; then
    fault "the $full_passes passes on a full disk stored every rewrite: the disk was never full"
fi
if grep -qv '^0$' "$work/toss.statuses"; then
    fault "crashmail tosses that failed: $(grep -cv '^0$' "$work/toss.statuses")" \
        "(see crashmail.out)"
fi
left=$(find "$work/inbound" -mindepth 1 | head -5)
if [ -n "$left" ]; then
    fault "crashmail left files in its inbound directory: $left"
fi
bad=$(find "$work/bad" -mindepth 1 | head -5)
if [ -n "$bad" ]; then
    fault "crashmail put messages into its BAD area: $bad"
fi
status=0
"$tools/account" "$work" || status=$?
if [ "$status" -ne 0 ] || [ "$faults" -ne 0 ]; then
    echo "soak: FAILED, seed $seed; everything is in $work"
    exit 1
fi
if [ -n "${SOAK_KEEP:-}" ]; then
    echo "soak: passed; the work directory is $work"
else
    keep_area=""
    let_go_of_disk
    rm -rf "$work"
    echo "soak: passed"
fi
