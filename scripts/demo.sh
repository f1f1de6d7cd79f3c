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
  (cd "$base" && find outbound fsxnet.015 inbound unsecure sema links files box hub/outb hub/inb hub/inbu ftphub -type f 2>/dev/null | sort |
     while read -r f; do printf '  %-40s %6d bytes\n' "$f" "$(stat -c %s "$f")"; done)
}

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 1 100); do
    python3 -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 0.2)' "$1" \
      2>/dev/null && return 0
    sleep 0.1
  done
  echo "no listener on port $1" >&2
  return 1
}
# A stand-in mail packet: a zeroed 58-byte header, a text, the terminator.
packet() { { head -c 58 /dev/zero; printf '%s\n' "$2"; head -c 2 /dev/zero; } > "$1"; }
pids=()
stop_peers() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; }
trap stop_peers EXIT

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

# A BinkP hub (binkd, 2:5020/100) and an FTP link (pyftpdlib, 2:5020/200)
# on free ports of 127.0.0.1.
binkd_port=$(free_port)
mkdir -p hub/outb hub/inb hub/inbu
cat > hub/binkd.cfg <<CFG
domain fidonet $base/hub/outb 2
address 2:5020/100@fidonet
sysname "Demo binkd hub"
sysop "Hub Sysop"
location "Loopback"
nodeinfo 115200,TCP,BINKP
iport $binkd_port
listen 127.0.0.1
log $base/hub/binkd.log
loglevel 4
pid-file $base/hub/binkd.pid
inbound $base/hub/inb
inbound-nonsecure $base/hub/inbu
node 2:5020/999@fidonet 127.0.0.1 demosecret
CFG
packet hub/outb/139c03e7.out "packet from the binkd hub"
echo "bundle from the binkd hub" > hub/0000abcd.th0
echo "^$base/hub/0000abcd.th0" > hub/outb/139c03e7.flo
/usr/sbin/binkd -s -q hub/binkd.cfg >hub/binkd.out 2>&1 &
pids+=($!)
"$velmorcfg" node add "$base" LinkName="Demo binkd hub (BinkP)" Address=2:5020/100 SessionType=BINKP \
  BinkPServer="127.0.0.1:$binkd_port" LinkPassword=demosecret BinkPCramMode=1 >/dev/null

ftp_port=$(free_port)
mkdir -p ftphub/in ftphub/out
packet ftphub/out/3a4b5c6d.pkt "packet on the FTP server"
/usr/bin/python3 -m pyftpdlib -i 127.0.0.1 -p "$ftp_port" -d "$base/ftphub" -u demo -P demopass -w \
  >ftphub.log 2>&1 &
pids+=($!)
"$velmorcfg" node add "$base" LinkName="Demo FTP link" Address=2:5020/200 SessionType=FTP \
  FtpServer="127.0.0.1:$ftp_port" FtpUser=demo FtpUserPassword=demopass FtpPassiveMode=true \
  FtpRemoteInDir=/out FtpRemoteOutDir=/in >/dev/null
wait_port "$binkd_port"
wait_port "$ftp_port"

packet outbound/139c0064.out "packet for the binkd hub"
echo "bundle for the binkd hub" > files/00000064.mo0
echo "^$base/files/00000064.mo0" > outbound/139c0064.flo
packet outbound/139c00c8.out "packet for the FTP link"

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
packet outbound/139c04d2.out "netmail packet"
packet outbound/139c04d2.hut "hold packet"
echo "file box content" > box/readme.txt
mkdir -p fsxnet.015
packet fsxnet.015/00010064.cut "fsxnet packet"
# Inbound mail waiting in the links' pick-up directories.
packet links/hub/pickup/5fe3a201.pkt "packet from the hub"
echo "bundle from the hub" > links/hub/pickup/0000fffe.we0
packet links/fsxnet/pickup/00000001.pkt "packet from fsxnet"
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
