"""FORCED over 16 BinkP links whose hubs answer after a second, polled one
after the other and with -j N; see parallel.sh."""
import math
import os
import statistics
import subprocess
import sys

import benchlib
from benchlib import iqr

LINKS = 16
DELAY_MS = 1000
JOBS = (1, 4, 16)
GOAL = 1.3  # the most a run may take, in multiples of ceil(LINKS / N) s


def has_jobs(build, base):
    """Returns true iff this wavecall takes -j N before the command word."""
    r = subprocess.run([build.wavecall, "-j", "2", "LIST"], cwd=base, capture_output=True,
                       text=True)
    return (r.returncode == 0 and "Invalid command line" not in r.stdout
            and "Active EchoMail Links" in r.stdout)


class Bench:
    """An installation of LINKS BinkP links, each to its own slow hub."""

    def __init__(self, build, work):
        self.build = build
        self.work = work
        self.base = os.path.join(work, "bbs")
        build.installation(self.base)
        self.records = [build.add_node(self.base, "Address=2:5020/%d" % node, "SessionType=BINKP",
                                       "BinkPServer=127.0.0.1:1", "LinkPassword=bench-pw",
                                       "BinkPTimeOutSecs=10")
                        for node in range(1, LINKS + 1)]

    def forced(self, options):
        """One `wavecall OPTIONS FORCED` against fresh hubs, checked;
        returns its wall seconds."""
        with benchlib.announcing([self.build.program("binkp_slow_hubs"), str(LINKS),
                                  str(DELAY_MS)], "the hubs", LINKS) as (hubs, ports):
            for record, port in zip(self.records, ports):
                self.build.set_node(self.base, record, "BinkPServer=127.0.0.1:" + port)
            run = benchlib.timed_run(self.work, [self.build.wavecall] + options + ["FORCED"],
                                     cwd=self.base)
            served = hubs.stdout.read().strip()
        if "Polled %d nodes" % LINKS not in run.out or hubs.returncode != 0:
            sys.exit("FORCED %s: not every link polled (hubs: %s):\n%s"
                     % (" ".join(options), served, run.out[-1000:]))
        return run.wall


def main():
    build = benchlib.Build(3, ("/usr/bin/time",), ("binkp_slow_hubs",))
    with benchlib.scratch() as work:
        bench = Bench(build, work)
        variants = [("one after the other", [], 1)]
        note = None
        if has_jobs(build, bench.base):
            variants += [("-j %d" % n, ["-j", str(n)], n) for n in JOBS]
        else:
            note = "this wavecall has no -j N: the parallel runs are skipped"
        times = {label: [] for label, _, _ in variants}
        for run in range(build.runs):
            turn = variants[run % len(variants):] + variants[:run % len(variants)]
            for label, options, _ in turn:
                times[label].append(bench.forced(options))
    print("FORCED over %d BinkP links whose hubs (the test kit's scripted peer) answer %d ms "
          "after the" % (LINKS, DELAY_MS))
    print("connection; medians of %d runs, the variants in turns; goal = %.1f x ceil(%d / N) s"
          % (build.runs, GOAL, LINKS))
    print("%-22s %9s %9s %9s %7s" % ("polls", "median s", "goal s", "s / goal", "IQR %"))
    for label, _, n in variants:
        m, goal = statistics.median(times[label]), GOAL * math.ceil(LINKS / n)
        print("%-22s %9.3f %9.1f %9.2f %7.0f" % (label, m, goal, m / goal, iqr(times[label])))
    if note:
        print(note)


if __name__ == "__main__":
    main()
