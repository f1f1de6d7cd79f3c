#!/usr/bin/env bash
# Installs the Debian packages the build, the tests, the demo and the
# package checks need, when any of them is missing; with --fuzz, also those
# of the fuzz targets (clang, and the runtime of its -fsanitize=fuzzer).
#
#   scripts/setup.sh [--fuzz]
set -euo pipefail

packages=(g++ cmake make clang-format clang-tidy libgtest-dev libgmock-dev libssl-dev binkd python3-pyftpdlib openssl curl time
  dpkg-dev file lintian man-db mandoc)
if [ "${1:-}" = --fuzz ]; then
  packages+=(clang libclang-rt-dev)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  sudo=()
elif command -v sudo >/dev/null 2>&1; then
  sudo=(sudo)
else
  echo "Missing packages (${missing[*]}) and neither root nor sudo: install them by hand." >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
# The binkd package may start a system daemon; the tests never use it, but
# it need not keep running either.
if command -v systemctl >/dev/null 2>&1; then
  "${sudo[@]}" systemctl stop binkd >/dev/null 2>&1 || true
fi
