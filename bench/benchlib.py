"""Helpers shared by the benchmark programs: the build, scratch folders,
ports, files, checked and timed runs, servers stopped by their PID."""
import collections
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
    Stops with a message when a program the benchmark needs is missing:
    `programs` are paths, `bench_programs` the names of this folder's own
    programs, which the build's target bench_programs makes."""

    def __init__(self, default_runs, programs=(), bench_programs=()):
        directory = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 and sys.argv[1] else "build")
        self.runs = int(sys.argv[2]) if len(sys.argv) > 2 and sys.argv[2] else default_runs
        self.wavecall = os.path.join(directory, "src", "app", "wavecall")
        self.velmorcfg = os.path.join(directory, "tools", "velmorcfg")
        self.directory = directory
        # Every installation is the current folder of the runs.
        os.environ.pop("velmorbbs", None)
        for program in (self.wavecall, self.velmorcfg) + tuple(programs):
            if not os.access(program, os.X_OK):
                sys.exit("missing %s (build first?)" % program)
        for name in bench_programs:
            if not os.access(self.program(name), os.X_OK):
                sys.exit("missing %s (make bench, or cmake --build %s --target bench_programs)"
                         % (self.program(name), directory))

    def program(self, name):
        """The path of one of this folder's programs in the build."""
        return os.path.join(self.directory, "bench", name)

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


@contextlib.contextmanager
def announcing(argv, what, count):
    """Runs a program of this folder that prints `count` lines (its ports)
    and then "ready"; yields (the process, those lines). The body reads the
    rest of its output, so that it has ended; one that has not is killed on
    leaving."""
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True)
    try:
        lines = [proc.stdout.readline().strip() for _ in range(count)]
        if proc.stdout.readline().strip() != "ready":
            sys.exit("%s did not start" % what)
        yield proc, lines
        proc.wait(60)
    finally:
        if proc.poll() is None:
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


def stage(src, stage_dir, names, flow_path):
    """Hard links of the sources, listed in a flow file (sent files go)."""
    clear(stage_dir)
    with open(flow_path, "w") as f:
        for n in names:
            os.link(os.path.join(src, n), os.path.join(stage_dir, n))
            f.write("^%s\n" % os.path.join(stage_dir, n))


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


Run = collections.namedtuple("Run", "wall rss cpu out")


def timed_run(work, argv, cwd=None):
    """One run, failing loudly: its wall seconds, peak RSS (KiB), processor
    seconds (user and system) and standard output."""
    usage_file = os.path.join(work, "usage")
    start = time.monotonic()
    r = subprocess.run(["/usr/bin/time", "-f", "%M %U %S", "-o", usage_file] + argv, cwd=cwd,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    wall = time.monotonic() - start
    if r.returncode != 0:
        sys.exit("failed: %s\n%s%s" % (" ".join(argv), r.stdout.decode(errors="replace"),
                                      r.stderr.decode(errors="replace")))
    with open(usage_file) as f:
        rss, user, system = f.read().split()[-3:]
    return Run(wall, int(rss), float(user) + float(system), r.stdout.decode(errors="replace"))


def timed(work, argv, cwd=None):
    """Wall seconds and peak RSS (KiB) of one run; fails loudly."""
    run = timed_run(work, argv, cwd)
    return run.wall, run.rss


def timed_output(work, argv, cwd=None):
    """Wall seconds, peak RSS (KiB) and standard output of one run; fails
    loudly."""
    run = timed_run(work, argv, cwd)
    return run.wall, run.rss, run.out


def alternated(build, work, runs, commands, cwd=None):
    """Runs the commands (argument lists) `runs` times each, taking turns
    (run_median), each one's standard output to a file. Returns, for each
    command, (wall seconds of every run, peak RSS in KiB, the path of its
    output of the last run)."""
    argv = [build.program("run_median"), str(runs), os.path.join(work, "out")]
    for command in commands:
        argv += ["--"] + list(command)
    r = subprocess.run(argv, cwd=cwd, capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit("failed: %s\n%s" % (" ".join(argv), r.stderr))
    results = []
    for n, line in enumerate(r.stdout.splitlines(), 1):
        rss, *ms = line.split()
        results.append(([float(t) / 1000 for t in ms], int(rss),
                        os.path.join(work, "out.%d" % n)))
    return results


def iqr(values):
    """The interquartile range over the median, in percent: how noisy the
    runs were (0 for fewer than two)."""
    if len(values) < 2:
        return 0.0
    q1, _, q3 = statistics.quantiles(values, n=4, method="inclusive")
    return 100.0 * (q3 - q1) / statistics.median(values)
