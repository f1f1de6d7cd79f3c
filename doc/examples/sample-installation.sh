#!/bin/sh
# Builds a sample BBS installation for wavecall with velmorcfg: velmor.dat,
# its directories, and one echomail link of each transport. Nothing is
# polled: the hosts and passwords are examples, to be changed to those of
# real links (velmorcfg node set) before the first poll.
#
#   sh sample-installation.sh [BASEDIR]      (default: ./bbs-sample)
set -eu

base=${1:-bbs-sample}
velmorcfg=${VELMORCFG:-velmorcfg}

"$velmorcfg" init "$base" --aka 2:5020/999 --aka 21:1/999@fsxnet \
  --system "Sample BBS" --sysop "Sample Sysop"
base=$(cd "$base" && pwd)
mkdir -p "$base/links/point1/to" "$base/links/point1/from" "$base/filebox"

# A BinkP hub: CRAM-MD5 password, TLS when the hub offers it, netmail for
# zone 2 routed through it.
"$velmorcfg" node add "$base" LinkName="Hub (BinkP)" Address=2:5020/100 \
  SessionType=BINKP BinkPServer=binkp.example.net:24554 \
  LinkPassword=secret BinkPCramMode=1 BinkPTLSMode=1 RouteMasks="2:*" \
  >/dev/null
# An fsxNet uplink over FTP: its files for us wait in /out, ours go to /in.
"$velmorcfg" node add "$base" LinkName="fsxNet uplink (FTP)" \
  Address=21:1/100 Domain=fsxnet SessionType=FTP \
  FtpServer=ftp.example.net FtpUser=bbs999 FtpUserPassword=secret \
  FtpPassiveMode=true FtpRemoteInDir=/out FtpRemoteOutDir=/in >/dev/null
# A point on this machine, through two shared directories, with a file box.
"$velmorcfg" node add "$base" LinkName="Point 1 (shared directories)" \
  Address=2:5020/999.1 SessionType=DIR \
  DirDropPath="$base/links/point1/to/" DirPickupPath="$base/links/point1/from/" \
  FileBoxMode=1 FileBoxPath="$base/filebox/" >/dev/null

"$velmorcfg" node list "$base"
echo
echo "Installation in $base. Try:"
echo "  cd $base && wavecall LIST && wavecall ROUTE"
