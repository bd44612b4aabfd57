#!/usr/bin/env bash
# sentrel against the reference proxies, all in front of the same nginx child.
#
#   bench/sentrel_bench.sh [build-dir]        (default: build-sent beside this script's repository)
#
# What it measures (wrk): requests/s and p99 latency for a 1 KiB response at 50 connections, MiB/s
# for a 1 MiB file at 8 connections, through sentrel / nginx as a reverse proxy / Go's standard
# single-host reverse proxy (default transport, and with a larger idle pool), each compared with
# the child served directly. RSS of sentrel idle and under 1,000 connections. Then slowhttptest
# (slow headers) against sentrel while a normal client keeps asking.
#
# This machine's speed drifts by tens of percent within a minute, so every proxy slice is run
# right after a direct slice and each ratio compares those neighbours; the proxy and the child are
# pinned to CPU 0, wrk to CPU 1. Installs nginx, wrk, golang-go and slowhttptest when missing.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build-sent}
SENTREL=$BUILD/bin/sentrel
SLICE=${SLICE:-4}     # seconds per wrk slice
ROUNDS=${ROUNDS:-3}   # direct/proxy pairs per measurement

need=()
for tool in nginx:nginx wrk:wrk go:golang-go slowhttptest:slowhttptest; do
  command -v "${tool%%:*}" >/dev/null 2>&1 || need+=("${tool##*:}")
