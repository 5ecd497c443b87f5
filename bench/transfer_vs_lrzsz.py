#!/usr/bin/env python3
"""File transfer time of comlink send and comlink receive against lrzsz's own
sender and receiver, each protocol both ways, in one run.

For each protocol four pairs move the same file (runs interleaved, medians
of --reps):
  LL  lrzsz's sender -> lrzsz's receiver (sx -> rx, sb -> rb, sz -> rz)
  CL  comlink send   -> lrzsz's receiver
  LC  lrzsz's sender -> comlink receive
  CC  comlink send   -> comlink receive
comlink's sender is compared with lrzsz's on the same receiver (CL / LL) and
its receiver with lrzsz's on the same sender (LC / LL). Where lrzsz's own
pair never finishes, or stalls (over 3x the slowest other pair and 5 s
more, as sz -> rz sometimes does at its end), the other receiver (or
sender) is comlink's: CC / LC and CC / CL.

Two lines: "pty", two ptys joined by socat without throttling, and "115200",
two pty pairs joined by a relay here that carries at most 11520 bytes/s
each way (8N1), as a serial line would. Every received file is checked
against the one sent.

Bounded: every run has a limit (--limit). Not part of CI. Usage:
  bench/transfer_vs_lrzsz.py [--comlink build/default/cli/comlink] [--kib 1024]
      [--slow-kib 1024] [--reps 3] [--lines pty,115200] [--protocols ...] [--json FILE]
"""
import argparse
import json
import os
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "tool"))
import harness  # noqa: E402

RATE = 11520  # bytes per second each way: 115200 baud, 10 bits a byte

PROTOCOLS = {
    # name: lrzsz sender, lrzsz receiver (given the received file's name
    # or None), comlink's --protocol, whether receivers take a directory
    "xmodem": (["sx"], lambda f: ["rx", "-c", f], "xmodem", False),
    "xmodem-1k": (["sx", "-k"], lambda f: ["rx", "-c", f], "xmodem-1k", False),
    "ymodem": (["sb"], lambda f: ["rb"], "ymodem", True),
    "zmodem": (["sz"], lambda f: ["rz"], "zmodem", True),
}


