#!/usr/bin/env python3
"""A remote serial port opened as a local one, against socat's data path, in
one run on this machine.

The path: a program writes to LINK, the slave of a pty made by the client;
the client carries it over loopback TCP to `comlink bridge listen:P serial:DEV`,
whose DEV is the slave of a pty pair whose master this script reads.
  comlink:  comlink bridge pty:LINK tcp:127.0.0.1:P,rfc2217  (server with ,rfc2217)
  socat:    socat pty,raw,link=LINK tcp:127.0.0.1:P           (server without: socat
            forwards no settings, so it is the fair baseline of the data path)
Reports, medians of interleaved runs:
  MB/s      bytes written to LINK and read at the far master, each way
  round trip one byte LINK -> master, and one back
  settings  (comlink only) the time from tcsetattr on LINK to the far master
            showing the new rate, in round trips of the same path

Bounded: every wait has a limit. Not part of CI. Usage:
  bench/pty_remote.py [--comlink build/default/cli/comlink] [--megabytes 16] [--reps 3]
"""
import argparse
import os
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "tool"))
import harness  # noqa: E402

LIMIT = 20.0


free_port = harness.free_port


def wait_for(pred, limit=LIMIT):
    if not harness.wait_for(pred, limit, 0.01):
        raise RuntimeError("timed out")


listening = harness.listening


class Path:
    """One run of the path: a server in front of a pty pair, a client that
    makes LINK; the far master and LINK opened raw here."""

    def __init__(self, comlink, tool, tmp):
        self.line = harness.Pty()
        self.master, device = self.line.master, self.line.name
        port = free_port()
        rfc = ",rfc2217" if tool == "comlink" else ""
        self.procs = [subprocess.Popen([comlink, "bridge", "listen:127.0.0.1:%d%s" % (port, rfc),
                                        "serial:" + device], stderr=subprocess.DEVNULL)]
        wait_for(lambda: listening(port))
        self.link = os.path.join(tmp, "tty-" + tool)
        client = ([comlink, "bridge", "pty:" + self.link, "tcp:127.0.0.1:%d,rfc2217" % port]
                  if tool == "comlink" else
                  ["socat", "pty,raw,echo=0,link=" + self.link, "tcp:127.0.0.1:%d" % port])
        self.procs.append(subprocess.Popen(client, stderr=subprocess.DEVNULL))
        wait_for(lambda: os.path.exists(self.link))
        self.fd = os.open(self.link, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)  # the program's side of the link, made raw as a program would
        time.sleep(0.3)  # the connection and, for comlink, its negotiation

    def close(self):
        os.close(self.fd)
        for p in self.procs:
            harness.stop(p, LIMIT)
        self.line.close()


def pump(src, dst, data):
    """Writes data to src and reads it at dst; MB/s, or 0 when it did not all come."""
    got = [0]

    def reader():
        deadline = time.time() + LIMIT * 3
        while got[0] < len(data) and time.time() < deadline:
            r, _, _ = select.select([dst], [], [], 1)
            if r:
                got[0] += len(os.read(dst, 65536))
    t = threading.Thread(target=reader)
    t0 = time.perf_counter()
    t.start()
    off = 0
    deadline = time.time() + LIMIT * 3
    while off < len(data) and time.time() < deadline:
        _, w, _ = select.select([], [src], [], 1)
        if w:
            off += os.write(src, data[off:off + 16384])
    t.join()
    dt = time.perf_counter() - t0
    return len(data) / dt / 1e6 if got[0] == len(data) else 0.0


def round_trip(path):
    os.write(path.fd, b"x")
    select.select([path.master], [], [], LIMIT)
    os.read(path.master, 1)
    t0 = time.perf_counter()
    os.write(path.fd, b"y")
    select.select([path.master], [], [], LIMIT)
    os.read(path.master, 1)
    os.write(path.master, b"z")
    select.select([path.fd], [], [], LIMIT)
    os.read(path.fd, 1)
    return time.perf_counter() - t0


def settings_time(path, baud):
    attrs = termios.tcgetattr(path.fd)
    attrs[4] = attrs[5] = baud
    t0 = time.perf_counter()
    termios.tcsetattr(path.fd, termios.TCSANOW, attrs)
    deadline = time.time() + LIMIT
    while termios.tcgetattr(path.master)[5] != baud and time.time() < deadline:
        pass
    return time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--comlink", help="default $COMLINK, else the default build's")
    ap.add_argument("--megabytes", type=int, default=16)
    ap.add_argument("--reps", type=int, default=3)
    a = ap.parse_args()
    a.comlink = harness.bench_command(a.comlink)
    if not shutil.which("socat"):
        print("socat is not installed")
        return 1
    data = os.urandom(a.megabytes << 20)
    rates = {(t, d): [] for t in ("comlink", "socat") for d in ("to", "from")}
    with tempfile.TemporaryDirectory() as tmp:
        for _ in range(a.reps):
            for tool in ("comlink", "socat"):
                p = Path(a.comlink, tool, tmp)
                try:
                    rates[(tool, "to")].append(pump(p.fd, p.master, data))
                    rates[(tool, "from")].append(pump(p.master, p.fd, data))
                finally:
                    p.close()
        trips = {}
        for tool in ("comlink", "socat"):
            p = Path(a.comlink, tool, tmp)
            try:
                trips[tool] = [round_trip(p) for _ in range(50)]
                if tool == "comlink":
                    changes = [settings_time(p, termios.B9600 if i % 2 else termios.B19200)
                               for i in range(50)]
            finally:
                p.close()
    print("pty -> tcp -> listen -> pty, %d MiB each way, median of %d" % (a.megabytes, a.reps))
    for d, what in (("to", "program to port"), ("from", "port to program")):
        c = statistics.median(rates[("comlink", d)])
        s = statistics.median(rates[("socat", d)])
        print("  %-16s comlink %7.1f MB/s   socat %7.1f MB/s   %.2fx" % (what, c, s,
                                                                         c / s if s else 0))
    rt = statistics.median(trips["comlink"])
    rs = statistics.median(trips["socat"])
    print("  one byte's round trip: comlink %.0f us, socat %.0f us: %.2fx" % (rt * 1e6, rs * 1e6,
                                                                          rt / rs))
    ch = statistics.median(changes)
    print("  a settings change reaches the port in %.0f us: %.2f round trips" % (ch * 1e6,
                                                                             ch / rt))
    return 0


if __name__ == "__main__":
    sys.exit(main())
