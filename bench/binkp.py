"""BinkP transfers over loopback against a binkd hub, wavecall against
binkd as the caller on the same work; see binkp.sh."""
import os
import re
import socket
import statistics
import subprocess
import sys
import threading
import time

import benchlib
from benchlib import check_files, clear, digests, free_port, iqr, make_file, stage

BINKD = "/usr/sbin/binkd"
HUB, US = "2:5020/1234", "2:5020/999"
PASSWORD = "bench-pw"
HUB_FLOW_FOR_US = "139c03e7.flo"   # in the hub's outbound
OUR_FLOW_FOR_HUB = "139c04d2.flo"  # in the callers' outbounds
CRYPT_LINE = "session in CRYPT mode"

# label, files, runs as a multiple of RUNS: the small files take little
# time, so more runs steady their medians.
CASES = (("200 x 64 KiB", [("f%03d.bin" % i, 64 << 10) for i in range(1, 201)], 3),
         ("10 x 50 MiB", [("m%02d.bin" % i, 50 << 20) for i in range(1, 11)], 1),
         ("1 x 500 MiB", [("big.bin", 500 << 20)], 1))
# binkd's default block size (its oblksize) and its largest, which is also
# the largest frame wavecall sends.
BLOCKS = (("binkd default", 4096), ("binkd best", 32767))


def chosen(items, variable):
    """The items the environment variable picks by number ("1,3"), or all."""
    picked = os.environ.get(variable)
    return [items[int(i) - 1] for i in picked.split(",")] if picked else list(items)


def binkd_config(root, address, block, port_line, node_line):
    os.makedirs(root + "/outb", exist_ok=True)
    os.makedirs(root + "/inb", exist_ok=True)
    with open(root + "/binkd.cfg", "w") as f:
        f.write("domain fidonet %s/outb 2\n" % root)
        f.write("address %s@fidonet\n" % address)
        f.write('sysname "Bench"\nsysop "Bench"\nlocation "Loopback"\n')
        f.write("nodeinfo 115200,TCP,BINKP\n")
        f.write(port_line)
        f.write("oblksize %d\n" % block)
        # Level 3 logs "session in CRYPT mode", which the run checks for.
        f.write("log %s/binkd.log\nloglevel 3\n" % root)
        f.write("pid-file %s/binkd.pid\n" % root)
        f.write("inbound %s/inb\ninbound-nonsecure %s/inb\n" % (root, root))
        f.write("timeout 60\ntry 1\n")
        f.write("zdeny *\n")  # no compression: wavecall has none
        f.write(node_line)
    return root + "/binkd.cfg"


def check_no_crypt(*logs):
    for log in logs:
        with open(log, errors="replace") as f:
            if CRYPT_LINE in f.read():
                sys.exit("%s shows %r: binkd did not run with CRYPT off" % (log, CRYPT_LINE))


def wait_complete(directory, sizes, timeout=30.0):
    """Waits until `directory` holds the files of `sizes` at their sizes:
    binkd as the hub renames the last file a moment after the caller left."""
    deadline = time.monotonic() + timeout
    while True:
        have = {}
        for n in os.listdir(directory):
            with_size = os.path.join(directory, n)
            have[n] = os.path.getsize(with_size)
        if have == sizes or time.monotonic() > deadline:
            return
        time.sleep(0.005)


def raw_copy(src, dest, names):
    """The same bytes through one loopback TCP connection into files: the
    limit of any protocol on this machine."""
    clear(dest)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    sizes = [os.path.getsize(os.path.join(src, n)) for n in names]

    def receive():
        conn, _ = listener.accept()
        buf = bytearray(1 << 20)
        view = memoryview(buf)
        for n, left in zip(names, sizes):
            with open(os.path.join(dest, n), "wb") as f:
                while left > 0:
                    got = conn.recv_into(view[: min(left, len(buf))])
                    if got == 0:
                        return
                    f.write(view[:got])
                    left -= got
        conn.close()

    start = time.monotonic()
    receiver = threading.Thread(target=receive)
    receiver.start()
    with socket.create_connection(listener.getsockname()) as s:
        for n in names:
            with open(os.path.join(src, n), "rb") as f:
                s.sendfile(f)
    receiver.join()
    wall = time.monotonic() - start
    listener.close()
    return wall


