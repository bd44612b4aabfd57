#!/usr/bin/env bash
# A full `liftwell lumicore --yes` upgrade from the CDN stand-in (HTTPS on loopback) against the same
# work done step for step by standard tools on the same data: curl of the metadata and the archive,
# openssl dgst -sha256, cp plus sync of the staging copy, tar xzf, the server's --version, cp -a into
# the version directory, curl and bsdtar -xf of the docs bundle, rm -rf of the temporaries.
# The two alternate RUNS times in one run; medians and peak RSS are printed.
#
#   bench/lumicore_upgrade.sh                       # FILES=20000 MB=250 (about 150 MB gzipped) DOCS_MB=40
#   FILES=5000 MB=60 DOCS_MB=10 RUNS=3 bench/lumicore_upgrade.sh
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build}
FILES=${FILES:-20000}
MB=${MB:-250}
DOCS_MB=${DOCS_MB:-40}
RUNS=${RUNS:-3}

command -v bsdtar >/dev/null || apt-get install -y libarchive-tools >/dev/null
command -v zip >/dev/null || apt-get install -y zip >/dev/null
[ -x /usr/bin/time ] || apt-get install -y time >/dev/null
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$BUILD" liftwell cdn_standin >/dev/null

WORK=$(mktemp -d "${TMPDIR:-/tmp}/lumicore-bench-XXXXXX")
standin_pid=
finish() {
  if [ -n "$standin_pid" ]; then kill "$standin_pid" 2>/dev/null || true; wait "$standin_pid" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap finish EXIT

VERSION=2026.02.0-109
CDN=$WORK/cdn/lumicore/releases
mkdir -p "$CDN/vxf/x86_64" "$CDN/docs" "$WORK/src" "$WORK/docs-src" "$WORK/install/bundled" "$WORK/tmp"

echo "generating a release: $FILES files, $MB MB unpacked; docs $DOCS_MB MB" >&2
python3 - "$WORK/src/lumicore-server-$VERSION" "$FILES" "$MB" "$WORK/docs-src" "$DOCS_MB" "$VERSION" <<'PY'
import os, random, sys
top, nfiles, mb, docs, docs_mb, version = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], int(sys.argv[5]), sys.argv[6]
random.seed(11)
blob = os.urandom(8 << 20)
def content(size):
    # About 60% incompressible bytes, the rest text-like, so gzip gives roughly 0.6 of the size.
    out = bytearray()
    while len(out) < size:
        n = min(size - len(out), 4096)
        r = n * 6 // 10
        off = random.randrange(0, len(blob) - r)
        out += blob[off:off + r] + b"a" * (n - r)
    return bytes(out)
