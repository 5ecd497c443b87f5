#!/usr/bin/env python3
"""A key's way from the terminal to the device: `comlink bridge console
serial:PTY` against picocom on the same kind of line, in one run.

Each program runs in a pty of its own (its terminal); the device is the
master of another pty pair, whose slave the program opens. A key is written
to the terminal's master and the time until the device reads it is taken,
TRIPS times, alternating between the two programs. Reported: the median
and 90th percentile of each, and comlink / picocom.

Bounded: every wait has a limit. Not part of CI. Usage:
  bench/key_latency.py [--comlink build/default/cli/comlink] [--trips 300] [--reps 3]
"""
import argparse
import os
import pty
import select
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "tool"))
import harness  # noqa: E402

LIMIT = 10.0


def start(argv):
    dev = harness.Pty()
    name = dev.name
    pid, term = pty.fork()
    if pid == 0:
        os.execvp(argv[0], [a.replace("DEV", name) for a in argv])
    return pid, term, dev.master


def drain(fd, limit=0.3):
    end = time.time() + limit
    while time.time() < end:
        r, _, _ = select.select([fd], [], [], 0.05)
        if r:
            try:
                os.read(fd, 65536)
            except OSError:
                return


def trip(term, dev):
    t = time.perf_counter()
    os.write(term, b"k")
    deadline = time.time() + LIMIT
    while time.time() < deadline:
        r, _, _ = select.select([dev], [], [], LIMIT)
        if r and b"k" in os.read(dev, 4096):
            return time.perf_counter() - t
    raise TimeoutError("the key never came")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--comlink", help="default $COMLINK, else the default build's")
    ap.add_argument("--trips", type=int, default=300)
    ap.add_argument("--reps", type=int, default=3)
    a = ap.parse_args()
    progs = {"comlink": [harness.bench_command(a.comlink), "bridge", "console", "serial:DEV,115200"],
             "picocom": ["picocom", "-q", "-b", "115200", "DEV"]}
    times = {k: [] for k in progs}
    for _ in range(a.reps):
        for name, argv in progs.items():
            pid, term, dev = start(argv)
            try:
                time.sleep(1.0)  # started, its terminal raw
                drain(term)
                for _ in range(20):  # warm
                    trip(term, dev)
                    drain(term, 0.001)
                for _ in range(a.trips):
                    times[name].append(trip(term, dev))
                    drain(term, 0.002)
            finally:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                os.close(term)
                os.close(dev)
    for k, v in times.items():
        v.sort()
        print("%-8s median %.1f us, p90 %.1f us" % (k, statistics.median(v) * 1e6,
                                                   v[int(len(v) * 0.9)] * 1e6))
    print("comlink / picocom (median): %.2f" % (statistics.median(times["comlink"]) /
                                               statistics.median(times["picocom"])))


if __name__ == "__main__":
    main()
