"""Writes docs/performance.md and the chart's data from one run of the
benchmarks: the library against the raw calls it wraps, the console stream
against stdio, and the bridge against socat. Where a figure misses its target
it counts the system calls of both sides with `strace -c` and says which extra
calls the library makes.

  perf-doc.py BENCH_BINARY BENCH_JSON... --bridge BRIDGE_JSON --out MD --dat DAT
"""
import argparse
import datetime
import json
import os
import re
import shutil
import subprocess
import tempfile

SIDES = ("Raw", "Stdio", "TPipe", "TTcpip", "TSerial", "TStdio")
TRANSPORT = {"Tcp": "TCP", "Pipe": "pipe", "Serial": "serial (pty)", "Console": "console"}

# What each system call that one side makes more often than the other is for,
# as far as this library goes.
WHY = {
    "rt_sigprocmask": "blocking SIGPIPE around the write, so that a vanished reader cannot kill the process",
    "poll": "a readiness wait before the call",
    "ppoll": "a readiness wait before the call",
    "ioctl": "a terminal or modem-line query (TIOCMGET for Carrier, FIONREAD for waiting bytes)",
    "read": "reads or receives",
    "recvfrom": "receives",
    "write": "writes or sends",
    "sendto": "sends",
    "clock_nanosleep": "pauses between retries",
    "nanosleep": "pauses between retries",
    "futex": "lock hand-offs",
    "rt_sigaction": "reading SIGPIPE's disposition: a write needs no guard where it is ignored",
}

# Misses whose cause is not a system call: said where the figure is missed.
BYTE_NOTE = (
    "Both sides write the same 128-byte blocks. The difference is one call per byte: the program "
    "calls `BufferByte` in the shared library (through its PLT), which loads and stores "
    "`OutboundCount` in the object on every call, where the hand buffer's counter stays in a "
    "register of an inlined loop. That is about 3 ns a byte on this machine, some 400 ns per "
    "128 bytes against a write of about 1 us here, so the ratio cannot reach 0.9 on a path where "
    "the write is this cheap.")

GUARD_NOTE = (
    "**Why a write on a handed-in pipe or on standard output is guarded.** A write into a pipe "
    "whose last reader is gone raises SIGPIPE, which ends a process that neither ignores nor "
    "blocks it; the library never changes signal dispositions, so it blocks SIGPIPE in the "
    "calling thread around such a write and consumes the one it raised (two `rt_sigprocmask` "
    "per write; one `rt_sigaction` instead, where the program ignores SIGPIPE). Linux offers no "
    "per-call way to write to a pipe without the signal (sockets have `MSG_NOSIGNAL`), and "
    "whether a descriptor handed in, or standard output, is a pipe with a reader can change at "
    "any moment, so the check cannot be cached. The channel's own ends (made by `Initialize`) "
    "skip it: the channel holds the far read end until it is destroyed or the program takes it "
    "away, so that pipe cannot lose its last reader. The raw baseline makes none of these calls, "
    "and is killed by the first write into a pipe nobody reads. At about 0.5 us per system call "
    "on this machine the two calls cost more than a small write itself.")


def medians(paths):
    """{run_name: benchmark} of the median aggregates."""
    out = {}
    for p in paths:
        if not os.path.exists(p):
            continue
        for b in json.load(open(p))["benchmarks"]:
            if b.get("aggregate_name") == "median" and not b.get("error_occurred"):
                out[b["run_name"]] = b
    return out


def split(run_name):
    m = re.match(r"^BM_(\w+?)_(%s)(/.*?)?/real_time$" % "|".join(SIDES), run_name)
    if not m:
        return None
    return m.group(1), m.group(2), (m.group(3) or "").strip("/")


