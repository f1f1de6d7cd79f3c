#!/bin/sh
# What starting wavecall costs: `wavecall LIST` on an installation of 10
# links (BinkP, FTP and shared-directory ones) against /bin/true, and
# `wavecall SEARCH` on a generated nodelist of 100 000 lines against grep -i
# printing the same entries (checked entry by entry), each pair alternated
# by a small launcher that sends the output to a file. Prints the median
# wall times, their ratio, LIST's distance from /bin/true, how much the
# runs spread and wavecall's peak memory.
#
#   bench/startup.sh [BUILD_DIR] [RUNS]
#
# RUNS (default 201) is the number of LIST runs; SEARCH runs a tenth of
# them.
set -eu
exec /usr/bin/python3 "$(dirname "$0")/startup.py" "${1:-build}" "${2:-}"
