"""SEND and FORCED over many links; see scale.sh."""
import os
import shutil
import statistics
import sys

import benchlib
from benchlib import iqr

SIZES = (10, 100, 1000)
# The packets of a shared-directory link: one each of normal, crash and
# direct mail.
DIR_PACKETS = ("out", "cut", "dut")
PACKET = bytes(58) + b"bench packet\n" + bytes(2)


def flow_base(node):
    """The outbound base name of 2:5020/`node`."""
    return "139c%04x" % node


class Links:
    """Installations of links of one kind, one for each size, in
    `work`/KIND-COUNT. The node file is made once for the largest size with
    velmorcfg; the smaller ones take its first records (the file is a plain
    array of 901-byte records), so that all share the folders of the
    largest one's links."""

    RECORD = 901

    def __init__(self, build, work, kind, fields):
        self.build = build
        self.kind = kind
        self.bases = {}
        largest = max(SIZES)
        first = self.first = self.install(work, largest)
        for node in range(1, largest + 1):
            build.add_node(first, "Address=2:5020/%d" % node, *fields(first, node))
        node_file = os.path.join(first, "data", "echonode.dat")
        for count in SIZES:
            if count == largest:
                continue
            base = self.install(work, count)
            with open(node_file, "rb") as f:
                records = f.read(count * self.RECORD)
            with open(os.path.join(base, "data", "echonode.dat"), "wb") as f:
                f.write(records)

    def install(self, work, count):
        base = os.path.join(work, "%s-%d" % (self.kind, count))
        self.build.installation(base)
        self.bases[count] = base
        return base

    def run(self, count, command):
        """One timed run of `command` in the installation of `count`
        links; returns (wall s, peak KiB, output)."""
        run = benchlib.timed_run(self.bases[count], [self.build.wavecall, command],
                                 cwd=self.bases[count])
        return run.wall, run.rss, run.out


def dir_fields(base, node):
    link = os.path.join(base, "links", str(node))
    for d in ("drop", "pickup"):
        os.makedirs(os.path.join(link, d))
    return ("SessionType=DIR", "DirDropPath=%s/drop/" % link,
            "DirPickupPath=%s/pickup/" % link)


def binkp_fields(base, node):
    # Nothing listens on port 1: a poll that connected would fail.
    return ("SessionType=BINKP", "BinkPServer=127.0.0.1:1", "LinkPassword=bench-pw")


def outbound_packets(base, count, flavours):
    """Writes a packet of each flavour for each of the `count` links."""
    for node in range(1, count + 1):
        for flavour in flavours:
            with open(os.path.join(base, "outbound", "%s.%s" % (flow_base(node), flavour)),
                      "wb") as f:
                f.write(PACKET)


def check_dir_run(links, count, out):
    """Every link's three packets are in its drop folder, none is left."""
    base = links.bases[count]
    if "Polled %d nodes" % count not in out:
        sys.exit("not all %d links polled:\n%s" % (count, out[-500:]))
    left = [n for n in os.listdir(os.path.join(base, "outbound")) if n[-3:] in DIR_PACKETS]
    if left:
        sys.exit("%d packets left in the outbound, %s ..." % (len(left), left[:3]))
    for node in range(1, count + 1):
        drop = os.path.join(links.first, "links", str(node), "drop")
        if len(os.listdir(drop)) != len(DIR_PACKETS):
            sys.exit("%s holds %s" % (drop, os.listdir(drop)))
        shutil.rmtree(drop)
        os.makedirs(drop)


def check_binkp_send(count, out):
    """SEND sent nothing and connected nowhere."""
    if "Polled 0 nodes" not in out or "Connect" in out:
        sys.exit("SEND over %d BinkP links with hold mail polled:\n%s" % (count, out[-500:]))


def main():
    build = benchlib.Build(5, ("/usr/bin/time",))
    with benchlib.scratch(os.environ.get("BENCH_TMPFS", "/dev/shm")) as work:
        dirs = Links(build, work, "dir", dir_fields)
        binkp = Links(build, work, "binkp", binkp_fields)
        for count in SIZES:
            outbound_packets(binkp.bases[count], count, ("hut",))
        rows = {("SEND", "DIR"): {}, ("FORCED", "DIR"): {}, ("SEND", "BinkP"): {}}
        for run in range(build.runs):
            # Each size first in turn, so that a slow moment of the
            # machine does not land on one size alone.
            sizes = SIZES[run % 3:] + SIZES[:run % 3]
            for count in sizes:
                for command in ("SEND", "FORCED"):
                    outbound_packets(dirs.bases[count], count, DIR_PACKETS)
                    wall, kib, out = dirs.run(count, command)
                    check_dir_run(dirs, count, out)
                    rows[(command, "DIR")].setdefault(count, []).append((wall, kib))
                wall, kib, out = binkp.run(count, "SEND")
                check_binkp_send(count, out)
                rows[("SEND", "BinkP")].setdefault(count, []).append((wall, kib))
    report(build.runs, rows)


def report(runs, rows):
    print("SEND and FORCED over 10, 100 and 1000 links on tmpfs, medians of %d runs, the sizes "
          "in turns;" % runs)
    print("DIR: shared-directory links with 3 packets each (out, cut, dut), all checked moved; "
          "BinkP: links")
    print("with nothing but a hold packet each (SEND connects nowhere: checked); growth = time "
          "for 1000 / time")
    print("for 100; IQR = interquartile range / median at 1000 links")
    print("%-8s %-7s %9s %9s %9s %8s %9s %13s"
          % ("command", "links", "10 ms", "100 ms", "1000 ms", "growth", "IQR %", "peak RSS"))
    for (command, kind), by_size in rows.items():
        ms = {n: statistics.median(w for w, _ in by_size[n]) * 1000 for n in SIZES}
        kib = max(k for _, k in by_size[max(SIZES)])
        print("%-8s %-7s %9.2f %9.2f %9.2f %8.1f %9.0f %9d KiB"
              % (command, kind, ms[10], ms[100], ms[1000], ms[1000] / ms[100],
                 iqr([w for w, _ in by_size[1000]]), kib))


if __name__ == "__main__":
    main()
