#!/usr/bin/env python3
"""A writer's key in a shared session while a burst of callers logs in:
`comlink bridge listen:P,share,users=FILE` in front of a device (the master
of a pty pair, read by this script), one writer logged in.

Each round, CALLERS connections (at most the 64 that may wait at once)
from addresses of their own (127.0.x.y, so that no delay between tries
applies) reach their password prompt and send their passwords at once
(wrong ones: each is a hash to check), and the writer types one key at
intervals while they are answered. The time from each key to the device's
read of it is taken. Reported: the median, the 90th percentile and the
worst of all keys, and how long the callers took to be answered. The goal
for a key is 100 ms, whatever the callers do.

Bounded: every wait has a limit. Not part of CI. Usage:
  bench/share_login_burst.py [--comlink build/default/cli/comlink] [--callers 60]
      [--rounds 3] [--keys 10]
"""
import argparse
import os
import select
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "tool"))
import harness  # noqa: E402

LIMIT = 30.0


def recv_until(s, what, limit=LIMIT):
    data = harness.recv_until(s, lambda data: what in data, limit)
    if what not in data:
        raise TimeoutError("no %r: %r" % (what, data[-200:]))
    return data


def connect(port, source):
    s = socket.socket()
    s.settimeout(LIMIT)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def key_time(writer, dev, key):
    t = time.perf_counter()
    writer.sendall(key)
    deadline = time.time() + LIMIT
    while time.time() < deadline:
        r, _, _ = select.select([dev], [], [], 0.5)
        if r and key in os.read(dev, 4096):
            return time.perf_counter() - t
    raise TimeoutError("the key never came")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--comlink", help="default $COMLINK, else the default build's")
    ap.add_argument("--callers", type=int, default=60)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--keys", type=int, default=10)
    a = ap.parse_args()
    a.comlink = harness.bench_command(a.comlink)

    tmp = tempfile.mkdtemp()
    users = os.path.join(tmp, "users")
    line = subprocess.run([a.comlink, "passwd", "alice"], input=b"pw\n", capture_output=True,
                          check=True, timeout=LIMIT).stdout.decode()
    with open(users, "w") as f:
        f.write(line)
    os.chmod(users, 0o600)
    device = harness.Pty()
    dev, name = device.master, device.name
    proc = harness.start([a.comlink, "bridge", "listen:127.0.0.1:0,share,users=" + users,
                          "serial:" + name], stdout=subprocess.DEVNULL)
    try:
        port = harness.listening_port(proc, rb"listening on 127\.0\.0\.1:(\d+)", LIMIT)
        writer = connect(port, "127.0.0.1")
        recv_until(writer, b"login: ")
        writer.sendall(b"alice\r\n")
        recv_until(writer, b"password: ")
        writer.sendall(b"pw\r\n")
        recv_until(writer, b"joined")
        times, answered = [], []
        for r in range(a.rounds):
            callers = [connect(port, "127.0.%d.%d" % (1 + i // 250, 1 + i % 250))
                       for i in range(a.callers)]
            for s in callers:
                recv_until(s, b"login: ")
                s.sendall(b"bob\r\n")
            for s in callers:
                recv_until(s, b"password: ")
            t = time.perf_counter()
            for s in callers:
                s.sendall(b"wrong\r\n")
            for k in range(a.keys):
                times.append(key_time(writer, dev, b"%c" % (ord("a") + k % 26)))
                time.sleep(0.02)
            for s in callers:
                recv_until(s, b"incorrect")
            answered.append(time.perf_counter() - t)
            for s in callers:
                s.close()
        times.sort()
        ms = [x * 1000 for x in times]
        print("keys during %d bursts of %d logins: median %.1f ms, p90 %.1f ms, worst %.1f ms "
              "(goal 100 ms); callers answered in %.2f s (median)"
              % (a.rounds, a.callers, statistics.median(ms), ms[int(len(ms) * 0.9) - 1],
                 ms[-1], statistics.median(answered)))
    finally:
        harness.stop(proc, LIMIT)
        device.close()
        os.remove(users)
        os.rmdir(tmp)
    return 0


if __name__ == "__main__":
    sys.exit(main())
