#!/bin/sh
# FTP transfers through a local pyftpdlib server: one 500 MiB file and 200
# files of 64 KiB, uploaded and downloaded by `wavecall FORCED FTP` (one
# session each) and by curl doing the same transfers over one connection
# (`curl -T` and `curl -o` with --ftp-pasv). Prints the median and the best
# wall times, their ratios (wavecall / curl; below 1 is faster) and
# wavecall's peak memory.
#
#   bench/ftp.sh [BUILD_DIR] [RUNS]
set -eu

. "$(dirname "$0")/lib.sh"
bench_init "${1:-}" "${2:-}" 3 /usr/bin/curl /usr/bin/time
/usr/bin/python3 -c 'import pyftpdlib' 2>/dev/null ||
  { echo "missing python3-pyftpdlib" >&2; exit 1; }

exec /usr/bin/python3 - "$wavecall" "$velmorcfg" "$work" "$runs" "$here" <<'EOF'
import os, shutil, socket, statistics, subprocess, sys, time

wavecall, velmorcfg, work, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
sys.path.insert(0, sys.argv[5])
from benchlib import clear, free_port, make_file, wait_port
import benchlib

def timed(argv, cwd=None):
    return benchlib.timed(work, argv, cwd)
base = os.path.join(work, "bbs")
home = os.path.join(work, "ftphome")
src = os.path.join(work, "src")
inbound = os.path.join(base, "inbound")
outbound = os.path.join(base, "outbound")
curl_dest = os.path.join(work, "curl")
user, password = "bench", "bench-pw"


port = free_port()
for d in (home + "/in", home + "/out", src):
    os.makedirs(d, exist_ok=True)
server = subprocess.Popen(["/usr/bin/python3", "-m", "pyftpdlib", "-i", "127.0.0.1", "-p", str(port),
                           "-d", home, "-u", user, "-P", password, "-w"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
try:
    if not wait_port(port):
        sys.exit("pyftpdlib did not start")
    subprocess.run([velmorcfg, "node", "add", base, "Address=2:5020/1234", "SessionType=FTP",
                    "FtpServer=127.0.0.1:%d" % port, "FtpUser=" + user,
                    "FtpUserPassword=" + password, "FtpRemoteInDir=in", "FtpRemoteOutDir=out",
                    "FtpPassiveMode=true"], check=True, stdout=subprocess.DEVNULL)
    url = "ftp://%s:%s@127.0.0.1:%d/" % (user, password, port)
    curl = ["/usr/bin/curl", "-s", "-S", "--ftp-pasv"]

    big = [("big.bin", 500 << 20)]
    small = [("f%03d.bin" % i, 64 << 10) for i in range(1, 201)]
    results = []
    for label, files in (("1 x 500 MiB", big), ("200 x 64 KiB", small)):
        for name, size in files:
            make_file(os.path.join(src, name), size)
        names = [n for n, _ in files]
        up_w, up_c, down_w, down_c, rss = [], [], [], [], []
        for _ in range(runs):
            # wavecall upload: the files queued through a flow file; they
            # are deleted when sent, so each run queues fresh copies.
            clear(home + "/out"); clear(home + "/in"); clear(inbound)
            stage = os.path.join(work, "stage")
            clear(stage)
            for n in names:
                os.link(os.path.join(src, n), os.path.join(stage, n))
            with open(os.path.join(outbound, "139c04d2.flo"), "w") as f:
                f.writelines("^%s\n" % os.path.join(stage, n) for n in names)
            w, m = timed([wavecall, "FORCED", "FTP"], cwd=base)
            assert sorted(os.listdir(home + "/out")) == sorted(names), "wavecall upload incomplete"
            up_w.append(w); rss.append(m)
            # curl upload of the same files over one connection.
            clear(home + "/out")
            w, _ = timed(curl + ["-T", "{%s}" % ",".join(os.path.join(src, n) for n in names),
                                 url + "out/"])
            assert sorted(os.listdir(home + "/out")) == sorted(names), "curl upload incomplete"
            up_c.append(w)
            # wavecall download (and remote delete) of the in directory.
            for n in names:
                os.link(os.path.join(src, n), os.path.join(home, "in", n))
            w, m = timed([wavecall, "FORCED", "FTP"], cwd=base)
            assert sorted(os.listdir(inbound)) == sorted(names), "wavecall download incomplete"
            down_w.append(w); rss.append(m)
            # curl download of the same files over one connection.
            for n in names:
                os.link(os.path.join(src, n), os.path.join(home, "in", n))
            clear(curl_dest)
            args = []
            for n in names:
                args += ["-o", os.path.join(curl_dest, n), url + "in/" + n]
            w, _ = timed(curl + args)
            assert sorted(os.listdir(curl_dest)) == sorted(names), "curl download incomplete"
            down_c.append(w)
        for n in names:
            os.unlink(os.path.join(src, n))
        results.append((label + " upload", up_w, up_c, max(rss)))
        results.append((label + " download", down_w, down_c, max(rss)))
finally:
    server.terminate()
    try:
        server.wait(5)
    except subprocess.TimeoutExpired:
        server.kill()

# curl 7.88 now and then pauses a second before a data connection when it
# fetches many files over one connection, so the best runs are shown too.
print("FTP through pyftpdlib on 127.0.0.1, %d runs (ratio = wavecall / curl)" % runs)
print("%-24s %9s %9s %6s   %9s %9s %6s %13s" % ("transfer", "wavecall", "curl", "ratio",
                                                  "wavecall", "curl", "ratio", "wavecall"))
print("%-24s %9s %9s %6s   %9s %9s %6s %13s" % ("", "median s", "median s", "", "best s",
                                                  "best s", "", "peak RSS"))
for label, w, c, m in results:
    wm, cm, wb, cb = statistics.median(w), statistics.median(c), min(w), min(c)
    print("%-24s %9.3f %9.3f %6.2f   %9.3f %9.3f %6.2f %9d KiB" % (label, wm, cm, wm / cm,
                                                                   wb, cb, wb / cb, m))
EOF