class Socat:
    """Two ptys joined by socat, unthrottled: ends `a` and `b` by name."""

    def __init__(self, tmp):
        self.a, self.b = os.path.join(tmp, "pty-a"), os.path.join(tmp, "pty-b")
        self.p = subprocess.Popen(["socat", "-b", "131072", "PTY,link=%s,raw,echo=0" % self.a,
                                   "PTY,link=%s,raw,echo=0" % self.b],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not (os.path.exists(self.a) and os.path.exists(self.b)):
            if time.monotonic() > deadline or self.p.poll() is not None:
                raise RuntimeError("socat made no ptys")
            time.sleep(0.01)

    def close(self):
        harness.stop(self.p, 10)


class Throttled:
    """Two pty pairs joined by a relay that carries at most RATE bytes a
    second each way."""

    def __init__(self, tmp):
        self.fds = []
        m1, s1 = self.pair()
        m2, s2 = self.pair()
        self.a, self.b = os.ttyname(s1), os.ttyname(s2)
        self.stop = threading.Event()
        self.t = threading.Thread(target=self.carry, args=(m1, m2), daemon=True)
        self.t.start()

    def pair(self):
        p = harness.Pty(hold_slave=True)
        self.fds += [p.master, p.slave]
        return p.master, p.slave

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


def spawn(cmd, end, cwd):
    """cmd on the line's end `end`: lrzsz on its standard input and output,
    comlink (a function of the end's name) by name."""
    if callable(cmd):
        return subprocess.Popen(cmd(end), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, cwd=cwd)
    fd = os.open(end, os.O_RDWR | os.O_NOCTTY)
    try:
        return subprocess.Popen(cmd, stdin=fd, stdout=fd, stderr=subprocess.DEVNULL, cwd=cwd)
    finally:
        os.close(fd)


def timed(make_line, sender, receiver, src_dir, out_dir, limit):
    """The receiver on end b, then the sender on end a; seconds until both
    are done, or None when either failed or ran past the limit."""
    with tempfile.TemporaryDirectory() as tmp:
        line = make_line(tmp)
        procs = []
        try:
            t = time.perf_counter()
            procs.append(spawn(receiver, line.b, out_dir))
            procs.append(spawn(sender, line.a, src_dir))
            deadline = time.monotonic() + limit
            rcs = []
            for p in procs:
                rcs.append(p.wait(timeout=max(0.1, deadline - time.monotonic())))
            took = time.perf_counter() - t
            return took if rcs == [0, 0] else None
        except subprocess.TimeoutExpired:
            return None
        finally:
            for p in procs:
                if p.poll() is None:
                    p.kill()
                    p.wait()
            line.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--comlink", help="default $COMLINK, else the default build's")
    ap.add_argument("--kib", type=int, default=1024, help="file size on the unthrottled line")
    ap.add_argument("--slow-kib", type=int, default=1024, help="file size at 115200 baud")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--lines", default="pty,115200")
    ap.add_argument("--protocols", default=",".join(PROTOCOLS))
    ap.add_argument("--limit", type=float, default=0, help="seconds for one run (0: by size)")
    ap.add_argument("--json")
    a = ap.parse_args()
    c = harness.bench_command(a.comlink)
    for tool in ("socat", "sx", "rx", "sb", "rb", "sz", "rz"):
        if not shutil.which(tool):
            sys.exit("needs %s (lrzsz, socat)" % tool)
    results = {}
    with tempfile.TemporaryDirectory() as tmp:
        src_dir, out_dir = os.path.join(tmp, "src"), os.path.join(tmp, "out")
        os.mkdir(src_dir)
        os.mkdir(out_dir)
        for line_name in a.lines.split(","):
            make_line = Socat if line_name == "pty" else Throttled
            kib = a.kib if line_name == "pty" else a.slow_kib
            data = os.urandom(kib * 1024)
            with open(os.path.join(src_dir, "file.bin"), "wb") as f:
                f.write(data)
            # A run is let take three times the line's own time for the
            # file, and a minute more.
            limit = a.limit or (60 + (0 if line_name == "pty" else 3 * len(data) / RATE))
            for proto in a.protocols.split(","):
                lsend, lrecv, cproto, to_dir = PROTOCOLS[proto]
                target = "." if to_dir else "file.bin"
                pairs = {
                    "LL": (lsend + ["file.bin"], lrecv("file.bin")),
                    "CL": (lambda n: [c, "send", "--protocol", cproto, "file.bin", "serial:" + n],
                           lrecv("file.bin")),
                    "LC": (lsend + ["file.bin"],
                           lambda n: [c, "receive", "--protocol", cproto, target,
                                      "serial:" + n]),
                    "CC": (lambda n: [c, "send", "--protocol", cproto, "file.bin", "serial:" + n],
                           lambda n: [c, "receive", "--protocol", cproto, target,
                                      "serial:" + n]),
                }
                times = {k: [] for k in pairs}
                for _ in range(a.reps):
                    for k, (snd, rcv) in pairs.items():
                        for x in os.listdir(out_dir):
                            os.unlink(os.path.join(out_dir, x))
                        took = timed(make_line, snd, rcv, src_dir, out_dir, limit)
                        if took is not None:
                            with open(os.path.join(out_dir, "file.bin"), "rb") as f:
                                if f.read() != data:
                                    sys.exit("%s %s %s: the file came wrong" %
                                             (line_name, proto, k))
                        times[k].append(took)
                med, failed = {}, {}
                for k, v in times.items():
                    done = [x for x in v if x is not None]
                    # On a pty rx's last ACK sometimes goes with it as it
                    # leaves (both senders then fail): the median is of the
                    # runs that finished, and the failures are counted.
                    med[k] = statistics.median(done) if done else None
                    failed[k] = len(v) - len(done)
                others = [med[k] for k in ("CL", "LC", "CC") if med[k] is not None]
                ll = med["LL"]
                stalled = ll is None or (others and ll > 3 * max(others) + 5)
                if not stalled:
                    send_ratio = med["CL"] / ll if med["CL"] else None
                    recv_ratio = med["LC"] / ll if med["LC"] else None
                    base = "lrzsz's own pair"
                else:
                    send_ratio = med["CC"] / med["LC"] if med["CC"] and med["LC"] else None
                    recv_ratio = med["CC"] / med["CL"] if med["CC"] and med["CL"] else None
                    base = "comlink as the other end (lrzsz's own pair %s)" % (
                        "failed" if ll is None else "stalled: %.2f s" % ll)
                results["%s %s" % (line_name, proto)] = {
                    "kib": kib, "times": times, "medians": med, "failed": failed,
                    "send_ratio": send_ratio,
                    "receive_ratio": recv_ratio, "baseline": base}
                shown = lambda k: ("  fail " if med[k] is None else "%7.2f" % med[k]) + (
                    " (%d failed)" % failed[k] if failed[k] else "")
                print("%-6s %-9s %4d KiB  LL %s  CL %s  LC %s  CC %s s" %
                      (line_name, proto, kib, shown("LL"), shown("CL"), shown("LC"), shown("CC")))
                ratio = lambda x: "  -  " if x is None else "%.3fx" % x
                print("       comlink's sender %s, receiver %s, against %s" %
                      (ratio(send_ratio), ratio(recv_ratio), base))
                sys.stdout.flush()
    if a.json:
        with open(a.json, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
