#!/usr/bin/env bash
# File reads of the real service (the velnor executable, with its own allocator settings) against
# nginx serving the same files, in one run, runs alternating between the two:
# - raw: GET /api/file?raw=1 of a 100 MiB file against nginx's GET of it (sendfile), one
#   request at a time; the ratio is nginx's median time over velnor's (goal: at least 0.8);
# - JSON: the 100 pages of 1 MiB that a client pages through (GET /api/file?cursor=...) on one
#   connection, for an ASCII file and a UTF-8 file (Latin, Cyrillic, CJK and emoji), against
#   nginx's byte ranges of the same pages and against the service's own raw read of the file;
#   MiB/s (goal: at least 500) and the ratios;
# - trees: bench/tree_bench against the same service (GET /api/tree of 10,000 and 100,000 entries
#   against find, then 64 concurrent trees of 10,000 and the resident memory they leave,
#   goal: under 100 MiB), after the pages, so that what the pages keep counts as well.
# Without nginx on PATH the JSON and raw figures are printed against the service's raw read only.
# Both servers listen on 127.0.0.1 on ports below 32768. The page cache is warm.
#   bench/file_read_load.sh                   builds build/release (velnor, tree_bench) first
#   VELNOR_BUILD_DIR=dir bench/file_read_load.sh   uses the binaries of another build tree
#   VELNOR_BIN=path bench/file_read_load.sh        runs that velnor executable
#   FILE_RUNS=n                                    runs per measure (default 9)
#   TREES=0                                        leaves the trees out
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${VELNOR_BUILD_DIR:-$top/build/release}
trees=${TREES:-1}
if [ -z "${VELNOR_BUILD_DIR:-}" ]; then
  "$top/scripts/build" release velnor tree_bench
fi
bin=${VELNOR_BIN:-$dir/cli/cmd/velnor}
runs=${FILE_RUNS:-9}
[ -x "$bin" ] || { echo "file_read_load: $bin is not built" >&2; exit 1; }
if ! command -v nginx >/dev/null; then
  "$top/bench/bootstrap" 2>/dev/null || true
fi
have_nginx=0
command -v nginx >/dev/null && have_nginx=1

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# A port below 32768 (outside the kernel's ephemeral range) that is free now.
low_port() {
  python3 - <<'PY'
import random, socket
for _ in range(200):
    p = random.randint(20000, 32767)
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", p))
    except OSError:
        continue
    finally:
        s.close()
    print(p)
    break
PY
}
wait_ok() {
  for _ in $(seq 1 300); do
    curl -sf -o /dev/null "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "file_read_load: $1 does not answer" >&2
  exit 1
}

# The project: a 100 MiB text of numbered lines, a UTF-8 text of the same size (lines of mixed
# scripts, 1 to 4 bytes a character) and a directory of 10,000 files.
proj="$work/proj"
mkdir -p "$proj/many"
python3 - "$proj" <<'PY'
import os, sys
proj = sys.argv[1]
size = 100 << 20
def fill(path, piece):
    with open(path, "wb") as f:
        left = size
        while left > 0:
            f.write(piece[:left])
            left -= len(piece)
ascii_piece = "".join("line %d: the quick brown fox jumps over the lazy dog\n" % i
                      for i in range(30000)).encode()[: 1 << 20]
fill(os.path.join(proj, "big.txt"), ascii_piece[:-1] + b"\n")
line = "línea %d: the quick brown fox — быстрая лиса 敏捷的棕色狐狸跳过了懒狗 😀🦊\n"
fill(os.path.join(proj, "utf8.txt"), "".join(line % i for i in range(4000)).encode())
for i in range(10000):
    with open(os.path.join(proj, "many", "file-%d.txt" % i), "w") as f:
        f.write("x")
PY
big="$proj/big.txt"
size=$(stat -c %s "$big")
# nginx workers run as an unprivileged user: let them read the files.
chmod 755 "$work" "$proj"
chmod 644 "$big" "$proj/utf8.txt"

vport=$(low_port)
mkdir -p "$work/home"
HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" \
  "$bin" -foreground -no-relayer -addr "127.0.0.1:$vport" >/dev/null 2>"$work/velnor.log" &
vpid=$!
pids+=("$vpid")
vbase="http://127.0.0.1:$vport"
wait_ok "$vbase/health"
curl -sf -o /dev/null -X POST "$vbase/api/dirs" -d "{\"path\": \"$proj\"}" ||
  { echo "file_read_load: POST /api/dirs failed" >&2; exit 1; }
wait_ok "$vbase/api/file?root=proj&path=big.txt"

if [ "$have_nginx" -eq 1 ]; then
  nport=$(low_port)
  mkdir -p "$work/nginx"
  cat > "$work/nginx.conf" <<CONF
daemon off;
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $work/nginx; proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx; uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
  server { listen 127.0.0.1:$nport; root $proj; location / { default_type text/plain; } }
}
CONF
  nginx -c "$work/nginx.conf" -p "$work/nginx" -e "$work/nginx/error.log" &
  npid=$!
  pids+=("$npid")
  nbase="http://127.0.0.1:$nport"
  wait_ok "$nbase/big.txt"
fi
cat "$big" "$proj/utf8.txt" > /dev/null  # warm the page cache

