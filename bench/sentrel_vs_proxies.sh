#!/usr/bin/env bash
# sentrel side by side with nginx and HAProxy as session proxies, measured by the shared proxy
# benchmark (its README says what each figure means): 1 KiB at 50 connections, 1 MiB at 8, 1,000
# connections, resident memory and the WebSocket round trip, each ratio taken against the backend
# served directly in slices interleaved with the proxy's.
#
#   bench/sentrel_vs_proxies.sh [build-dir] [targets...]
#
# build-dir defaults to build/ of this checkout; targets default to "direct nginx haproxy product"
# (sentrel is the target "product", or $PROXY_NAME).
# The harness takes the machine lock itself; run this unwrapped. ROUNDS=3 gives medians of three
# rounds. The harness lives in ../shared/bench/proxy beside the checkout, or in $PROXY_BENCH.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}
shift || true
HARNESS=${PROXY_BENCH:-$ROOT/../../shared/bench/proxy}
[[ -x $HARNESS/run.sh ]] || HARNESS=/work/shared/bench/proxy
[[ -x $HARNESS/run.sh ]] || { echo "proxy benchmark not found: set PROXY_BENCH" >&2; exit 1; }
SENTREL=$BUILD/bin/sentrel
[[ -x $SENTREL ]] || { echo "build sentrel first: ninja -C $BUILD sentrel" >&2; exit 1; }

targets=("$@")
((${#targets[@]})) || targets=(direct nginx haproxy "${PROXY_NAME:-product}")
PROXY_CMD=$SENTREL exec "$HARNESS/run.sh" "${targets[@]}"
