#!/bin/sh
# packaging-deb.sh DEB SOURCE_DIR EPOCH
#
# Makes the .deb DEB anew from what CPack put into it (the tree of the
# .tar.gz, under /opt/fidomail), laid out where Debian keeps each thing, as
# Debian's checker (lintian) wants a package, and the same bytes from every
# build of one commit:
# - the programs on PATH: /usr/bin/fidomail-daemon, since Debian's unrelated
#   package daemon owns /usr/bin/daemon and daemon(1), and /usr/bin/hdrdump;
# - the manual pages under /usr/share/man, compressed: fidomail-daemon(1),
#   which is daemon(1) under the program's name here, hdrdump(1) and
#   fidomail(5), each naming the others by these names;
# - the systemd units in /lib/systemd/system, calling the program by its
#   name here, none of them enabled; and drop-ins that keep the units of
#   1.0.0, set up by hand in /etc/systemd/system, routing without a start
#   limit;
# - in /usr/share/doc/fidomail: the sysop's guide as README.md.gz, the
#   examples beside it, the copyright file in Debian's machine-readable
#   format, made from LICENSE, and the changelog in Debian's format, one
#   entry for each release of CHANGELOG.md with what it holds;
# - the maintainer scripts of cmake/debian, which handle the units on
#   install, upgrade, removal and purge, and lintian's overrides, each with
#   its reason;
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
cpack=$work/cpack
tree=$work/tree
rm -rf "$work"
mkdir -p "$work" "$tree/DEBIAN"
dpkg-deb -R "$deb" "$cpack"
installed=$cpack/opt/$package
doc=$tree/usr/share/doc/$package
mkdir -p "$tree/usr/bin" "$tree/usr/share/man/man1" "$tree/usr/share/man/man5" \
    "$tree/lib/systemd/system" "$doc/examples"

cp "$cpack/DEBIAN/control" "$tree/DEBIAN/control"
for script in preinst postinst prerm postrm; do
    cp "$source/cmake/debian/$script" "$tree/DEBIAN/$script"
done

cp "$installed/bin/daemon" "$tree/usr/bin/fidomail-daemon"
cp "$installed/bin/hdrdump" "$tree/usr/bin/hdrdump"

# The pages name the daemon daemon(1), as the program is called everywhere
# else; here its page is fidomail-daemon(1), with that name in its title,
# NAME and SYNOPSIS (the text says how the packages name the program).
pages=$installed/share/man
rename_daemon() {
    sed -e 's/^\.BR daemon (1)/.BR fidomail\\-daemon (1)/' "$@"
}
rename_daemon -e 's/^\.TH DAEMON 1 /.TH FIDOMAIL\\-DAEMON 1 /' \
    -e '/^\.SH NAME$/,/^\.SH DESCRIPTION$/s/^daemon \\- /fidomail\\-daemon \\- /' \
    -e '/^\.SH SYNOPSIS$/,/^\.SH DESCRIPTION$/s/^\.B daemon\( \|$\)/.B fidomail\\-daemon\1/' \
    "$pages/man1/daemon.1" | gzip -9n >"$tree/usr/share/man/man1/fidomail-daemon.1.gz"
rename_daemon "$pages/man1/hdrdump.1" | gzip -9n >"$tree/usr/share/man/man1/hdrdump.1.gz"
rename_daemon "$pages/man5/fidomail.5" | gzip -9n >"$tree/usr/share/man/man5/fidomail.5.gz"

for unit in "$source"/examples/systemd/fidomail-daemon*@.*; do
    sed -e 's|@FIDOMAIL_DAEMON@|/usr/bin/fidomail-daemon|g' \
        -e 's|@FIDOMAIL_DAEMON_PAGE@|fidomail-daemon(1)|g' \
        "$unit" >"$tree/lib/systemd/system/${unit##*/}"
done
for kind in service path; do
    mkdir -p "$tree/lib/systemd/system/fidomail-daemon.$kind.d"
    cp "$source/cmake/debian/units-of-1.0.0.$kind.conf" \
        "$tree/lib/systemd/system/fidomail-daemon.$kind.d/units-of-1.0.0.conf"
done

mkdir -p "$tree/usr/share/lintian/overrides"
cp "$source/cmake/debian/lintian-overrides" "$tree/usr/share/lintian/overrides/$package"

gzip -9n <"$installed/share/doc/$package/README.md" >"$doc/README.md.gz"
for example in "$installed/share/doc/$package/examples"/*; do
    if [ -f "$example" ]; then
        cp "$example" "$doc/examples/"
    fi
done

{
    echo "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
    echo "Upstream-Name: $package"
    echo
    echo "Files: *"
    echo "Copyright: $(sed -n 's/^Copyright (c) //p' "$source/LICENSE")"
    echo "License: Expat"
    sed -e '1,/^Copyright/d' "$source/LICENSE" | sed -e '/./,$!d' -e 's/^$/./' -e 's/^/ /'
} >"$doc/copyright"

# "## VERSION (YYYY-MM-DD)" heads each release of CHANGELOG.md, and what
# follows it, up to the next, is what the release holds: its paragraphs and
# its items ("- ", continued by lines that begin with two blanks) become
# the entry's lines. A release not yet dated gets the commit's time.
awk -v package="$package" -v maintainer="$maintainer" -v epoch="$epoch" '
    function close_entry() {
        if (version == "")
            return
        if (day != "")
            command = "date -u -R -d \"" day " 00:00:00 UTC\""
        else
            command = "date -u -R -d @" epoch
        command | getline when
        close(command)
        printf "%s%s (%s) unstable; urgency=medium\n\n", separator, package, version
        printf "%s", body
        printf "\n -- %s  %s\n", maintainer, when
        separator = "\n"
    }
    /^## / {
        close_entry()
        version = $2
        day = ($3 ~ /^\([0-9-]+\)$/) ? substr($3, 2, length($3) - 2) : ""
        body = ""
        blank = 0
        next
    }
    version == "" { next }
    /^$/ { blank = body != ""; next }
    {
        if (blank)
            body = body "\n"
        blank = 0
        if (sub(/^- /, ""))
            body = body "  * " $0 "\n"
        else if (sub(/^  /, ""))
            body = body "    " $0 "\n"
        else
            body = body "  " $0 "\n"
    }
    END { close_entry() }
' "$source/CHANGELOG.md" | gzip -9n >"$doc/changelog.gz"

cd "$tree"
find . -path ./DEBIAN -prune -o -type d -exec chmod 0755 {} + \
    -o -type f -perm /111 -exec chmod 0755 {} + -o -type f -exec chmod 0644 {} +
chmod 0755 DEBIAN DEBIAN/preinst DEBIAN/postinst DEBIAN/prerm DEBIAN/postrm \
    usr/bin/fidomail-daemon usr/bin/hdrdump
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
(cd DEBIAN && printf '%s\n' . ./control ./md5sums ./postinst ./postrm ./preinst ./prerm | archive) \
    >"$work/control.tar.gz"
find . -path ./DEBIAN -prune -o -print | LC_ALL=C sort | archive >"$work/data.tar.gz"
printf '2.0\n' >"$work/debian-binary"
cd "$work"
rm -f "$deb"
ar rcD "$deb" debian-binary control.tar.gz data.tar.gz
cd /
rm -rf "$work"
