#!/bin/sh
# BinkP transfers over loopback against one binkd hub: 200 files of 64 KiB,
# 10 files of 50 MiB and one file of 500 MiB, each from the caller to the
# hub and from the hub to the caller. The caller is `wavecall 2:5020/1234`
# in one run and binkd itself (`binkd -p -P 2:5020/1234`) in the other,
# with the same files; a raw TCP copy of the same bytes over loopback is
# the limit. Prints the median wall times, the ratios wavecall/binkd and
# wavecall/raw, and wavecall's peak memory.
#
#   bench/binkp.sh [BUILD_DIR] [RUNS]
#
# BINKP_BENCH_CASES=1,3 runs only some of the three sizes.
set -eu

. "$(dirname "$0")/lib.sh"
bench_init "${1:-}" "${2:-}" 5 /usr/sbin/binkd /usr/bin/time

exec /usr/bin/python3 - "$wavecall" "$velmorcfg" "$work" "$runs" "$here" <<'EOF'
import os, shutil, socket, statistics, subprocess, sys, threading, time

wavecall, velmorcfg, work, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
sys.path.insert(0, sys.argv[5])
from benchlib import clear, free_port, make_file, wait_port
import benchlib

def timed(argv, cwd=None):
    return benchlib.timed(work, argv, cwd)
base = os.path.join(work, "bbs")
inbound = os.path.join(base, "inbound")
outbound = os.path.join(base, "outbound")
src = os.path.join(work, "src")
stage = os.path.join(work, "stage")
password = "bench-pw"
hub_addr, our_addr = "2:5020/1234", "2:5020/999"
hub_flow_for_us = "139c03e7"   # in the hub's outbound
our_flow_for_hub = "139c04d2"  # in the callers' outbounds


def binkd_config(path, address, domain_dir, inb, port_line, node_line, log):
    with open(path, "w") as f:
        f.write("domain fidonet %s 2\n" % domain_dir)
        f.write("address %s@fidonet\n" % address)
        f.write('sysname "Bench"\nsysop "Bench"\nlocation "Loopback"\n')
        f.write("nodeinfo 115200,TCP,BINKP\n")
        f.write(port_line)
        f.write("log %s\nloglevel 2\n" % log)
        f.write("pid-file %s.pid\n" % path)
        f.write("inbound %s\ninbound-nonsecure %s\n" % (inb, inb))
        f.write("timeout 60\ntry 1\n")
        f.write(node_line)

def stage_files(names, flow_path):
    """Hard links of the sources, listed in a flow file (sent files go)."""
    clear(stage)
    with open(flow_path, "w") as f:
        for n in names:
            os.link(os.path.join(src, n), os.path.join(stage, n))
            f.write("^%s\n" % os.path.join(stage, n))

def raw_copy(names):
    """The same bytes through one loopback TCP connection into files."""
    dest = os.path.join(work, "raw")
    clear(dest)
    lsock = socket.socket()
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(1)
    port = lsock.getsockname()[1]
    def receive():
        conn, _ = lsock.accept()
        buf = bytearray(1 << 16)
        view = memoryview(buf)
        for n in names:
            left = os.path.getsize(os.path.join(src, n))
            with open(os.path.join(dest, n), "wb") as f:
                while left > 0:
                    got = conn.recv_into(view[: min(left, len(buf))])
                    if got == 0:
                        return
                    f.write(view[:got])
                    left -= got
        conn.close()
    start = time.monotonic()
    t = threading.Thread(target=receive)
    t.start()
    s = socket.create_connection(("127.0.0.1", port))
    for n in names:
        with open(os.path.join(src, n), "rb") as f:
            while True:
                chunk = f.read(1 << 16)
                if not chunk:
                    break
                s.sendall(chunk)
    s.close()
    t.join()
    wall = time.monotonic() - start
    lsock.close()
    return wall

port = free_port()
hub = os.path.join(work, "hub")
client = os.path.join(work, "client")
for d in (hub + "/outb", hub + "/inb", client + "/outb", client + "/inb", src):
    os.makedirs(d, exist_ok=True)
binkd_config(hub + "/binkd.cfg", hub_addr, hub + "/outb", hub + "/inb",
             "iport %d\nlisten 127.0.0.1\n" % port,
             "node %s@fidonet 127.0.0.1 %s\n" % (our_addr, password), hub + "/binkd.log")
