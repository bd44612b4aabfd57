#!/usr/bin/env python3
"""Where a process's resident memory goes at its peak.

Runs a command, samples /proc/PID/smaps of the command's process every INTERVAL ms (default 20) and
keeps the sample with the largest total Rss. Prints that sample split into groups: each shared
library (its code and data pages), the program itself, the heap, other anonymous mappings (malloc
arenas of threads, large malloc blocks, thread stacks; the stack of the main thread apart), and the
rest. Anonymous mappings of 8 MiB + guard page size are counted as thread stacks.

usage: rss_breakdown.py [--interval MS] [--top N] -- COMMAND [ARGS...]
The kernel's peak (ru_maxrss, what GNU time reports) is printed too. The command's exit status is returned; its output goes where ours goes.
"""
import argparse
import os
import subprocess
import sys
import time
from collections import defaultdict


def read_smaps(pid):
    groups = defaultdict(lambda: defaultdict(int))
    anon = []  # (size KiB, Rss KiB, address) of each anonymous mapping
    start = 0
    total = 0
    name = None
    size = 0
    try:
        with open(f"/proc/{pid}/smaps") as f:
            for line in f:
                first = line.split(None, 1)[0]
                if "-" in first and not first.endswith(":"):
                    parts = line.split()
                    name = parts[5] if len(parts) > 5 else "[anon]"
                    lo, hi = (int(x, 16) for x in first.split("-"))
                    start = lo
                    size = hi - lo
                    continue
                if not first.endswith(":"):
                    continue
                key = first[:-1]
                if key not in ("Rss", "Anonymous", "Private_Clean", "Private_Dirty", "Shared_Clean"):
                    continue
                kb = int(line.split()[1])
                g = classify(name, size)
                groups[g][key] += kb
                if key == "Rss":
                    total += kb
                    groups[g]["maps"] += 1
                    if name == "[anon]" and kb:
                        anon.append((size >> 10, kb, start))
    except (FileNotFoundError, ProcessLookupError, PermissionError):
        return None, 0
    groups["__anon_list"] = anon
    return groups, total


def classify(name, size):
    if name == "[anon]":
        # glibc thread stacks: 8 MiB by default (RLIMIT_STACK), allocated with their guard page.
        if size in (8 << 20, (8 << 20) + 4096):
            return "anon: thread stacks (8 MiB mappings)"
        if size == 64 << 20 or size == 128 << 20 or size == 132 << 20:
            return "anon: malloc arenas (64 MiB reservations)"
        return "anon: other (large malloc blocks, arenas, misc)"
    if name in ("[heap]", "[stack]", "[vvar]", "[vdso]", "[vsyscall]"):
        return name
    return os.path.basename(name)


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
    p = subprocess.Popen(cmd)
    best, best_total, best_t = None, 0, 0.0
    start = time.monotonic()
    while True:
        pid, status, usage = os.wait4(p.pid, os.WNOHANG)
        if pid == p.pid:
            break
        groups, total = read_smaps(p.pid)
        if groups is not None and total > best_total:
            best, best_total, best_t = groups, total, time.monotonic() - start
            if a.dump:
                try:
                    with open(f"/proc/{p.pid}/smaps") as f:
                        raw = f.read()
                    with open(a.dump, "w") as f:
                        f.write(raw)
                except OSError:
                    pass
        time.sleep(a.interval / 1000)
    rc = os.waitstatus_to_exitcode(status)
    p.returncode = rc
    out = sys.stderr
    print(f"peak sampled Rss {best_total / 1024:.2f} MiB at {best_t:.2f} s of {time.monotonic() - start:.2f} s; "
          f"kernel's maxrss of the process {usage.ru_maxrss / 1024:.2f} MiB", file=out)
    if best:
        anon = best.pop("__anon_list")
        rows = sorted(best.items(), key=lambda kv: -kv[1]["Rss"])
        print(f"{'group':44} {'Rss':>7} {'Anon':>7} {'PrivCl':>7} {'PrivDi':>7} {'ShCl':>7}  (KiB)", file=out)
        libs = sum(v["Rss"] for k, v in best.items() if ".so" in k)
        for k, v in rows[: a.top]:
            print(f"{k[:44]:44} {v['Rss']:7} {v['Anonymous']:7} {v['Private_Clean']:7} "
                  f"{v['Private_Dirty']:7} {v['Shared_Clean']:7}", file=out)
        print(f"shared libraries together: {libs / 1024:.2f} MiB", file=out)
        anon.sort(key=lambda m: -m[1])
        print("largest anonymous mappings, size/Rss KiB @address: " +
              ", ".join(f"{s}/{r}@{a:x}" for s, r, a in anon[:8]), file=out)
    return rc


if __name__ == "__main__":
    sys.exit(main())
