#!/bin/sh
# Makes the demo message area afresh and shows it with the programs.
#   demo.sh MAKE_DEMO_AREA HDRDUMP AREA_DIRECTORY
set -eu
make_demo_area=$1
hdrdump=$2
area=$3

rm -rf "$area"
mkdir -p "$area"
"$make_demo_area" "$area"
cd "$area"

echo "== The demo message area, $area:"
for message in *.MSG; do
    "$hdrdump" "$message"
    echo
done
