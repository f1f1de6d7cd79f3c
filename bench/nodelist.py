"""SEARCH over generated nodelists against grep -i printing the same
entries; see nodelist.sh. startup.py uses its list and its text cases."""
import os
import random
import statistics
import subprocess
import sys

import benchlib
from benchlib import iqr

GREP = "/usr/bin/grep"
# A text search and the grep -i pattern that prints the same entries (the
# list writes the spaces of names as underscores).
TEXT_CASES = (("text wolf lake", "wolf lake", "wolf_lake"),
              ("text moscow", "moscow", "moscow"),  # a tenth of the list
              ("text, no match", "no such text", "no_such_text"))
# Searches that grep cannot make: the zone and net of an entry come from
# the lines above it.
ADDRESS_CASES = (("address 2:2000/*", "2:2000/*"), ("one address", "3:3101/123"))
SIZES = (40000, 400000)


def generate(path, lines):
    """Writes a nodelist of `lines` lines in the format of the real one;
    returns its size in bytes."""
    rng = random.Random(1)
    words = ["Dark", "Star", "Fido", "Point", "Harbor", "River", "Cyber", "Night",
             "Silver", "Micro", "Byte", "Castle", "Wolf", "Lake", "Stone"]
    places = ["Moscow", "Berlin", "Fresno_CA", "Amsterdam", "Sydney", "Kyiv",
              "Helsinki", "Portland_OR", "Turin", "Brno"]
    first = ["Ivan", "Olga", "Hans", "Ann", "Bob", "Pekka", "Marta", "Jiri"]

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
                                            ",MO", ",CM,IBN:%d" % (24554 + node % 3),
                                            ",XA,V34"])
                        yield ("%s,%d,%s,%s,%s,7-495-555-%04d,33600%s\r\n"
                               % (kind, node, name, rng.choice(places), sysop, node, flags))

    with open(path, "w", newline="") as f:
        f.write(";A FidoNet Nodelist for Friday, December 18, 2026 -- Day number 352 : 04711\r\n")
        f.write(";A\r\n")
        for line, _ in zip(nodes(), range(lines)):
            f.write(line)
        f.write("\x1a")
    return os.path.getsize(path)


def listed_names(output):
    """The BBS names SEARCH printed (its second column), checked against
    its closing count."""
    with open(output, errors="replace") as f:
        lines = f.read().splitlines()
    rule = next((i for i, l in enumerate(lines) if l.startswith("-------------")), None)
    names = []
    if rule is not None:
        for line in lines[rule + 1:]:
            if not line:
                break
            names.append(line[14:37].rstrip())
    if "Listed %d result(s)" % len(names) not in lines:
        sys.exit("SEARCH printed %d entries but not that count:\n%s"
                 % (len(names), "\n".join(lines[-3:])))
    return names


def grepped_names(output):
    """The BBS names of the lines grep printed, as SEARCH shows them."""
    with open(output, errors="replace", newline="") as f:
        return [l.split(",")[2].replace("_", " ")[:23].rstrip() for l in f.read().splitlines()]


class Searches:
    """SEARCH in an installation whose nodelist is generated, against grep
    -i on the same file."""

    def __init__(self, build, work):
        self.build = build
        self.work = work
        self.base = os.path.join(work, "bbs")
        build.installation(self.base)
        self.list = os.path.join(self.base, "data", "nodelist.txt")

    def against_grep(self, text, pattern, runs):
        """Alternated runs of SEARCH and grep -i, their outputs checked to
        be the same entries. Returns (wavecall s, grep s, wavecall KiB,
        matches)."""
        (w, kib, w_out), (g, _, g_out) = benchlib.alternated(
            self.build, self.work, runs,
            [[self.build.wavecall, "SEARCH", text], [GREP, "-i", pattern, self.list]],
            cwd=self.base)
        names = listed_names(w_out)
        if names != grepped_names(g_out):
            sys.exit("SEARCH %r and grep -i %r printed different entries" % (text, pattern))
        return w, g, kib, len(names)

    def alone(self, text, runs):
        """SEARCH alone: (wavecall s, wavecall KiB, matches)."""
        ((w, kib, out),) = benchlib.alternated(self.build, self.work, runs,
                                               [[self.build.wavecall, "SEARCH", text]],
                                               cwd=self.base)
        return w, kib, len(listed_names(out))

    def in_process(self, texts, runs):
        """The search alone, without start-up: median ms for each text."""
        r = subprocess.run([self.build.program("nodelist_search_bench"), str(runs), self.list]
                           + list(texts), check=True, capture_output=True, text=True)
        return [float(line.split()[0]) for line in r.stdout.splitlines()]


HEADER = ("%-18s %7s %11s %10s %7s %11s %12s %9s"
          % ("case", "matches", "wavecall ms", "grep-i ms", "w/grep", "IQR w/g %",
             "wavecall KiB", "search ms"))


def row(name, matches, w, g, kib, alone_ms=None):
    """One line of the table; `g` (grep's times) and `alone_ms` may be
    None."""
    wm = statistics.median(w) * 1000
    alone = "%9.2f" % alone_ms if alone_ms is not None else "%9s" % "-"
    if g is None:
        return "%-18s %7d %11.2f %10s %7s %5.0f/%-5s %12d %s" % (
            name, matches, wm, "-", "-", iqr(w), "-", kib, alone)
    gm = statistics.median(g) * 1000
    return "%-18s %7d %11.2f %10.2f %7.2f %5.0f/%-5.0f %12d %s" % (
        name, matches, wm, gm, wm / gm, iqr(w), iqr(g), kib, alone)


def main():
    build = benchlib.Build(21, (GREP,), ("run_median", "nodelist_search_bench"))
    with benchlib.scratch() as work:
        searches = Searches(build, work)
        print("SEARCH against grep -i printing the same entries (checked), medians of %d runs,"
              % build.runs)
        print("the two alternated pair by pair; IQR = interquartile range / median;")
        print('"search ms" is the search alone, in process, without start-up')
        print(HEADER)
        # Start-up alone: configuration, lock and log for wavecall.
        open(searches.list, "w").close()
        w, g, kib, n = searches.against_grep("no such text", "no_such_text", build.runs)
        print(row("empty nodelist", n, w, g, kib))
        for lines in SIZES:
            size = generate(searches.list, lines)
            print("nodelist of %d lines, %d bytes:" % (lines, size))
            alone = searches.in_process([t for _, t, _ in TEXT_CASES]
                                        + [t for _, t in ADDRESS_CASES], build.runs)
            for (name, text, pattern), ms in zip(TEXT_CASES, alone):
                w, g, kib, n = searches.against_grep(text, pattern, build.runs)
                print(row(name, n, w, g, kib, ms))
            for (name, text), ms in zip(ADDRESS_CASES, alone[len(TEXT_CASES):]):
                w, kib, n = searches.alone(text, build.runs)
                print(row(name, n, w, None, kib, ms))


if __name__ == "__main__":
    main()
