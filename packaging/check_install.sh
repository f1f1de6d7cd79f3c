#!/usr/bin/env bash
# Checks an installation made under DESTDIR=ROOT with prefix PREFIX: it
# holds exactly the files of installed-files.txt and nothing outside the
# prefix, its programs are stripped and run, its examples name the
# installed programs and its sample installation builds, and its man pages
# pass doc/check_man_pages.sh.
# With BUILD_DIR, that build is installed there first (ROOT is emptied).
#
#   packaging/check_install.sh ROOT PREFIX [BUILD_DIR]
set -euo pipefail

root=$1
prefix=$2
here=$(cd "$(dirname "$0")" && pwd)
fail() {
  echo "check_install: $*" >&2
  exit 1
}

if [ $# -ge 3 ]; then
  rm -rf "$root"
  DESTDIR=$root cmake --install "$3" --prefix "$prefix" >/dev/null
fi
top=$root$prefix

expected=$(grep -v -e '^#' -e '^$' "$here/installed-files.txt")
installed=$(cd "$root" && find . ! -type d | sed 's|^\./||' | sort)
diff <(printf '%s\n' "$expected" | sed "s|^|${prefix#/}/|") <(printf '%s\n' "$installed") ||
  fail "$root holds other files than installed-files.txt names (< expected, > installed)"

for program in wavecall velmorcfg; do
  file -b "$top/bin/$program" | grep -q ', stripped' || fail "$program is not stripped"
done
"$top/bin/wavecall" -V
"$top/bin/velmorcfg" --help >/dev/null

examples=$top/share/doc/wavecall/examples
if grep -rn '@WAVECALL_' "$examples" || zgrep -n '@WAVECALL_' "$top"/share/man/man*/*.gz; then
  fail "placeholders left in the installed texts"
fi
grep -q "^ExecStart=$prefix/bin/wavecall " "$examples/wavecall.service" ||
  fail "wavecall.service does not run $prefix/bin/wavecall"
grep -q " $prefix/bin/wavecall " "$examples/wavecall.cron" ||
  fail "wavecall.cron does not run $prefix/bin/wavecall"

# The sample installation builds with the installed velmorcfg, one link of
# each transport.
sample=$(mktemp -d)
trap 'rm -rf "$sample"' EXIT
VELMORCFG=$top/bin/velmorcfg sh "$examples/sample-installation.sh" "$sample/bbs" >/dev/null
links=$(cd "$sample/bbs" && "$top/bin/wavecall" LIST | grep -cE '  (BINKP|FTP|DIR)  ')
[ "$links" -eq 3 ] || fail "the sample installation has $links links, not 3"

"$here/../doc/check_man_pages.sh" "$top/share/man" "$top/bin/wavecall" "$top/bin/velmorcfg"
echo "check_install: $top is complete"
