#!/usr/bin/env bash
# Start-up figures of the whole service against nginx's in the same run: the time from the start
# of `velnor -foreground` to the first 200 of /health, the proportional memory (PSS, with the
# largest mappings) of the idle service a few seconds after start-up, and how often the idle
# service wakes (its threads' times on a CPU, from /proc/<pid>/task/*/schedstat, over a
# while). Each run starts on a new home, then again on the same home. Runs on a fresh temporary home and state directory, N times (default 5), and prints
# the medians and the ranges. nginx (when on PATH) serves /health with `return 200` and one
# worker, started and measured the same way.
#   bench/startup.sh                        builds build/release (velnor) first
#   VELNOR_BUILD_DIR=dir bench/startup.sh   uses the binary of another build tree
#   RUNS=n IDLE_SECONDS=s WAKE_SECONDS=s bench/startup.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${VELNOR_BUILD_DIR:-$top/build/release}
if [ -z "${VELNOR_BUILD_DIR:-}" ]; then
  "$top/scripts/build" release velnor
fi
bin="$dir/cli/cmd/velnor"
runs=${RUNS:-5}
idle=${IDLE_SECONDS:-3}
wake=${WAKE_SECONDS:-20}

work=$(mktemp -d)
chmod 755 "$work"
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Starts the command (the port is its last but one word: "{port}") and asks /health every
# millisecond from a poller already running, so that neither the poller's own start nor a
# program start per attempt is counted; prints the microseconds to the first 200 and leaves
# the process's id in $work/pid.
time_to_200() {
  local port=$1 log=$2
  shift 2
  python3 - "$port" "$log" "$work/pid" "$@" <<'PY'
import socket, subprocess, sys, time
port, log, pidfile, argv = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4:]
t0 = time.monotonic()
p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=open(log, "w"),
                     start_new_session=True)
open(pidfile, "w").write(str(p.pid))
while True:
    if p.poll() is not None:
        sys.exit("exited before answering")
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            if s.recv(64).startswith(b"HTTP/1.1 200"):
                break
    except OSError:
        time.sleep(0.001)
print(int((time.monotonic() - t0) * 1e6))
PY
}

# The process and its children (nginx's workers).
family() { echo "$1"; pgrep -P "$1" || true; }
pss_kb() {
  local total=0 p
  for p in $(family "$1"); do
    total=$((total + $(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup")))
  done
  echo "$total"
}
# Times any thread of the process family was put on a CPU so far.
runs_on_cpu() {
  local p
  for p in $(family "$1"); do cat /proc/"$p"/task/*/schedstat 2>/dev/null; done |
    awk '{n += $3} END {print n + 0}'
}
wakeups_per_s() {
  local before after
  before=$(runs_on_cpu "$1")
  sleep "$wake"
  after=$(runs_on_cpu "$1")
  awk -v a="$before" -v b="$after" -v s="$wake" 'BEGIN {printf "%.2f", (b - a) / s}'
}
stop() {
  kill -TERM "$1"
  while kill -0 "$1" 2>/dev/null; do sleep 0.05; done
}

nginx_conf() {
  mkdir -p "$work/nginx"
  cat > "$work/nginx.conf" <<CONF
daemon off;
master_process on;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx; proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx; uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
  server { listen 127.0.0.1:$1; location = /health { return 200 "ok"; } }
}
CONF
}

starts=()
restarts=()
pss=()
nstarts=()
npss=()
have_nginx=0
command -v nginx >/dev/null && have_nginx=1
for i in $(seq 1 "$runs"); do
  home="$work/home$i"
  mkdir -p "$home"
  port=$(free_port)
  us=$(HOME="$home" XDG_CONFIG_HOME="$home/.config" time_to_200 "$port" "$work/log$i" \
    "$bin" -foreground -addr "127.0.0.1:$port") ||
    { echo "startup: velnor exited; log:" >&2; cat "$work/log$i" >&2; exit 1; }
  pid=$(cat "$work/pid")
  starts+=("$us")
  # A start of the same home again: what every start after the first does (the first one
  # also makes the service's keys and identity, and syncs each to the disk).
  stop "$pid"
  us=$(HOME="$home" XDG_CONFIG_HOME="$home/.config" time_to_200 "$port" "$work/log$i" \
    "$bin" -foreground -addr "127.0.0.1:$port") ||
    { echo "startup: velnor exited; log:" >&2; cat "$work/log$i" >&2; exit 1; }
  pid=$(cat "$work/pid")
  restarts+=("$us")
  sleep "$idle"
  pss+=("$(pss_kb "$pid")")
  if [ "$i" -eq "$runs" ]; then
    echo "largest mappings of the idle service (kB PSS):"
    awk '/^[0-9a-f]+-[0-9a-f]+ / {name=$6; if (name=="") name="[anon]"} /^Pss:/ {r[name]+=$2}
         END {for (n in r) print r[n], n}' "/proc/$pid/smaps" | sort -rn | head -8
    echo "threads: $(awk '/^Threads/ {print $2}' "/proc/$pid/status")"
    vwake=$(wakeups_per_s "$pid")
  fi
  stop "$pid"
  pid=""

  if [ "$have_nginx" = 1 ]; then
    nport=$(free_port)
    nginx_conf "$nport"
    us=$(time_to_200 "$nport" "$work/nginx.log" nginx -c "$work/nginx.conf" -p "$work/nginx") ||
      { echo "startup: nginx exited; log:" >&2; cat "$work/nginx.log" "$work/nginx/error.log" >&2; exit 1; }
    pid=$(cat "$work/pid")
    nstarts+=("$us")
    sleep "$idle"
    npss+=("$(pss_kb "$pid")")
    [ "$i" -eq "$runs" ] && nwake=$(wakeups_per_s "$pid")
    stop "$pid"
    pid=""
  fi
done

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
range() { printf '%s\n' "$@" | sort -n | awk 'NR==1 {lo=$1} {hi=$1} END {print lo "-" hi}'; }
ms() { awk -v u="$1" 'BEGIN {printf "%.1f", u / 1000}'; }
vs=$(median "${starts[@]}")
vr=$(median "${restarts[@]}")
vp=$(median "${pss[@]}")
echo "velnor: start to first /health 200 median $(ms "$vs") ms on a new home (range" \
     "$(range "${starts[@]}") us, $runs runs), $(ms "$vr") ms on the same home again (range" \
     "$(range "${restarts[@]}") us); idle PSS after ${idle}s median $vp kB (range" \
     "$(range "${pss[@]}") kB); idle wake-ups $vwake/s over ${wake}s"
if [ "$have_nginx" = 1 ]; then
  ns=$(median "${nstarts[@]}")
  np=$(median "${npss[@]}")
  echo "nginx (master and one worker): start to first 200 median $(ms "$ns") ms (range" \
       "$(range "${nstarts[@]}") us); idle PSS median $np kB; idle wake-ups $nwake/s"
  awk -v a="$vs" -v r="$vr" -v b="$ns" 'BEGIN {printf "start-up velnor/nginx: %.2fx on a new home, %.2fx again (goal: within 2x)\n", a / b, r / b}'
  awk -v a="$vp" -v b="$np" 'BEGIN {printf "idle PSS velnor/nginx: %.2fx\n", a / b}'
else
  echo "nginx is not installed: no reference (apt-get install nginx-light)"
fi
echo "goals: idle PSS under 8192 kB, idle wake-ups under 1/s"
