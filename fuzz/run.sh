#!/usr/bin/env bash
# Builds the fuzz targets with clang in BUILD_DIR and runs each of them:
# first once over every saved input (its seed corpus fuzz/corpus/TARGET and
# the regressions fuzz/regressions/TARGET), then for SECONDS of fuzzing from
# the seeds. New inputs the fuzzer keeps go to BUILD_DIR/corpus, never into
# the repository. Fails when a target crashes, hangs or finds a broken
# invariant, with the report, the input and the command that replays it.
#
#   fuzz/run.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-fuzz}
seconds=${2:-60}
targets=(frame_parser arguments session)

CXX=clang++ cmake -S fuzz -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/#/fuzz_}" >/dev/null

# Each run gets a scratch directory for the files the session target makes,
# on tmpfs when there is one; a crashed run leaves nothing behind.
scratch_base=/tmp
[ -d /dev/shm ] && [ -w /dev/shm ] && scratch_base=/dev/shm
scratch=$(mktemp -d "$scratch_base/wavecall-fuzz-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export TMPDIR=$scratch

failed=()

# What a libFuzzer log says went wrong: a broken session invariant with its
# transcript, or else the sanitizer's or libFuzzer's own report.
report() {
  if grep -q '^==== BinkP session invariant broken' "$1"; then
    sed -n '/^==== BinkP session invariant broken/,/^====$/p' "$1"
    return
  fi
  sed -n '/==[0-9]*==ERROR\|^frame parser:\|^file command words:\|ERROR: libFuzzer/,$p' "$1" |
    grep -v '^INFO:\|^MS:\|^base64:' | head -60
}

options() {
  local target=$1
  echo "-timeout=10 -rss_limit_mb=2048 -print_final_stats=0"
  [ -f "fuzz/$target.dict" ] && echo "-dict=fuzz/$target.dict"
  return 0
}

replay_saved() {
  local target=$1 bin=$2 input log bad=0
  for input in fuzz/corpus/"$target"/* fuzz/regressions/"$target"/*; do
    [ -f "$input" ] || continue
    log="$scratch/replay.log"
    # shellcheck disable=SC2046
    "$bin" $(options "$target") "$input" >"$log" 2>&1 && continue
    [ $bad -eq 0 ] && report "$log"
    echo "fuzz: $target fails on the saved input $input"
    echo "fuzz:   replay: $bin $input"
    failed+=("$target: $input")
    bad=1
  done
  return $bad
}

fuzz_for() {
  local target=$1 bin=$2 corpus="$build/corpus/$target" log crash
  mkdir -p "$corpus" "$build/crashes"
  log="$build/fuzz_$target.log"
  # shellcheck disable=SC2046
  if "$bin" $(options "$target") -max_total_time="$seconds" \
    -artifact_prefix="$build/crashes/$target-" "$corpus" "fuzz/corpus/$target" >"$log" 2>&1; then
    echo "fuzz: $target: $(grep -o 'Done [0-9]* runs in [0-9]* second(s)' "$log" | tail -1), nothing found"
    return 0
  fi
  report "$log"
  crash=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -1)
  echo "fuzz: $target found a fault (log: $log)"
  [ -n "$crash" ] && echo "fuzz:   input: $crash" && echo "fuzz:   replay: $bin $crash"
  failed+=("$target: ${crash:-see $log}")
}

for target in "${targets[@]}"; do
  bin="$build/fuzz_$target"
  replay_saved "$target" "$bin" && fuzz_for "$target" "$bin"
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: FAILED"
  printf 'fuzz:   %s\n' "${failed[@]}"
  exit 1
fi
echo "fuzz: every target ran $seconds s without a fault"
