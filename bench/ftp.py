"""FTP transfers through a local pyftpdlib server, `wavecall FORCED FTP`
against curl sending the same commands; see ftp.sh."""
import os
import statistics
import sys

import benchlib
from benchlib import check_files, clear, digests, free_port, iqr, make_file, stage

CURL = "/usr/bin/curl"
USER, PASSWORD = "bench", "bench-pw"
OUR_FLOW_FOR_HUB = "139c04d2.flo"
# label, files, runs as a multiple of RUNS (the small files take little
# time, so more runs steady their medians).
CASES = (("1 x 500 MiB", [("big.bin", 500 << 20)], 1),
         ("200 x 64 KiB", [("f%03d.bin" % i, 64 << 10) for i in range(1, 201)], 3))


class Bench:
    """An installation with one FTP link to a pyftpdlib server whose home
    is `work`/ftphome (the link fetches from in/ and sends to out/)."""

    def __init__(self, build, work, port):
        self.build = build
        self.work = work
        self.base = os.path.join(work, "bbs")
        self.home = os.path.join(work, "ftphome")
        self.src = os.path.join(work, "src")
        self.stage_dir = os.path.join(work, "stage")
        self.curl_dest = os.path.join(work, "curl")
        self.url = "ftp://%s:%s@127.0.0.1:%d/" % (USER, PASSWORD, port)
        build.installation(self.base)
        self.record = build.add_node(
            self.base, "Address=2:5020/1234", "SessionType=FTP", "FtpServer=127.0.0.1:%d" % port,
            "FtpUser=" + USER, "FtpUserPassword=" + PASSWORD, "FtpRemoteInDir=in",
            "FtpRemoteOutDir=out")
        for d in (self.home + "/in", self.home + "/out", self.src):
            os.makedirs(d, exist_ok=True)

    def set_passive(self, passive):
        self.build.set_node(self.base, self.record, "FtpPassiveMode=%s" % str(passive).lower())

    def curl(self, transfers):
        """One curl run over one connection in active mode (PORT, as
        wavecall); `transfers` are the argument lists of its transfers."""
        argv = [CURL]
        for n, transfer in enumerate(transfers):
            argv += ((["--next"] if n else []) + ["-s", "-S", "--ftp-port", "127.0.0.1",
                                                  "--disable-eprt"] + transfer)
        return benchlib.timed_run(self.work, argv).wall

    def wavecall(self, sent, received):
        run = benchlib.timed_run(self.work, [self.build.wavecall, "FORCED", "FTP"], cwd=self.base)
        lines = run.out.splitlines()
        if (not any(l.startswith("Session complete") for l in lines)
                or any(l.startswith(("Failed", "Unable")) for l in lines)
                or sum(l.startswith("Sending ") for l in lines) != sent
                or sum(l.startswith("Receiving ") for l in lines) != received):
            sys.exit("wavecall FTP session: not %d sent and %d received:\n%s"
                     % (sent, received, run.out))
        return run.wall, run.rss

    def up(self, who, names, sums):
        """Local files to the server's out/: wavecall lists in/ and out/,
        then stores each file; curl makes the same two listings and
        stores the files."""
        clear(self.home + "/out")
        if who == "wavecall":
            stage(self.src, self.stage_dir, names,
                  os.path.join(self.base, "outbound", OUR_FLOW_FOR_HUB))
            wall, rss = self.wavecall(len(names), 0)
            check_files(self.stage_dir, {}, "wavecall upload, sent files left")
        else:
            files = ",".join(os.path.join(self.src, n) for n in names)
            wall, rss = self.curl([["-l", "-o", os.devnull, self.url + "in/"],
                                   ["-l", "-o", os.devnull, self.url + "out/"],
                                   ["-T", "{%s}" % files, self.url + "out/"]]), 0
        check_files(self.home + "/out", sums, "%s upload" % who)
        return wall, rss

    def down(self, who, names, sums):
        """The server's in/ to local files: both list in/, fetch each file
        and delete it on the server."""
        dest = os.path.join(self.base, "inbound") if who == "wavecall" else self.curl_dest
        clear(dest)
        for n in names:
            os.link(os.path.join(self.src, n), os.path.join(self.home, "in", n))
        if who == "wavecall":
            wall, rss = self.wavecall(0, len(names))
        else:
            transfers = [["-l", "-o", os.devnull, self.url + "in/"]]
            for n in names:
                transfers.append(["-Q", "-DELE " + n, "-o", os.path.join(dest, n),
                                  self.url + "in/" + n])
            wall, rss = self.curl(transfers), 0
        check_files(dest, sums, "%s download" % who)
        check_files(self.home + "/in", {}, "%s download, files left on the server" % who)
        return wall, rss

    def case(self, files, runs, whos):
        """{direction: {who: [s]}}, [wavecall KiB]"""
        for name, size in files:
            make_file(os.path.join(self.src, name), size)
        names = [n for n, _ in files]
        sums = digests(self.src, names)
        times = {"upload": {w: [] for w in whos}, "download": {w: [] for w in whos}}
        rss = []
        for run in range(runs):
            order = whos if run % 2 == 0 else tuple(reversed(whos))
            for direction, transfer in (("upload", self.up), ("download", self.down)):
                for who in order:
                    wall, kib = transfer(who, names, sums)
                    times[direction][who].append(wall)
                    if who == "wavecall":
                        rss.append(kib)
        clear(self.src)
        return times, rss


