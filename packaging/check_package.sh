#!/usr/bin/env bash
# Checks the Debian package: lintian finds no error, it depends on the C and
# C++ runtimes and OpenSSL only, and installed with dpkg its programs run,
# its man pages are found and pass doc/check_man_pages.sh, and it holds the
# files of installed-files.txt; then it is removed again.
#
#   packaging/check_package.sh DEB
set -euo pipefail

deb=$1
here=$(cd "$(dirname "$0")" && pwd)
fail() {
  echo "check_package: $*" >&2
  exit 1
}
if [ "$(id -u)" -eq 0 ]; then
  sudo=()
else
  sudo=(sudo)
fi

lintian --fail-on error --display-info "$deb" || fail "lintian reports errors"

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for dependency in $(printf '%s\n' "$depends" | sed -e 's/([^)]*)//g' -e 's/[,|]/ /g'); do
  case $dependency in
    libc6 | libgcc-s1 | libstdc++6 | libssl3) ;;
    *) fail "unexpected dependency $dependency" ;;
  esac
done
[[ $depends == *libssl3* ]] || fail "no dependency on libssl3"

# Checkouts built on one machine share its dpkg: one check at a time.
exec 9>"${TMPDIR:-/tmp}/wavecall-package-check.lock"
flock 9
# Installed whole even where dpkg is told to leave out docs (slim images).
"${sudo[@]}" dpkg --path-include='/usr/share/man/*' \
  --path-include='/usr/share/doc/wavecall/*' -i "$deb"
trap '"${sudo[@]}" dpkg -r wavecall >/dev/null' EXIT

/usr/bin/wavecall -V
/usr/bin/velmorcfg --help >/dev/null
for page in wavecall velmorcfg "5 echonode.dat"; do
  # shellcheck disable=SC2086 # the section and the name are two words
  man -w $page
done
"$here/../doc/check_man_pages.sh" /usr/share/man /usr/bin/wavecall /usr/bin/velmorcfg
diff <(grep -v -e '^#' -e '^$' "$here/installed-files.txt" | sed 's|^|/usr/|') \
  <(dpkg -L wavecall | while read -r f; do [ -d "$f" ] || echo "$f"; done | sort) ||
  fail "the package holds other files than installed-files.txt names (< expected, > packaged)"
if command -v systemd-analyze >/dev/null; then
  # It only warns about an unknown key: every message counts.
  verify=$(systemd-analyze verify /usr/share/doc/wavecall/examples/wavecall.{service,timer} 2>&1) ||
    fail "systemd-analyze verify: $verify"
  [ -z "$verify" ] || fail "systemd-analyze verify: $verify"
fi

trap - EXIT
"${sudo[@]}" dpkg -r wavecall
! [ -e /usr/bin/wavecall ] || fail "dpkg -r left /usr/bin/wavecall"
! [ -e /usr/share/man/man1/wavecall.1.gz ] || fail "dpkg -r left wavecall.1.gz"
echo "check_package: $deb installs, runs and goes again"
