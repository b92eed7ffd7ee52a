#!/bin/sh
# packaging-deb.sh DEB SOURCE_DIR EPOCH
#
# Makes the .deb DEB, as CPack made it, anew as Debian's checker (lintian)
# wants a package, and the same bytes from every build of one commit:
# - /usr/share/doc/fidomail holds, where Debian looks for them, the
#   copyright file in Debian's machine-readable format, made from LICENSE,
#   and the changelog in Debian's format, one entry for each release of
#   CHANGELOG.md, which says what each holds;
# - /opt itself is not the package's: it lists /opt/fidomail and what is in
#   it, and its preinst makes /opt where the machine lacks it, so removing
#   the package never removes /opt, which belongs to the machine's add-ons;
# - every entry owned by root, directories and programs 0755, other files
#   0644, every time EPOCH, the entries sorted, the archives made with no
#   time or name of their own.
set -eu
deb=$1
source=$2
epoch=$3
package=$(dpkg-deb -f "$deb" Package)
maintainer=$(dpkg-deb -f "$deb" Maintainer)
work=$deb.rebuild
tree=$work/tree
rm -rf "$work"
mkdir -p "$work"
dpkg-deb -R "$deb" "$tree"
doc=$tree/usr/share/doc/$package
mkdir -p "$doc"

{
    echo "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
    echo "Upstream-Name: $package"
    echo
    echo "Files: *"
    echo "Copyright: $(sed -n 's/^Copyright (c) //p' "$source/LICENSE")"
    echo "License: Expat"
    sed -e '1,/^Copyright/d' "$source/LICENSE" | sed -e '/./,$!d' -e 's/^$/./' -e 's/^/ /'
} >"$doc/copyright"

# "## VERSION (YYYY-MM-DD)" heads each release of CHANGELOG.md; one not yet
# dated gets the commit's time.
sed -n 's/^## \([^ ]*\)\( (\([0-9-]*\))\)\{0,1\}.*/\1 \3/p' "$source/CHANGELOG.md" | {
    separator=""
    while read -r version day; do
        if [ -n "$day" ]; then
            when=$(date -u -R -d "$day 00:00:00 UTC")
        else
            when=$(date -u -R -d "@$epoch")
        fi
        printf '%s%s (%s) unstable; urgency=medium\n\n' "$separator" "$package" "$version"
        printf '  * Release %s: what it holds is in\n' "$version"
        printf '    /opt/%s/share/doc/%s/CHANGELOG.md.\n\n' "$package" "$package"
        printf ' -- %s  %s\n' "$maintainer" "$when"
        separator='
'
    done
} | gzip -9n >"$doc/changelog.gz"

cat >"$tree/DEBIAN/preinst" <<'PREINST'
#!/bin/sh
# /opt belongs to the machine's add-on packages, and to none of them: made
# here where it is missing, it stays when fidomail is removed.
set -e
if [ ! -d /opt ]; then
    mkdir -m 0755 /opt
fi
PREINST

cd "$tree"
find . -path ./DEBIAN -prune -o -type d -exec chmod 0755 {} + \
    -o -type f -perm /111 -exec chmod 0755 {} + -o -type f -exec chmod 0644 {} +
chmod 0755 DEBIAN DEBIAN/preinst
chmod 0644 DEBIAN/control

find . -path ./DEBIAN -prune -o -type f -print | LC_ALL=C sort | sed 's|^\./||' | while read -r file; do
    md5sum "$file"
done >DEBIAN/md5sums
chmod 0644 DEBIAN/md5sums
# As dpkg-gencontrol counts it: each file in KiB rounded up, one for each
# other entry.
size=$(find . -path ./DEBIAN -prune -o -type f -printf '%s\n' -o -printf '1024\n' \
    | awk '{ total += int(($1 + 1023) / 1024) } END { print total }')
sed -i "s/^Installed-Size: .*/Installed-Size: $size/" DEBIAN/control

find . -exec touch -h -d "@$epoch" {} +
archive() {
    tar --format=gnu --owner=0 --group=0 --numeric-owner --mtime="@$epoch" --no-recursion \
        -cf - -T - | gzip -9n
}
(cd DEBIAN && printf '%s\n' . ./control ./md5sums ./preinst | archive) >"$work/control.tar.gz"
find . -path ./DEBIAN -prune -o -print | LC_ALL=C sort | grep -vx './opt' | archive >"$work/data.tar.gz"
printf '2.0\n' >"$work/debian-binary"
cd "$work"
rm -f "$deb"
ar rcD "$deb" debian-binary control.tar.gz data.tar.gz
cd /
rm -rf "$work"
