#!/usr/bin/env bash
# Runs the .clang-tidy checks over every C++ file the build compiles, tests
# included; any finding fails.
#
#   scripts/check_tidy.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-tidy}
cmake -S . -B "$build" -DBUILD_TESTING=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
run-clang-tidy -p "$build" -quiet -j "$(nproc)" "$PWD/(src|tools|tests|bench)/"
