#!/bin/sh
# FTP transfers through a local pyftpdlib server on tmpfs: one 500 MiB file
# and 200 files of 64 KiB, uploaded and downloaded by `wavecall FORCED FTP`
# (one session each) and by curl sending the same commands over one
# connection: an upload lists the remote in/ and out/ folders and stores
# the files in out/; a download lists in/, fetches each file and deletes
# it on the server (curl: -Q "-DELE name" after each). Runs alternate pair
# by pair; every file is checked by sha256, and the folders that are to be
# emptied are checked empty. Prints the median wall times, their ratio
# (wavecall / curl; below 1 is faster), how much the runs spread and
# wavecall's peak memory.
#
# Both clients use active mode (PORT). In passive mode curl 7.88, reusing
# its control connection, often waits a whole second before it opens a
# data connection: when the PASV reply arrives in the same step as the
# command, its event loop arms no timer and sleeps out its one-second poll
# (strace shows it polling nothing but its wake-up pipe). That made its
# times for 200 files meaningless, so passive mode is measured for wavecall
# alone.
#
#   bench/ftp.sh [BUILD_DIR] [RUNS]
#
# BENCH_TMPFS (default /dev/shm) names the folder.
set -eu
/usr/bin/python3 -c 'import pyftpdlib' 2>/dev/null ||
  { echo "missing python3-pyftpdlib" >&2; exit 1; }
exec /usr/bin/python3 "$(dirname "$0")/ftp.py" "${1:-build}" "${2:-}"
