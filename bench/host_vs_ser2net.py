#!/usr/bin/env python3
"""`comlink host` against ser2net serving the same lab, measured in one run on
this machine.

PORTS ports, each an echoing device (`socat PTY,link=...,raw,echo=0
EXEC:cat`) behind a raw TCP listener on 127.0.0.1, with CLIENTS clients each
(comlink: share: all, no banner, no history; ser2net: max-connections, the
device's output to every client and every client's input to the device, the
same), and for each server:
  idle port kB   the server's anonymous memory with PORTS ports and no client,
                 less its memory with one port, over PORTS - 1
  client kB      its memory with CLIENTS clients on every port, less that
                 with none, over PORTS * CLIENTS
  idle CPU       CPU time of the server over an idle window, every client
                 connected and silent, as a share of one core
  rtt us         one client's round trip of 16 bytes through a port and its
                 echoing device while the other clients listen: median, p99

Ratios are comlink's over ser2net's, from the same run.

Bounded: every wait has a limit, and everything started is ended at exit.
Not part of CI. Usage:
  bench/host_vs_ser2net.py [--comlink PATH] [--ports 16]
                           [--clients 4] [--rounds 300] [--idle 5]
"""
import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "tool"))
import harness  # noqa: E402

LIMIT = 15.0  # seconds any one step may take


def anon_kb(pid):
    """The process's anonymous memory (heap, stacks, written data), in kB."""
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith("Pss_Anon:"):
                return int(line.split()[1])
    return 0


def cpu_ns(pid):
    with open("/proc/%d/schedstat" % pid) as f:
        return int(f.read().split()[0])


def free_ports(n):
    socks, ports = [], []
    for _ in range(n):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        socks.append(s)
        ports.append(s.getsockname()[1])
    for s in socks:
        s.close()
    return ports


listening = harness.listening
wait_until = harness.wait_for


class Lab:
    """PORTS echoing devices on socat ptys."""

    def __init__(self, directory, n):
        self.links = [os.path.join(directory, "dev%d" % i) for i in range(n)]
        self.procs = [subprocess.Popen(["socat", "PTY,link=%s,raw,echo=0" % l, "EXEC:cat"],
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL) for l in self.links]
        if not wait_until(lambda: all(os.path.exists(l) for l in self.links)):
            self.close()
            raise SystemExit("socat made no ptys")

    def close(self):
        for p in self.procs:
            p.terminate()
        for p in self.procs:
            p.wait(timeout=LIMIT)


def comlink_file(path, links, ports, clients):
    text = "control:\n  socket: %s\ndefaults:\n  share: all\n  history: 0\n  banner: false\n" \
           "  max_clients: %d\nports:\n" % (path + ".sock", clients)
    for i, (l, p) in enumerate(zip(links, ports)):
        text += "  p%d:\n    device: %s\n    listen:\n      - raw: 127.0.0.1:%d\n" % (i, l, p)
    with open(path, "w") as f:
        f.write(text)
    return path


def ser2net_file(path, links, ports, clients):
    text = ""
    for i, (l, p) in enumerate(zip(links, ports)):
        text += ("connection: &p%d\n  accepter: tcp,127.0.0.1,%d\n"
                 "  connector: serialdev,%s,115200n81,local\n"
                 "  options:\n    max-connections: %d\n    kickolduser: false\n" %
                 (i, p, l, clients))
    with open(path, "w") as f:
        f.write(text)
    return path


def start(kind, args, directory, links, ports, clients):
    if kind == "comlink":
        f = comlink_file(os.path.join(directory, "host%d.yaml" % len(ports)), links, ports, clients)
        cmd = [harness.COMMAND, "host", f]
    else:
        f = ser2net_file(os.path.join(directory, "ser2net%d.yaml" % len(ports)), links, ports,
                         clients)
        cmd = ["ser2net", "-n", "-d", "-c", f, "-P", os.path.join(directory, "s2n.pid")]
    p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    if not wait_until(lambda: all(listening(x) for x in ports)):
        stop(p)
        raise SystemExit("%s did not listen on every port" % kind)
    time.sleep(0.3)  # its start-up settles
    return p


def stop(p):
    p.terminate()
    try:
        p.wait(timeout=LIMIT)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


def connect_all(ports, clients):
    socks = []
    for p in ports:
        for _ in range(clients):
            s = socket.create_connection(("127.0.0.1", p), timeout=LIMIT)
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            socks.append(s)
    time.sleep(0.5)
    return socks


def round_trips(sock, rounds):
    times = []
    probe = b"0123456789abcdef"
    for _ in range(rounds):
        t = time.perf_counter()
        sock.sendall(probe)
        got = b""
        deadline = time.time() + LIMIT
        while len(got) < len(probe) and time.time() < deadline:
            got += sock.recv(len(probe) - len(got))
        if got != probe:
            raise SystemExit("a round trip came back as %r" % got)
        times.append((time.perf_counter() - t) * 1e6)
    return times


def drain(socks):
    for s in socks:
        s.setblocking(False)
        try:
            while s.recv(65536):
                pass
        except (BlockingIOError, OSError):
            pass
        s.setblocking(True)
        s.settimeout(LIMIT)


def measure(kind, args, directory, lab, ports):
    out = {}
    one = start(kind, args, directory, lab.links[:1], ports[:1], args.clients)
    base = anon_kb(one.pid)
    stop(one)
    p = start(kind, args, directory, lab.links, ports, args.clients)
    try:
        idle = anon_kb(p.pid)
        out["idle port kB"] = (idle - base) / (len(ports) - 1)
        socks = connect_all(ports, args.clients)
        try:
            out["client kB"] = (anon_kb(p.pid) - idle) / (len(ports) * args.clients)
            c0, t0 = cpu_ns(p.pid), time.perf_counter()
            time.sleep(args.idle)
            out["idle CPU %"] = 100.0 * (cpu_ns(p.pid) - c0) / ((time.perf_counter() - t0) * 1e9)
            drain(socks)
            times = round_trips(socks[0], args.rounds)
            times.sort()
            out["rtt median us"] = statistics.median(times)
            out["rtt p99 us"] = times[int(len(times) * 0.99) - 1]
        finally:
            for s in socks:
                s.close()
    finally:
        stop(p)
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--comlink", help="the command to measure ($COMLINK, else the default build's)")
    ap.add_argument("--ports", type=int, default=16)
    ap.add_argument("--clients", type=int, default=4)
    ap.add_argument("--rounds", type=int, default=300)
    ap.add_argument("--idle", type=float, default=5.0)
    args = ap.parse_args()
    harness.bench_command(args.comlink)
    harness.LIMIT = LIMIT
    if not shutil.which("ser2net") or not shutil.which("socat"):
        raise SystemExit("wants ser2net and socat (scripts/install-deps)")
    with tempfile.TemporaryDirectory() as d:
        lab = Lab(d, args.ports)
        try:
            ports = free_ports(args.ports)
            results = {k: measure(k, args, d, lab, ports) for k in ("comlink", "ser2net")}
        finally:
            lab.close()
    print("%d ports on socat ptys, %d clients each" % (args.ports, args.clients))
    print("%-16s %12s %12s %10s" % ("", "comlink", "ser2net", "ratio"))
    for key in results["comlink"]:
        a, b = results["comlink"][key], results["ser2net"][key]
        ratio = a / b if b else float("inf")
        print("%-16s %12.3f %12.3f %10.2f" % (key, a, b, ratio))


if __name__ == "__main__":
    sys.exit(main())
