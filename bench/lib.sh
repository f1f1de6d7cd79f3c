# Shared start of the benchmark scripts, sourced (not run) by each:
#
#   . "$(dirname "$0")/lib.sh"
#   bench_init BUILD_DIR RUNS DEFAULT_RUNS [EXTRA_PROGRAM...]
#
# sets `build`, `runs`, `wavecall`, `velmorcfg`, `here` (this folder) and
# `work` (a scratch folder removed at exit, holding a fresh installation in
# "$work/bbs"); stops when a program the benchmark needs is missing.
bench_init() {
  build=$(cd "${1:-build}" && pwd)
  runs=${2:-$3}
  shift 3
  wavecall=$build/src/app/wavecall
  velmorcfg=$build/tools/velmorcfg
  for bin in "$wavecall" "$velmorcfg" "$@"; do
    [ -x "$bin" ] || { echo "missing $bin (build first?)" >&2; exit 1; }
  done
  here=$(cd "$(dirname "$0")" && pwd)
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT INT TERM
  "$velmorcfg" init "$work/bbs" --aka 2:5020/999 >/dev/null
}
