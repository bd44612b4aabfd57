#!/usr/bin/env bash
# VerifyChecksum against `openssl dgst -sha256` on the same file with warm page cache, RUNS times
# each in alternating order; reports the median speed of each and their ratio, and checks that both
# compute the same digest.
#
#   bench/checksum.sh                  # MB=1024 RUNS=5
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build-dl-bench}
MB=${MB:-1024}
RUNS=${RUNS:-5}

command -v openssl >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -q openssl >/dev/null

cmake -S "$ROOT" -B "$BUILD" -G Ninja >/dev/null
ninja -C "$BUILD" downloader_bench_driver >/dev/null
DRIVER=$BUILD/bin/downloader_bench_driver

WORK=$(mktemp -d "${TMPDIR:-/tmp}/checksum-bench-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
FILE=$WORK/body.bin
head -c "$((MB << 20))" /dev/urandom >"$FILE"
cat "$FILE" >/dev/null

want=$(openssl dgst -sha256 -r "$FILE" | cut -d' ' -f1)
got=$("$DRIVER" sha256 "$FILE")
[ "$want" = "$got" ] || { echo "digests differ: openssl $want, ours $got" >&2; exit 1; }

now() { date +%s.%N; }
declare -a o_t v_t
for ((i = 0; i < RUNS; i++)); do
  t0=$(now); "$DRIVER" verify "$FILE" "$want"; t1=$(now)
  openssl dgst -sha256 "$FILE" >/dev/null; t2=$(now)
  v_t+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')"); o_t+=("$(awk -v a="$t1" -v b="$t2" 'BEGIN {print b - a}')")
done

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ot=$(median "${o_t[@]}"); vt=$(median "${v_t[@]}")
awk -v mb="$MB" -v ot="$ot" -v vt="$vt" -v runs="$RUNS" 'BEGIN {
  printf "SHA-256 of %d MiB, median of %d runs\n", mb, runs
  printf "  openssl dgst -sha256  %6.3f s  %8.1f MiB/s\n", ot, mb/ot
  printf "  VerifyChecksum        %6.3f s  %8.1f MiB/s\n", vt, mb/vt
  printf "  speed ratio (VerifyChecksum / openssl): %.3f\n", ot/vt
}'
