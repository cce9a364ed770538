#!/usr/bin/env bash
# File reads against nginx serving the same files, in one run, runs alternating between the two:
# - raw: GET /api/file?raw=1 of a 100 MiB file against nginx's GET of it (sendfile), one
#   request at a time; the ratio is nginx's median time over velnor's (goal: at least 0.8);
# - JSON: the 100 chunks of 1 MiB that a client pages through (GET /api/file?cursor=...) on one
#   connection, for an ASCII file and a UTF-8 file (Latin, Cyrillic, CJK and emoji), against
#   nginx's byte ranges of the same chunks; MiB/s (goal: at least 300) and the ratio.
# Both servers listen on 127.0.0.1 on ports below 32768. The page cache is warm.
#   bench/file_read_load.sh                   builds build/release (http_files_server) first
#   VELNOR_BUILD_DIR=dir bench/file_read_load.sh   uses the binaries of another build tree
#   FILES_SERVER=path bench/file_read_load.sh      uses that http_files_server binary
#   FILE_RUNS=n                                    runs per measure (default 9)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${VELNOR_BUILD_DIR:-$top/build/release}
server=${FILES_SERVER:-$dir/bench/http_files_server}
if [ -z "${VELNOR_BUILD_DIR:-}" ] && [ -z "${FILES_SERVER:-}" ]; then
  "$top/scripts/build" release http_files_server
fi
runs=${FILE_RUNS:-9}
"$top/bench/bootstrap"
command -v nginx >/dev/null || { echo "file_read_load: nginx is not installed" >&2; exit 1; }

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

vport=$(low_port)
"$server" "127.0.0.1:$vport" > "$work/addr" 2>"$work/server.log" &
pids+=("$!")
for _ in $(seq 1 1800); do [ "$(wc -l < "$work/addr")" -ge 2 ] && break; sleep 0.1; done
big=$(sed -n 2p "$work/addr")
[ -n "$big" ] || { echo "file_read_load: http_files_server did not start" >&2; exit 1; }
proj=$(dirname "$big")
size=$(stat -c %s "$big")

# A UTF-8 text of the same size beside it: lines of mixed scripts, 1 to 4 bytes a character.
python3 - "$proj/utf8.txt" "$size" <<'PY'
import sys
line = ("línea %d: the quick brown fox — быстрая лиса 敏捷的棕色狐狸跳过了懒狗 😀🦊\n")
piece = "".join(line % i for i in range(4000)).encode()
out, size = sys.argv[1], int(sys.argv[2])
with open(out, "wb") as f:
    left = size
    while left > 0:
        f.write(piece[:left])
        left -= len(piece)
PY
# nginx workers run as an unprivileged user: let them read the files.
chmod 755 "$(dirname "$proj")" "$proj" "$(dirname "$(dirname "$proj")")" 2>/dev/null || true
chmod 644 "$big" "$proj/utf8.txt"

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
vpid=${pids[0]}
vbase="http://127.0.0.1:$vport"
nbase="http://127.0.0.1:$nport"
wait_ok "$vbase/api/file?root=proj&path=big.txt"
wait_ok "$nbase/big.txt"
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

# One curl config per file and server: the 1 MiB chunks of a client paging through the file.
chunks=$(( (size + 1048575) / 1048576 ))
for name in big.txt utf8.txt; do
  : > "$work/v-$name.cfg"
  : > "$work/n-$name.cfg"
  for i in $(seq 0 $((chunks - 1))); do
    printf 'url = "%s/api/file?root=proj&path=%s&cursor=%d"\noutput = "/dev/null"\n' \
      "$vbase" "$name" $((i * 1048576)) >> "$work/v-$name.cfg"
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
  timed "$npid" curl -sf -o /dev/null "$nbase/big.txt" >> "$work/raw.n"
  timed "$vpid" curl -sf -K "$work/v-big.txt.cfg" >> "$work/json-ascii.v"
  timed "$npid" curl -sf -K "$work/n-big.txt.cfg" >> "$work/json-ascii.n"
  timed "$vpid" curl -sf -K "$work/v-utf8.txt.cfg" >> "$work/json-utf8.v"
  timed "$npid" curl -sf -K "$work/n-utf8.txt.cfg" >> "$work/json-utf8.n"
done

mib=$(awk -v s="$size" 'BEGIN {printf "%.0f", s / 1048576}')
echo "load: $(cut -d' ' -f1-3 /proc/loadavg); medians of $runs alternating runs (server CPU time in brackets)"
rv=$(median 1 < "$work/raw.v"); rn=$(median 1 < "$work/raw.n")
cv=$(median 2 < "$work/raw.v"); cn=$(median 2 < "$work/raw.n")
awk -v v="$rv" -v n="$rn" -v cv="$cv" -v cn="$cn" -v m="$mib" 'BEGIN {
  printf "raw read of %d MiB: velnor %.0f ms [%.0f ms CPU], nginx %.0f ms [%.0f ms CPU]; velnor/nginx %.2f (goal: at least 0.80)\n",
         m, v * 1000, cv * 1000, n * 1000, cn * 1000, n / v }'
for k in ascii utf8; do
  jv=$(median 1 < "$work/json-$k.v"); jn=$(median 1 < "$work/json-$k.n")
  cv=$(median 2 < "$work/json-$k.v"); cn=$(median 2 < "$work/json-$k.n")
  awk -v v="$jv" -v n="$jn" -v cv="$cv" -v cn="$cn" -v m="$mib" -v c="$chunks" -v k="$k" 'BEGIN {
    printf "JSON read, %s, %d chunks of 1 MiB: velnor %.0f MiB/s [%.0f MiB per CPU second], nginx ranges %.0f MiB/s [%.0f]; velnor/nginx %.2f (goal: at least 300 MiB/s)\n",
           k, c, m / v, m / cv, m / n, m / cn, n / v }'
done
