"""Helpers shared by the benchmark programs: the build, scratch folders,
ports, files, checked and timed runs, servers stopped by their PID."""
import contextlib
import hashlib
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor


class Build:
    """The programs of one build directory, named by argv[1] (default
    "build"), and the number of runs, argv[2] (default `default_runs`).
    Stops with a message when a program the benchmark needs is missing."""

    def __init__(self, default_runs, programs=()):
        directory = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 and sys.argv[1] else "build")
        self.runs = int(sys.argv[2]) if len(sys.argv) > 2 and sys.argv[2] else default_runs
        self.wavecall = os.path.join(directory, "src", "app", "wavecall")
        self.velmorcfg = os.path.join(directory, "tools", "velmorcfg")
        self.directory = directory
        for program in (self.wavecall, self.velmorcfg) + tuple(programs):
            if not os.access(program, os.X_OK):
                sys.exit("missing %s (build first?)" % program)

    def installation(self, base):
        """A fresh installation with the own address 2:5020/999 in `base`."""
        subprocess.run([self.velmorcfg, "init", base, "--aka", "2:5020/999"], check=True,
                       stdout=subprocess.DEVNULL)

    def add_node(self, base, *fields):
        """Adds a node record; returns its RecordID."""
        r = subprocess.run([self.velmorcfg, "node", "add", base] + list(fields), check=True,
                           capture_output=True, text=True)
        return r.stdout.strip()

    def set_node(self, base, record, *fields):
        subprocess.run([self.velmorcfg, "node", "set", base, record] + list(fields), check=True,
                       stdout=subprocess.DEVNULL)


@contextlib.contextmanager
def scratch(parent=None):
    """A scratch folder under `parent` (the system's temporary folder when
    None), removed at the end."""
    path = tempfile.mkdtemp(prefix="wavecall-bench-", dir=parent)
    try:
        yield path
    finally:
        shutil.rmtree(path, ignore_errors=True)


def fs_type(path):
    """The file system type of `path` as stat(1) names it ("tmpfs", "ext2/ext3" ...)."""
    return subprocess.run(["stat", "-f", "-c", "%T", path], check=True, capture_output=True,
                          text=True).stdout.strip()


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
            time.sleep(0.01)
    return False


@contextlib.contextmanager
def server(argv, port, what, **popen_args):
    """Runs a server that listens on 127.0.0.1:`port`; stops it by its PID."""
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            **popen_args)
    try:
        if not wait_port(port):
            sys.exit("%s did not start" % what)
        yield proc
    finally:
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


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


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha256").hexdigest()


def digests(directory, names):
    """{name: sha256} of the files `names` in `directory`, hashed in parallel."""
    with ThreadPoolExecutor(8) as pool:
        sums = pool.map(lambda n: sha256(os.path.join(directory, n)), names)
        return dict(zip(names, sums))


def check_files(directory, expected, what):
    """Stops unless `directory` holds exactly the files of `expected`
    ({name: sha256}), each with that digest."""
    have = sorted(os.listdir(directory))
    if have != sorted(expected):
        missing = sorted(set(expected) - set(have))[:5]
        extra = sorted(set(have) - set(expected))[:5]
        sys.exit("%s: %d files in %s, %d expected (missing %s, extra %s)"
                 % (what, len(have), directory, len(expected), missing, extra))
    bad = [n for n, s in digests(directory, list(expected)).items() if s != expected[n]]
    if bad:
        sys.exit("%s: sha256 differs for %s" % (what, bad[:5]))


def timed(work, argv, cwd=None):
    """Wall seconds and peak RSS (KiB) of one run; fails loudly."""
    wall, rss, _ = timed_output(work, argv, cwd)
    return wall, rss


def timed_output(work, argv, cwd=None):
    """Wall seconds, peak RSS (KiB) and standard output of one run; fails
    loudly."""
    rss_file = os.path.join(work, "rss")
    start = time.monotonic()
    r = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rss_file] + argv, cwd=cwd,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    wall = time.monotonic() - start
    if r.returncode != 0:
        sys.exit("failed: %s\n%s%s" % (" ".join(argv), r.stdout.decode(errors="replace"),
                                      r.stderr.decode(errors="replace")))
    with open(rss_file) as f:
        rss = int(f.read().split()[-1])
    return wall, rss, r.stdout.decode(errors="replace")


def iqr(values):
    """The interquartile range over the median, in percent: how noisy the
    runs were (0 for fewer than two)."""
    if len(values) < 2:
        return 0.0
    q1, _, q3 = statistics.quantiles(values, n=4, method="inclusive")
    return 100.0 * (q3 - q1) / statistics.median(values)
