#!/bin/sh
# BinkP transfers over loopback against one binkd hub: 200 files of 64 KiB,
# 10 files of 50 MiB and one file of 500 MiB, each from the caller to the
# hub and from the hub to the caller. The caller is `wavecall 2:5020/1234`
# in one run and binkd itself (`binkd -p -P 2:5020/1234`) in the other, on
# the same work: CRYPT off on every binkd (-r; the run stops if a binkd log
# shows "session in CRYPT mode"), no compression, binkd's block size
# (oblksize) equal to wavecall's frame size (BinkPFrameSize), once at
# binkd's default of 4096 and once at its largest, 32767. Runs alternate
# pair by pair; every file that arrives is checked by sha256. All of it
# runs once on tmpfs and once on a disk folder; a raw TCP copy of the same
# bytes over loopback into files is the limit. Prints the median wall
# times, the ratios wavecall/binkd and wavecall/raw, how much the runs
# spread and wavecall's peak memory.
#
#   bench/binkp.sh [BUILD_DIR] [RUNS]
#
# BINKP_BENCH_CASES=1,3 runs only some of the three sizes,
# BINKP_BENCH_BLOCKS=2 only binkd's best block size, BINKP_BENCH_FS=1 only
# tmpfs (2: only disk). BENCH_TMPFS (default /dev/shm) and BENCH_DISK
# (default /var/tmp) name the two folders.
set -eu
exec /usr/bin/python3 "$(dirname "$0")/binkp.py" "${1:-build}" "${2:-}"