class Bench:
    """One file system: an installation, a binkd hub and a binkd caller,
    all under `root`."""

    def __init__(self, build, root):
        self.build = build
        self.root = root
        self.src = os.path.join(root, "src")
        self.stage_dir = os.path.join(root, "stage")
        self.base = os.path.join(root, "bbs")
        self.hub = os.path.join(root, "hub")
        self.caller = os.path.join(root, "caller")
        os.makedirs(self.src)
        build.installation(self.base)
        self.port = free_port()
        self.record = build.add_node(self.base, "Address=" + HUB, "SessionType=BINKP",
                                     "BinkPServer=127.0.0.1:%d" % self.port,
                                     "LinkPassword=" + PASSWORD, "BinkPTimeOutSecs=60")

    def configure(self, block):
        self.build.set_node(self.base, self.record, "BinkPFrameSize=%d" % block)
        hub_cfg = binkd_config(self.hub, HUB, block,
                               "iport %d\nlisten 127.0.0.1\n" % self.port,
                               "node %s@fidonet 127.0.0.1 %s\n" % (US, PASSWORD))
        self.caller_cfg = binkd_config(
            self.caller, US, block, "oport %d\n" % self.port,
            "node %s@fidonet 127.0.0.1:%d %s\n" % (HUB, self.port, PASSWORD))
        return benchlib.server([BINKD, "-s", "-q", "-r", hub_cfg], self.port, "binkd",
                               cwd=self.hub)

    def wavecall(self, names, expect_sent, expect_rcvd):
        wall, rss, out = benchlib.timed_output(self.root, [self.build.wavecall, HUB],
                                               cwd=self.base)
        text = re.sub(r"\|[0-9]{2}", "", out)
        ended = "Session ended (%d sent, %d rcvd, 0 skip)" % (expect_sent, expect_rcvd)
        if ended not in text:
            sys.exit("wavecall: no %r in\n%s" % (ended, text))
        return wall, rss

    def binkd(self):
        wall, _ = benchlib.timed(self.root, [BINKD, "-p", "-q", "-r", "-P", HUB, self.caller_cfg],
                                 cwd=self.caller)
        check_no_crypt(self.hub + "/binkd.log", self.caller + "/binkd.log")
        return wall

    def up(self, who, names, sums):
        """Caller to hub."""
        clear(self.hub + "/inb")
        outbound = self.base + "/outbound" if who == "wavecall" else self.caller + "/outb"
        stage(self.src, self.stage_dir, names, os.path.join(outbound, OUR_FLOW_FOR_HUB))
        if who == "wavecall":
            wall, rss = self.wavecall(names, len(names), 0)
        else:
            wall, rss = self.binkd(), 0
        wait_complete(self.hub + "/inb", self.sizes)
        check_files(self.hub + "/inb", sums, "%s to the hub" % who)
        check_files(self.stage_dir, {}, "%s to the hub, sent files left" % who)
        return wall, rss

    def down(self, who, names, sums):
        """Hub to caller."""
        inbound = self.base + "/inbound" if who == "wavecall" else self.caller + "/inb"
        clear(inbound)
        stage(self.src, self.stage_dir, names, os.path.join(self.hub, "outb", HUB_FLOW_FOR_US))
        if who == "wavecall":
            wall, rss = self.wavecall(names, 0, len(names))
        else:
            wall, rss = self.binkd(), 0
        check_files(inbound, sums, "%s from the hub" % who)
        check_files(self.stage_dir, {}, "%s from the hub, sent files left" % who)
        return wall, rss

    def case(self, files, runs):
        """{direction: ([wavecall s], [binkd s])}, [raw s], [wavecall KiB]"""
        for name, size in files:
            make_file(os.path.join(self.src, name), size)
        names = [n for n, _ in files]
        self.sizes = dict(files)
        sums = digests(self.src, names)
        times = {"up": ([], []), "down": ([], [])}
        raw, rss = [], []
        for run in range(runs):
            # Pair by pair, each side first in every other run.
            order = ("wavecall", "binkd") if run % 2 == 0 else ("binkd", "wavecall")
            for direction, transfer in (("up", self.up), ("down", self.down)):
                for who in order:
                    wall, kib = transfer(who, names, sums)
                    times[direction][who == "binkd"].append(wall)
                    if who == "wavecall":
                        rss.append(kib)
            raw.append(raw_copy(self.src, os.path.join(self.root, "raw"), names))
            check_files(os.path.join(self.root, "raw"), sums, "raw copy")
        clear(self.src)
        return times, raw, rss


def main():
    build = benchlib.Build(5, (BINKD, "/usr/bin/time"))
    places = (("tmpfs", os.environ.get("BENCH_TMPFS", "/dev/shm")),
              ("disk", os.environ.get("BENCH_DISK", "/var/tmp")))
    places = chosen(places, "BINKP_BENCH_FS")
    cases = chosen(CASES, "BINKP_BENCH_CASES")
    blocks = chosen(BLOCKS, "BINKP_BENCH_BLOCKS")
    version = subprocess.run([BINKD, "-v"], capture_output=True, text=True).stdout.split("(")[0]
    rows = []
    for fs, parent in places:
        with benchlib.scratch(parent) as root:
            kind = benchlib.fs_type(root)
            if (kind == "tmpfs") != (fs == "tmpfs"):
                sys.exit("%s is on %s, not on %s" % (parent, kind, fs))
            bench = Bench(build, root)
            for setting, block in blocks:
                with bench.configure(block):
                    for label, files, weight in cases:
                        times, raw, rss = bench.case(files, build.runs * weight)
                        for direction in ("up", "down"):
                            w, b = times[direction]
                            rows.append(("%s %s" % (fs, parent), "%s %d" % (setting, block),
                                         "%s %s" % (label, direction), w, b, raw, max(rss)))
    report(version, build.runs, rows)


def report(version, runs, rows):
    print("BinkP over 127.0.0.1 against a %s hub, CRYPT and compression off on every binkd,"
          % version.strip())
    print("the same block size on both sides; medians of %d runs (%d of the small files), "
          "wavecall and binkd" % (runs, 3 * runs))
    print("alternated pair by pair; IQR = interquartile range / median; raw = one TCP stream "
          "of the same bytes into files")
    header = ("%-18s %-19s %-20s %9s %9s %7s %7s %6s %11s %11s"
              % ("directory", "block size", "transfer", "wavecall", "binkd", "raw s", "w/binkd",
                 "w/raw", "IQR", "wavecall"))
    print(header)
    print("%-18s %-19s %-20s %9s %9s %7s %7s %6s %11s %11s"
          % ("", "", "", "s", "s", "", "", "", "w/b %", "peak RSS"))
    for place, setting, transfer, w, b, raw, kib in rows:
        wm, bm, rm = statistics.median(w), statistics.median(b), statistics.median(raw)
        print("%-18s %-19s %-20s %9.3f %9.3f %7.3f %7.2f %6.2f %5.0f/%-5.0f %7d KiB"
              % (place, setting, transfer, wm, bm, rm, wm / bm, wm / rm, iqr(w), iqr(b),
                 kib))


if __name__ == "__main__":
    main()
