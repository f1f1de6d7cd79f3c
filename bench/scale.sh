#!/bin/sh
# SEND and FORCED over 10, 100 and 1000 links, on tmpfs: shared-directory
# links with three packets each (every packet checked moved into its link's
# drop folder, none left in the outbound), and SEND over BinkP links with
# nothing but hold mail (checked: nothing polled, no connection). The sizes
# take turns run by run. Prints the median wall times, the growth factor
# (time for 1000 links / time for 100), how much the runs spread and the
# peak memory at 1000 links.
#
#   bench/scale.sh [BUILD_DIR] [RUNS]
#
# BENCH_TMPFS (default /dev/shm) names the folder.
set -eu
exec /usr/bin/python3 "$(dirname "$0")/scale.py" "${1:-build}" "${2:-}"