def main():
    build = benchlib.Build(3, (CURL, "/usr/bin/time"))
    with benchlib.scratch(os.environ.get("BENCH_TMPFS", "/dev/shm")) as work:
        port = free_port()
        home = os.path.join(work, "ftphome")
        os.makedirs(home)
        with benchlib.server(["/usr/bin/python3", "-m", "pyftpdlib", "-i", "127.0.0.1", "-p",
                              str(port), "-d", home, "-u", USER, "-P", PASSWORD, "-w"],
                             port, "pyftpdlib"):
            bench = Bench(build, work, port)
            rows = []
            # curl 7.88 stalls up to a second before many of its passive
            # data connections (see ftp.sh), so only active mode compares.
            for mode, passive, whos in (("active", False, ("wavecall", "curl")),
                                        ("passive", True, ("wavecall",))):
                bench.set_passive(passive)
                for label, files, weight in CASES:
                    times, rss = bench.case(files, build.runs * weight, whos)
                    for direction in ("upload", "download"):
                        rows.append(("%s %s" % (label, direction), mode, times[direction],
                                     max(rss)))
    report(build.runs, rows)


def report(runs, rows):
    print("FTP through pyftpdlib on 127.0.0.1, tmpfs; medians of %d runs (%d of the small "
          "files), wavecall and" % (runs, 3 * runs))
    print("curl alternated pair by pair, sending the same commands over one connection "
          "(listings, transfers,")
    print("deletes), every file checked by sha256; ratio = wavecall / curl; IQR = "
          "interquartile range / median")
    print("%-24s %-8s %9s %9s %6s %11s %13s" % ("transfer", "mode", "wavecall", "curl", "ratio",
                                                "IQR w/c %", "wavecall"))
    print("%-24s %-8s %9s %9s %6s %11s %13s" % ("", "", "s", "s", "", "", "peak RSS"))
    for label, mode, times, kib in rows:
        w = times["wavecall"]
        wm = statistics.median(w)
        if "curl" in times:
            c = times["curl"]
            cm = statistics.median(c)
            print("%-24s %-8s %9.3f %9.3f %6.2f %5.0f/%-5.0f %9d KiB"
                  % (label, mode, wm, cm, wm / cm, iqr(w), iqr(c), kib))
        else:
            print("%-24s %-8s %9.3f %9s %6s %5.0f/%-5s %9d KiB"
                  % (label, mode, wm, "-", "-", iqr(w), "-", kib))


if __name__ == "__main__":
    main()
