#!/usr/bin/env python3
"""YMODEM transfer time of comlink against lrzsz's own sb/rb pair, on the
same line: two pty pairs joined by a relay here that carries at most
115200 baud (11520 bytes/s, 8N1) each way, as a serial line would.

Runs, interleaved REPS times: sz -> rz (lrzsz alone, the baseline), comlink
send -> rz, sz -> comlink receive (ZMODEM), and YMODEM-1K comlink send -> rb
and sb -> comlink receive (lrzsz's own sb -> rb does not finish on a pty
here). Reported: the median time of each, and each against sz -> rz.

Bounded: every wait has a limit. Not part of CI. Usage:
  bench/transfer_vs_lrzsz.py [--comlink build/default/cli/comlink] [--kib 128] [--reps 3]
"""
import argparse
import os
import select
import statistics
import subprocess
import tempfile
import threading
import time
import tty

RATE = 11520  # bytes per second each way: 115200 baud, 10 bits a byte
LIMIT = 600


class Line:
    def __init__(self):
        self.fds = []
        m1, s1 = self.pair()
        m2, s2 = self.pair()
        self.a, self.b = s1, s2  # the two ends programs open
        self.name_a, self.name_b = os.ttyname(s1), os.ttyname(s2)
        self.stop = threading.Event()
        self.t = threading.Thread(target=self.carry, args=(m1, m2), daemon=True)
        self.t.start()

    def pair(self):
        m, s = os.openpty()
        tty.setraw(m)
        tty.setraw(s)
        self.fds += [m, s]
        return m, s

    def carry(self, x, y):
        # Each direction a budget that refills at RATE: a byte goes only when
        # the line could have sent it.
        budget = {x: 0.0, y: 0.0}
        queue = {x: b"", y: b""}
        last = time.perf_counter()
        while not self.stop.is_set():
            now = time.perf_counter()
            for fd in (x, y):
                budget[fd] = min(budget[fd] + (now - last) * RATE, 64)
            last = now
            r, _, _ = select.select([x, y], [], [], 0.001)
            for fd in r:
                try:
                    queue[fd] += os.read(fd, 4096)
                except OSError:
                    pass
            for fd, other in ((x, y), (y, x)):
                n = int(budget[fd])
                if n and queue[fd]:
                    chunk, queue[fd] = queue[fd][:n], queue[fd][n:]
                    budget[fd] -= len(chunk)
                    try:
                        os.write(other, chunk)
                    except OSError:
                        pass

    def close(self):
        self.stop.set()
        self.t.join(5)
        for fd in self.fds:
            os.close(fd)


def timed(left, right, cwd):
    """left runs on end a, right on end b (each a command, or a function of
    the end's name giving one); the time until both are done."""
    line = Line()
    try:
        def spawn(cmd, fd, name):
            if callable(cmd):
                return subprocess.Popen(cmd(name), stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        cwd=cwd)
            return subprocess.Popen(cmd, stdin=fd, stdout=fd, stderr=subprocess.DEVNULL, cwd=cwd)
        t = time.perf_counter()
        p = spawn(right, line.b, line.name_b)
        q = spawn(left, line.a, line.name_a)
        rc = (q.wait(timeout=LIMIT), p.wait(timeout=LIMIT))
        took = time.perf_counter() - t
        assert rc == (0, 0), (left, right, rc)
        return took
    finally:
        line.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--comlink", default="build/default/cli/comlink")
    ap.add_argument("--kib", type=int, default=128)
    ap.add_argument("--reps", type=int, default=3)
    a = ap.parse_args()
    c = os.path.abspath(a.comlink)
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "file.bin")
        with open(src, "wb") as f:
            f.write(os.urandom(a.kib * 1024))
        out = os.path.join(tmp, "out")
        os.mkdir(out)

        def clean():
            for x in os.listdir(out):
                os.unlink(os.path.join(out, x))
        runs = {
            "zmodem lrzsz sz -> rz": (["sz", src], ["rz"]),
            "zmodem comlink send -> rz": (lambda n: [c, "send", "--protocol", "zmodem", src,
                                                     "serial:" + n], ["rz"]),
            "zmodem sz -> comlink receive": (["sz", src], lambda n: [c, "receive", "--protocol",
                                                                     "zmodem", out, "serial:" + n]),
            "ymodem comlink send -> rb": (lambda n: [c, "send", "--protocol", "ymodem", src,
                                                     "serial:" + n], ["rb"]),
            "ymodem sb -> comlink receive": (["sb", src], lambda n: [c, "receive", "--protocol",
                                                                     "ymodem", out, "serial:" + n]),
        }
        times = {k: [] for k in runs}
        for _ in range(a.reps):
            for name, (left, right) in runs.items():
                clean()
                times[name].append(timed(left, right, out))
        med = {k: statistics.median(v) for k, v in times.items()}
        for k, v in med.items():
            print("%-34s %7.2f s" % (k, v))
        base = med["zmodem lrzsz sz -> rz"]
        for k in med:
            if not k.startswith("zmodem lrzsz"):
                print("%-34s %.3fx of lrzsz's sz -> rz" % (k, med[k] / base))


if __name__ == "__main__":
    main()
