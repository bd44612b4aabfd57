#!/usr/bin/env python3
"""Where a process's resident memory goes at its peak.

Runs a command under GNU time (whose %M is the kernel's peak RSS of the command), samples
/proc/PID/smaps of the command every INTERVAL ms (default 20) and keeps the sample with the largest
total Rss. Prints the kernel's peak and that sample split into groups: each shared library (its code
and data pages), the program itself, the heap, thread stacks (anonymous mappings of 8 MiB plus a
guard page), other anonymous mappings (malloc arenas of threads, large malloc blocks) and the rest.
A sample is a snapshot taken while the process runs; a mapping that changes during the read is
counted once.

usage: rss_breakdown.py [--interval MS] [--top N] [--dump FILE] -- COMMAND [ARGS...]
The command's exit status is returned; its output goes where ours goes.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time
from collections import defaultdict

KEYS = ("Rss", "Anonymous", "Private_Clean", "Private_Dirty", "Shared_Clean")


def read_smaps(pid):
    """{start address: (name, size, {key: KiB})}, or None when the process is gone."""
    maps = {}
    try:
        with open(f"/proc/{pid}/smaps") as f:
            text = f.read()
    except (FileNotFoundError, ProcessLookupError, PermissionError):
        return None, ""
    cur = None
    for line in text.splitlines():
        first = line.split(None, 1)[0] if line else ""
        if "-" in first and not first.endswith(":"):
            parts = line.split()
            lo, hi = (int(x, 16) for x in first.split("-"))
            name = parts[5] if len(parts) > 5 else "[anon]"
            cur = {k: 0 for k in KEYS}
            maps[lo] = (name, hi - lo, cur)
        elif cur is not None and first.endswith(":") and first[:-1] in KEYS:
            cur[first[:-1]] = int(line.split()[1])
    return maps, text


def classify(name, size):
    if name == "[anon]":
        if size in (8 << 20, (8 << 20) + 4096):
            return "anon: thread stacks (8 MiB mappings)"
        return "anon: other (arenas, large malloc blocks)"
    if name.startswith("["):
        return name
    return os.path.basename(name)


def child_of(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            kids = f.read().split()
        return int(kids[0]) if kids else None
    except OSError:
        return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--interval", type=float, default=20)
    ap.add_argument("--top", type=int, default=40)
    ap.add_argument("--dump", help="write the raw smaps of the peak sample to this file")
    ap.add_argument("cmd", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    cmd = a.cmd[1:] if a.cmd and a.cmd[0] == "--" else a.cmd
    if not cmd:
        ap.error("no command")
    with tempfile.NamedTemporaryFile("r", prefix="rss-time-") as tf:
        p = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", tf.name, *cmd])
        best, best_total, best_t, best_raw = None, 0, 0.0, ""
        start = time.monotonic()
        target = None
        while p.poll() is None:
            target = target or child_of(p.pid)
            if target:
                maps, raw = read_smaps(target)
                if maps:
                    total = sum(m[2]["Rss"] for m in maps.values())
                    if total > best_total:
                        best, best_total, best_t, best_raw = maps, total, time.monotonic() - start, raw
            time.sleep(a.interval / 1000)
        rc = p.returncode
        kernel_peak = tf.read().strip().splitlines()
    out = sys.stderr
    peak = kernel_peak[-1] if kernel_peak else "?"
    print(f"peak RSS (GNU time %M) {int(peak) / 1024 if peak.isdigit() else peak:.2f} MiB; largest sample "
          f"{best_total / 1024:.2f} MiB at {best_t:.2f} s of {time.monotonic() - start:.2f} s", file=out)
    if a.dump and best_raw:
        with open(a.dump, "w") as f:
            f.write(best_raw)
    if not best:
        return rc
    groups = defaultdict(lambda: defaultdict(int))
    for name, size, v in best.values():
        g = groups[classify(name, size)]
        for k in KEYS:
            g[k] += v[k]
    rows = sorted(groups.items(), key=lambda kv: -kv[1]["Rss"])
    print(f"{'group':44} {'Rss':>7} {'Anon':>7} {'PrivCl':>7} {'PrivDi':>7} {'ShCl':>7}  (KiB)", file=out)
    for k, v in rows[: a.top]:
        if v["Rss"]:
            print(f"{k[:44]:44} {v['Rss']:7} {v['Anonymous']:7} {v['Private_Clean']:7} "
                  f"{v['Private_Dirty']:7} {v['Shared_Clean']:7}", file=out)
    libs = sum(v["Rss"] for k, v in groups.items() if ".so" in k)
    print(f"shared libraries together: {libs / 1024:.2f} MiB", file=out)
    anon = sorted(((s >> 10, v["Rss"], lo) for lo, (n, s, v) in best.items() if n == "[anon]" and v["Rss"]),
                  key=lambda m: -m[1])
    print("largest anonymous mappings, size/Rss KiB @address: " +
          ", ".join(f"{s}/{r}@{lo:x}" for s, r, lo in anon[:8]), file=out)
    return rc


if __name__ == "__main__":
    sys.exit(main())
