#!/usr/bin/env python3
"""New TLS sessions per second: `comlink serve listen:P,tls,... --relay --
cat` against stunnel4 in front of the same program (`exec = /bin/cat`, one
per connection, as inetd would), in one run, with the same certificate and
the same clients.

CLIENTS threads each open connections one after another for SECONDS: a
full handshake (no resumption), one line sent, its echo read, the
connection closed. Reported: the median sessions per second of each, and
the ratio comlink / stunnel4 (at least 1.0 is the target).

Bounded: every wait has a limit. Not part of CI. Usage:
  bench/tls_sessions.py [--comlink build/default/cli/comlink] [--seconds 5] [--clients 8]
      [--reps 3]
"""
import argparse
import os
import shutil
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "tool"))
import harness  # noqa: E402

LIMIT = 20.0


def make_cert(d):
    # ECDSA: the handshake's cost is the servers', not RSA's.
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", d + "/key.pem", "-out",
                    d + "/cert.pem", "-days", "2", "-subj", "/CN=localhost", "-addext",
                    "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=LIMIT)
    os.chmod(d + "/key.pem", 0o600)


free_port = harness.free_port


def wait_listening(port):
    if not harness.wait_for(lambda: harness.listening(port), LIMIT):
        raise TimeoutError("nothing listens on %d" % port)


def hammer(port, cafile, seconds, clients):
    ctx = ssl.create_default_context(cafile=cafile)
    counts = [0] * clients
    errors = []
    stop_at = time.time() + seconds

    def run(i):
        while time.time() < stop_at:
            try:
                raw = socket.create_connection(("127.0.0.1", port), timeout=LIMIT)
                s = ctx.wrap_socket(raw, server_hostname="localhost")
                s.sendall(b"ping\n")
                got = b""
                while b"\n" not in got:
                    d = s.recv(64)
                    if not d:
                        break
                    got += d
                s.close()
                if got != b"ping\n":
                    raise RuntimeError("echo %r" % got)
                counts[i] += 1
            except Exception as e:  # counted, and the run fails
                errors.append(repr(e))
                return
    ts = [threading.Thread(target=run, args=(i,)) for i in range(clients)]
    t0 = time.perf_counter()
    for t in ts:
        t.start()
    for t in ts:
        t.join(seconds + LIMIT)
    secs = time.perf_counter() - t0
    if errors:
        raise RuntimeError(errors[:3])
    return sum(counts) / secs


def one(kind, comlink, d, seconds, clients):
    port = free_port()
    cert, key = d + "/cert.pem", d + "/key.pem"
    if kind == "comlink":
        cmd = [comlink, "serve", "listen:127.0.0.1:%d,tls,cert=%s,key=%s" % (port, cert, key),
               "--relay", "--", "/bin/cat"]
    else:
        conf = os.path.join(d, "stunnel.conf")
        with open(conf, "w") as f:
            f.write("foreground = yes\npid =\ndebug = 0\n[cat]\naccept = 127.0.0.1:%d\n"
                    "exec = /bin/cat\ncert = %s\nkey = %s\n" % (port, cert, key))
        cmd = ["stunnel4", conf]
    p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    try:
        wait_listening(port)
        return hammer(port, cert, seconds, clients)
    finally:
        p.terminate()
        p.wait(LIMIT)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--comlink", help="default $COMLINK, else the default build's")
    ap.add_argument("--seconds", type=float, default=5)
    ap.add_argument("--clients", type=int, default=8)
    ap.add_argument("--reps", type=int, default=3)
    a = ap.parse_args()
    a.comlink = harness.bench_command(a.comlink)
    d = tempfile.mkdtemp()
    try:
        make_cert(d)
        rates = {"comlink": [], "stunnel4": []}
        for _ in range(a.reps):
            for kind in ("comlink", "stunnel4"):  # interleaved: the same noise for both
                rates[kind].append(one(kind, a.comlink, d, a.seconds, a.clients))
        c, s = statistics.median(rates["comlink"]), statistics.median(rates["stunnel4"])
        print("new TLS sessions/s, %d clients: comlink serve %.0f, stunnel4 %.0f, ratio %.2f"
              % (a.clients, c, s, c / s))
    finally:
        shutil.rmtree(d)


if __name__ == "__main__":
    sys.exit(main())
