#!/usr/bin/env python3
"""Scale of `comlink serve` against `socat TCP-LISTEN:P,fork EXEC:PROGRAM`,
measured in one run on this machine.

For each host (comlink serve hand-off and socat fork running `comlink echo`;
comlink serve --relay and socat fork running `cat`) it opens SESSIONS callers
one after another on 127.0.0.1 and keeps them all, then reports:
  held       sessions that answered and stayed up
  setup      per caller, from connect() to the first answer (the echo program's
             greeting; for cat, a probe line sent and read back): median, p99
  host kB    the host's own memory per session: anonymous memory (each page
             once, however shared) of the host processes (serve alone; socat's parent and its forked
             children) with all held, less what it was before, over held
  prog kB    the same for the programs the host started, for comparison
  idle CPU   CPU time of the host processes over an idle window with every
             session held and silent, as a share of one core
  verified   sessions whose own unique line came back unchanged, all sent at
             once

Bounded: every wait has a limit, and everything started is ended at exit.
Not part of CI. Usage:
  bench/serve_scale.py [--comlink build/default/cli/comlink] [--sessions 1000]
"""
import argparse
import os
import random
import resource
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "tool"))
import harness  # noqa: E402

STEP_LIMIT = 10.0  # seconds any one caller may take to be answered


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(c) for c in f.read().split()]
    except OSError:
        return []


