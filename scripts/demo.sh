#!/usr/bin/env bash
# Builds a throwaway BBS installation under the build directory, queues
# mail both ways for its links and runs the main wavecall commands on it,
# showing the console, the log and the directories before and after.
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
wavecall="$build/src/app/wavecall"
velmorcfg="$build/tools/velmorcfg"
base="$build/demo"

rm -rf "$base"
mkdir -p "$base"
cd "$base"

section() { printf '\n==== %s ====\n' "$*"; }
run() { printf '\n$ %s\n' "$*"; "$@"; }
tree() {
  (cd "$base" && find outbound fsxnet.015 inbound sema links files box -type f 2>/dev/null | sort |
     while read -r f; do printf '  %-40s %6d bytes\n' "$f" "$(stat -c %s "$f")"; done)
}

section "Installation in $base"
"$velmorcfg" init "$base" --aka 2:5020/999@fidonet \
  --system "Demo BBS" --sysop "Demo Sysop" >/dev/null

mkdir -p links/hub/{drop,pickup} links/fsxnet/{drop,pickup} files box
"$velmorcfg" node add "$base" LinkName="Demo hub (shared directory)" Address=2:5020/1234 \
  SessionType=DIR DirDropPath="$base/links/hub/drop/" DirPickupPath="$base/links/hub/pickup/" \
  FileBoxMode=1 FileBoxPath="$base/box/" RouteMasks="2:* 1:* 3:* 4:*" >/dev/null
"$velmorcfg" node add "$base" LinkName="fsxNet hub (shared directory)" Address=21:1/100 Domain=fsxnet \
  SessionType=DIR DirDropPath="$base/links/fsxnet/drop/" DirPickupPath="$base/links/fsxnet/pickup/" \
  RouteMasks="21:*" >/dev/null

# Outbound mail for 2:5020/1234 (flow name 139c04d2) and 21:1/100 (00010064
# in the fsxnet zone directory).
echo "bundle for the hub" > files/0001000a.mo0
echo "a file attach" > files/newfiles.zip
echo "a tic file" > files/abc.tic
cat > outbound/139c04d2.flo <<FLO
^$base/files/0001000a.mo0
#$base/files/newfiles.zip
~$base/files/abc.tic
!$base/files/comment-line-is-ignored.zip
FLO
echo "netmail packet" > outbound/139c04d2.out
echo "hold packet" > outbound/139c04d2.hut
echo "file box content" > box/readme.txt
mkdir -p fsxnet.015
echo "fsxnet packet" > fsxnet.015/00010064.cut
# Inbound mail waiting in the links' pick-up directories.
echo "packet from the hub" > links/hub/pickup/5fe3a201.pkt
echo "bundle from the hub" > links/hub/pickup/0000fffe.we0
echo "packet from fsxnet" > links/fsxnet/pickup/00000001.pkt
# A stale busy flag another program left behind.
printf '\0\n' > fsxnet.015/00010064.bsy
touch -d '3 hours ago' fsxnet.015/00010064.bsy

section "Before"
tree

section "Commands"
run "$wavecall" LIST
run "$wavecall" ROUTE
run "$wavecall" FORCED

section "After"
tree

section "The log ($base/logs/wavecall.log)"
cat logs/wavecall.log

section "Busy flags"
printf '\0\n' > outbound/139c04d2.bsy
run "$wavecall" KILLBUSY
ls outbound/*.bsy 2>/dev/null || echo "  (no busy flags left in outbound/)"
