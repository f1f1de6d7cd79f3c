#!/bin/sh
# Runs every benchmark script in bench/ against one build directory, whose
# target bench_programs must have been built (make bench does both).
#
#   bench/run.sh [BUILD_DIR]
set -eu

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
status=0
for script in "$here"/*.sh; do
  case "$(basename "$script")" in run.sh | lib.sh) continue ;; esac
  printf '\n== %s ==\n' "$(basename "$script")"
  sh "$script" "$build" || status=1
done
exit $status
