#!/usr/bin/env bash
# DownloadToTempFile against `curl -o` on loopback: both fetch the same body from the same CDN
# stand-in (cdn_standin serving a directory), with warm page cache, RUNS times each in alternating
# order. Reports the median throughput of each, their ratio, and the peak resident memory of each
# process (from /usr/bin/time -v), which must not grow with the body size.
#
#   bench/download.sh                  # MB=1024 RUNS=3, plain HTTP
#   MB=256 RUNS=5 TLS=1 bench/download.sh
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build-dl-bench}
MB=${MB:-1024}
RUNS=${RUNS:-3}
TLS=${TLS:-0}

if [ ! -x /usr/bin/time ] || ! command -v curl >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q time curl >/dev/null
fi

cmake -S "$ROOT" -B "$BUILD" -G Ninja >/dev/null
ninja -C "$BUILD" cdn_standin downloader_bench_driver >/dev/null
DRIVER=$BUILD/bin/downloader_bench_driver

WORK=$(mktemp -d "${TMPDIR:-/tmp}/download-bench-XXXXXX")
SERVER_PID=""
cleanup() {
  if [ -n "$SERVER_PID" ]; then kill "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/root" "$WORK/out"
head -c "$((MB << 20))" /dev/urandom >"$WORK/root/body.bin"
cat "$WORK/root/body.bin" >/dev/null   # warm the page cache

tls_flag=()
if [ "$TLS" = 1 ]; then tls_flag=(--tls); fi
coproc SERVER { exec "$BUILD/bin/cdn_standin" --root "$WORK/root" "${tls_flag[@]}"; }
SERVER_PID=$SERVER_PID
read -r line <&"${SERVER[0]}"
URL=$(sed -n 's/.*url=\([^ ]*\).*/\1/p' <<<"$line")/body.bin
CA=$(sed -n 's/.*ca_file=\([^ ]*\).*/\1/p' <<<"$line")
curl_ca=()
if [ -n "$CA" ]; then export SSL_CERT_FILE=$CA; curl_ca=(--cacert "$CA"); fi
unset HTTP_PROXY HTTPS_PROXY http_proxy https_proxy

# Runs one download under /usr/bin/time; prints "seconds peak_kib".
measure() {
  local tool=$1 stats=$WORK/time.txt
  case $tool in
    curl) /usr/bin/time -v -o "$stats" curl -s -S "${curl_ca[@]}" -o "$WORK/out/curl.bin" "$URL" ;;
    liftwell) /usr/bin/time -v -o "$stats" "$DRIVER" download "$URL" "$WORK/out" >/dev/null ;;
  esac
  local secs kib
  secs=$(awk -F': ' '/Elapsed \(wall clock\)/ {n=split($2,a,":"); s=0; for(i=1;i<=n;i++) s=s*60+a[i]; print s}' "$stats")
  kib=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$stats")
  local got
  got=$(stat -c %s "$WORK"/out/* | head -1)
  [ "$got" -eq "$((MB << 20))" ] || { echo "short download by $tool: $got bytes" >&2; exit 1; }
  rm -f "$WORK"/out/*
  echo "$secs $kib"
}

declare -a curl_t lw_t curl_m lw_m
for ((i = 0; i < RUNS; i++)); do
  for tool in liftwell curl; do
    read -r s k < <(measure "$tool")
    if [ "$tool" = curl ]; then curl_t+=("$s"); curl_m+=("$k"); else lw_t+=("$s"); lw_m+=("$k"); fi
  done
done

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
max() { printf '%s\n' "$@" | sort -g | tail -1; }
ct=$(median "${curl_t[@]}"); lt=$(median "${lw_t[@]}")
awk -v mb="$MB" -v ct="$ct" -v lt="$lt" -v cm="$(max "${curl_m[@]}")" -v lm="$(max "${lw_m[@]}")" -v runs="$RUNS" \
    -v scheme="$([ "$TLS" = 1 ] && echo https || echo http)" 'BEGIN {
  printf "download of %d MiB over %s on loopback, median of %d runs\n", mb, scheme, runs
  printf "  curl -o             %7.2f s  %8.1f MiB/s  peak RSS %6.1f MiB\n", ct, mb/ct, cm/1024
  printf "  DownloadToTempFile  %7.2f s  %8.1f MiB/s  peak RSS %6.1f MiB\n", lt, mb/lt, lm/1024
  printf "  throughput ratio (DownloadToTempFile / curl): %.3f\n", ct/lt
}'
