#!/usr/bin/env python3
"""`comlink bridge` and socat side by side on the same jobs, in one run.

Each job starts the relay under test, drives it from this script over
loopback, a pty pair or the relay's standard input and output, and records
the throughput (or the round trip time) and the CPU time of the relay process
itself (from /proc while it is a zombie, so its children such as cat are not
counted). socat runs twice on every job: with its default buffer (8 KiB) and
with `-b 131072`, the buffer comlink itself reads into; comlink is compared
with the better of the two. Runs of all the relays are interleaved; the figures
are medians of several runs.

  bench/bridge_vs_socat.py --comlink build/default/cli/comlink [--reps 5]
      [--baseline OTHER_COMLINK] [--jobs a,b] [--json out.json] [--strace DIR]

The jobs: stdio (a file, a pipe) -> TCP, TCP -> stdio (a pipe), listen: ->
exec:cat and back, TCP -> TCP (to a sink, to an echo server), TCP -> a
serial pty and back, and a one-byte round trip. The table gives each relay's
throughput and CPU seconds per GiB; comlink's column "vs best" is its
throughput over the faster socat's (for the round trip, socat's time over
comlink's). --baseline runs a second comlink build (another branch, the
build before a change) in the same interleaved runs, for a before and after
measured together.

With --strace DIR, each job also runs once per tool under `strace -c` and
the system call counts per MiB go into the JSON. Every run is bounded in
time; the whole script stops after --budget seconds.
"""
import argparse
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "tool"))
import harness  # noqa: E402

MiB = 1 << 20
GiB = 1 << 30
CHUNK = 256 * 1024
RUN_LIMIT = 60.0  # seconds for one run of one job
CLK_TCK = os.sysconf("SC_CLK_TCK")
# The relays under test: comlink, and socat with each of two buffers.
# --baseline adds "comlink-base", another build of comlink, run the same way.
TOOLS = ("comlink", "comlink-base", "socat", "socat-b")
SOCAT_ARGS = {"socat": [], "socat-b": ["-b", "131072"]}
SHOWN = {"comlink": "comlink", "comlink-base": "comlink (base)", "socat": "socat",
         "socat-b": "socat -b 131072"}
KEY = {"comlink": "comlink", "comlink-base": "comlink_base", "socat": "socat_8k",
       "socat-b": "socat_128k"}


def binary(tool, args):
    return args.baseline if tool == "comlink-base" else args.comlink


class Skip(Exception):
    pass


free_port = harness.free_port


def connect(port, deadline):
    while True:
        try:
            c = socket.create_connection(("127.0.0.1", port), timeout=RUN_LIMIT)
            c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            return c
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.01)


def send_all(sock_or_fd, n, stop=None):
    buf = memoryview(b"x" * CHUNK)
    left = n
    while left > 0 and not (stop and stop.is_set()):
        k = min(left, CHUNK)
        if isinstance(sock_or_fd, int):
            left -= os.write(sock_or_fd, buf[:k])
        else:
            sock_or_fd.sendall(buf[:k])
            left -= k


def recv_n(sock_or_fd, n):
    """Reads until n bytes arrived; returns the monotonic time of the last."""
    buf = bytearray(CHUNK)
    got = 0
    while got < n:
        if isinstance(sock_or_fd, int):
            r = os.readv(sock_or_fd, [buf])
        else:
            r = sock_or_fd.recv_into(buf)
        if r <= 0:
            raise RuntimeError("stream ended after %d of %d bytes" % (got, n))
        got += r
    return time.monotonic()


class Server:
    """A loopback server on 127.0.0.1 that discards (sink), echoes, or sends
    `source` bytes and then ends its side (what it receives is discarded)."""

    def __init__(self, echo, source=0):
        self.l = socket.socket()
        self.l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.l.bind(("127.0.0.1", 0))
        self.l.listen(1)
        self.l.settimeout(RUN_LIMIT)
        self.port = self.l.getsockname()[1]
        self.echo = echo
        self.source = source
        self.received = 0
        self.accepted_at = None
        self.done = threading.Event()
        self.t = threading.Thread(target=self.run, daemon=True)
        self.t.start()

    def run(self):
        try:
            c, _ = self.l.accept()
        except OSError:
            return
        self.accepted_at = time.monotonic()
        c.settimeout(RUN_LIMIT)
        buf = bytearray(CHUNK)
        try:
            if self.source:
                send_all(c, self.source)
                c.shutdown(socket.SHUT_WR)
            while True:
                r = c.recv_into(buf)
                if r <= 0:
                    break
                self.received += r
                if self.echo:
                    c.sendall(memoryview(buf)[:r])
        except OSError:
            pass
        self.done.set()
        c.close()

    def close(self):
        self.l.close()


