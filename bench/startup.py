"""What starting wavecall costs: LIST against /bin/true, SEARCH against
grep -i; see startup.sh."""
import os
import statistics
import sys

import benchlib
import nodelist
from benchlib import iqr

TRUE = "/bin/true"
LINKS = 10
NODELIST_LINES = 100000
KINDS = (("SessionType=BINKP", "BinkPServer=127.0.0.1:1"),
         ("SessionType=FTP", "FtpServer=127.0.0.1:1"),
         ("SessionType=DIR", "DirDropPath=/nonexistent/drop/",
          "DirPickupPath=/nonexistent/pickup/"))


def list_against_true(build, work, runs):
    """LIST on an installation of LINKS links of every kind and /bin/true,
    alternated; the listing is checked. Returns (LIST s, true s, KiB)."""
    base = os.path.join(work, "bbs")
    for node in range(1, LINKS + 1):
        build.add_node(base, "Address=2:5020/%d" % node, "LinkName=Link %d" % node,
                       *KINDS[node % len(KINDS)])
    (w, kib, out), (t, _, _) = benchlib.alternated(
        build, work, runs, [[build.wavecall, "LIST"], [TRUE]], cwd=base)
    with open(out) as f:
        listed = sum("2:5020/" in line for line in f)
    if listed != LINKS:
        sys.exit("LIST showed %d links, not %d" % (listed, LINKS))
    return w, t, kib


def main():
    build = benchlib.Build(201, (TRUE, nodelist.GREP), ("run_median",))
    with benchlib.scratch() as work:
        searches = nodelist.Searches(build, work)
        w, t, kib = list_against_true(build, work, build.runs)
        size = nodelist.generate(searches.list, NODELIST_LINES)
        search_runs = max(1, build.runs // 10)
        print("Start-up: medians of %d runs of LIST and /bin/true, %d of SEARCH and grep -i on "
              "a nodelist" % (build.runs, search_runs))
        print("of %d lines (%d bytes), each pair alternated; SEARCH and grep -i print the same "
              "entries (checked)," % (NODELIST_LINES, size))
        print("their output to a file; IQR = interquartile range / median")
        print("%-26s %8s %11s %8s %8s %6s %11s %13s"
              % ("command", "matches", "wavecall ms", "other", "ms", "ratio", "IQR w/o %",
                 "wavecall KiB"))
        wm, tm = statistics.median(w) * 1000, statistics.median(t) * 1000
        print("%-26s %8s %11.3f %8s %8.3f %6.2f %5.0f/%-5.0f %12d   (LIST - true: %.3f ms)"
              % ("LIST, %d links" % LINKS, "-", wm, "true", tm, wm / tm, iqr(w), iqr(t), kib,
                 wm - tm))
        for _, text, pattern in nodelist.TEXT_CASES:
            w, g, kib, n = searches.against_grep(text, pattern, search_runs)
            wm, gm = statistics.median(w) * 1000, statistics.median(g) * 1000
            print("%-26s %8d %11.3f %8s %8.3f %6.2f %5.0f/%-5.0f %12d"
                  % ('SEARCH "%s"' % text, n, wm, "grep -i", gm, wm / gm,
                     iqr(w), iqr(g), kib))


if __name__ == "__main__":
    main()
