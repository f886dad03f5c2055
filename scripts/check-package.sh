#!/usr/bin/env bash
# Builds the Debian package in a build folder and checks it: lintian reports no error, its
# files extract, the extracted korvalo-cli runs and keeps its data in the XDG folders, and
# the menu entry and the AppStream metainfo pass their validators.
#
#   scripts/check-package.sh BUILD_DIR
set -euo pipefail

build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
work=$(mktemp -d /tmp/korvalo-package.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "package: $*" >&2; exit 1; }

ninja -C "$build" package >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log" >&2; fail "ninja package failed"; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
deb=$build/korvalo_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "no $deb"
echo "built $(basename "$deb"): $(dpkg-deb -f "$deb" Depends)"

# lintian as root says so on stderr; only its findings count.
lintian --fail-on error "$deb" 2>/dev/null || fail "lintian reports errors"

root=$work/root
dpkg-deb -x "$deb" "$root"
for file in usr/bin/korvalo usr/bin/korvalo-cli usr/share/korvalo/doc/help/index.html \
            usr/share/applications/org.korvalo.Korvalo.desktop usr/share/metainfo/org.korvalo.Korvalo.metainfo.xml \
            usr/share/icons/hicolor/48x48/apps/korvalo.png usr/share/man/man1/korvalo-cli.1.gz \
            usr/share/bash-completion/completions/korvalo-cli usr/share/doc/korvalo/copyright; do
  [ -e "$root/$file" ] || fail "the package lacks /$file"
done

"$root/usr/bin/korvalo-cli" --help >"$work/help.txt" || fail "the extracted korvalo-cli --help failed"
grep -q '^Usage: korvalo-cli' "$work/help.txt" || fail "korvalo-cli --help printed no usage"
# Installed, the data go to $XDG_DATA_HOME/Korvalo, never beside the program.
XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config XDG_RUNTIME_DIR=$work \
  "$root/usr/bin/korvalo-cli" list >"$work/list.txt" 2>&1 || { cat "$work/list.txt" >&2; fail "korvalo-cli list failed"; }
[ -f "$work/data/Korvalo/Data/Info.mdb" ] || fail "the installed korvalo-cli kept no database in \$XDG_DATA_HOME/Korvalo"
[ ! -e "$root/usr/bin/Data" ] || fail "the installed korvalo-cli wrote beside the program"

desktop=$root/usr/share/applications/org.korvalo.Korvalo.desktop
desktop-file-validate "$desktop" || fail "desktop-file-validate failed"
grep -qx 'Exec=korvalo %U' "$desktop" || fail "the menu entry does not pass links to korvalo"
grep -qx 'MimeType=x-scheme-handler/ftp;x-scheme-handler/ftps;' "$desktop" || fail "the menu entry takes no ftp links"
appstreamcli validate --no-net "$root/usr/share/metainfo/org.korvalo.Korvalo.metainfo.xml" ||
  fail "appstreamcli validate failed"
bash -n "$root/usr/share/bash-completion/completions/korvalo-cli" || fail "the bash completion does not parse"
echo "package: all checks passed"