class Relay:
    """The relay under test, started by this script."""

    def __init__(self, argv, trace=None, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL):
        if trace:
            argv = ["strace", "-c", "-o", trace, "--"] + argv
        self.p = subprocess.Popen(argv, stdin=stdin, stdout=stdout,
                                  stderr=subprocess.PIPE, start_new_session=True)
        self.port = None
    def listening_port(self, deadline):
        # comlink says where it listens on its first line of stderr.
        return harness.listening_port(self.p, rb"listening on [\d.]+:(\d+)",
                                      max(0.1, deadline - time.monotonic()))

    def finish(self, limit=5.0):
        """Waits for the relay to end (then stops it), reaps it and answers
        its own CPU seconds."""
        deadline = time.monotonic() + limit
        signalled = False
        while True:
            try:
                info = os.waitid(os.P_PID, self.p.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT)
            except ChildProcessError:
                info = None
                break
            if info is not None:
                break
            if time.monotonic() > deadline:
                try:
                    os.killpg(self.p.pid, signal.SIGKILL if signalled else signal.SIGINT)
                except ProcessLookupError:
                    pass
                signalled = True
                deadline = time.monotonic() + limit
            time.sleep(0.005)
        cpu = None
        try:
            with open("/proc/%d/stat" % self.p.pid) as f:
                rest = f.read().rsplit(")", 1)[1].split()
            cpu = (int(rest[11]) + int(rest[12])) / CLK_TCK  # utime + stime
            # The same time in nanoseconds rather than clock ticks, for the
            # main thread alone: taken where it agrees with the ticks (no
            # other thread ran long).
            with open("/proc/%d/schedstat" % self.p.pid) as f:
                ns = int(f.read().split()[0]) / 1e9
            if abs(ns - cpu) <= 2.0 / CLK_TCK:
                cpu = ns
        except (OSError, IndexError, ValueError):
            pass
        self.p.wait()
        try:
            os.killpg(self.p.pid, signal.SIGKILL)  # whatever it left, such as cat
        except ProcessLookupError:
            pass
        return cpu


def start(tool, args, side_b, trace=None):
    """Starts tool with A = a TCP listener on 127.0.0.1 and B = side_b; returns
    the relay and its port. side_b: ("exec",), ("tcp", port) or ("pty", path)."""
    if tool.startswith("comlink"):
        b = {"exec": lambda: ["exec:cat"], "tcp": lambda: ["tcp:127.0.0.1:%d" % side_b[1]],
             "pty": lambda: ["serial:%s" % side_b[1]]}[side_b[0]]()
        r = Relay([binary(tool, args), "bridge", "listen:0"] + b, trace)
        r.port = r.listening_port(time.monotonic() + 10)
        return r
    port = free_port()
    b = {"exec": lambda: "EXEC:cat", "tcp": lambda: "TCP:127.0.0.1:%d" % side_b[1],
         "pty": lambda: "%s,rawer" % side_b[1]}[side_b[0]]()
    r = Relay(["socat"] + SOCAT_ARGS[tool] +
              ["TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr" % port, b], trace)
    r.port = port
    return r


def start_stdio(tool, args, port, stdin, stdout, trace=None):
    """Starts tool between its standard input and output and a TCP client of
    127.0.0.1:port."""
    if tool.startswith("comlink"):
        argv = [binary(tool, args), "bridge", "stdio", "tcp:127.0.0.1:%d" % port]
    else:
        argv = ["socat"] + SOCAT_ARGS[tool] + ["STDIO", "TCP:127.0.0.1:%d" % port]
    return Relay(argv, trace, stdin=stdin, stdout=stdout)


def wait_for(cond, deadline):
    while not cond():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.0005)
    return True


