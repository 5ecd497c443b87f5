#!/usr/bin/env python3
"""A key's round trip through the web terminal's WebSocket against the same
round trip through a raw TCP client of the same shared session, in one run.

`comlink bridge listen:P,share=all,http exec:cat`: the device echoes. One
raw TCP client and one WebSocket client (framed by hand here, as thin as the
raw client: no library on either side) join the session; each sends one
byte and waits for its echo, TRIPS times, in turns. Reported: the median
round trip of each, and the ratio WebSocket / raw.

Bounded: every wait has a limit. Not part of CI. Usage:
  bench/web_rtt.py [--comlink build/default/cli/comlink] [--trips 2000] [--reps 5]
"""
import argparse
import base64
import os
import select
import socket
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "tool"))
import harness  # noqa: E402

LIMIT = 20.0


def read_some(sock, deadline):
    r, _, _ = select.select([sock], [], [], max(0, deadline - time.time()))
    if not r:
        raise TimeoutError("no answer")
    data = sock.recv(65536)
    if not data:
        raise EOFError("closed")
    return data


def drain(sock):
    """What waits on sock, taken without waiting."""
    got = b""
    sock.setblocking(False)
    try:
        while True:
            d = sock.recv(65536)
            if not d:
                break
            got += d
    except BlockingIOError:
        pass
    sock.setblocking(True)
    return got


class WebClient:
    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=LIMIT)
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        key = base64.b64encode(os.urandom(16)).decode()
        self.s.sendall(("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
                        "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                        "Sec-WebSocket-Version: 13\r\n\r\n" % (port, key)).encode())
        self.buf = b""
        deadline = time.time() + LIMIT
        while b"\r\n\r\n" not in self.buf:
            self.buf += read_some(self.s, deadline)
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 101"), head
        self.mask = os.urandom(4)

    def send(self, b):
        self.s.sendall(bytes([0x82, 0x80 | 1]) + self.mask + bytes([b ^ self.mask[0]]))

    def frames(self):
        """The binary payloads whole in the buffer, taken out of it."""
        out = []
        while len(self.buf) >= 2:
            op, n, at = self.buf[0] & 0x0F, self.buf[1] & 0x7F, 2
            if n == 126:
                if len(self.buf) < 4:
                    break
                n, at = int.from_bytes(self.buf[2:4], "big"), 4
            elif n == 127:
                if len(self.buf) < 10:
                    break
                n, at = int.from_bytes(self.buf[2:10], "big"), 10
            if len(self.buf) < at + n:
                break
            if op == 2:
                out.append(self.buf[at:at + n])
            self.buf = self.buf[at + n:]
        return out

    def trip(self, b):
        self.send(b)
        deadline = time.time() + LIMIT
        while True:
            for p in self.frames():
                if bytes([b]) in p:
                    return
            self.buf += read_some(self.s, deadline)


def raw_trip(sock, b):
    sock.sendall(bytes([b]))
    deadline = time.time() + LIMIT
    while bytes([b]) not in read_some(sock, deadline):
        pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--comlink", help="default $COMLINK, else the default build's")
    ap.add_argument("--trips", type=int, default=2000)
    ap.add_argument("--reps", type=int, default=5)
    a = ap.parse_args()
    p = harness.start([harness.bench_command(a.comlink), "bridge",
                       "listen:127.0.0.1:0,share=all,http", "exec:cat"], stdout=subprocess.DEVNULL)
    try:
        port = harness.listening_port(p, rb"listening on 127\.0\.0\.1:(\d+)", LIMIT)
        raw = socket.create_connection(("127.0.0.1", port), timeout=LIMIT)
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        web = WebClient(port)
        time.sleep(0.5)  # the raw client is told from a browser by its silence
        drain(raw)
        times = {"raw": [], "web": []}
        for _ in range(a.reps):
            for name in ("raw", "web"):
                drain(raw)
                web.buf += drain(web.s)  # the other's echoes, framed: read past whole
                web.frames()
                t = time.perf_counter()
                for i in range(a.trips):
                    b = 0x41 + i % 26
                    if name == "raw":
                        raw_trip(raw, b)
                    else:
                        web.trip(b)
                times[name].append((time.perf_counter() - t) / a.trips)
        r, w = statistics.median(times["raw"]), statistics.median(times["web"])
        print("round trip: raw TCP %.1f us, WebSocket %.1f us; WebSocket / raw %.2f"
              % (r * 1e6, w * 1e6, w / r))
    finally:
        harness.stop(p, LIMIT)


if __name__ == "__main__":
    sys.exit(main())
