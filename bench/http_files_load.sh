#!/usr/bin/env bash
# Load test of the file routes, served by bench/http_files_server over a scratch root:
# - GET /api/file of a 100 MB file, raw (streamed from the file) and as the 1 MiB text chunks a
#   client pages through, in MB/s against `cat` of the same file (page cache warm);
# - GET /api/tree of a directory of 10,000 entries with wrk.
#   bench/http_files_load.sh                 builds build/release (http_files_server) first
#   VELNOR_BUILD_DIR=dir bench/http_files_load.sh   uses the binaries of another build tree
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${VELNOR_BUILD_DIR:-$top/build/release}
if [ -z "${VELNOR_BUILD_DIR:-}" ]; then
  "$top/scripts/build" release http_files_server
fi
conns=${WRK_CONNECTIONS:-8}
duration=${WRK_DURATION:-10s}
threads=${WRK_THREADS:-2}
runs=${FILE_RUNS:-5}
command -v wrk >/dev/null || { echo "http_files_load: wrk is not installed" >&2; exit 1; }

work=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

"$dir/bench/http_files_server" > "$work/addr" 2>"$work/server.log" &
pid=$!
for _ in $(seq 1 1800); do [ "$(wc -l < "$work/addr")" -ge 2 ] && break; sleep 0.1; done
addr=$(sed -n 1p "$work/addr")
big=$(sed -n 2p "$work/addr")
[ -n "$big" ] || { echo "http_files_load: http_files_server did not start" >&2; exit 1; }
size=$(stat -c %s "$big")

now() { date +%s.%N; }
# The best of $runs runs of a command, in seconds.
best() {
  local b="" t0 t1 d
  for _ in $(seq 1 "$runs"); do
    t0=$(now)
    "$@" >/dev/null || { echo "http_files_load: $* failed" >&2; exit 1; }
    t1=$(now)
    d=$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.6f", b - a}')
    if [ -z "$b" ] || awk -v d="$d" -v b="$b" 'BEGIN {exit !(d < b)}'; then b=$d; fi
  done
  echo "$b"
}
mbps() { awk -v s="$size" -v t="$1" 'BEGIN {printf "%.0f", s / 1048576 / t}'; }

cat "$big" > /dev/null  # warm the page cache
t_cat=$(best cat "$big")
t_raw=$(best curl -sf -o /dev/null "http://$addr/api/file?root=proj&path=big.txt&raw=1")
# The chunks of an incremental read on one connection (the file is ASCII: chunk n starts at n MiB).
chunks=$(( (size + 1048575) / 1048576 ))
: > "$work/chunks.cfg"
for i in $(seq 0 $((chunks - 1))); do
  printf 'url = "http://%s/api/file?root=proj&path=big.txt&cursor=%d"\noutput = "/dev/null"\n' \
    "$addr" $((i * 1048576)) >> "$work/chunks.cfg"
done
t_chunks=$(best curl -sf -K "$work/chunks.cfg")
echo "file of $((size / 1048576)) MiB: cat $(mbps "$t_cat") MB/s;" \
     "GET /api/file raw=1 $(mbps "$t_raw") MB/s ($(awk -v a="$t_raw" -v b="$t_cat" 'BEGIN {printf "%.1f", a / b}')x cat's time);" \
     "$chunks chunks of 1 MiB as JSON $(mbps "$t_chunks") MB/s (best of $runs)"

tree="http://$addr/api/tree?root=proj&dir=many"
entries=$(curl -sf "$tree" | grep -o '"name"' | wc -l)
t_tree=$(best curl -sf -o /dev/null "$tree")
echo "GET /api/tree of $entries entries alone: $(awk -v t="$t_tree" 'BEGIN {printf "%.1f", t * 1000}') ms (best of $runs)"
wrk -t"$threads" -c"$conns" -d"$duration" --latency "$tree" > "$work/wrk.txt"
# A run whose requests failed gives no figure: its figures would be those of the failures.
if grep -q "Non-2xx\|Socket errors: connect [1-9]" "$work/wrk.txt" ||
   ! grep -q "Requests/sec" "$work/wrk.txt"; then
  echo "http_files_load: GET /api/tree failed (wrk: $(tr '\n' ' ' < "$work/wrk.txt"))" >&2
  exit 1
fi
awk -v n="$entries" '/Requests\/sec/ {rps=$2}
     /^ +50%/ {p50=$2} /^ +90%/ {p90=$2} /^ +99%/ {p99=$2} /Non-2xx/ {bad=$NF}
     END {printf "GET /api/tree of %d entries: %s requests/s; latency p50 %s p90 %s p99 %s; non-2xx %d\n",
          n, rps, p50, p90, p99, bad+0}' "$work/wrk.txt"
echo "($threads wrk threads, $conns connections, $duration)"