def comm(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return ""


def anon_kb(pid):
    """The process's share of anonymous memory (heap, stacks, written data):
    summed over a family of processes, the memory the family holds, each
    page once, however many of them share it after a fork. Code and other
    file pages are left out: they are shared with every program anyway."""
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith("Pss_Anon:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def cpu_ns(pid):
    """Time the process has run on a CPU, in nanoseconds (scheduler's count,
    finer than the clock ticks of /proc/PID/stat)."""
    try:
        with open("/proc/%d/schedstat" % pid) as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 0


free_port = harness.free_port


class Config:
    def __init__(self, name, kind, socat, argv, env=None):
        self.name, self.kind, self.socat, self.argv = name, kind, socat, argv
        self.env = dict(os.environ, **(env or {}))

    def hosts(self, root):
        """The host's own processes: serve alone; socat and its socat children."""
        if not self.socat:
            return [root]
        return [root] + [c for c in children(root) if comm(c) == "socat"]

    def programs(self, root):
        out = []
        for h in self.hosts(root):
            out += [c for c in children(h) if comm(c) != "socat"]
        return out


def start(cfg):
    port = free_port()
    argv = [a.replace("PORT", str(port)) for a in cfg.argv]
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True, env=cfg.env)
    if not harness.wait_for(lambda: harness.listening(port), STEP_LIMIT, 0.02):
        raise RuntimeError("%s never listened" % cfg.name)
    return proc, port


def recv_until(sock, want, limit):
    return harness.recv_until(sock, lambda data: want in data, limit)


GREETING = b"\"quit\" ends.\r\n"


def open_caller(cfg, port, i):
    t0 = time.perf_counter()
    s = socket.create_connection(("127.0.0.1", port), timeout=STEP_LIMIT)
    s.setblocking(False)
    if cfg.kind == "echo":
        ok = GREETING in recv_until(s, GREETING, STEP_LIMIT)
    else:
        probe = b"probe %d\n" % i
        s.send(probe)
        ok = recv_until(s, probe, STEP_LIMIT) == probe
    return s, time.perf_counter() - t0, ok


def verify(cfg, socks):
    """Sends each session a line of its own, all at once; counts the ones
    that got exactly theirs back."""
    rnd = random.Random(14)
    want, got, sent = {}, {}, {}
    for i, s in enumerate(socks):
        line = b"session %05d %s" % (i, bytes(rnd.choice(b"abcdefghij") for _ in range(40)))
        payload = line + (b"\r\n" if cfg.kind == "echo" else b"\n")
        want[s] = line + b"\r\n" if cfg.kind == "echo" else payload
        got[s] = b""
        sent[s] = payload
    by_fd = {s.fileno(): s for s in socks}
    p = select.poll()
    for s in socks:
        s.send(sent[s])
        p.register(s, select.POLLIN)
    pending = set(socks)
    deadline = time.time() + 60
    while pending and time.time() < deadline:
        for fd, _ in p.poll(1000):
            s = by_fd[fd]
            try:
                chunk = s.recv(4096)
            except (BlockingIOError, ConnectionResetError):
                continue
            got[s] += chunk
            if len(got[s]) >= len(want[s]) or not chunk:
                pending.discard(s)
                p.unregister(s)
    return sum(got[s] == want[s] for s in socks)


def measure(cfg, sessions, idle_s):
    proc, port = start(cfg)
    root = proc.pid
    base_host = sum(anon_kb(p) for p in cfg.hosts(root))
    socks, setup = [], []
    failed = 0
    try:
        for i in range(sessions):
            try:
                s, dt, ok = open_caller(cfg, port, i)
            except OSError:
                failed += 1
                continue
            socks.append(s)
            setup.append(dt)
            if not ok:
                failed += 1
        time.sleep(1.0)  # let every program settle into its wait
        hosts = cfg.hosts(root)
        progs = cfg.programs(root)
        host_kb = sum(anon_kb(p) for p in hosts) - base_host
        prog_kb = sum(anon_kb(p) for p in progs)
        held = len(socks) - failed
        t0 = time.time()
        c0 = sum(cpu_ns(p) for p in hosts)
        time.sleep(idle_s)
        c1 = sum(cpu_ns(p) for p in hosts)
        idle_cpu = (c1 - c0) / 1e9 / (time.time() - t0) * 100
        ok = verify(cfg, socks)
    finally:
        for s in socks:
            s.close()
        stop_host(proc)
    setup.sort()
    return {
        "held": held,
        "median": statistics.median(setup) * 1000 if setup else float("nan"),
        "p99": setup[min(len(setup) - 1, int(len(setup) * 0.99))] * 1000 if setup else float("nan"),
        "host": host_kb / max(held, 1),
        "prog": prog_kb / max(held, 1),
        "cpu": idle_cpu,
        "verified": ok,
    }


def stop_host(proc):
    """The host and everything it started: SIGTERM to its group, then SIGKILL."""
    try:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait(timeout=10)
    except (ProcessLookupError, subprocess.TimeoutExpired):
        pass
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait()


def round_trips(port, n=2000, size=16):
    """Median and p99 of n round trips of size bytes on one new caller, in us."""
    c = socket.create_connection(("127.0.0.1", port), timeout=STEP_LIMIT)
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    payload = b"r" * size
    times = []
    try:
        for _ in range(n):
            t = time.perf_counter()
            c.sendall(payload)
            got = b""
            while len(got) < size:
                chunk = c.recv(size - len(got))
                if not chunk:
                    raise RuntimeError("the host closed the measured caller")
                got += chunk
            times.append((time.perf_counter() - t) * 1e6)
    finally:
        c.close()
    times.sort()
    return statistics.median(times), times[int(len(times) * 0.99) - 1]


def stream_part(port, callers, megabytes, ready, go, out):
    """One client process's share of stream(): its callers connect, wait for
    go, then each sends megabytes and reads its echo. Puts (bytes both ways,
    start, end, whether every byte came back) on out."""
    import selectors
    block = random.Random(7).randbytes(1 << 18)
    total = megabytes << 20
    sel = selectors.DefaultSelector()
    state = {}
    for _ in range(callers):
        c = socket.create_connection(("127.0.0.1", port), timeout=STEP_LIMIT)
        c.setblocking(False)
        state[c] = [0, 0, 0]  # sent, received, received bytes that differ
        sel.register(c, selectors.EVENT_READ | selectors.EVENT_WRITE)
    ready.put(True)
    go.wait(60)
    t0 = time.time()
    deadline = time.time() + 120
    open_ = len(state)
    while open_ and time.time() < deadline:
        for key, ev in sel.select(timeout=1):
            c = key.fileobj
            st = state[c]
            if ev & selectors.EVENT_WRITE and st[0] < total:
                off = st[0] % len(block)
                try:
                    st[0] += c.send(block[off:off + min(len(block) - off, total - st[0])])
                except BlockingIOError:
                    pass
                if st[0] >= total:
                    sel.modify(c, selectors.EVENT_READ)
            if ev & selectors.EVENT_READ:
                try:
                    chunk = c.recv(1 << 20)
                except BlockingIOError:
                    continue
                if not chunk:
                    st[2] += 1
                    sel.unregister(c)
                    open_ -= 1
                    continue
                off = st[1] % len(block)
                want = (block[off:] + block * (len(chunk) // len(block) + 1))[:len(chunk)]
                if chunk != want:
                    st[2] += 1
                st[1] += len(chunk)
                if st[1] >= total:
                    sel.unregister(c)
                    open_ -= 1
    t1 = time.time()
    ok = all(st[1] == total and st[2] == 0 for st in state.values())
    for c in state:
        c.close()
    out.put((2 * callers * total, t0, t1, ok))


def stream(port, callers, megabytes, clients=5):
    """callers connections at once, shared out over several client processes
    (one Python process cannot keep up with a fast host), each sending
    megabytes and reading its echo; the aggregate rate both ways in MB/s,
    from the first start to the last end, and whether every byte came back."""
    import multiprocessing as mp
    ctx = mp.get_context("fork")
    ready, out, go = ctx.Queue(), ctx.Queue(), ctx.Event()
    shares = [callers // clients + (1 if i < callers % clients else 0) for i in range(clients)]
    procs = [ctx.Process(target=stream_part, args=(port, n, megabytes, ready, go, out))
             for n in shares if n]
    for p in procs:
        p.start()
    for _ in procs:
        ready.get(timeout=60)
    go.set()
    results = [out.get(timeout=180) for _ in procs]
    for p in procs:
        p.join(10)
    total = sum(r[0] for r in results)
    dt = max(r[2] for r in results) - min(r[1] for r in results)
    return total / dt / 1e6, all(r[3] for r in results)


def stream_table(comlink, listen, callers, megabytes):
    configs = [Config("comlink serve --relay, cat", "cat", False,
                      [comlink, "serve", "listen:127.0.0.1:PORT", "--relay", "--", "cat"]),
               Config("socat fork, EXEC:cat", "cat", True, ["socat", listen, "EXEC:cat"])]
    print("%d callers at once, each echoing %d MB; %d cores" % (callers, megabytes,
                                                              os.cpu_count()))
    # Interleaved rounds, the best of each host: a round can be slowed by
    # anything else on the machine.
    best = {cfg: 0.0 for cfg in configs}
    for _ in range(3):
        for cfg in configs:
            proc, port = start(cfg)
            try:
                rate, ok = stream(port, callers, megabytes)
            finally:
                stop_host(proc)
            if not ok:
                print("%s: NOT ALL BYTES CAME BACK" % cfg.name)
            best[cfg] = max(best[cfg], rate)
    for cfg in configs:
        print("%-32s %10.0f MB/s both ways (best of 3)" % (cfg.name, best[cfg]), flush=True)
    print("%-32s %10.2fx" % ("  comlink / socat", best[configs[0]] / best[configs[1]]))
    return 0


def burst(port, callers):
    """callers connects at once, each sending a line as soon as it is up and
    reading it back; seconds until all have it, and how many did."""
    import selectors
    sel = selectors.DefaultSelector()
    state = {}
    t0 = time.perf_counter()
    for i in range(callers):
        c = socket.socket()
        c.setblocking(False)
        c.connect_ex(("127.0.0.1", port))
        state[c] = [b"burst %d\n" % i, b"", False]  # line, got, sent
        sel.register(c, selectors.EVENT_WRITE)
    done = 0
    deadline = time.time() + 120
    while done < callers and time.time() < deadline:
        for key, ev in sel.select(timeout=1):
            c = key.fileobj
            st = state[c]
            if ev & selectors.EVENT_WRITE and not st[2]:
                try:
                    c.send(st[0])
                except (BlockingIOError, OSError):
                    continue
                st[2] = True
                sel.modify(c, selectors.EVENT_READ)
            elif ev & selectors.EVENT_READ:
                try:
                    chunk = c.recv(256)
                except BlockingIOError:
                    continue
                st[1] += chunk
                if not chunk or st[1].endswith(b"\n"):
                    sel.unregister(c)
                    done += st[1] == st[0]
    dt = time.perf_counter() - t0
    for c in state:
        c.close()
    return dt, done


def burst_table(comlink, listen, callers):
    configs = [Config("comlink serve --relay, cat", "cat", False,
                      [comlink, "serve", "listen:127.0.0.1:PORT", "--relay", "--", "cat"]),
               Config("socat fork, EXEC:cat", "cat", True, ["socat", listen, "EXEC:cat"])]
    print("%d callers connecting at once, each answered once; %d cores" % (callers,
                                                                        os.cpu_count()))
    best = {}
    for _ in range(2):
        for cfg in configs:
            proc, port = start(cfg)
            try:
                dt, done = burst(port, callers)
            finally:
                stop_host(proc)
            if done < callers:
                print("%s: only %d of %d answered" % (cfg.name, done, callers))
            best[cfg] = min(best.get(cfg, dt), dt)
    for cfg in configs:
        print("%-32s %8.2f s for all (best of 2)" % (cfg.name, best[cfg]), flush=True)
    print("%-32s %8.2fx" % ("  comlink / socat", best[configs[0]] / best[configs[1]]))
    return 0


def rtt_table(comlink, listen, counts):
    """One caller's round trip through serve --relay cat and socat fork
    EXEC:cat, beside 0..N idle callers each answered once."""
    configs = [Config("comlink serve --relay, cat", "cat", False,
                      [comlink, "serve", "listen:127.0.0.1:PORT", "--relay", "--", "cat"]),
               Config("socat fork, EXEC:cat", "cat", True, ["socat", listen, "EXEC:cat"])]
    print("round trip of 16 bytes, 2000 times, beside idle callers; %d cores" % os.cpu_count())
    print("%-32s %8s %12s %10s" % ("host", "idle", "median us", "p99 us"))
    base = {}
    for n in counts:
        row = {}
        for cfg in configs:
            proc, port = start(cfg)
            idle = []
            try:
                for i in range(n):
                    c = socket.create_connection(("127.0.0.1", port), timeout=STEP_LIMIT)
                    c.sendall(b"idle %d\n" % i)
                    line = b""
                    while not line.endswith(b"\n"):
                        chunk = c.recv(64)
                        if not chunk:
                            raise RuntimeError("an idle caller was closed")
                        line += chunk
                    idle.append(c)
                time.sleep(0.5)
                row[cfg] = round_trips(port)
            finally:
                for c in idle:
                    c.close()
                stop_host(proc)
            base.setdefault(cfg, row[cfg])
            print("%-32s %8d %12.1f %10.1f   %.2fx of none" % (
                cfg.name, n, row[cfg][0], row[cfg][1], row[cfg][0] / base[cfg][0]), flush=True)
        a, b = row[configs[0]], row[configs[1]]
        print("%-32s %8d %12s %10s" % ("  comlink / socat", n, "%.2fx" % (a[0] / b[0]),
                                       "%.2fx" % (a[1] / b[1])), flush=True)
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--comlink", help="default $COMLINK, else the default build's")
    ap.add_argument("--sessions", type=int, default=1000)
    ap.add_argument("--idle", type=float, default=5.0, help="seconds of the idle window")
    ap.add_argument("--stream", type=int, default=0,
                    help="instead: this many callers each echo --megabytes through the host at "
                         "once; aggregate MB/s, relay and cat against socat fork")
    ap.add_argument("--megabytes", type=int, default=20)
    ap.add_argument("--burst", type=int, default=0,
                    help="instead: this many callers connect at once, each sending a line; the "
                         "time until every one has it back, relay and cat against socat fork")
    ap.add_argument("--rtt", default="",
                    help="instead: one caller's round trip beside this many idle callers, "
                         "a comma-separated list (0,1000,3000), relay and cat against socat fork")
    args = ap.parse_args()
    comlink = harness.bench_command(args.comlink)
    if not shutil.which("socat"):
        sys.exit("serve_scale: socat is not installed")
    # Each session holds up to three descriptors in a relaying host, one here.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    counts = [int(c) for c in args.rtt.split(",")] if args.rtt else []
    need = 4 * max([args.sessions, args.burst] + counts) + 64
    if hard != resource.RLIM_INFINITY and hard < need:
        sys.exit("serve_scale: the descriptor limit %d is below %d; raise it (ulimit -Hn)"
                 % (hard, need))
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, need), hard))

    listen = "TCP-LISTEN:PORT,bind=127.0.0.1,fork,reuseaddr,backlog=4096"
    if counts:
        return rtt_table(comlink, listen, counts)
    if args.stream:
        return stream_table(comlink, listen, args.stream, args.megabytes)
    if args.burst:
        return burst_table(comlink, listen, args.burst)
    pairs = [
        (Config("comlink serve, hand-off, comlink echo", "echo", False,
                [comlink, "serve", "listen:127.0.0.1:PORT", "--", comlink, "echo",
                 "socket:{socket}"]),
         Config("socat fork, EXEC:comlink echo", "echo", True,
                # socat gives the program the connection as its standard input
                # and output (a socket pair); socat wants : and , escaped.
                ["socat", listen, "EXEC:%s echo pipe\\:0\\,1" % comlink])),
        (Config("comlink serve --relay, cat", "cat", False,
                [comlink, "serve", "listen:127.0.0.1:PORT", "--relay", "--", "cat"]),
         Config("socat fork, EXEC:cat", "cat", True, ["socat", listen, "EXEC:cat"])),
    ]
    print("%d sessions each, idle window %.0f s, %d cores" % (args.sessions, args.idle,
                                                             os.cpu_count()))
    head = "%-40s %6s %10s %8s %9s %9s %9s %9s" % ("host", "held", "setup ms", "p99 ms",
                                                  "host kB", "prog kB", "idle CPU%", "verified")
    print(head)
    print("-" * len(head))
    for ours, theirs in pairs:
        r = {}
        for cfg in (ours, theirs):
            r[cfg] = m = measure(cfg, args.sessions, args.idle)
            print("%-40s %6d %10.2f %8.2f %9.1f %9.1f %9.4f %9d" % (
                cfg.name, m["held"], m["median"], m["p99"], m["host"], m["prog"], m["cpu"],
                m["verified"]), flush=True)
        a, b = r[ours], r[theirs]

        def ratio(x, y):
            return "%.3gx" % (x / y) if y else "-"

        print("%-40s %6s %10s %8s %9s %9s %9s" % (
            "  comlink / socat", "", ratio(a["median"], b["median"]), ratio(a["p99"], b["p99"]),
            ratio(a["host"], b["host"]), ratio(a["prog"], b["prog"]), ratio(a["cpu"], b["cpu"])))
    return 0


if __name__ == "__main__":
    sys.exit(main())
