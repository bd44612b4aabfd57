#!/usr/bin/env bash
# What many sentrel sessions cost a host together: proportional and private memory per session.
#
#   bench/sentrel_pss.sh [build-dir] [sessions]     (defaults: build beside this script, 100)
#
# Starts <sessions> sentrel processes, each in front of its own sentrel_child (the tests' small HTTP
# stand-in), waits until every one answers through its proxy, then reads /proc/<pid>/smaps_rollup of
# each sentrel. The resident size (RSS) counts every page of every shared library in full in every
# process; the proportional size (PSS) divides each shared page among the processes that map it; the
# private memory (USS: Private_Clean + Private_Dirty) is what one more session adds. A host running
# many sessions pays PSS per session, and USS for one more.
#
# SENTREL=<path> measures another sentrel binary (e.g. one built from an older tree); SENTREL_CHILD
# likewise for the child. Bounded: readiness is given TIMEOUT seconds (default 60); everything started
# is stopped by its process id on exit.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}
SESSIONS=${2:-100}
SENTREL=${SENTREL:-$BUILD/bin/sentrel}
CHILD=${SENTREL_CHILD:-$BUILD/bin/sentrel_child}
TIMEOUT=${TIMEOUT:-60}
[[ -x $SENTREL ]] || { echo "build sentrel first: ninja -C $BUILD sentrel" >&2; exit 1; }
[[ -x $CHILD ]] || { echo "build the child first: ninja -C $BUILD sentrel_child" >&2; exit 1; }

WORK=$(mktemp -d /tmp/sentrel-pss-XXXXXX)
PIDS=()        # the sentrel processes
CHILD_PIDS=()  # their children, once known
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for _ in $(seq 50); do
    alive=0
    for p in "${PIDS[@]}" "${CHILD_PIDS[@]}"; do kill -0 "$p" 2>/dev/null && alive=1 && break; done
    ((alive)) || break
    sleep 0.1
  done
  for p in "${PIDS[@]}" "${CHILD_PIDS[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# Loopback ports nobody listens on, two per session (its own and its child's), all bound at once so
# that none repeats. A child on a port the kernel picks could take a session's port before that session
# binds it, and then answer for it.
mapfile -t PORTS < <(python3 - "$((2 * SESSIONS))" <<'EOF'
import socket, sys
socks = []
for _ in range(int(sys.argv[1])):
    s = socket.socket(); s.bind(("127.0.0.1", 0)); socks.append(s)
for s in socks: print(s.getsockname()[1])
EOF
)

for ((i = 0; i < SESSIONS; i++)); do
  SENTREL_TOKEN=tok "$SENTREL" --listen-port "${PORTS[i]}" --child-port "${PORTS[SESSIONS + i]}" -- "$CHILD" http '{child-port}' \
    >"$WORK/$i.out" 2>"$WORK/$i.err" &
  PIDS+=($!)
done

# Serving: the proxy answers a request with the child's answer.
serving() { curl -s -o /dev/null -m 2 -w '%{http_code}' -H 'X-Sentrel-Token: tok' "http://127.0.0.1:$1/" | grep -q '^200$'; }
deadline=$((SECONDS + TIMEOUT))
for ((i = 0; i < SESSIONS; i++)); do
  until serving "${PORTS[i]}"; do
    kill -0 "${PIDS[i]}" 2>/dev/null || { echo "session $i exited: $(tail -n 3 "$WORK/$i.err")" >&2; exit 1; }
    ((SECONDS < deadline)) || { echo "session $i is not serving after ${TIMEOUT} s" >&2; exit 1; }
    sleep 0.1
  done
done
for p in "${PIDS[@]}"; do
  for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do CHILD_PIDS+=("$c"); done
done

# One line per session, in KiB: Rss Pss Private.
for p in "${PIDS[@]}"; do
  awk '/^Rss:/ {r=$2} /^Pss:/ {s=$2} /^Private_(Clean|Dirty):/ {u+=$2} END {print r, s, u}' "/proc/$p/smaps_rollup"
done >"$WORK/figures"

echo "sentrel: $SENTREL ($(stat -c %s "$SENTREL") bytes, $(ldd "$SENTREL" | wc -l) mapped libraries)"
echo "sessions serving: $SESSIONS"
awk '{for (k = 1; k <= 3; k++) {sum[k] += $k; if (NR == 1 || $k < min[k]) min[k] = $k; if ($k > max[k]) max[k] = $k}}
  END {
    split("RSS PSS private", name, " ")
    printf "%-8s %8s %8s %8s  (MiB per session)\n", "", "mean", "min", "max"
    for (k = 1; k <= 3; k++) printf "%-8s %8.2f %8.2f %8.2f\n", name[k], sum[k]/NR/1024, min[k]/1024, max[k]/1024
  }' "$WORK/figures"
