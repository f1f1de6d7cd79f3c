"""BinkP inside TLS against the same session in the clear, against the
scripted hub binkp_tls_hub; see binkp_tls.sh."""
import os
import statistics
import subprocess
import sys

import benchlib
from benchlib import check_files, clear, digests, iqr, make_file

HUB = "2:5020/1234"
OUR_FLOW_FOR_HUB = "139c04d2.flo"
MODES = (("plain", 0), ("TLS", 2))  # the link's BinkPTLSMode: never, required


class Bench:
    """An installation polling a fresh scripted hub for every run, all in
    `work`."""

    def __init__(self, build, work, size):
        self.build = build
        self.work = work
        self.base = os.path.join(work, "bbs")
        self.stage = os.path.join(work, "stage")
        self.src = os.path.join(work, "src")
        os.makedirs(self.src)
        make_file(os.path.join(self.src, "big.bin"), size)
        self.sums = digests(self.src, ["big.bin"])
        subprocess.run(["/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                        "/CN=hub", "-keyout", os.path.join(work, "hub.key"), "-out",
                        os.path.join(work, "hub.crt")], check=True, capture_output=True)
        build.installation(self.base)
        self.record = build.add_node(self.base, "Address=" + HUB, "SessionType=BINKP",
                                     "BinkPServer=127.0.0.1:1", "LinkPassword=bench-pw",
                                     "BinkPTimeOutSecs=60", "BinkPFrameSize=16384")

    def poll(self, tls_mode, direction):
        """One poll of a fresh hub, checked: (wavecall s, wavecall KiB,
        wavecall CPU s, the CPU time of the hub's busiest thread / its
        session time)."""
        inbound = os.path.join(self.base, "inbound")
        clear(inbound)
        src = os.path.join(self.src, "big.bin")
        send, expect = "-", "-"
        if direction == "up":
            expect = src
            clear(self.stage)
            os.link(os.path.join(self.src, "big.bin"), os.path.join(self.stage, "big.bin"))
            with open(os.path.join(self.base, "outbound", OUR_FLOW_FOR_HUB), "w") as f:
                f.write("^%s\n" % os.path.join(self.stage, "big.bin"))
        else:
            send = src
        with benchlib.announcing([self.build.program("binkp_tls_hub"),
                                  os.path.join(self.work, "hub"), expect, send],
                                 "the hub", 1) as (hub, (port,)):
            self.build.set_node(self.base, self.record, "BinkPTLSMode=%d" % tls_mode,
                                "BinkPServer=127.0.0.1:" + port)
            run = benchlib.timed_run(self.work, [self.build.wavecall, HUB], cwd=self.base)
            session = hub.stdout.read().split()
        if hub.returncode != 0 or "Session ended (" not in run.out:
            sys.exit("poll failed (%s, TLS mode %d):\n%s" % (direction, tls_mode, run.out))
        if (tls_mode != 0) != ("Activating SSL session" in run.out):
            sys.exit("unexpected TLS state:\n" + run.out)
        # The hub compares what it receives with the source byte for byte.
        check_files(inbound, {} if direction == "up" else self.sums,
                    "%s, TLS mode %d" % (direction, tls_mode))
        if direction == "up":
            check_files(self.stage, {}, "up, TLS mode %d, the sent file left" % tls_mode)
        return run.wall, run.rss, run.cpu, float(session[2]) / float(session[1])


def main():
    build = benchlib.Build(5, ("/usr/bin/openssl", "/usr/bin/time"), ("binkp_tls_hub",))
    mib = int(os.environ.get("BINKP_TLS_BENCH_MIB", "500"))
    with benchlib.scratch(os.environ.get("BENCH_TMPFS", "/dev/shm")) as work:
        bench = Bench(build, work, mib << 20)
        times = {}
        for direction in ("up", "down"):
            runs = {mode: ([], [], [], []) for _, mode in MODES}
            for run in range(build.runs):
                # Pair by pair, each mode first in every other run.
                for _, mode in MODES if run % 2 == 0 else reversed(MODES):
                    for value, result in zip(bench.poll(mode, direction), runs[mode]):
                        result.append(value)
            times[direction] = runs
    report(build.runs, mib, times)


def report(runs, mib, times):
    print("BinkP with and without TLS against a scripted hub on 127.0.0.1, tmpfs, frames of "
          "16384 bytes")
    print("from wavecall and 32767 from the hub; medians of %d runs, plain and TLS alternated "
          "pair by pair," % runs)
    print("every file checked; CPU = wavecall's processor time (user and system); hub busy = "
          "the processor")
    print("time of the hub's busiest thread / its session time, median (near 100 %, the hub "
          "would set the")
    print("pace; its socket threads pay the loopback's own cost, near the limit in plain runs)")
    print("%-18s %8s %8s %6s %11s %8s %8s %6s %11s %11s"
          % ("transfer", "plain s", "TLS s", "TLS/", "IQR p/t %", "CPU", "CPU", "TLS/",
             "hub busy %", "wavecall"))
    print("%-18s %8s %8s %6s %11s %8s %8s %6s %11s %11s"
          % ("", "", "", "plain", "", "plain s", "TLS s", "plain", "plain/TLS", "TLS peak"))
    for direction in ("up", "down"):
        (p, _, p_cpu, p_hub), (t, rss, t_cpu, t_hub) = times[direction][0], times[direction][2]
        pm, tm = statistics.median(p), statistics.median(t)
        pc, tc = statistics.median(p_cpu), statistics.median(t_cpu)
        print("%-18s %8.3f %8.3f %6.2f %5.0f/%-5.0f %8.3f %8.3f %6.2f %5.0f/%-5.0f %7d KiB"
              % ("1 x %d MiB %s" % (mib, direction), pm, tm, tm / pm, iqr(p), iqr(t), pc, tc,
                 tc / pc if pc else float("nan"), 100 * statistics.median(p_hub),
                 100 * statistics.median(t_hub), max(rss)))


if __name__ == "__main__":
    main()
