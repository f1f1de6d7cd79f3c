#!/bin/sh
# SEARCH over a generated nodelist the size of the real one (40 000 lines),
# for address patterns and for texts, against grep -c of comparable text on
# the same file. Prints median wall times, their ratio and the peak memory
# of wavecall; then the peak memory on a list ten times that size.
#
#   bench/nodelist.sh [BUILD_DIR] [RUNS]
set -eu

. "$(dirname "$0")/lib.sh"
bench_init "${1:-}" "${2:-}" 21
${CXX:-c++} -O2 -std=c++17 -o "$work/run_median" "$here/run_median.cc"
# The search alone, against the libraries of the build.
${CXX:-c++} -O2 -std=c++20 -I"$here/../src" -o "$work/search_bench" \
  "$here/nodelist_search_bench.cc" "$build/src/nodelist/libwavecall_nodelist.a" \
  "$build/src/config/libwavecall_config.a" "$build/src/support/libwavecall_support.a"
list=$work/bbs/data/nodelist.txt

# generate LINES: writes a nodelist of that many lines, prints its size.
generate() {
  python3 - "$list" "$1" <<'PY'
import os, random, sys

path, lines = sys.argv[1], int(sys.argv[2])
rng = random.Random(1)
words = ["Dark", "Star", "Fido", "Point", "Harbor", "River", "Cyber", "Night",
         "Silver", "Micro", "Byte", "Castle", "Wolf", "Lake", "Stone"]
places = ["Moscow", "Berlin", "Fresno_CA", "Amsterdam", "Sydney", "Kyiv",
          "Helsinki", "Portland_OR", "Turin", "Brno"]
first = ["Ivan", "Olga", "Hans", "Ann", "Bob", "Pekka", "Marta", "Jiri"]
out = [";A FidoNet Nodelist for Friday, December 18, 2026 -- Day number 352 : 04711\r\n",
       ";A\r\n"]

def nodes():
    for zone in range(1, 100):
        yield ("Zone,%d,Zone_%d_Coordinator,%s,Zed_Keeper,-Unpublished-,300,CM,"
               "INA:z%d.example.org\r\n" % (zone, zone, rng.choice(places), zone))
        for region in range(zone * 10, zone * 10 + 10):
            yield ("Region,%d,Region_%d,%s,Rex_Region,-Unpublished-,300,CM\r\n"
                   % (region, region, rng.choice(places)))
            for net in range(region * 100, region * 100 + 4):
                yield ("Host,%d,Net_%d_Host,%s,Hank_Host,-Unpublished-,300,CM,"
                       "IBN:net%d.example.net\r\n" % (net, net, rng.choice(places), net))
                for node in range(1, 250):
                    kind = rng.choice(["", "", "", "", "Pvt", "Hold", "Down", "Hub"])
                    name = "_".join(rng.sample(words, 2)) + "_BBS"
                    sysop = rng.choice(first) + "_" + rng.choice(words) + "son"
                    flags = rng.choice([",CM,IBN", ",CM,INA:bbs%d.example.com,IBN" % node,
                                        ",MO", ",CM,IBN:%d" % (24554 + node % 3), ",XA,V34"])
                    yield ("%s,%d,%s,%s,%s,7-495-555-%04d,33600%s\r\n"
                           % (kind, node, name, rng.choice(places), sysop, node, flags))

for line, _ in zip(nodes(), range(lines)):
    out.append(line)
out.append("\x1a")
with open(path, "w") as f:
    f.writelines(out)
print(os.path.getsize(path))
PY
}

# measure COMMAND...: prints "median-ms peak-KiB", run in the installation.
measure() {
  (cd "$work/bbs" && velmorbbs='' "$work/run_median" "$runs" "$@")
}

# name|SEARCH argument|grep -c pattern
cases='address 2:2000/*|2:2000/*|^Host,2000,
one address|3:3101/123|^,123,
text wolf lake|wolf lake|Wolf_Lake
text, no match|no such text|no_such_text'

row() {  # name wavecall-ms grep-ms wavecall-KiB search-alone-ms
  printf '%-16s %12s %11s %6s %13s %10s\n' "$1" "$2" "$3" \
    "$(echo "$2 $3" | awk '{ printf "%.2f", $1 / $2 }')" "$4" "$5"
}

echo "medians of $runs runs; \"search ms\" is the search alone, in process"
printf '%-16s %12s %11s %6s %13s %10s\n' case "wavecall ms" "grep -c ms" ratio \
  "wavecall KiB" "search ms"
# Start-up alone: configuration, lock and log for wavecall, an empty file
# for grep.
: >"$list"
set -- $(measure "$wavecall" SEARCH "no such text")
w_ms=$1 w_kib=$2
set -- $(measure grep -c no_such_text "$list")
row "empty nodelist" "$w_ms" "$1" "$w_kib" ""

bytes=$(generate 40000)
echo "nodelist: 40000 lines, $bytes bytes"
echo "$cases" | while IFS='|' read -r name arg pattern; do
  set -- $(measure "$wavecall" SEARCH "$arg")
  w_ms=$1 w_kib=$2
  set -- $(measure grep -c "$pattern" "$list")
  g_ms=$1
  set -- $("$work/search_bench" "$runs" "$list" "$arg")
  row "$name" "$w_ms" "$g_ms" "$w_kib" "$1"
done

bytes=$(generate 400000)
echo
echo "the same on 400000 lines ($bytes bytes):"
echo "$cases" | while IFS='|' read -r name arg pattern; do
  set -- $(measure "$wavecall" SEARCH "$arg")
  w_ms=$1 w_kib=$2
  set -- $("$work/search_bench" "$runs" "$list" "$arg")
  printf '%-16s %12s %11s %6s %13s %10s\n' "$name" "$w_ms" "" "" "$w_kib" "$1"
done