class Row:
    def __init__(self, transport, what, unit, ours, raw, higher_better, target, ours_name, raw_name,
                 per):
        self.transport, self.what, self.unit = transport, what, unit
        self.ours, self.raw = ours, raw
        self.higher_better, self.target = higher_better, target
        self.ours_name, self.raw_name, self.per = ours_name, raw_name, per
        if unit == "MB/s":
            self.ratio = ours["bytes_per_second"] / raw["bytes_per_second"]
        else:
            self.ratio = ours["real_time"] / raw["real_time"]
        # speed relative to the baseline: what the chart shows
        self.speed = self.ratio if unit == "MB/s" else 1 / self.ratio

    def met(self):
        if self.target is None:
            return None
        return self.ratio >= self.target if self.higher_better else self.ratio <= self.target

    def cells(self):
        if self.unit == "MB/s":
            fmt = lambda b: "%.0f MB/s" % (b["bytes_per_second"] / 1e6)
            ratio = "%.2f of the baseline's throughput" % self.ratio
        else:
            fmt = lambda b: ("%.0f ns" % b["real_time"]) if b["real_time"] < 10000 else (
                "%.1f us" % (b["real_time"] / 1000))
            ratio = ("%.2fx the baseline's time" % self.ratio)
        return fmt(self.raw), fmt(self.ours), ratio


def library_rows(b):
    rows = []
    by_key = {}
    for name, bench in b.items():
        s = split(name)
        if s:
            by_key[s] = (name, bench)

    def pair(family, side, args, raw_family=None, raw_side="Raw"):
        o = by_key.get((family, side, args))
        r = by_key.get((raw_family or family, raw_side, args))
        return (o, r) if o and r else (None, None)

    for (family, side, args), (name, bench) in sorted(by_key.items()):
        if side in ("Raw", "Stdio"):
            continue
        m = re.match(r"^(Tcp|Pipe|Serial|Console)(\w+)$", family)
        transport, metric = TRANSPORT[m.group(1)], m.group(2)
        if metric == "Idle":
            rows.append(("idle", transport, bench))
            continue
        raw_family = family
        if metric in ("SendAdopted", "RoundTripAdopted"):
            raw_family = m.group(1) + metric[:-len("Adopted")]
        o, r = pair(family, side, args, raw_family, "Stdio" if transport == "console" else "Raw")
        if not o:
            continue
        size = ("%s byte%s" % (args, "" if args == "1" else "s")) if args else ""
        if metric == "Read":
            what = "ReadBytes against read/recv of the same size%s" % (
                " (%s)" % size if size else (" (2048 bytes)" if transport == "TCP" else
                                            " (60000 bytes)" if transport == "pipe" else
                                            " (2048-byte reads of 4096-byte bursts)"))
            rows.append(Row(transport, what, "MB/s", o[1], r[1], True, 0.9, o[0], r[0], "per read"))
        elif metric in ("Send", "SendAdopted"):
            ends = ""
            if transport == "pipe":
                ends = ", own ends" if metric == "Send" else ", adopted blocking end"
            blk = size or ("60000 bytes" if transport == "TCP" else "4096 bytes")
            what = "SendBytes of %s against write/send%s" % (blk, ends)
            rows.append(Row(transport, what, "MB/s", o[1], r[1], True, 0.9, o[0], r[0], "per send"))
        elif metric == "Byte":
            what = "BufferByte per byte against a 128-byte hand buffer and one write/send"
            rows.append(Row(transport, what, "time", o[1], r[1], False, 1 / 0.9, o[0], r[0],
                            "per 128 bytes"))
        elif metric in ("RoundTrip", "RoundTripAdopted"):
            what = "one-byte round trip against raw write/read"
            if transport == "pipe":
                what += ", own ends" if metric == "RoundTrip" else ", adopted ends"
            rows.append(Row(transport, what, "time", o[1], r[1], False, 1.05, o[0], r[0],
                            "per round trip"))
        elif metric == "Out":
            where, mode = args.split("_")
            base = ("line-buffered fwrite of the translated block" if where == "pty" else
                    "write() of the translated block")
            call = "BufferBytes" if mode == "buffered" else "SendBytes"
            if mode == "flushed" and where == "pty":
                base += ", fflush after each"
            what = "%s of 4096 bytes of 80-byte lines to a %s, against %s" % (call, where, base)
            rows.append(Row(transport, what, "MB/s", o[1], r[1], True, 0.9, o[0], r[0],
                            "per 4096-byte block"))
    return rows


