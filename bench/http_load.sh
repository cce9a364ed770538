#!/usr/bin/env bash
# Load test of the HTTP layer: starts `velnor -foreground` on a free port, drives "/health" with
# wrk (64 connections, 10 s) and prints requests/s, latency percentiles and the resident memory
# of the idle service; compares with nginx serving a static file under the same wrk settings
# when nginx is installed; then runs the WebSocket fan-out benchmark.
# Then the session routes: GET /api/sessions of a root with 1,000 sessions and GET
# /api/sessions/{key} of a session with 1,000 exchanges (whole and as a delta of its last
# exchange), GET /api/agents and a preference read, served by bench/http_sessions_server.
# Then the file routes (bench/http_files_load.sh): a 100 MB file and a tree of 10,000 entries.
#   bench/http_load.sh                 builds build/release (velnor, ws_fanout_bench,
#                                      http_sessions_server) first
#   VELNOR_BUILD_DIR=dir bench/http_load.sh   uses the binaries of another build tree
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${VELNOR_BUILD_DIR:-$top/build/release}
if [ -z "${VELNOR_BUILD_DIR:-}" ]; then
  "$top/scripts/build" release velnor ws_fanout_bench http_sessions_server http_files_server
fi
bin="$dir/cli/cmd/velnor"
conns=${WRK_CONNECTIONS:-64}
duration=${WRK_DURATION:-10s}
threads=${WRK_THREADS:-2}
"$top/bench/bootstrap"
command -v wrk >/dev/null || { echo "http_load: wrk is not installed (scripts/bootstrap --tests)" >&2; exit 1; }

work=$(mktemp -d)
# nginx workers run as an unprivileged user and must be able to read the served file.
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_ok() {
  for _ in $(seq 1 100); do
    curl -sf "$1" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "http_load: $1 does not answer" >&2
  exit 1
}
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
# Prints "requests/s p50 p75 p90 p99 failed" from wrk's --latency output; failed counts the
# answers that were not 2xx or 3xx and the connections that could not be made.
run_wrk() {
  wrk -t"$threads" -c"$conns" -d"$duration" --latency "$1" > "$work/wrk.txt"
  awk '/Requests\/sec/ {rps=$2}
       /^ +50%/ {p50=$2} /^ +75%/ {p75=$2} /^ +90%/ {p90=$2} /^ +99%/ {p99=$2}
       /Non-2xx/ {bad+=$NF} /Socket errors/ {bad+=$4}
       END {printf "%s %s %s %s %s %s\n", rps, p50, p75, p90, p99, bad+0}' "$work/wrk.txt"
}
# A run whose requests failed gives no figure: its figures would be those of the failures.
check_run() {
  if [ -z "$1" ] || [ "$2" != 0 ]; then
    echo "http_load: $3: ${2:-?} requests failed (wrk: $(tr '\n' ' ' < "$work/wrk.txt"))" >&2
    exit 1
  fi
}

port=$(free_port)
"$bin" -foreground -addr "127.0.0.1:$port" 2>"$work/velnor.log" &
vpid=$!
pids+=("$vpid")
wait_ok "http://127.0.0.1:$port/health"
sleep 1
idle_rss=$(rss_kb "$vpid")
read -r rps p50 p75 p90 p99 bad < <(run_wrk "http://127.0.0.1:$port/health")
check_run "$rps" "$bad" "velnor /health"
loaded_rss=$(rss_kb "$vpid")
echo "velnor /health: $rps requests/s; latency p50 $p50 p75 $p75 p90 $p90 p99 $p99;" \
     "non-2xx $bad; ($threads wrk threads, $conns connections, $duration)"
echo "velnor resident memory: idle $((idle_rss / 1024)).$(((idle_rss % 1024) * 10 / 1024)) MiB," \
     "after load $((loaded_rss / 1024)).$(((loaded_rss % 1024) * 10 / 1024)) MiB (goal: idle under 15 MiB)"

if command -v nginx >/dev/null; then
  nport=$(free_port)
  mkdir -p "$work/www" "$work/nginx"
  printf 'ok' > "$work/www/health"
  cat > "$work/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx; proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx; uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
  server { listen 127.0.0.1:$nport; root $work/www; location / { default_type text/plain; } }
}
CONF
  nginx -c "$work/nginx.conf" -p "$work/nginx" &
  pids+=("$!")
  wait_ok "http://127.0.0.1:$nport/health"
  read -r nrps n50 n75 n90 n99 nbad < <(run_wrk "http://127.0.0.1:$nport/health")
  check_run "$nrps" "$nbad" "nginx /health"
  echo "nginx static file: $nrps requests/s; latency p50 $n50 p75 $n75 p90 $n90 p99 $n99"
  awk -v a="$rps" -v b="$nrps" 'BEGIN {printf "velnor/nginx: %.0f%% (goal: at least 80%%)\n", 100*a/b}'
else
  echo "nginx is not installed: no comparison"
fi

if [ -x "$dir/bench/http_sessions_server" ]; then
  "$dir/bench/http_sessions_server" > "$work/sessions.addr" 2>"$work/sessions.log" &
  pids+=("$!")
  for _ in $(seq 1 600); do [ -s "$work/sessions.addr" ] && break; sleep 0.1; done
  saddr=$(head -n1 "$work/sessions.addr")
  [ -n "$saddr" ] || { echo "http_load: http_sessions_server did not start" >&2; exit 1; }
  for target in "/api/sessions?root=proj" "/api/sessions?root=proj&limit=1000" \
                "/api/sessions/long?root=proj" \
                "/api/sessions/long?root=proj&seq=999&history_revision=0" \
                "/api/agents" "/api/preferences/session-naming"; do
    wait_ok "http://$saddr$target"
    read -r srps s50 s75 s90 s99 sbad < <(run_wrk "http://$saddr$target")
    check_run "$srps" "$sbad" "GET $target"
    echo "velnor GET $target: $srps requests/s; latency p50 $s50 p75 $s75 p90 $s90 p99 $s99;" \
         "non-2xx $sbad"
  done
else
  echo "http_sessions_server not built in $dir"
fi

# The file routes: a 100 MB file and a tree of 10,000 entries.
if [ -x "$dir/bench/http_files_server" ]; then
  VELNOR_BUILD_DIR="$dir" "$top/bench/http_files_load.sh"
else
  echo "http_files_server not built in $dir"
fi

if [ -x "$dir/bench/ws_fanout_bench" ]; then
  "$dir/bench/ws_fanout_bench" --benchmark_min_time=1
else
  echo "ws_fanout_bench not built in $dir (configure with -DVELNOR_BENCH=ON)"
fi
