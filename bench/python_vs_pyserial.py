#!/usr/bin/env python3
"""Throughput of the comlink Python package on a pty against pyserial on the
same pty, in one run: SIZE MiB written into the master by another process
and read from the port (read), written to the port and drained from the
master by another process (write), and MSG-byte messages written to the
port and read back from a far end that echoes them (round trip). Each for
comlink.Serial and for comlink.serial.Serial (pyserial's interface).
Reported: the median of each and the ratio to pyserial (at least 1.0 is the
target).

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
import comlink.serial

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "tool"))
import harness  # noqa: E402

LIMIT = 60.0
CHUNK = 65536


# The far end runs in a process of its own, so that neither side's Python
# waits for the other's lock.
FEED = "import os, sys\nfd, left = int(sys.argv[1]), int(sys.argv[2])\nb = b'Z' * 65536\n" \
       "while left:\n    left -= os.write(fd, b[:min(left, 65536)])\n"
ECHO = "import os, sys\nfd = int(sys.argv[1])\nwhile True:\n    try:\n" \
       "        d = os.read(fd, 65536)\n    except OSError:\n        break\n" \
       "    if not d:\n        break\n    os.write(fd, d)\n"
DRAIN = "import os, sys\nfd, want, got = int(sys.argv[1]), int(sys.argv[2]), 0\n" \
        "while got < want:\n    got += len(os.read(fd, 1 << 20))\nprint(got)\n"


def far_end(script, master, size, out=None):
    return subprocess.Popen([sys.executable, "-c", script, str(master), str(size)],
                            pass_fds=(master,), stdout=out)


KINDS = ("comlink", "comlink.serial", "pyserial")


def open_port(kind, name):
    if kind == "comlink":
        return comlink.Serial(name, baud=115200)
    if kind == "comlink.serial":
        return comlink.serial.Serial(name, 115200, timeout=1)
    return serial.Serial(name, 115200, timeout=1)


def reader(kind, port):
    if kind == "comlink":
        return lambda n: port.read(n, timeout=1)
    return port.read


def read_rate(kind, size):
    line = harness.Pty(hold_slave=True)
    master, name = line.master, line.name
    port = open_port(kind, name)
    try:
        read = reader(kind, port)
        t0 = time.perf_counter()
        feeder = far_end(FEED, master, size)
        got = 0
        deadline = time.monotonic() + LIMIT
        while got < size and time.monotonic() < deadline:
            got += len(read(CHUNK))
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


def round_trip_rate(kind, size, msg):
    """Messages a second, each written and read back whole."""
    line = harness.Pty(hold_slave=True)
    port = open_port(kind, line.name)
    echo = far_end(ECHO, line.master, 0)
    try:
        read = reader(kind, port)
        block = b"\x5a" * msg
        count = max(1, size // msg)
        deadline = time.monotonic() + LIMIT
        t0 = time.perf_counter()
        for _ in range(count):
            port.write(block)
            got = 0
            while got < msg and time.monotonic() < deadline:
                got += len(read(msg - got))
            if got != msg:
                raise RuntimeError("%s: a round trip timed out" % kind)
        secs = time.perf_counter() - t0
        return count / secs
    finally:
        port.close()
        # The echo ends when its master fails, once the slave is closed everywhere.
        os.close(line.slave)
        line.slave = None
        try:
            echo.wait(LIMIT)
        except subprocess.TimeoutExpired:
            echo.kill()
            echo.wait()
        line.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", type=int, default=64, help="MiB")
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--msg", type=int, default=64, help="bytes in a round trip")
    ap.add_argument("--trips", type=int, default=5000, help="round trips a run")
    a = ap.parse_args()
    size = a.size << 20
    tests = (("read", read_rate, "MiB/s", (size,)), ("write", write_rate, "MiB/s", (size,)),
             ("round trip", round_trip_rate, "msg/s", (a.trips * a.msg, a.msg)))
    for what, fn, unit, args in tests:
        rates = {kind: [] for kind in KINDS}
        for _ in range(a.reps):
            for kind in KINDS:  # interleaved: the same noise for all
                rates[kind].append(fn(kind, *args))
        m = {kind: statistics.median(r) for kind, r in rates.items()}
        p = m["pyserial"]
        shown = "%d MiB" % a.size if unit == "MiB/s" else "%d x %d B" % (a.trips, a.msg)
        print("%s %s on a pty: pyserial %.0f %s; comlink.Serial %.0f, ratio %.2f; "
              "comlink.serial.Serial %.0f, ratio %.2f"
              % (what, shown, p, unit, m["comlink"], m["comlink"] / p, m["comlink.serial"],
                 m["comlink.serial"] / p))


if __name__ == "__main__":
    sys.exit(main())
