#!/bin/sh
# BinkP inside TLS against the same session in the clear: one 500 MiB file
# from the caller to a scripted hub and one from the hub to the caller, over
# loopback. The hub (Python, OpenSSL through its ssl module) offers TLS and
# switches in band on the caller's M_NUL "TLS"; the caller is
# `wavecall 2:5020/1234` with the link's TLS mode 2 (required) in one run
# and 0 (never) in the other. Prints the median wall times and the ratio
# TLS/plain.
#
#   bench/binkp_tls.sh [BUILD_DIR] [RUNS]
#
# BINKP_TLS_BENCH_MIB sets the file size in MiB (default 500).
set -eu

build=${1:-build}
runs=${2:-5}
build=$(cd "$build" && pwd)
wavecall=$build/src/app/wavecall
velmorcfg=$build/tools/velmorcfg
for bin in "$wavecall" "$velmorcfg" /usr/bin/openssl; do
  [ -x "$bin" ] || { echo "missing $bin" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
"$velmorcfg" init "$work/bbs" --aka 2:5020/999 >/dev/null
/usr/bin/openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 \
  -nodes -days 2 -subj /CN=hub -keyout "$work/hub.key" -out "$work/hub.crt" \
  2>/dev/null

exec /usr/bin/python3 - "$wavecall" "$velmorcfg" "$work" "$runs" \
  "${BINKP_TLS_BENCH_MIB:-500}" <<'EOF'
import os, shutil, socket, ssl, statistics, struct, subprocess, sys, threading, time

wavecall, velmorcfg, work, runs, mib = sys.argv[1:6]
runs, size = int(runs), int(mib) << 20
base = os.path.join(work, "bbs")
inbound = os.path.join(base, "inbound")
outbound = os.path.join(base, "outbound")
hub_in = os.path.join(work, "hub_in")
src = os.path.join(work, "big.bin")
stage = os.path.join(work, "stage")
hub_addr = "2:5020/1234"
our_flow_for_hub = "139c04d2"

def clear(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)

with open(src, "wb") as f:
    chunk = os.urandom(1 << 20)
    for _ in range(size >> 20):
        f.write(chunk)

tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
tls.load_cert_chain(os.path.join(work, "hub.crt"), os.path.join(work, "hub.key"))

class Hub:
    """One BinkP session per connection: offers TLS, sends `send` (a path
    or None) and stores what it receives in hub_in."""
    send = None

    def serve(self, conn):
        reader = conn.makefile("rb", buffering=1 << 20)
        def cmd(code, text):
            body = bytes([code]) + text.encode()
            conn.sendall(struct.pack(">H", 0x8000 | len(body)) + body)
        def frame():
            head = reader.read(2)
            if len(head) < 2:
                return None, None
            n = struct.unpack(">H", head)[0]
            body = reader.read(n & 0x7fff)
            if n & 0x8000:
                return body[0], body[1:]
            return 255, body
        cmd(0, "SYS bench hub")
        cmd(0, "OPT CRAM-MD5-0123456789abcdef TLS")
        cmd(1, hub_addr + "@fidonet")
        while True:
            code, body = frame()
            if code is None or code == 7:
                return
            if code == 0 and body == b"TLS":
                cmd(0, "TLS")
                conn = tls.wrap_socket(conn, server_side=True)
                reader = conn.makefile("rb", buffering=1 << 20)
            elif code == 2:
                cmd(4, "secure")
                break
        our_eob = their_eob = False
        if self.send:
            n = os.path.getsize(self.send)
            cmd(3, "big.bin %d 1700000000 0" % n)
            with open(self.send, "rb") as f:
                while True:
                    data = f.read(32767)
                    conn.sendall(struct.pack(">H", len(data)) + data)
                    if len(data) < 32767:
                        break
        else:
            cmd(5, "")
            our_eob = True
        out, left, got_args = None, 0, ""
        while not (our_eob and their_eob):
            code, body = frame()
            if code is None:
                return
            if code == 3:
                words = body.decode().split()
                out = open(os.path.join(hub_in, words[0]), "wb")
                left, got_args = int(words[1]), " ".join(words[:3])
            elif code == 255 and out:
                out.write(body)
                left -= len(body)
                if left == 0:
                    out.close()
                    out = None
                    cmd(6, got_args)
            elif code == 6:
                cmd(5, "")
                our_eob = True
            elif code == 5:
                their_eob = True
            elif code == 7:
                return
        if isinstance(conn, ssl.SSLSocket):
            try:
                conn.unwrap()
            except (OSError, ssl.SSLError):
                pass

hub = Hub()
lsock = socket.socket()
lsock.bind(("127.0.0.1", 0))
lsock.listen(4)
port = lsock.getsockname()[1]

def accept_loop():
    while True:
        try:
            conn, _ = lsock.accept()
        except OSError:
            return
        try:
            hub.serve(conn)
        except (OSError, ssl.SSLError):
            pass
        finally:
            conn.close()

threading.Thread(target=accept_loop, daemon=True).start()
record = subprocess.run([velmorcfg, "node", "add", base, "Address=" + hub_addr,
                         "SessionType=BINKP", "BinkPServer=127.0.0.1:%d" % port,
                         "LinkPassword=bench-pw", "BinkPTimeOutSecs=60",
                         "BinkPFrameSize=16384"],
                        check=True, capture_output=True, text=True).stdout.strip()

def poll(tls_mode):
    subprocess.run([velmorcfg, "node", "set", base, record, "BinkPTLSMode=%d" % tls_mode],
                   check=True, stdout=subprocess.DEVNULL)
    start = time.monotonic()
    r = subprocess.run([wavecall, hub_addr], cwd=base, capture_output=True, text=True)
    wall = time.monotonic() - start
    if r.returncode != 0 or "Session ended (" not in r.stdout:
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
            if direction == "up":
                clear(stage)
                os.link(src, os.path.join(stage, "big.bin"))
                with open(os.path.join(outbound, our_flow_for_hub + ".flo"), "w") as f:
                    f.write("^%s\n" % os.path.join(stage, "big.bin"))
                hub.send = None
            else:
                hub.send = src
            times.append(poll(tls_mode))
            landed = os.path.join(hub_in if direction == "up" else inbound, "big.bin")
            if not os.path.exists(landed) or os.path.getsize(landed) != size:
                sys.exit("incomplete transfer (%s, TLS mode %d)" % (direction, tls_mode))
        results[(direction, tls_mode)] = statistics.median(times)
lsock.close()

print("BinkP with and without TLS against a scripted hub on 127.0.0.1, "
      "median of %d runs" % runs)
print("%-20s %9s %9s %10s" % ("transfer", "plain s", "TLS s", "TLS/plain"))
for direction in ("up", "down"):
    p, t = results[(direction, 0)], results[(direction, 2)]
    print("%-20s %9.3f %9.3f %10.2f" % ("1 x %d MiB %s" % (int(mib), direction), p, t, t / p))
EOF
