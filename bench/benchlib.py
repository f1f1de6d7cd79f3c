"""Helpers shared by the benchmark scripts: ports, files and timed runs."""
import os
import shutil
import socket
import subprocess
import sys
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), 0.5).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def clear(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)


def make_file(path, size):
    chunk = os.urandom(1 << 20)
    with open(path, "wb") as f:
        left = size
        while left > 0:
            f.write(chunk[: min(left, len(chunk))])
            left -= len(chunk)


def timed(work, argv, cwd=None):
    """Wall seconds and peak RSS (KiB) of one run; fails loudly."""
    rss_file = os.path.join(work, "rss")
    start = time.monotonic()
    r = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rss_file] + argv, cwd=cwd,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wall = time.monotonic() - start
    if r.returncode != 0:
        sys.exit("failed: %s\n%s" % (" ".join(argv), r.stderr.decode(errors="replace")))
    with open(rss_file) as f:
        rss = int(f.read().split()[-1])
    return wall, rss
