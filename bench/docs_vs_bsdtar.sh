#!/usr/bin/env bash
# extractZip against `bsdtar -xf` on a generated documentation zip (5,000 deflated HTML-like files in
# nested folders, with directory entries). Warm caches; each is run RUNS times in alternating order
# after a sync, and the medians are compared.
#
#   bench/docs_vs_bsdtar.sh                # ENTRIES=5000 RUNS=7
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build-inst-bench}
ENTRIES=${ENTRIES:-5000}
RUNS=${RUNS:-7}

command -v bsdtar >/dev/null || apt-get install -y libarchive-tools >/dev/null
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DBENCH=ON >/dev/null
ninja -C "$BUILD" installer_bench_driver >/dev/null
DRIVER=$BUILD/bin/installer_bench_driver

WORK=$(mktemp -d "${TMPDIR:-/tmp}/docs-bench-XXXXXX")
trap 'rm -rf "$WORK"' EXIT

python3 - "$WORK/docs.zip" "$ENTRIES" <<'PY'
import random, sys, zipfile
path, n = sys.argv[1], int(sys.argv[2])
random.seed(11)
words = ["lumicore", "server", "session", "editor", "terminal", "extension", "workspace", "settings",
         "keyboard", "shortcut", "debug", "remote", "install", "upgrade", "version", "channel"]
with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
    folders = [f"docs/section{a:02d}/topic{b:02d}/" for a in range(25) for b in range(10)]
    for f in folders:
        zi = zipfile.ZipInfo(f)
        zi.external_attr = (0o40755 << 16) | 0x10
        z.writestr(zi, "")
    for i in range(n):
        body = " ".join(random.choice(words) for _ in range(random.randint(200, 3000)))
        zi = zipfile.ZipInfo(f"{folders[i % len(folders)]}page{i:05d}.html")
        zi.external_attr = 0o100644 << 16
        zi.compress_type = zipfile.ZIP_DEFLATED
        z.writestr(zi, f"<html><body><p>{body}</p></body></html>\n")
PY

echo "zip: $(du -k "$WORK/docs.zip" | cut -f1) KB, $ENTRIES files"

now() { date +%s%N; }
run_bsdtar() { mkdir "$WORK/b"; bsdtar -xf "$WORK/docs.zip" -C "$WORK/b"; }
run_extract() { mkdir "$WORK/x"; "$DRIVER" docs "$WORK/docs.zip" "$WORK/x"; }
clear() { rm -rf "$WORK/b" "$WORK/x"; sync; }

clear; run_bsdtar; run_extract
listing() { (cd "$1" && find . -printf '%p %y %m %s\n' | sort); }
if ! diff <(listing "$WORK/b") <(listing "$WORK/x") >/dev/null; then
  echo "the two extractions differ" >&2
  exit 1
fi

b_times=() ; x_times=()
for ((i = 0; i < RUNS; i++)); do
  for tool in bsdtar extract; do
    if (( i % 2 )); then tool=$([[ $tool == bsdtar ]] && echo extract || echo bsdtar); fi
    clear
    s=$(now)
    if [[ $tool == bsdtar ]]; then run_bsdtar; else run_extract; fi
    e=$(now)
    ms=$(( (e - s) / 1000000 ))
    if [[ $tool == bsdtar ]]; then b_times+=("$ms"); else x_times+=("$ms"); fi
  done
done
clear

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
b_med=$(median "${b_times[@]}")
x_med=$(median "${x_times[@]}")
echo "bsdtar -xf runs (ms): ${b_times[*]}  median $b_med"
echo "extractZip runs (ms): ${x_times[*]}  median $x_med"
awk -v a="$x_med" -v b="$b_med" 'BEGIN { printf "extractZip / bsdtar -xf = %.3f\n", a / b }'