def strace_counts(binary, name, ns_per_iteration):
    """System calls per iteration of one benchmark (its own thread only), from
    a run of a fixed count of iterations worth about half a second."""
    if not shutil.which("strace"):
        return None
    iters = int(min(200000, max(200, 0.5e9 / max(ns_per_iteration, 1))))
    with tempfile.TemporaryDirectory() as d:
        trace = os.path.join(d, "trace")
        env = dict(os.environ, COMLINK_BENCH_ITERATIONS=str(iters))
        try:
            subprocess.run(["strace", "-c", "-o", trace, binary,
                            "--benchmark_filter=^%s/iterations:[0-9]+/real_time$" %
                            re.escape(name.rsplit("/real_time", 1)[0])], env=env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120,
                           check=False)
            calls = {}
            for line in open(trace):
                f = line.split()
                if len(f) >= 5 and f[0][0].isdigit() and f[-1] != "total":
                    calls[f[-1]] = int(f[3])
        except (OSError, ValueError, subprocess.TimeoutExpired):
            return None
    return {k: v / iters for k, v in calls.items()}


def num(v):
    return "%.0f" % v if v >= 10 else "%.2g" % v


def fmt_calls(c, scale, floor, limit=5):
    items = sorted(((k, v * scale) for k, v in c.items() if v * scale >= floor), key=lambda kv: -kv[1])
    return ", ".join("%s %s" % (k, num(v)) for k, v in items[:limit]) or "none"


# Calls that do the same job under another name, counted together when two
# programs are compared (socat reads a socket with read and waits in pselect6).
SAME = {"pselect6": "poll", "select": "poll", "ppoll": "poll", "recvfrom": "read",
        "sendto": "write"}


def merged(c):
    out = {}
    for k, v in c.items():
        out[SAME.get(k, k)] = out.get(SAME.get(k, k), 0) + v
    return out


