#!/usr/bin/env python3
"""Throughput and CPU through a bridge with TLS on one side, comlink
against socat in one run, with the same peers and the same cipher.

Server role: `comlink bridge listen:P,tls,... tcp:PLAIN` against `socat
OPENSSL-LISTEN:P,... TCP:PLAIN`, a TLS client (python's ssl) on P.
Client role: `comlink bridge listen:P tcp:127.0.0.1:S,tls,ca=...` against
`socat TCP-LISTEN:P OPENSSL:127.0.0.1:S,...`, a TLS server (python's ssl)
on S and a plain client on P.

Each role runs both ways: upload (the TLS peer sends, or the plain client
sends into TLS) and download, SIZE MiB each, TLS 1.2 with
ECDHE-RSA-AES128-GCM-SHA256 so that every party agrees on the one cipher.
Reported per job: the median MiB/s of each relay and their ratio (comlink /
socat, at least 1.0 is the target), and the median CPU seconds per GiB of
each relay process (user + system, from wait4) and their ratio (at most
1.0 is the target).

Certificates are made here with openssl req. Bounded: every wait has a
limit. Not part of CI. Usage:
  bench/tls_vs_socat.py [--comlink build/default/cli/comlink] [--size 256] [--reps 5]
      [--roles server,client]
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

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "tool"))
import harness  # noqa: E402

LIMIT = 60.0
CIPHER = "ECDHE-RSA-AES128-GCM-SHA256"
CHUNK = 1 << 16


def make_cert(d):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                    d + "/key.pem", "-out", d + "/cert.pem", "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=LIMIT)
    os.chmod(d + "/key.pem", 0o600)


free_port = harness.free_port


def wait_listening(port):
    if not harness.wait_for(lambda: harness.listening(port), LIMIT):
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


def tls_client_ctx(cafile):
    ctx = ssl.create_default_context(cafile=cafile)
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    ctx.set_ciphers(CIPHER)
    return ctx


def client(port, cafile):
    raw = socket.create_connection(("127.0.0.1", port), timeout=LIMIT)
    s = tls_client_ctx(cafile).wrap_socket(raw, server_hostname="localhost")
    assert s.cipher()[0] == CIPHER, s.cipher()
    return s


class TlsPeer:
    """The TLS server of the client role: a sink (reads and drops until the
    end) or a source (sends source bytes, then close_notify and the end)."""

    def __init__(self, d, source_bytes=0):
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        self.ctx.set_ciphers(CIPHER)
        self.ctx.load_cert_chain(d + "/cert.pem", d + "/key.pem")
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
        raw, _ = self.ls.accept()
        raw.settimeout(LIMIT)
        c = self.ctx.wrap_socket(raw, server_side=True)
        try:
            if self.source:
                block = b"\x5a" * CHUNK
                left = self.source
                while left:
                    k = min(left, CHUNK)
                    c.sendall(block[:k])
                    left -= k
                try:
                    c = c.unwrap()
                except (ssl.SSLError, OSError):
                    pass
                c.shutdown(socket.SHUT_WR)
                while c.recv(1 << 16):
                    pass
            else:
                while True:
                    d = c.recv(1 << 20)
                    if not d:
                        break
                    self.got += len(d)
        except (ssl.SSLError, OSError):
            pass
        c.close()
        self.ls.close()


def relay_cpu(p):
    """Stops the relay, reaps it and answers its CPU seconds."""
    if p.poll() is None:
        p.terminate()
    try:
        _, _, ru = os.wait4(p.pid, 0)
        p.returncode = 0
        return ru.ru_utime + ru.ru_stime
    except ChildProcessError:
        p.wait(LIMIT)
        return None


def server_role(kind, comlink, d, size, upload):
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
        cpu = relay_cpu(p)
    return size / (1 << 20) / secs, cpu


def client_role(kind, comlink, d, size, upload):
    peer = TlsPeer(d, 0 if upload else size)
    port = free_port()
    cert = d + "/cert.pem"
    if kind == "comlink":
        cmd = [comlink, "bridge", "listen:127.0.0.1:%d" % port,
               "tcp:127.0.0.1:%d,tls,ca=%s,servername=localhost" % (peer.port, cert)]
    else:
        cmd = ["socat", "-b", str(CHUNK), "TCP-LISTEN:%d,bind=127.0.0.1" % port,
               "OPENSSL:127.0.0.1:%d,cafile=%s,commonname=localhost,cipher=%s"
               % (peer.port, cert, CIPHER)]
    p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    try:
        wait_listening(port)
        s = socket.create_connection(("127.0.0.1", port), timeout=LIMIT)
        t = time.perf_counter()
        if upload:
            block = b"\xa5" * CHUNK
            for _ in range(size // CHUNK):
                s.sendall(block)
            s.shutdown(socket.SHUT_WR)
            peer.t.join(LIMIT)
            got = peer.got
        else:
            got = 0
            while True:
                b = s.recv(1 << 20)
                if not b:
                    break
                got += len(b)
        secs = time.perf_counter() - t
        s.close()
        if got != size:
            raise RuntimeError("%s: %d of %d bytes" % (kind, got, size))
    finally:
        cpu = relay_cpu(p)
    return size / (1 << 20) / secs, cpu


ROLES = {"server": (server_role, "TLS in", "TLS out"),
         "client": (client_role, "into TLS", "out of TLS")}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--comlink", help="default $COMLINK, else the default build's")
    ap.add_argument("--size", type=int, default=256, help="MiB")
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--roles", default="server,client")
    a = ap.parse_args()
    a.comlink = harness.bench_command(a.comlink)
    size = a.size << 20
    d = tempfile.mkdtemp()
    try:
        make_cert(d)
        for role in a.roles.split(","):
            fn, up_what, down_what = ROLES[role]
            for upload in (True, False):
                rates = {"comlink": [], "socat": []}
                cpus = {"comlink": [], "socat": []}
                for _ in range(a.reps):
                    for kind in ("comlink", "socat"):  # interleaved: the same noise for both
                        rate, cpu = fn(kind, a.comlink, d, size, upload)
                        rates[kind].append(rate)
                        if cpu is not None:
                            cpus[kind].append(cpu / (size / (1 << 30)))
                c, s = statistics.median(rates["comlink"]), statistics.median(rates["socat"])
                cc, sc = statistics.median(cpus["comlink"]), statistics.median(cpus["socat"])
                print("%s %s %d MiB, %s: comlink %.0f MiB/s, socat %.0f MiB/s, ratio %.2f; "
                      "CPU s/GiB comlink %.2f, socat %.2f, ratio %.2f"
                      % (role, "upload (%s)" % up_what if upload else "download (%s)" % down_what,
                         a.size, CIPHER, c, s, c / s, cc, sc, cc / sc))
    finally:
        shutil.rmtree(d)


if __name__ == "__main__":
    sys.exit(main())
