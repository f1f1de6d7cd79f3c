#!/usr/bin/env bash
# Checks installed man pages: they render without a message from mandoc's
# lint or from groff, man-db can read their names, and between them they
# name every command of wavecall and of velmorcfg and every node field.
#
#   doc/check_man_pages.sh MANDIR WAVECALL VELMORCFG
set -euo pipefail

mandir=$1
wavecall=$2
velmorcfg=$3
status=0
fail() {
  echo "check_man_pages: $*" >&2
  status=1
}

wavecall_page=$mandir/man1/wavecall.1.gz
velmorcfg_page=$mandir/man1/velmorcfg.1.gz
node_page=$mandir/man5/echonode.dat.5.gz
for page in "$wavecall_page" "$velmorcfg_page" "$node_page"; do
  if [ ! -f "$page" ]; then
    fail "missing $page"
    continue
  fi
  # Style messages count too, except links to pages this machine lacks.
  lint=$(mandoc -T lint -W style "$page" 2>&1 |
    grep -v -e 'referenced manual not found' -e 'mandoc\.db' || true)
  [ -z "$lint" ] || fail "mandoc -T lint $page:"$'\n'"$lint"
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man --warnings -l $page:"$'\n'"$warnings"
  lexgrog "$page" >/dev/null || fail "lexgrog cannot read the name of $page"
done
[ $status -eq 0 ] || exit 1

# Every command word of the usage text has its subsection.
for word in $("$wavecall" -h | sed -n 's/^WAVECALL \([A-Z][A-Z]*\) .*/\1/p'); do
  zgrep -q "^\.Ss $word\( \|\$\)" "$wavecall_page" ||
    fail "wavecall.1 has no subsection for $word"
done
# So has every command of velmorcfg ("init", "node list", ...).
for command in $("$velmorcfg" --help |
  sed -n 's/^  \([a-z][a-z]*\)\( [a-z][a-z]*\)\{0,1\} .*/\1\2/p' | tr ' ' '_'); do
  zgrep -q "^\.Ss ${command//_/ }\( \|\$\)" "$velmorcfg_page" ||
    fail "velmorcfg.1 has no subsection for ${command//_/ }"
done
# And every node field its entry.
for field in $("$velmorcfg" --help | sed -n '/^Fields:/,$p' | sed 's/^Fields://'); do
  zgrep -Eq "^\.It (.* )?Sy $field( |\$)" "$node_page" ||
    fail "echonode.dat.5 has no entry for $field"
done
exit $status
