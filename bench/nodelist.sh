#!/bin/sh
# SEARCH over generated nodelists the size of the real one (40 000 lines)
# and ten times that, against grep -i printing the same entries: text
# searches with the grep pattern that matches the same lines (every run's
# entries are compared, name by name), run in turns pair by pair; address
# searches, which grep cannot make, alone. Prints the median wall times,
# their ratio, how much the runs spread, the peak memory of wavecall and
# the time of the search alone, in process; first, both on an empty list
# (start-up alone).
#
#   bench/nodelist.sh [BUILD_DIR] [RUNS]
set -eu
exec /usr/bin/python3 "$(dirname "$0")/nodelist.py" "${1:-build}" "${2:-}"
