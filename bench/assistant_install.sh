#!/usr/bin/env bash
# Installing a 5 MB / 500-file assistant package with liftwell's installer, against `bsdtar -xf` into a
# fresh directory followed by `chmod -R` (the system tools doing only the unpacking and the modes).
# Prints both timings and the ratio. Run by hand: bash bench/assistant_install.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build-bench-assistant}"

if ! command -v bsdtar >/dev/null; then
  apt-get install -y libarchive-tools >/dev/null
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBENCH=ON >/dev/null
ninja -C "$build" -j2 assistant_install_bench >/dev/null

out="$(mktemp)"
trap 'rm -f "$out"' EXIT
"$build/bench/assistant_install_bench" --benchmark_format=console | tee "$out"
python3 - "$out" <<'PY'
import re, sys
times = {}
for line in open(sys.argv[1]):
    m = re.match(r"(BM_\w+)/min_time:\S+/real_time\s+([\d.]+) ms", line) or re.match(r"(BM_\w+)\S*\s+([\d.]+) ms", line)
    if m:
        times[m.group(1)] = float(m.group(2))
ours, ref = times["BM_InstallPackage"], times["BM_BsdtarThenChmod"]
print(f"InstallPackage {ours:.2f} ms, bsdtar -xf + chmod -R {ref:.2f} ms, ratio {ours / ref:.2f}")
PY