now() { date +%s%N; }
# CPU time (ns) of a process and its children's threads: the server's own work, which the
# machine's load does not change as it changes the wall time.
cpu_ns() {
  local total=0 p f
  for p in "$1" $(pgrep -P "$1" || true); do
    for f in /proc/"$p"/task/*/schedstat; do
      [ -r "$f" ] && total=$((total + $(cut -d' ' -f1 "$f" 2>/dev/null || echo 0)))
    done
  done
  echo "$total"
}
# "seconds cpu-seconds" of one command against the server with process id $1.
timed() {
  local pid=$1 t0 t1 c0 c1
  shift
  c0=$(cpu_ns "$pid"); t0=$(now); "$@" >/dev/null; t1=$(now); c1=$(cpu_ns "$pid")
  awk -v a="$t0" -v b="$t1" -v c="$c0" -v d="$c1" 'BEGIN {printf "%.6f %.6f\n", (b - a) / 1e9, (d - c) / 1e9}'
}
# The median of column $1 (1: wall time, 2: the server's CPU time).
median() {
  awk -v k="${1:-1}" '{print $k}' | sort -g |
    awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}

# One curl config per file and server: the 1 MiB pages of a client paging through the file.
chunks=$(( (size + 1048575) / 1048576 ))
for name in big.txt utf8.txt; do
  : > "$work/v-$name.cfg"
  : > "$work/n-$name.cfg"
  for i in $(seq 0 $((chunks - 1))); do
    printf 'url = "%s/api/file?root=proj&path=%s&cursor=%d"\noutput = "/dev/null"\n' \
      "$vbase" "$name" $((i * 1048576)) >> "$work/v-$name.cfg"
    [ "$have_nginx" -eq 1 ] || continue
    [ "$i" -gt 0 ] && printf 'next\n' >> "$work/n-$name.cfg"
    printf 'url = "%s/%s"\nrange = "%d-%d"\noutput = "/dev/null"\n' \
      "$nbase" "$name" $((i * 1048576)) $(((i + 1) * 1048576 - 1)) >> "$work/n-$name.cfg"
  done
done
# The JSON answers are well-formed and hold the file's text (checked once, not timed).
curl -sf "$vbase/api/file?root=proj&path=utf8.txt&cursor=1048576" |
  python3 -c 'import json, sys; f = json.load(sys.stdin)["file"]; assert f["encoding"] == "utf-8" and len(f["content"]) > 300000, f["encoding"]'

: > "$work/raw.v"; : > "$work/raw.n"
for k in ascii utf8; do : > "$work/json-$k.v"; : > "$work/json-$k.n"; done
for _ in $(seq 1 "$runs"); do
  timed "$vpid" curl -sf -o /dev/null "$vbase/api/file?root=proj&path=big.txt&raw=1" >> "$work/raw.v"
  timed "$vpid" curl -sf -K "$work/v-big.txt.cfg" >> "$work/json-ascii.v"
  timed "$vpid" curl -sf -K "$work/v-utf8.txt.cfg" >> "$work/json-utf8.v"
  [ "$have_nginx" -eq 1 ] || continue
  timed "$npid" curl -sf -o /dev/null "$nbase/big.txt" >> "$work/raw.n"
  timed "$npid" curl -sf -K "$work/n-big.txt.cfg" >> "$work/json-ascii.n"
  timed "$npid" curl -sf -K "$work/n-utf8.txt.cfg" >> "$work/json-utf8.n"
done

mib=$(awk -v s="$size" 'BEGIN {printf "%.0f", s / 1048576}')
echo "load: $(cut -d' ' -f1-3 /proc/loadavg); medians of $runs alternating runs (server CPU time in brackets)"
[ "$have_nginx" -eq 1 ] || echo "nginx is not on PATH: no nginx figures"
rv=$(median 1 < "$work/raw.v"); cv=$(median 2 < "$work/raw.v")
if [ "$have_nginx" -eq 1 ]; then
  rn=$(median 1 < "$work/raw.n"); cn=$(median 2 < "$work/raw.n")
  awk -v v="$rv" -v n="$rn" -v cv="$cv" -v cn="$cn" -v m="$mib" 'BEGIN {
    printf "raw read of %d MiB: velnor %.0f ms [%.0f ms CPU], nginx %.0f ms [%.0f ms CPU]; velnor/nginx %.2f (goal: at least 0.80)\n",
           m, v * 1000, cv * 1000, n * 1000, cn * 1000, n / v }'
else
  awk -v v="$rv" -v cv="$cv" -v m="$mib" 'BEGIN {
    printf "raw read of %d MiB: velnor %.0f ms [%.0f ms CPU]\n", m, v * 1000, cv * 1000 }'
fi
for k in ascii utf8; do
  jv=$(median 1 < "$work/json-$k.v"); cv=$(median 2 < "$work/json-$k.v")
  jn=0; cn=0
  if [ "$have_nginx" -eq 1 ]; then jn=$(median 1 < "$work/json-$k.n"); cn=$(median 2 < "$work/json-$k.n"); fi
  awk -v v="$jv" -v n="$jn" -v cv="$cv" -v cn="$cn" -v r="$rv" -v m="$mib" -v c="$chunks" -v k="$k" 'BEGIN {
    printf "JSON pages, %s, %d of 1 MiB: velnor %.0f MiB/s [%.0f MiB per CPU second] (goal: at least 500 MiB/s); velnor raw read %.0f MiB/s, pages/raw %.2f",
           k, c, m / v, m / cv, m / r, r / v
    if (n > 0) printf "; nginx ranges %.0f MiB/s [%.0f], velnor/nginx %.2f", m / n, m / cn, n / v
    printf "\n" }'
done
kb=$(awk '/^VmRSS/ {print $2}' "/proc/$vpid/status")
echo "velnor resident memory after the pages: $((kb / 1024)) MiB"

if [ "$trees" != 0 ]; then
  if [ -x "$dir/bench/tree_bench" ]; then
    "$dir/bench/tree_bench" "$runs" --against "127.0.0.1:$vport" "$proj" "$vpid"
  else
    echo "tree_bench not built in $dir: no tree figures"
  fi
fi