def job_stdio_to_tcp(tool, args, from_file, trace=None):
    """Standard input (a file, or a pipe this script fills) -> TCP sink."""
    n = args.relay_mib * MiB
    srv = Server(False)
    stop = threading.Event()
    if from_file:
        src = open(stdio_file(args, n), "rb")
        r = start_stdio(tool, args, srv.port, src, subprocess.DEVNULL, trace)
        src.close()
    else:
        rd, wr = os.pipe()
        r = start_stdio(tool, args, srv.port, rd, subprocess.DEVNULL, trace)
        os.close(rd)
        feeder = threading.Thread(target=send_all, args=(wr, n, stop), daemon=True)
    try:
        deadline = time.monotonic() + RUN_LIMIT
        if not from_file:
            feeder.start()
        if not wait_for(lambda: srv.received >= n, deadline):
            raise RuntimeError("the sink got %d of %d bytes" % (srv.received, n))
        t1 = time.monotonic()
        t0 = srv.accepted_at
    finally:
        stop.set()
        if not from_file:
            feeder.join(RUN_LIMIT)
            os.close(wr)
    cpu = r.finish()
    srv.close()
    return {"seconds": t1 - t0, "bytes": n, "rate": n / (t1 - t0), "cpu": cpu}


def job_tcp_to_stdio(tool, args, trace=None):
    """A TCP server's bytes -> standard output, a pipe this script empties.
    Standard input is a pipe that stays open and quiet until the end, so that
    no relay starts its closing phase early."""
    n = args.relay_mib * MiB
    srv = Server(False, source=n)
    in_rd, in_wr = os.pipe()
    out_rd, out_wr = os.pipe()
    r = start_stdio(tool, args, srv.port, in_rd, out_wr, trace)
    os.close(in_rd)
    os.close(out_wr)
    try:
        t1 = recv_n(out_rd, n)
        t0 = srv.accepted_at
    finally:
        os.close(in_wr)
        cpu = r.finish()
        os.close(out_rd)
        srv.close()
    return {"seconds": t1 - t0, "bytes": n, "rate": n / (t1 - t0), "cpu": cpu}


_files = {}