total = mb << 20
os.makedirs(top + "/bin")
dirs = [top + "/lib/m%03d/%02d" % (i // 20, i % 20) for i in range(400)]
for d in dirs: os.makedirs(d)
per = total // nfiles
for i in range(nfiles - 1):
    with open("%s/f%05d.js" % (dirs[i % len(dirs)], i), "wb") as f:
        f.write(content(max(1, int(per * random.uniform(0.2, 1.8)))))
with open(top + "/bin/lumicore-server", "w") as f:
    d, b = version.split("-")
    f.write("#!/bin/sh\necho \"Lumicore Server %s build %s\"\n" % (d, b))
os.chmod(top + "/bin/lumicore-server", 0o755)
dtotal = docs_mb << 20
for i in range(2000):
    sub = "%s/p%02d" % (docs, i % 40)
    os.makedirs(sub, exist_ok=True)
    with open("%s/page%04d.html" % (sub, i), "wb") as f:
        # Pages of a docs bundle are mostly images here: incompressible, so the zip is about DOCS_MB.
        off = random.randrange(0, len(blob) - dtotal // 2000)
        f.write(blob[off:off + dtotal // 2000])
PY
ARCHIVE=$CDN/vxf/x86_64/lumicore-forgewell-linux-x64-$VERSION.tar.gz
DOCS=$CDN/docs/lumicore-forgewell-docs-$VERSION.zip
tar czf "$ARCHIVE" -C "$WORK/src" "lumicore-server-$VERSION"
(cd "$WORK/docs-src" && zip -q -r -X "$DOCS" .)
rm -rf "$WORK/src" "$WORK/docs-src"
DIGEST=$(sha256sum "$ARCHIVE" | cut -d' ' -f1)
echo "archive $(du -m "$ARCHIVE" | cut -f1) MB, docs $(du -m "$DOCS" | cut -f1) MB" >&2

coproc STANDIN { exec "$BUILD/bin/cdn_standin" --root "$WORK/cdn" --tls; }
standin_pid=$STANDIN_PID
read -r ready <&"${STANDIN[0]}"
URL=$(sed -E 's/.*url=([^ ]+).*/\1/' <<<"$ready")
CA=$(sed -E 's/.*ca_file=([^ ]+).*/\1/' <<<"$ready")
META_URL=$URL/lumicore/releases/vxf/x86_64/all-releases.json
ARCHIVE_URL=$URL/lumicore/releases/vxf/x86_64/lumicore-forgewell-linux-x64-$VERSION.tar.gz
DOCS_URL=$URL/lumicore/releases/docs/lumicore-forgewell-docs-$VERSION.zip
cat >"$CDN/vxf/x86_64/all-releases.json" <<EOF
{"releases":[{"version":"$VERSION","pub_date":"2026-02-03","url":"$ARCHIVE_URL","sha256hash":"$DIGEST"}]}
EOF
export SSL_CERT_FILE=$CA NO_PROXY=127.0.0.1 no_proxy=127.0.0.1 TMPDIR=$WORK/tmp
INSTALL=$WORK/install

reference() {
  local t=$WORK/tmp
  curl -sS --cacert "$CA" -o "$t/meta.json" "$META_URL"
  curl -sS --cacert "$CA" -o "$t/archive.tar.gz" "$ARCHIVE_URL"
  openssl dgst -sha256 "$t/archive.tar.gz" >/dev/null
  cp "$t/archive.tar.gz" "$t/staging.tar.gz" && sync "$t/staging.tar.gz"
  mkdir "$t/extract" && tar xzf "$t/staging.tar.gz" -C "$t/extract"
  "$t/extract/lumicore-server-$VERSION/bin/lumicore-server" --version >/dev/null
  cp -a "$t/extract/lumicore-server-$VERSION" "$INSTALL/$VERSION"
  curl -sS --cacert "$CA" -o "$t/docs.zip" "$DOCS_URL"
  mkdir "$INSTALL/$VERSION/docs" && bsdtar -xf "$t/docs.zip" -C "$INSTALL/$VERSION/docs"
  rm -rf "$t/meta.json" "$t/archive.tar.gz" "$t/staging.tar.gz" "$t/extract" "$t/docs.zip"
}
ours() {
  LIFTWELL_CDN_BASE=$URL "$BUILD/bin/liftwell" -v "${LIFTWELL_V:-0}" lumicore --yes --install-dir "$INSTALL" >/dev/null
}

timed() {  # prints "seconds max_rss_kib"
  local what=$1
  rm -rf "${INSTALL:?}/$VERSION"; sync
  /usr/bin/time -f "%e %M" -o "$WORK/time.txt" bash -c "$(declare -f "$what"); $(declare -p WORK CA META_URL ARCHIVE_URL DOCS_URL VERSION INSTALL BUILD URL); $what"
  [ -z "$(ls -A "$WORK/tmp")" ] || { echo "temporary files left by $what" >&2; exit 1; }
  [ -f "$INSTALL/$VERSION/docs/p00/page0000.html" ] || { echo "$what did not install the docs" >&2; exit 1; }
  cat "$WORK/time.txt"
}

ref_t=(); our_t=(); our_rss=0
for ((i = 1; i <= RUNS; i++)); do
  read -r t _ < <(timed reference); ref_t+=("$t")
  read -r t rss < <(timed ours); our_t+=("$t"); ((rss > our_rss)) && our_rss=$rss
  echo "round $i: tools ${ref_t[-1]} s, liftwell ${our_t[-1]} s" >&2
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ref_m=$(median "${ref_t[@]}"); our_m=$(median "${our_t[@]}")
echo "standard tools: median ${ref_m} s"
echo "liftwell:       median ${our_m} s  (ratio $(awk -v a="$our_m" -v b="$ref_m" 'BEGIN {printf "%.2f", a / b}') x)"
echo "liftwell peak RSS (largest of the process and its children, as /usr/bin/time reports): $((our_rss / 1024)) MiB"