done
if ((${#need[@]})); then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi
[[ -x $SENTREL ]] || { echo "build sentrel first: ninja -C $BUILD sentrel" >&2; exit 1; }

WORK=$(mktemp -d /tmp/sentrel-bench-XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  sleep 0.5
  for p in "${PIDS[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$1/" -H "X-Sentrel-Token: tok" && return 0; sleep 0.1; done; return 1; }

CHILD=$(free_port); SENT=$(free_port); NGX=$(free_port); GO1=$(free_port); GO2=$(free_port)
mkdir -p "$WORK/www" "$WORK/logs"
chmod 755 "$WORK" "$WORK/www"  # nginx's workers run as an unprivileged user
head -c 1024 /dev/urandom >"$WORK/www/1k"
head -c $((1024 * 1024)) /dev/urandom >"$WORK/www/1m"
chmod 644 "$WORK/www/1k" "$WORK/www/1m"

nginx_conf() {  # name, body of the server block
  cat >"$WORK/$1.conf" <<EOF
worker_processes 1;
pid $WORK/$1.pid;
error_log $WORK/logs/$1.err;
events { worker_connections 8192; }
http {
  access_log off;
  client_body_temp_path $WORK/logs/$1-body;
  proxy_temp_path $WORK/logs/$1-proxy;
  fastcgi_temp_path $WORK/logs/$1-fcgi;
  uwsgi_temp_path $WORK/logs/$1-uwsgi;
  scgi_temp_path $WORK/logs/$1-scgi;
  keepalive_requests 1000000;
  $2
}
EOF
}
nginx_conf child "server { listen 127.0.0.1:$CHILD; root $WORK/www; location / { } }"
nginx_conf proxy "upstream child { server 127.0.0.1:$CHILD; keepalive 64; }
  server { listen 127.0.0.1:$NGX; location / { proxy_pass http://child; proxy_http_version 1.1;
    proxy_set_header Connection \"\"; proxy_buffering on; } }"

cat >"$WORK/goproxy.go" <<'EOF'
package main

import (
	"log"
	"net/http"
	"net/http/httputil"
	"net/url"
	"os"
)

func main() {
	target, _ := url.Parse("http://127.0.0.1:" + os.Args[2])
	p := httputil.NewSingleHostReverseProxy(target)
	if len(os.Args) > 3 && os.Args[3] == "pool" {
		t := http.DefaultTransport.(*http.Transport).Clone()
		t.MaxIdleConnsPerHost = 256
		p.Transport = t
	}
	log.Fatal(http.ListenAndServe("127.0.0.1:"+os.Args[1], p))
}
EOF
(cd "$WORK" && GOCACHE=$WORK/gocache GOPATH=$WORK/gopath go build -o goproxy goproxy.go)

# sentrel runs nginx as its child; the other proxies front that same child.
SENTREL_TOKEN=tok taskset -c 0 "$SENTREL" --listen-port "$SENT" --child-port "$CHILD" -- \
  nginx -c "$WORK/child.conf" -g 'daemon off;' >"$WORK/logs/sentrel.out" 2>"$WORK/logs/sentrel.err" &
PIDS+=($!); SENTREL_PID=$!
wait_port "$SENT"
taskset -c 0 nginx -c "$WORK/proxy.conf" -g 'daemon off;' & PIDS+=($!)
GOMAXPROCS=1 taskset -c 0 "$WORK/goproxy" "$GO1" "$CHILD" 2>"$WORK/logs/go1.err" & PIDS+=($!)
GOMAXPROCS=1 taskset -c 0 "$WORK/goproxy" "$GO2" "$CHILD" pool 2>"$WORK/logs/go2.err" & PIDS+=($!)
for p in "$NGX" "$GO1" "$GO2"; do wait_port "$p"; done
for p in "$CHILD" "$SENT"; do
  size=$(curl -s -o /dev/null -w '%{size_download}' -H 'X-Sentrel-Token: tok' "http://127.0.0.1:$p/1m")
  [[ $size == 1048576 ]] || { echo "the child does not serve /1m (got $size bytes)" >&2; exit 1; }
done

rss() { awk '/VmRSS/ {printf "%.1f", $2/1024}' "/proc/$1/status"; }
echo "sentrel RSS idle: $(rss "$SENTREL_PID") MiB"

# One wrk slice; prints "req/s p99-ms MiB/s".
slice() {  # port, path, connections
  taskset -c 1 wrk -t1 -c"$3" -d"${SLICE}s" --latency -H 'X-Sentrel-Token: tok' "http://127.0.0.1:$1$2" |
    awk '/Requests\/sec/ {r=$2}
         /^ +99%/ {v=$2; if (v ~ /us$/) p=v/1000; else if (v ~ /ms$/) p=v+0; else p=v*1000}
         /Transfer\/sec/ {t=$2; if (t ~ /GB/) m=t*1024; else if (t ~ /MB/) m=t+0; else m=t/1024}
         END {printf "%s %s %s\n", r, p, m}'
}

# Alternates direct and proxy slices; prints the sums for both.
compare() {  # name, proxy port, path, connections
  local dr=0 dp=0 dm=0 pr=0 pp=0 pm=0
  for _ in $(seq "$ROUNDS"); do
    read -r r p m < <(slice "$CHILD" "$3" "$4"); dr=$(echo "$dr+$r" | bc -l); dp=$(echo "$dp+$p" | bc -l); dm=$(echo "$dm+$m" | bc -l)
    read -r r p m < <(slice "$2" "$3" "$4"); pr=$(echo "$pr+$r" | bc -l); pp=$(echo "$pp+$p" | bc -l); pm=$(echo "$pm+$m" | bc -l)
  done
  printf "%-22s %-4s c=%-4s direct %9.0f req/s p99 %7.2f ms %8.1f MiB/s | proxy %9.0f req/s p99 %7.2f ms %8.1f MiB/s | ratio req/s %.2f p99 %.2f MiB/s %.2f\n" \
    "$1" "$3" "$4" "$(echo "$dr/$ROUNDS" | bc -l)" "$(echo "$dp/$ROUNDS" | bc -l)" "$(echo "$dm/$ROUNDS" | bc -l)" \
    "$(echo "$pr/$ROUNDS" | bc -l)" "$(echo "$pp/$ROUNDS" | bc -l)" "$(echo "$pm/$ROUNDS" | bc -l)" \
    "$(echo "$pr/$dr" | bc -l)" "$(echo "$pp/$dp" | bc -l)" "$(echo "$pm/$dm" | bc -l)"
}

command -v bc >/dev/null || { apt-get install -y -qq bc >/dev/null; }
for target in "sentrel:$SENT" "nginx-proxy:$NGX" "go-proxy:$GO1" "go-proxy-pool:$GO2"; do
  compare "${target%%:*}" "${target##*:}" /1k 50
  compare "${target%%:*}" "${target##*:}" /1m 8
done

# RSS under 1,000 connections: sampled in the middle of a slice.
taskset -c 1 wrk -t1 -c1000 -d"${SLICE}s" -H 'X-Sentrel-Token: tok' "http://127.0.0.1:$SENT/1k" >/dev/null &
WRK=$!
sleep $((SLICE / 2))
echo "sentrel RSS under 1000 connections: $(rss "$SENTREL_PID") MiB (peak so far $(awk '/VmHWM/ {printf "%.1f", $2/1024}' /proc/$SENTREL_PID/status) MiB)"
wait "$WRK"

# Slow headers: many clients trickle their headers; a normal client must still be served.
slowhttptest -H -c 1000 -i 5 -r 200 -l 20 -s 8192 -t GET -u "http://127.0.0.1:$SENT/1k" -p 3 >"$WORK/logs/slow.out" 2>&1 &
SLOW=$!
sleep 5
ok=0; total=0
for _ in $(seq 20); do
  total=$((total + 1))
  code=$(curl -s -m 3 -o /dev/null -w '%{http_code}' -H 'X-Sentrel-Token: tok' "http://127.0.0.1:$SENT/1k" || true)
  [[ $code == 200 ]] && ok=$((ok + 1))
  sleep 0.5
done
wait "$SLOW" || true
echo "during slowhttptest (slow headers, 1000 connections): normal client served $ok/$total"
grep -E "closed|pending|connected|service available" "$WORK/logs/slow.out" | tail -4 || true
echo "sentrel RSS after slowhttptest: $(rss "$SENTREL_PID") MiB"
