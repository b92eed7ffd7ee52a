#!/bin/sh
# Makes the demo message area afresh, shows its headers, runs the daemon over
# a copy of it and shows what the pass changed.
#   demo.sh MAKE_DEMO_AREA HDRDUMP DAEMON AREA_DIRECTORY
set -eu
make_demo_area=$1
hdrdump=$2
daemon=$3
area=$4
run=$area-after-pass

rm -rf "$area" "$run"
mkdir -p "$area"
"$make_demo_area" "$area"

echo "== The demo message area, $area:"
echo "-- ALIASES.BBS:"
tr -d '\r' < "$area/ALIASES.BBS"
echo
(cd "$area" && for message in *.MSG; do "$hdrdump" "$message"; echo; done)

cp -Rp "$area" "$run"
cd "$run"
echo "== daemon -uUSER.BBS -aALIASES.BBS, run in a copy of the area, $run:"
status=0
"$daemon" -uUSER.BBS -aALIASES.BBS || status=$?
echo "(exit status $status)"
echo

echo "== 5.MSG, to the nickname Joey, after the pass:"
"$hdrdump" 5.MSG
echo

echo "== 3.MSG, to a name the user file doesn't hold, after the pass:"
"$hdrdump" 3.MSG
echo "-- its text:"
tail -c +191 3.MSG | tr -d '\r'
echo