def explain(ours, raw, scale, floor, who=("the library", "the baseline")):
    extra = sorted(((k, (ours.get(k, 0) - raw.get(k, 0)) * scale) for k in ours),
                   key=lambda kv: -kv[1])
    extra = [(k, v) for k, v in extra if v >= floor]
    if not extra:
        return ("%s makes no more system calls than %s here; the gap is "
                "time spent in user space or in the kernel per call, or this machine's noise" % who)
    return "; ".join("%s more `%s`%s" % (num(v), k, " (%s)" % WHY[k] if k in WHY else "")
                     for k, v in extra[:3])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("json", nargs="+")
    ap.add_argument("--bridge")
    ap.add_argument("--out", required=True)
    ap.add_argument("--dat", required=True)
    ap.add_argument("--no-strace", action="store_true")
    a = ap.parse_args()

    rows = library_rows(medians(a.json))
    lib = [r for r in rows if isinstance(r, Row)]
    idle = [r for r in rows if not isinstance(r, Row)]
    bridge = json.load(open(a.bridge)) if a.bridge and os.path.exists(a.bridge) else None

    L = []
    w = L.append
    w("# Performance")
    w("")
    w("Every figure below compares the library with a fair baseline measured in the same run on "
      "the same machine: the calls that a careful C programmer would write by hand, the standard "
      "library's stream doing the same work, or socat on the same job. Library figures are medians "
      "of 7 repetitions of `build/default/bench/comlink_bench` (Google Benchmark, run in random "
      "order, real time); bridge figures are medians of interleaved runs of "
      "`bench/bridge_vs_socat.py`. The machine is a virtual machine shared with other work, where "
      "a system call costs about 0.5 us: read the ratios, not the absolute figures, and allow for "
      "several percent of noise between runs.")
    w("")
    w("Regenerate this page and the chart with `scripts/perf-report` (it installs gnuplot and strace "
      "if they are missing; about ten minutes).")
    w("")
    w("Run of %s UTC." % datetime.datetime.utcnow().strftime("%Y-%m-%d %H:%M"))
    w("")
    w("![speed relative to each baseline](performance.png)")
    w("")
    w("## The library against hand-written calls")
    w("")
    w("- **Throughput**: the same sizes on both sides: reads of the same size as the channel is "
      "asked for, sends of the same blocks on a descriptor of the same kind. The raw side uses "
      "blocking calls; pipe sends run on TPipe's own ends (made by `Initialize`) and on a blocking "
      "end adopted with `ConnectServer`, from 1 to 65535 bytes, into a 1 MiB pipe that a thread "
      "empties in passes a few microseconds apart (it never waits in poll, so no write pays for "
      "waking it). The serial channel runs on a pty.")
    w("- **BufferByte**: one byte queued per call against a 128-byte buffer kept by hand and "
      "written with one `write`/`send` when full.")
    w("- **One-byte round trip**: a byte out and its echo back (a thread echoes over loopback TCP "
      "and the pty, a child process over the pipes); the raw side uses blocking calls. Over pipes "
      "the channel runs on its own ends (the server's side, the child on the far ends) and on "
      "ends adopted with `ConnectServer` (the child's side).")
    w("- **Console output**: 4096-byte blocks of 80-byte lines, LF written as CR LF. To a pty (in raw "
      "mode, so the terminal adds nothing) the baseline translates each block and `fwrite`s it to a "
      "line-buffered stdio stream, which writes up to the last LF at once; to a pipe and a file it "
      "`write`s each translated block. `BufferBytes` leaves the flushing to the stream (after the "
      "last LF of each call on a terminal, when its 8 KiB buffer fills elsewhere); `SendBytes` "
      "flushes after each block.")
    w("")
    w("| transport | what is compared | baseline | comlink | comlink vs baseline | target |")
    w("|---|---|---|---|---|---|")
    order = {"TCP": 0, "pipe": 1, "serial (pty)": 2, "console": 3}
    def size_key(r):
        m = re.search(r"/(\d+)/", r.ours_name)
        return int(m.group(1)) if m else 0

    lib.sort(key=lambda r: (order[r.transport], r.what.split(" ")[0], "adopted" in r.what,
                            size_key(r), r.ours_name))
    for r in lib:
        base, ours, ratio = r.cells()
        if r.target is None:
            goal = "-"
        elif r.unit == "MB/s":
            goal = "at least %.2g" % r.target
        elif r.what.startswith("BufferByte"):
            goal = "speed at least 0.9 (time at most %.2fx)" % r.target
        else:
            goal = "at most %.2fx" % r.target
        w("| %s | %s | %s | %s | %s | %s%s |" % (r.transport, r.what, base, ours, ratio, goal,
                                                 {True: " (met)", False: " (missed)", None: ""}[r.met()]))
    w("")
    if idle:
        w("Idle waits (a thread blocked in a read on a silent line, or in a send into a full pipe "
          "nobody reads) and the delay from another thread setting `Abort` to the call returning:")
        w("")
        w("| transport | CPU share of the waiting thread | Abort seen after | target |")
        w("|---|---|---|---|")
        for _, t, b in idle:
            w("| %s | %.2f%% of a core | %.2f ms | well under 1%% of a core; within the 4 ms wait bound |"
              % (t, 100 * b["cpu_share"], b["abort_ms"]))
        w("")

    bridge_rows = []
    w("## `comlink bridge` against socat")
    w("")
    if not bridge or "jobs" not in bridge:
        w("Not measured in this run: %s." % (bridge or {}).get("skipped", "no bridge results"))
    else:
        w("Both relays are started by the benchmark with side A a TCP listener on loopback "
          "(`comlink bridge listen:0 B` and `socat TCP-LISTEN:P,bind=127.0.0.1 B`), or between "
          "their standard input and output and a TCP connection (`comlink bridge stdio tcp:H:P`, "
          "`socat STDIO TCP:H:P`). Bulk jobs move "
          "256 MiB (64 MiB over a pty) as fast as the peers take it; ptys come from openpty in raw "
          "mode (socat opens the slave with `rawer`). socat runs with its default 8 KiB buffer and "
          "with `-b 131072` (the buffer comlink reads into); the socat column is the faster of the "
          "two. CPU is the relay process's own user and system "
          "time (its child `cat` is not counted) per GiB it carried, both directions together. "
          "Medians of %d interleaved runs of each." % bridge.get("reps", 0))
        w("")
        w("| job | comlink | socat | comlink vs socat | CPU: comlink | CPU: socat | target |")
        w("|---|---|---|---|---|---|---|")
        for j in bridge["jobs"]:
            c, s = j.get("comlink"), j.get("socat")
            if not c or not s:
                continue
            if "rtt_us" in c:
                ratio = c["rtt_us"] / s["rtt_us"]
                met = ratio <= 1.0
                cpu = lambda e: ("%.1f us per round trip" % e["cpu_us_per_round_trip"]
                                 if e.get("cpu_us_per_round_trip") is not None else "-")
                w("| %s | %.1f us | %.1f us | %.2fx socat's time | %s | %s | no slower than socat%s |"
                  % (j["what"], c["rtt_us"], s["rtt_us"], ratio, cpu(c), cpu(s),
                     " (met)" if met else " (missed)"))
                bridge_rows.append(("bridge " + j["job"], 1 / ratio, met, j))
            else:
                ratio = c["mb_per_s"] / s["mb_per_s"]
                cc, sc = c.get("cpu_s_per_gib"), s.get("cpu_s_per_gib")
                met = ratio >= 1.0 and (cc is None or sc is None or cc <= sc)
                cpu = lambda v: "%.2f s/GiB" % v if v is not None else "-"
                w("| %s | %.0f MB/s | %.0f MB/s | %.2f of socat's throughput | %s | %s | at least 1.0, CPU no more than socat's%s |"
                  % (j["what"], c["mb_per_s"], s["mb_per_s"], ratio, cpu(cc), cpu(sc),
                     " (met)" if met else " (missed)"))
                bridge_rows.append(("bridge " + j["job"], ratio, met, j))
        w("")

    misses = [r for r in lib if r.met() is False]
    bridge_misses = [b for b in bridge_rows if not b[2]]
    w("## Where a target is missed, and why")
    w("")
    if not misses and not bridge_misses:
        w("Every target is met in this run.")
    else:
        w("Where comlink makes the same system calls as its baseline, a miss is most likely this "
          "machine's noise: such pairs have moved by 10-20% from one run to the next here (the "
          "spread of the 7 repetitions is in the JSON that `scripts/perf-report` leaves in "
          "`build/default/`).")
        w("")
    guarded = False
    for r in misses:
        scale = 128 if r.per == "per 128 bytes" else 1
        line = "- **%s, %s: %s.**" % (r.transport, r.what, r.cells()[2])
        if not a.no_strace:
            o = strace_counts(a.binary, r.ours_name, r.ours["real_time"])
            b = strace_counts(a.binary, r.raw_name, r.raw["real_time"])
            if o and b:
                if o.get("rt_sigprocmask", 0) > b.get("rt_sigprocmask", 0) + 0.1:
                    guarded = True
                line += " System calls %s (strace -c): comlink %s; baseline %s. Cause: %s." % (
                    r.per, fmt_calls(o, scale, 0.05), fmt_calls(b, scale, 0.05),
                    explain(o, b, scale, 0.1))
        if "Byte_" in r.ours_name:
            line += " " + BYTE_NOTE
        w(line)
    for label, ratio, _, j in bridge_misses:
        line = "- **bridge, %s: %.2f of socat%s.**" % (
            j["what"], ratio, "'s speed" if "rtt_us" in j.get("comlink", {}) else "'s throughput")
        sc = j.get("syscalls_per_mib") or {}
        if sc.get("comlink") and sc.get("socat"):
            line += " System calls per MiB carried (strace -c): comlink %s; socat %s. Cause: %s." % (
                fmt_calls(merged(sc["comlink"]), 1, 1), fmt_calls(merged(sc["socat"]), 1, 1),
                explain(merged(sc["comlink"]), merged(sc["socat"]), 1, 10, ("comlink", "socat")))
            line += (" (Counts include each process's start-up; `read` stands for read and recv, "
                     "`write` for write and send, `poll` for every readiness wait.)")
        w(line)
    w("")
    if guarded:
        w(GUARD_NOTE)
        w("")
    open(a.out, "w").write("\n".join(L) + "\n")

    with open(a.dat, "w") as f:
        i = 0
        for r in lib:
            short = re.sub(r",? against [^,]*(, fflush after each)?", "", r.what)
            short = re.sub(r"of 4096 bytes of 80-byte lines ", "", short)
            f.write('%d "%s %s" %.3f\n' % (i, r.transport, short.replace('"', "'"), r.speed))
            i += 1
        for label, ratio, _, _ in bridge_rows:
            f.write('%d "%s (vs socat)" %.3f\n' % (i, label.replace("_", " "), ratio))
            i += 1
    print("\n".join(L))


if __name__ == "__main__":
    main()
