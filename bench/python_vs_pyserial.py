#!/usr/bin/env python3
"""Throughput of the comlink Python package on a pty against pyserial on the
same pty, in one run: SIZE MiB written into the master by a thread and read
from the port (read), and written to the port and drained from the master
by a thread (write). Reported: the median MiB/s of each and the ratio
comlink / pyserial (at least 1.0 is the target).

Run with the system's python (python3-serial), the package on PYTHONPATH
and the library by COMLINK_C_LIBRARY, as the tests do:
  COMLINK_C_LIBRARY=build/default/capi/libcomlink_c.so PYTHONPATH=python \\
      /usr/bin/python3 bench/python_vs_pyserial.py [--size 64] [--reps 5]
Bounded: every wait has a limit. Not part of CI.
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

import serial  # pyserial

import comlink

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "tool"))
import harness  # noqa: E402

LIMIT = 60.0
CHUNK = 65536


# The far end runs in a process of its own, so that neither side's Python
# waits for the other's lock.
FEED = "import os, sys\nfd, left = int(sys.argv[1]), int(sys.argv[2])\nb = b'Z' * 65536\n" \
       "while left:\n    left -= os.write(fd, b[:min(left, 65536)])\n"
DRAIN = "import os, sys\nfd, want, got = int(sys.argv[1]), int(sys.argv[2]), 0\n" \
        "while got < want:\n    got += len(os.read(fd, 1 << 20))\nprint(got)\n"


def far_end(script, master, size, out=None):
    return subprocess.Popen([sys.executable, "-c", script, str(master), str(size)],
                            pass_fds=(master,), stdout=out)


def open_port(kind, name):
    if kind == "comlink":
        return comlink.Serial(name, baud=115200)
    return serial.Serial(name, 115200, timeout=1)


def read_rate(kind, size):
    line = harness.Pty(hold_slave=True)
    master, name = line.master, line.name
    port = open_port(kind, name)
    try:
        t0 = time.perf_counter()
        feeder = far_end(FEED, master, size)
        got = 0
        deadline = time.monotonic() + LIMIT
        while got < size and time.monotonic() < deadline:
            got += len(port.read(CHUNK, timeout=1) if kind == "comlink" else port.read(CHUNK))
        secs = time.perf_counter() - t0
        feeder.wait(LIMIT)
        if got != size:
            raise RuntimeError("%s read %d of %d" % (kind, got, size))
        return size / (1 << 20) / secs
    finally:
        port.close()
        line.close()


def write_rate(kind, size):
    line = harness.Pty(hold_slave=True)
    master, name = line.master, line.name
    port = open_port(kind, name)
    try:
        drainer = far_end(DRAIN, master, size, subprocess.PIPE)
        block = b"\xa5" * CHUNK
        t0 = time.perf_counter()
        for _ in range(size // CHUNK):
            port.write(block)
        out, _ = drainer.communicate(timeout=LIMIT)
        secs = time.perf_counter() - t0
        if int(out) != size:
            raise RuntimeError("%s wrote %s of %d" % (kind, out, size))
        return size / (1 << 20) / secs
    finally:
        port.close()
        line.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", type=int, default=64, help="MiB")
    ap.add_argument("--reps", type=int, default=5)
    a = ap.parse_args()
    size = a.size << 20
    for what, fn in (("read", read_rate), ("write", write_rate)):
        rates = {"comlink": [], "pyserial": []}
        for _ in range(a.reps):
            for kind in ("comlink", "pyserial"):  # interleaved: the same noise for both
                rates[kind].append(fn(kind, size))
        c, p = statistics.median(rates["comlink"]), statistics.median(rates["pyserial"])
        print("%s %d MiB on a pty: comlink %.0f MiB/s, pyserial %.0f MiB/s, ratio %.2f"
              % (what, a.size, c, p, c / p))


if __name__ == "__main__":
    sys.exit(main())