binkd_config(client + "/binkd.cfg", our_addr, client + "/outb", client + "/inb",
             "oport %d\n" % port,
             "node %s@fidonet 127.0.0.1:%d %s\n" % (hub_addr, port, password),
             client + "/binkd.log")
subprocess.run([velmorcfg, "node", "add", base, "Address=" + hub_addr, "SessionType=BINKP",
                "BinkPServer=127.0.0.1:%d" % port, "LinkPassword=" + password,
                "BinkPTimeOutSecs=60", "BinkPFrameSize=16384"],
               check=True, stdout=subprocess.DEVNULL)
server = subprocess.Popen(["/usr/sbin/binkd", "-s", "-q", hub + "/binkd.cfg"], cwd=hub,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

def received_all(directory, names):
    have = set(os.listdir(directory))
    return all(n in have for n in names) and all(
        os.path.getsize(os.path.join(directory, n)) == os.path.getsize(os.path.join(src, n))
        for n in names)

def wait_received(directory, names, timeout=30.0):
    # binkd renames the last file a moment after the session's end.
    deadline = time.monotonic() + timeout
    while not received_all(directory, names):
        if time.monotonic() > deadline:
            sys.exit("incomplete transfer into %s" % directory)
        time.sleep(0.01)

try:
    if not wait_port(port):
        sys.exit("binkd did not start")
    cases = (("200 x 64 KiB", [("f%03d.bin" % i, 64 << 10) for i in range(1, 201)]),
             ("10 x 50 MiB", [("m%02d.bin" % i, 50 << 20) for i in range(1, 11)]),
             ("1 x 500 MiB", [("big.bin", 500 << 20)]))
    only = os.environ.get("BINKP_BENCH_CASES")  # e.g. "1,3": a subset
    if only:
        cases = [cases[int(i) - 1] for i in only.split(",")]
    results = []
    for label, files in cases:
        for name, size in files:
            make_file(os.path.join(src, name), size)
        names = [n for n, _ in files]
        up_w, up_b, down_w, down_b, raw, rss = [], [], [], [], [], []
        for _ in range(runs):
            # Caller to hub: wavecall.
            clear(hub + "/inb")
            stage_files(names, os.path.join(outbound, our_flow_for_hub + ".flo"))
            w, m = timed([wavecall, hub_addr], cwd=base)
            wait_received(hub + "/inb", names)
            up_w.append(w); rss.append(m)
            # Caller to hub: binkd as the caller.
            clear(hub + "/inb")
            stage_files(names, os.path.join(client, "outb", our_flow_for_hub + ".flo"))
            w, _ = timed(["/usr/sbin/binkd", "-p", "-q", "-P", hub_addr, client + "/binkd.cfg"],
                         cwd=client)
            wait_received(hub + "/inb", names)
            up_b.append(w)
            # Hub to caller: wavecall.
            clear(inbound)
            stage_files(names, os.path.join(hub, "outb", hub_flow_for_us + ".flo"))
            w, m = timed([wavecall, hub_addr], cwd=base)
            wait_received(inbound, names)
            down_w.append(w); rss.append(m)
            # Hub to caller: binkd as the caller.
            clear(client + "/inb")
            stage_files(names, os.path.join(hub, "outb", hub_flow_for_us + ".flo"))
            w, _ = timed(["/usr/sbin/binkd", "-p", "-q", "-P", hub_addr, client + "/binkd.cfg"],
                         cwd=client)
            wait_received(client + "/inb", names)
            down_b.append(w)
            raw.append(raw_copy(names))
        for n in names:
            os.unlink(os.path.join(src, n))
        r = statistics.median(raw)
        results.append((label + " up", statistics.median(up_w), statistics.median(up_b), r, max(rss)))
        results.append((label + " down", statistics.median(down_w), statistics.median(down_b), r,
                        max(rss)))
finally:
    server.terminate()
    try:
        server.wait(5)
    except subprocess.TimeoutExpired:
        server.kill()

print("BinkP against a binkd hub on 127.0.0.1, median of %d runs" % runs)
print("%-22s %11s %9s %8s %8s %8s %13s" %
      ("transfer", "wavecall s", "binkd s", "raw s", "w/binkd", "w/raw", "wavecall RSS"))
for label, w, b, r, m in results:
    print("%-22s %11.3f %9.3f %8.3f %8.2f %8.2f %9d KiB" % (label, w, b, r, w / b, w / r, m))
EOF
