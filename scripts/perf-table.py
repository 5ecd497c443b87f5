"""Turns the benchmark JSON into the results table (ours against raw, median
of the repetitions) and the data file for the chart."""
import json
import re
import sys

runs, null_runs, table_out, dat_out = sys.argv[1:5]
rows = {}
for path in (runs, null_runs):
    for b in json.load(open(path))["benchmarks"]:
        if b.get("aggregate_name") != "median":
            continue
        m = re.match(r"^BM_(\w+?)_(Raw|Stdio|T\w+)(/[^_]*)?/real_time", b["run_name"] if "run_name" in b else b["name"])
        if not m:
            continue
        key = m.group(1) + (m.group(3) or "")
        side = "raw" if m.group(2) in ("Raw", "Stdio") else "ours"
        rows.setdefault(key, {})[side] = b

NAMES = {"Read": "ReadBytes throughput", "Send": "SendBytes throughput", "SendAdopted": "SendBytes throughput, adopted descriptor",
         "RoundTrip": "one-byte round trip", "Byte": "BufferByte per byte (raw: one write per byte)",
         "Idle": "idle wait", "ConsoleOut": "output"}
TARGET = {"Read": 0.9, "Send": 0.9, "SendAdopted": 0.9, "RoundTrip": 1.1, "ConsoleOut": 0.9}


def describe(key):
    m = re.match(r"^(Serial|Tcp|Pipe|Console)(\w+?)(/.*)?$", key)
    transport, metric, args = m.group(1), m.group(2), m.group(3) or ""
    if transport == "Console":
        metric = "ConsoleOut"
        target, flush = args.strip("/").split("/")
        args = " (%s, %s)" % ("pipe" if target == "1" else "/dev/null", "flushed each block" if flush == "1" else "buffered")
    return {"Tcp": "TCP", "Pipe": "pipe", "Serial": "serial", "Console": "console"}[transport], metric, args


def fmt_time(ns):
    return "%.0f ns" % ns if ns < 10000 else "%.1f us" % (ns / 1000)


lines = ["| transport | measure | raw | ours | ours/raw | target |", "|---|---|---|---|---|---|"]
dat = []
for key in sorted(rows, key=lambda k: (describe(k)[0], describe(k)[1], k)):
    r = rows[key]
    transport, metric, args = describe(key)
    ours = r.get("ours")
    raw = r.get("raw")
    if metric == "Idle":
        lines.append("| %s | idle wait: CPU share, delay from Abort to return | - | %.2f%% of a core, %.2f ms | - | < 2%%, < 10 ms |"
                     % (transport, 100 * ours["cpu_share"], ours["abort_ms"]))
        continue
    if metric == "SendAdopted" and not raw:
        raw = rows.get("PipeSend", {}).get("raw")
    if not ours or not raw:
        continue
    if "bytes_per_second" in ours:
        o, w = ours["bytes_per_second"], raw["bytes_per_second"]
        ratio = o / w
        cells = ("%.0f MB/s" % (w / 1e6), "%.0f MB/s" % (o / 1e6))
    else:
        o, w = ours["real_time"], raw["real_time"]
        ratio = o / w
        cells = (fmt_time(w), fmt_time(o))
    target = TARGET.get(metric)
    goal = "-" if target is None else ("at least %.1f" % target if target < 1 else "at most %.1f" % target)
    met = "" if target is None else (" (met)" if (ratio >= target if target < 1 else ratio <= target) else " (missed)")
    lines.append("| %s | %s%s | %s | %s | %.2f | %s%s |" % (transport, NAMES[metric], args, cells[0], cells[1], ratio, goal, met))
    if metric != "Byte":
        short = {"Read": "ReadBytes", "Send": "SendBytes", "SendAdopted": "SendBytes (adopted)",
                 "RoundTrip": "round trip (time)", "ConsoleOut": "output"}[metric]
        dat.append(("%s %s%s" % (transport, short, args), ratio))

open(table_out, "w").write("\n".join(lines) + "\n")
with open(dat_out, "w") as f:
    for i, (label, ratio) in enumerate(dat):
        f.write('%d "%s" %.3f\n' % (i, label.replace('"', "'"), ratio))
print("\n".join(lines))
