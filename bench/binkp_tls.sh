#!/bin/sh
# BinkP inside TLS against the same session in the clear: one 500 MiB file
# from the caller to a scripted hub and one from the hub to the caller, over
# loopback. The hub (binkp_tls_hub.cc, built here against OpenSSL) offers
# TLS and switches in band on the caller's M_NUL "TLS"; the caller is
# `wavecall 2:5020/1234` with the link's TLS mode 2 (required) in one run
# and 0 (never) in the other. Prints the median wall times and the ratio
# TLS/plain.
#
#   bench/binkp_tls.sh [BUILD_DIR] [RUNS]
#
# BINKP_TLS_BENCH_MIB sets the file size in MiB (default 500).
set -eu

. "$(dirname "$0")/lib.sh"
bench_init "${1:-}" "${2:-}" 5 /usr/bin/openssl
/usr/bin/openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 \
  -nodes -days 2 -subj /CN=hub -keyout "$work/hub.key" -out "$work/hub.crt" \
  2>/dev/null
${CXX:-c++} -O2 -std=c++20 -o "$work/hub" "$here/binkp_tls_hub.cc" -lssl -lcrypto

exec /usr/bin/python3 - "$wavecall" "$velmorcfg" "$work" "$runs" \
  "${BINKP_TLS_BENCH_MIB:-500}" "$here" <<'EOF'
import os, shutil, socket, statistics, subprocess, sys, time

wavecall, velmorcfg, work, runs, mib = sys.argv[1:6]
sys.path.insert(0, sys.argv[6])
from benchlib import clear, free_port
runs, size = int(runs), int(mib) << 20
base = os.path.join(work, "bbs")
inbound = os.path.join(base, "inbound")
outbound = os.path.join(base, "outbound")
hub_in = os.path.join(work, "hub_in")
src = os.path.join(work, "big.bin")
stage = os.path.join(work, "stage")
hub_addr = "2:5020/1234"
our_flow_for_hub = "139c04d2"

with open(src, "wb") as f:
    chunk = os.urandom(1 << 20)
    for _ in range(size >> 20):
        f.write(chunk)

port = free_port()
record = subprocess.run([velmorcfg, "node", "add", base, "Address=" + hub_addr,
                         "SessionType=BINKP", "BinkPServer=127.0.0.1:%d" % port,
                         "LinkPassword=bench-pw", "BinkPTimeOutSecs=60",
                         "BinkPFrameSize=16384"],
                        check=True, capture_output=True, text=True).stdout.strip()

def poll(tls_mode, send):
    """Wall seconds of one wavecall poll of a fresh hub."""
    subprocess.run([velmorcfg, "node", "set", base, record, "BinkPTLSMode=%d" % tls_mode],
                   check=True, stdout=subprocess.DEVNULL)
    hub = subprocess.Popen([os.path.join(work, "hub"), str(port), os.path.join(work, "hub.crt"),
                            os.path.join(work, "hub.key"), hub_in, send],
                           stdout=subprocess.PIPE, text=True)
    try:
        if hub.stdout.readline().strip() != "ready":
            sys.exit("the hub did not start")
        start = time.monotonic()
        r = subprocess.run([wavecall, hub_addr], cwd=base, capture_output=True, text=True)
        wall = time.monotonic() - start
        hub.wait(30)
    finally:
        if hub.poll() is None:
            hub.kill()
            hub.wait()
    if r.returncode != 0 or "Session ended (" not in r.stdout or hub.returncode != 0:
        sys.exit("poll failed:\n" + r.stdout + r.stderr)
    if (tls_mode != 0) != ("Activating SSL session" in r.stdout):
        sys.exit("unexpected TLS state:\n" + r.stdout)
    return wall

results = {}
for direction in ("up", "down"):
    for tls_mode in (0, 2):
        times = []
        for _ in range(runs):
            clear(hub_in)
            clear(inbound)
            send = "-"
            if direction == "up":
                clear(stage)
                os.link(src, os.path.join(stage, "big.bin"))
                with open(os.path.join(outbound, our_flow_for_hub + ".flo"), "w") as f:
                    f.write("^%s\n" % os.path.join(stage, "big.bin"))
            else:
                send = src
            times.append(poll(tls_mode, send))
            landed = os.path.join(hub_in if direction == "up" else inbound, "big.bin")
            if not os.path.exists(landed) or os.path.getsize(landed) != size:
                sys.exit("incomplete transfer (%s, TLS mode %d)" % (direction, tls_mode))
        results[(direction, tls_mode)] = statistics.median(times)

print("BinkP with and without TLS against a scripted hub on 127.0.0.1, "
      "median of %d runs" % runs)
print("%-20s %9s %9s %10s" % ("transfer", "plain s", "TLS s", "TLS/plain"))
for direction in ("up", "down"):
    p, t = results[(direction, 0)], results[(direction, 2)]
    print("%-20s %9.3f %9.3f %10.2f" % ("1 x %d MiB %s" % (int(mib), direction), p, t, t / p))
EOF
