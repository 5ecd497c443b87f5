#!/usr/bin/env python3
"""Throughput through a bridge with TLS on one side: `comlink bridge
listen:P,tls,... tcp:SINK` against `socat OPENSSL-LISTEN:P,... TCP:SINK`, in
one run, with the same client, the same sink and the same cipher.

A TLS client (python's ssl, TLS 1.2 with ECDHE-RSA-AES128-GCM-SHA256 so that
both servers agree on the one cipher) sends SIZE MiB; the bridge decrypts
and passes them to a plain TCP sink that reads and drops them (upload). Then
the other way: a plain source sends SIZE MiB through the bridge to the TLS
client (download). Reported: the median MiB/s of each, and the ratio
comlink / socat (at least 1.0 is the target).

Certificates are made here with openssl req. Bounded: every wait has a
limit. Not part of CI. Usage:
  bench/tls_vs_socat.py [--comlink build/default/cli/comlink] [--size 256] [--reps 5]
"""
import argparse
import os
import re
import shutil
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time

LIMIT = 60.0
CIPHER = "ECDHE-RSA-AES128-GCM-SHA256"
CHUNK = 1 << 16


def make_cert(d):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                    d + "/key.pem", "-out", d + "/cert.pem", "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=LIMIT)
    os.chmod(d + "/key.pem", 0o600)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def wait_listening(port):
    deadline = time.time() + LIMIT
    while time.time() < deadline:
        out = subprocess.run(["ss", "-Hltn", "sport = :%d" % port], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL).stdout
        if out.strip():
            return
        time.sleep(0.02)
    raise TimeoutError("nothing listens on %d" % port)


class Plain:
    """The plain side: a sink (reads and drops) or a source (sends size
    bytes, then ends), one connection."""

    def __init__(self, source_bytes=0):
        self.ls = socket.socket()
        self.ls.bind(("127.0.0.1", 0))
        self.ls.listen(1)
        self.ls.settimeout(LIMIT)
        self.port = self.ls.getsockname()[1]
        self.got = 0
        self.source = source_bytes
        self.t = threading.Thread(target=self.run, daemon=True)
        self.t.start()

    def run(self):
        c, _ = self.ls.accept()
        c.settimeout(LIMIT)
        if self.source:
            block = b"\x5a" * CHUNK
            left = self.source
            while left:
                n = c.send(block[:min(left, CHUNK)])
                left -= n
            c.shutdown(socket.SHUT_WR)
        while True:
            d = c.recv(1 << 20)
            if not d:
                break
            self.got += len(d)
        c.close()
        self.ls.close()


def client(port, cafile):
    ctx = ssl.create_default_context(cafile=cafile)
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    ctx.set_ciphers(CIPHER)
    raw = socket.create_connection(("127.0.0.1", port), timeout=LIMIT)
    s = ctx.wrap_socket(raw, server_hostname="localhost")
    assert s.cipher()[0] == CIPHER, s.cipher()
    return s


def one(kind, comlink, d, size, upload):
    plain = Plain(0 if upload else size)
    port = free_port()
    cert, key = d + "/cert.pem", d + "/key.pem"
    if kind == "comlink":
        cmd = [comlink, "bridge", "listen:127.0.0.1:%d,tls,cert=%s,key=%s" % (port, cert, key),
               "tcp:127.0.0.1:%d" % plain.port]
    else:
        cmd = ["socat", "-b", str(CHUNK),
               "OPENSSL-LISTEN:%d,bind=127.0.0.1,cert=%s,key=%s,verify=0" % (port, cert, key),
               "TCP:127.0.0.1:%d" % plain.port]
    p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    try:
        wait_listening(port)
        s = client(port, cert)
        t = time.perf_counter()
        if upload:
            block = b"\xa5" * CHUNK
            for _ in range(size // CHUNK):
                s.sendall(block)
            # The end goes as close_notify; the bridge's own comes back once
            # the sink has read all and ended.
            raw = s.unwrap()
            plain.t.join(LIMIT)
            raw.close()
            got = plain.got
        else:
            got = 0
            while True:
                b = s.recv(1 << 20)
                if not b:
                    break
                got += len(b)
            s.close()
        secs = time.perf_counter() - t
        if got != size:
            raise RuntimeError("%s: %d of %d bytes" % (kind, got, size))
    finally:
        p.terminate()
        p.wait(LIMIT)
    return size / (1 << 20) / secs


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--comlink", default="build/default/cli/comlink")
    ap.add_argument("--size", type=int, default=256, help="MiB")
    ap.add_argument("--reps", type=int, default=5)
    a = ap.parse_args()
    size = a.size << 20
    d = tempfile.mkdtemp()
    try:
        make_cert(d)
        for upload in (True, False):
            rates = {"comlink": [], "socat": []}
            for _ in range(a.reps):
                for kind in ("comlink", "socat"):  # interleaved: the same noise for both
                    rates[kind].append(one(kind, a.comlink, d, size, upload))
            c, s = statistics.median(rates["comlink"]), statistics.median(rates["socat"])
            print("%s %d MiB, %s: comlink %.0f MiB/s, socat %.0f MiB/s, ratio %.2f"
                  % ("upload (TLS in)" if upload else "download (TLS out)", a.size, CIPHER, c, s,
                     c / s))
    finally:
        shutil.rmtree(d)


if __name__ == "__main__":
    sys.exit(main())
