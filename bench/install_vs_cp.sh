#!/usr/bin/env bash
# InstallToDir against `cp -a` on a generated server-like tree: deep directories of small files, a few
# large binaries, symbolic links, executables and a read-only directory (about 250 MB in about
# 20,000 files by default). Both copy the same tree within one file system, with warm caches; each is
# run RUNS times in alternating order after a sync, and the medians are compared.
#
#   bench/install_vs_cp.sh                 # FILES=20000 MB=250 RUNS=5
#   FILES=5000 MB=60 bench/install_vs_cp.sh
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build-inst-bench}
FILES=${FILES:-20000}
MB=${MB:-250}
RUNS=${RUNS:-5}

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DBENCH=ON >/dev/null
ninja -C "$BUILD" installer_bench_driver >/dev/null
DRIVER=$BUILD/bin/installer_bench_driver

WORK=$(mktemp -d "${TMPDIR:-/tmp}/install-bench-XXXXXX")
trap 'chmod -R u+rwx "$WORK" 2>/dev/null || true; rm -rf "$WORK"' EXIT

python3 - "$WORK/src" "$FILES" "$MB" <<'PY'
import os, random, sys
root, nfiles, mb = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
random.seed(7)
blob = os.urandom(8 << 20)
def write(path, size, mode):
    with open(path, "wb") as f:
        while size > 0:
            n = min(size, len(blob))
            off = random.randrange(0, len(blob) - n + 1)
            f.write(blob[off:off + n])
            size -= n
    os.chmod(path, mode)
total = mb << 20
big = total * 6 // 10          # a few large binaries hold most of the bytes
nbig, nro, nlinks = 4, 200, 500
os.makedirs(root + "/bin")
for i in range(nbig):
    write(f"{root}/bin/big-{i}", big // nbig, 0o755)
dirs = []
for a in range(25):
    for b in range(8):
        d = f"{root}/lib/mod{a:02d}/pkg{b}/src/deep/er"
        os.makedirs(d)
        dirs.append(d)
nsmall = nfiles - nbig - nro - nlinks
avg = (total - big) // nsmall
for i in range(nsmall):
    size = random.randint(avg // 4, avg * 7 // 4)
    write(f"{dirs[i % len(dirs)]}/f{i:05d}.js", size, 0o755 if i % 40 == 0 else 0o644)
for i in range(nlinks):
    os.symlink(f"../../../../../../bin/big-{i % nbig}", f"{dirs[i % len(dirs)]}/link{i}")
ro = root + "/share/readonly"
os.makedirs(ro)
for i in range(nro):
    write(f"{ro}/doc{i}.txt", 2048, 0o444)
os.chmod(ro, 0o555)
PY

echo "tree: $(find "$WORK/src" | wc -l) entries, $(du -sm "$WORK/src" | cut -f1) MB"

now() { date +%s%N; }
run_cp() { cp -a "$WORK/src" "$WORK/cp-copy"; }
run_install() { "$DRIVER" install "$WORK/src" "$WORK/install" 2025.09.0-1; }
clear() { chmod -R u+rwx "$WORK/cp-copy" "$WORK/install" 2>/dev/null || true; rm -rf "$WORK/cp-copy" "$WORK/install"; sync; }

# Warm-up, and a check that both produce the same tree (types, modes, sizes, link targets).
clear; run_cp; run_install
listing() { (cd "$1" && find . -printf '%p %y %m %s %l\n' | sort); }
if ! diff <(listing "$WORK/cp-copy") <(listing "$WORK/install/2025.09.0-1") >/dev/null; then
  echo "the two copies differ" >&2
  exit 1
fi

cp_times=() ; inst_times=()
for ((i = 0; i < RUNS; i++)); do
  for tool in cp install; do
    if (( i % 2 )); then tool=$([[ $tool == cp ]] && echo install || echo cp); fi
    clear
    s=$(now)
    if [[ $tool == cp ]]; then run_cp; else run_install; fi
    e=$(now)
    ms=$(( (e - s) / 1000000 ))
    if [[ $tool == cp ]]; then cp_times+=("$ms"); else inst_times+=("$ms"); fi
  done
done
clear

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
cp_med=$(median "${cp_times[@]}")
inst_med=$(median "${inst_times[@]}")
echo "cp -a        runs (ms): ${cp_times[*]}  median $cp_med"
echo "InstallToDir runs (ms): ${inst_times[*]}  median $inst_med"
awk -v a="$inst_med" -v b="$cp_med" 'BEGIN { printf "InstallToDir / cp -a = %.3f\n", a / b }'
