#!/usr/bin/env python3
"""Fan-out of a device's output to many telnet clients: `comlink bridge
listen:P,telnet,share=all serial:PTY` against ser2net serving the same pty to
as many connections (`max-connections`), in one run on this machine.

The device is the master of a pty pair, written by this script; each host
serves the slave. CLIENTS raw TCP clients connect (telnet negotiation is
taken as data and not answered), then MEGABYTES are written to the device
and every client reads until it has them all. Reported, medians of
interleaved runs: the host's CPU time (user + system, from /proc) per MB
delivered to all clients together, and the ratio comlink / ser2net.
With --stalled N, comlink alone: N more clients that never read, and the
host's peak memory (VmRSS) against the same run with none.

Bounded: every wait has a limit. Not part of CI. Usage:
  bench/share_fanout.py [--comlink build/default/cli/comlink] [--clients 50]
      [--megabytes 4] [--reps 3] [--stalled N]
"""
import argparse
import os
import select
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "tool"))
import harness  # noqa: E402

LIMIT = 60.0


free_port = harness.free_port


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(f.read().split("VmRSS:")[1].split()[0])


def run(host, comlink, clients, data, tmp, stalled=0, peak=None):
    line = harness.Pty(hold_slave=True)
    master, device = line.master, line.name
    port = free_port()
    if host == "comlink":
        cmd = [comlink, "bridge", "listen:127.0.0.1:%d,telnet,share=all,history=0" % port,
               "serial:" + device]
    else:
        config = os.path.join(tmp, "ser2net.yaml")
        with open(config, "w") as f:
            f.write("%%YAML 1.1\n---\nconnection: &c\n"
                    "  accepter: telnet,tcp,127.0.0.1,%d\n"
                    "  connector: serialdev,%s,115200n81,local\n"
                    "  options:\n    max-connections: %d\n" % (port, device, clients + 1))
        cmd = ["ser2net", "-n", "-c", config, "-P", os.path.join(tmp, "pid")]
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if not harness.wait_for(lambda: harness.listening(port), LIMIT):
            raise RuntimeError(host + " does not listen")
        socks = [socket.create_connection(("127.0.0.1", port), timeout=LIMIT)
                 for _ in range(clients)]
        idle = []
        for _ in range(stalled):  # they never read
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.connect(("127.0.0.1", port))
            idle.append(s)
        time.sleep(0.5)  # every connection set up, negotiation over
        for s in socks:
            s.setblocking(False)
            try:
                while s.recv(65536):
                    pass
            except BlockingIOError:
                pass
        got = {s: 0 for s in socks}
        before = cpu_seconds(proc.pid)
        off = 0
        deadline = time.time() + LIMIT
        while (off < len(data) or min(got.values()) < len(data)) and time.time() < deadline:
            writers = [master] if off < len(data) else []
            r, w, _ = select.select(socks, writers, [], 1)
            if w:
                off += os.write(master, data[off:off + 16384])
            for s in r:
                try:
                    got[s] += len(s.recv(1 << 20))
                except BlockingIOError:
                    pass
            if peak is not None:
                peak[0] = max(peak[0], rss_kb(proc.pid))
        used = cpu_seconds(proc.pid) - before
        delivered = sum(min(v, len(data)) for v in got.values())
        for s in socks + idle:
            s.close()
        if min(got.values()) < len(data):
            print("%s: not every client got every byte (%d of %d)" % (host, min(got.values()),
                                                                     len(data)))
        return used / (delivered / 1e6)
    finally:
        proc.kill()
        proc.wait()
        line.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--comlink", help="default $COMLINK, else the default build's")
    ap.add_argument("--clients", type=int, default=50)
    ap.add_argument("--megabytes", type=int, default=4)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--stalled", type=int, default=0)
    a = ap.parse_args()
    a.comlink = harness.bench_command(a.comlink)
    if a.stalled:
        data = bytes(b % 255 for b in os.urandom(a.megabytes << 20))
        with tempfile.TemporaryDirectory() as tmp:
            peaks = []
            for n in (0, a.stalled):
                peak = [0]
                run("comlink", a.comlink, a.clients, data, tmp, n, peak)
                peaks.append(peak[0])
        print("%d MiB to %d reading clients: host peak memory %d kB with no stalled client, "
              "%d kB with %d (%.2fx)" % (a.megabytes, a.clients, peaks[0], peaks[1], a.stalled,
                                         peaks[1] / peaks[0]))
        return 0
    if not shutil.which("ser2net"):
        print("ser2net is not installed")
        return 1
    # No 0xFF, which telnet doubles: the same bytes reach every client of
    # both hosts.
    data = bytes(b % 255 for b in os.urandom(a.megabytes << 20))
    per_mb = {"comlink": [], "ser2net": []}
    with tempfile.TemporaryDirectory() as tmp:
        for _ in range(a.reps):
            for host in ("comlink", "ser2net"):
                per_mb[host].append(run(host, a.comlink, a.clients, data, tmp))
    c = statistics.median(per_mb["comlink"])
    s = statistics.median(per_mb["ser2net"])
    print("%d MiB from the device to %d telnet clients, median of %d" % (a.megabytes, a.clients,
                                                                       a.reps))
    print("  host CPU per MB delivered: comlink %.2f ms, ser2net %.2f ms: %.2fx" %
          (c * 1e3, s * 1e3, c / s))
    return 0


if __name__ == "__main__":
    sys.exit(main())
