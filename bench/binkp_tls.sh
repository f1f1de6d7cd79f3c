#!/bin/sh
# BinkP inside TLS against the same session in the clear: one 500 MiB file
# from the caller to a scripted hub and one from the hub to the caller, over
# loopback on tmpfs. The hub (binkp_tls_hub) offers TLS and switches in
# band on the caller's M_NUL "TLS"; the caller is `wavecall 2:5020/1234`
# with the link's TLS mode 2 (required) in one run and 0 (never) in the
# other, runs alternated pair by pair. Every file is checked: by sha256
# where wavecall received it, byte for byte against the source by the hub,
# which writes nothing. Prints the median wall times, the ratio TLS/plain,
# how much the runs spread, wavecall's processor time, how busy the hub was
# (the processor time of its busiest thread over its session time: near
# 100 % it, not wavecall, would set the pace) and wavecall's peak memory.
#
#   bench/binkp_tls.sh [BUILD_DIR] [RUNS]     (a build with TLS)
#
# BINKP_TLS_BENCH_MIB sets the file size in MiB (default 500); BENCH_TMPFS
# (default /dev/shm) names the folder.
set -eu
exec /usr/bin/python3 "$(dirname "$0")/binkp_tls.py" "${1:-build}" "${2:-}"
