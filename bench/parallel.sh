#!/bin/sh
# FORCED over 16 BinkP links whose hubs answer a second after the caller
# connected (binkp_slow_hubs, on the test kit's scripted BinkP peer): once
# one link after the other, and once with -j N for N = 1, 4 and 16 where
# wavecall has that option (the runs are skipped with a note where it has
# not). Every link is checked polled and every hub session ended. The
# variants take turns run by run. Prints the median wall times against the
# goal of 1.3 x ceil(16 / N) seconds and how much the runs spread.
#
#   bench/parallel.sh [BUILD_DIR] [RUNS]
set -eu
exec /usr/bin/python3 "$(dirname "$0")/parallel.py" "${1:-build}" "${2:-}"