def stdio_file(args, n):
    """A file of n bytes for standard input, made once per run."""
    if n not in _files:
        d = args.tmp or ("/dev/shm" if os.path.isdir("/dev/shm") else None)
        fd, path = tempfile.mkstemp(prefix="bridge-bench-", dir=d)
        with os.fdopen(fd, "wb") as f:
            block = b"x" * MiB
            for _ in range(n // MiB):
                f.write(block)
            f.write(b"x" * (n % MiB))
        _files[n] = path
    return _files[n]


def job_echo_cat(tool, args, trace=None):
    n = args.echo_mib * MiB
    r = start(tool, args, ("exec",), trace)
    deadline = time.monotonic() + RUN_LIMIT
    c = connect(r.port, deadline)
    t0 = time.monotonic()
    s = threading.Thread(target=send_all, args=(c, n), daemon=True)
    s.start()
    t1 = recv_n(c, n)
    s.join(RUN_LIMIT)
    c.shutdown(socket.SHUT_WR)
    c.close()
    return {"seconds": t1 - t0, "bytes": 2 * n, "rate": n / (t1 - t0), "cpu": r.finish()}


def job_relay(tool, args, echo, trace=None):
    n = args.relay_mib * MiB
    srv = Server(echo)
    r = start(tool, args, ("tcp", srv.port), trace)
    deadline = time.monotonic() + RUN_LIMIT
    c = connect(r.port, deadline)
    t0 = time.monotonic()
    if echo:
        s = threading.Thread(target=send_all, args=(c, n), daemon=True)
        s.start()
        t1 = recv_n(c, n)
        s.join(RUN_LIMIT)
    else:
        send_all(c, n)
        while srv.received < n and time.monotonic() < deadline:
            time.sleep(0.0005)
        t1 = time.monotonic()
        if srv.received < n:
            raise RuntimeError("the sink got %d of %d bytes" % (srv.received, n))
    c.shutdown(socket.SHUT_WR)
    c.close()
    cpu = r.finish()
    srv.close()
    return {"seconds": t1 - t0, "bytes": (2 if echo else 1) * n, "rate": n / (t1 - t0), "cpu": cpu}


def open_pty():
    line = harness.Pty(hold_slave=True)
    return line.master, line.slave, line.name


def job_pty(tool, args, to_pty, trace=None):
    """TCP -> serial pty (to_pty) or serial pty -> TCP."""
    n = args.pty_mib * MiB
    master, slave, path = open_pty()
    stop = threading.Event()
    try:
        r = start(tool, args, ("pty", path), trace)
        c = connect(r.port, time.monotonic() + RUN_LIMIT)
        if to_pty:
            src, dst = c, master
        else:
            src, dst = master, c
            time.sleep(0.05)  # the relay has the pty open and its loop running
        t0 = time.monotonic()
        s = threading.Thread(target=send_all, args=(src, n, stop), daemon=True)
        s.start()
        t1 = recv_n(dst, n)
        s.join(RUN_LIMIT)
        c.close()
        cpu = r.finish(limit=1.0)
    finally:
        stop.set()
        os.close(master)
        os.close(slave)
    return {"seconds": t1 - t0, "bytes": n, "rate": n / (t1 - t0), "cpu": cpu}


def job_round_trip(tool, args, trace=None):
    r = start(tool, args, ("exec",), trace)
    c = connect(r.port, time.monotonic() + RUN_LIMIT)
    b = bytearray(1)
    for _ in range(50):  # the child is up and the path warm
        c.sendall(b"e")
        c.recv_into(b)
    k = args.round_trips
    t0 = time.monotonic()
    for _ in range(k):
        c.sendall(b"e")
        if c.recv_into(b) != 1:
            raise RuntimeError("the echo ended")
    t1 = time.monotonic()
    c.close()
    return {"seconds": t1 - t0, "bytes": 2 * k, "rtt_us": (t1 - t0) / k * 1e6, "cpu": r.finish()}


JOBS = [
    ("stdio_to_tcp", "stdio (a file) -> TCP sink",
     lambda t, a, tr=None: job_stdio_to_tcp(t, a, True, tr)),
    ("pipe_to_tcp", "stdio (a pipe) -> TCP sink",
     lambda t, a, tr=None: job_stdio_to_tcp(t, a, False, tr)),
    ("tcp_to_stdio", "TCP -> stdio (a pipe)", job_tcp_to_stdio),
    ("echo_cat", "listen: -> exec:cat, the same bytes back (each way)", job_echo_cat),
    ("relay_sink", "TCP relay to a sink", lambda t, a, tr=None: job_relay(t, a, False, tr)),
    ("relay_echo", "TCP relay to an echo server (each way)",
     lambda t, a, tr=None: job_relay(t, a, True, tr)),
    ("tcp_to_pty", "TCP -> serial pty", lambda t, a, tr=None: job_pty(t, a, True, tr)),
    ("pty_to_tcp", "serial pty -> TCP", lambda t, a, tr=None: job_pty(t, a, False, tr)),
    ("round_trip", "one-byte round trip through listen: -> exec:cat", job_round_trip),
]


def parse_strace(path, mib):
    calls = {}
    try:
        for line in open(path):
            f = line.split()
            if len(f) >= 5 and f[0][0].isdigit() and f[-1] != "total":
                calls[f[-1]] = int(f[3])
    except OSError:
        return None
    return {k: v / mib for k, v in sorted(calls.items(), key=lambda kv: -kv[1])}


def summary(runs):
    """Medians of one tool's runs of one job."""
    out = {"runs": len(runs)}
    cpu_per_gib = [r["cpu"] / (r["bytes"] / GiB) for r in runs if r["cpu"] is not None]
    out["cpu_s_per_gib"] = statistics.median(cpu_per_gib) if cpu_per_gib else None
    if "rtt_us" in runs[0]:
        out["rtt_us"] = statistics.median(r["rtt_us"] for r in runs)
        cpu_rt = [r["cpu"] / (r["bytes"] / 2) * 1e6 for r in runs if r["cpu"] is not None]
        out["cpu_us_per_round_trip"] = statistics.median(cpu_rt) if cpu_rt else None
        out["cpu_s_per_gib"] = None
    else:
        out["mb_per_s"] = statistics.median(r["rate"] for r in runs) / 1e6
    return out


def better(a, b):
    """The faster of two socat summaries (either may be missing)."""
    if not a or not b:
        return a or b
    if "rtt_us" in a:
        return a if a["rtt_us"] <= b["rtt_us"] else b
    return a if a["mb_per_s"] >= b["mb_per_s"] else b


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--comlink", help="the command to measure (default $COMLINK, else the "
                    "default build's)")
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--echo-mib", type=int, default=256)
    ap.add_argument("--relay-mib", type=int, default=256)
    ap.add_argument("--pty-mib", type=int, default=64)
    ap.add_argument("--round-trips", type=int, default=2000)
    ap.add_argument("--jobs", default=",".join(j[0] for j in JOBS))
    ap.add_argument("--baseline", help="another comlink build to run beside --comlink")
    ap.add_argument("--tools", default=",".join(TOOLS),
                    help="socat is socat's default buffer, socat-b is -b 131072")
    ap.add_argument("--tmp", help="directory for the standard input file (default /dev/shm)")
    ap.add_argument("--json")
    ap.add_argument("--strace")
    ap.add_argument("--budget", type=float, default=900, help="seconds for the whole run")
    args = ap.parse_args()
    if not shutil.which("socat"):
        print("bridge_vs_socat: socat is not installed; skipped")
        if args.json:
            json.dump({"skipped": "socat is not installed"}, open(args.json, "w"))
        return 0
    args.comlink = harness.bench_command(args.comlink)
    wanted = args.jobs.split(",")
    jobs = [j for j in JOBS if j[0] in wanted]
    tools = [t for t in TOOLS if t in args.tools.split(",")
             and (t != "comlink-base" or args.baseline)]
    end = time.monotonic() + args.budget
    samples = {(j[0], t): [] for j in jobs for t in tools}
    try:
        for rep in range(args.reps):
            for name, _, fn in jobs:
                # Each tool runs first, in the middle and last in turn.
                order = tools[rep % len(tools):] + tools[:rep % len(tools)]
                for tool in order:
                    if time.monotonic() > end:
                        break
                    try:
                        samples[(name, tool)].append(fn(tool, args))
                    except Exception as e:  # one failed run is reported, not fatal
                        print("%s/%s run %d failed: %s" % (name, tool, rep, e), file=sys.stderr)
        result = {"jobs": [], "reps": args.reps,
                  "socat": "the better of socat's default buffer and -b 131072"}
        print("%-13s %-16s %10s %8s %12s" % ("job", "relay", "MB/s", "vs best", "CPU s/GiB"))
        for name, what, fn in jobs:
            entry = {"job": name, "what": what}
            for tool in tools:
                if samples[(name, tool)]:
                    entry[KEY[tool]] = summary(samples[(name, tool)])
            best = better(entry.get("socat_8k"), entry.get("socat_128k"))
            if best:
                # What a reader of the JSON compares with: socat at its best.
                entry["socat"] = best
            if args.strace and shutil.which("strace"):
                os.makedirs(args.strace, exist_ok=True)
                entry["syscalls_per_mib"] = {}
                # Smaller runs: strace makes every call far slower.
                small = argparse.Namespace(**vars(args))
                small.echo_mib = max(1, args.echo_mib // 8)
                small.relay_mib = max(1, args.relay_mib // 8)
                small.pty_mib = max(1, args.pty_mib // 8)
                for tool in tools:
                    path = os.path.join(args.strace, "%s-%s.txt" % (name, tool))
                    try:
                        r = fn(tool, small, path)
                        entry["syscalls_per_mib"][KEY[tool]] = parse_strace(path, r["bytes"] / MiB)
                    except Exception as e:
                        print("%s/%s under strace failed: %s" % (name, tool, e), file=sys.stderr)
                sc = entry["syscalls_per_mib"]
                if best and best is entry.get("socat_8k") and "socat_8k" in sc:
                    sc["socat"] = sc["socat_8k"]
                elif best and "socat_128k" in sc:
                    sc["socat"] = sc["socat_128k"]
            result["jobs"].append(entry)
            for tool in tools:
                key = KEY[tool]
                e = entry.get(key)
                if not e:
                    continue
                rtt = "rtt_us" in e
                value = e["rtt_us"] if rtt else e["mb_per_s"]
                # Relative to socat at its best: throughput over socat's, or
                # socat's time over ours, so that above 1.0 is better.
                ratio = ""
                if best and tool.startswith("comlink"):
                    ratio = "%.2fx" % (best["rtt_us"] / value if rtt else value / best["mb_per_s"])
                cpu = e.get("cpu_us_per_round_trip") if rtt else e.get("cpu_s_per_gib")
                print("%-13s %-16s %8.1f%s %8s %12s" % (
                    name if tool == tools[0] else "", SHOWN[tool], value,
                    "us" if rtt else "  ", ratio,
                    ("%.2f%s" % (cpu, " us/rt" if rtt else "")) if cpu is not None else "-"))
        if args.json:
            with open(args.json, "w") as f:
                json.dump(result, f, indent=1)
    finally:
        for path in _files.values():
            os.unlink(path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
