#!/usr/bin/env bash
# Start-up figures of the whole service: the time from the start of `velnor -foreground` to the
# first 200 of /health, and the resident memory (VmRSS, with its largest mappings) of the idle
# service a few seconds after start-up. Runs on a fresh temporary home and state directory, N
# times (default 5), and prints the median and the range.
#   bench/startup.sh                        builds build/release (velnor) first
#   VELNOR_BUILD_DIR=dir bench/startup.sh   uses the binary of another build tree
#   RUNS=n IDLE_SECONDS=s bench/startup.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${VELNOR_BUILD_DIR:-$top/build/release}
if [ -z "${VELNOR_BUILD_DIR:-}" ]; then
  "$top/scripts/build" release velnor
fi
bin="$dir/cli/cmd/velnor"
runs=${RUNS:-5}
idle=${IDLE_SECONDS:-3}

work=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

starts=()
rss=()
for i in $(seq 1 "$runs"); do
  home="$work/home$i"
  mkdir -p "$home"
  port=$(free_port)
  # A poller already running starts the service and asks /health every millisecond, so that
  # neither its own start nor a program start per attempt is counted.
  us=$(HOME="$home" XDG_CONFIG_HOME="$home/.config" python3 - "$bin" "$port" "$work/log$i" \
    "$work/pid" <<'PY'
import socket, subprocess, sys, time
binary, port, log, pidfile = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
t0 = time.monotonic()
p = subprocess.Popen([binary, "-foreground", "-addr", f"127.0.0.1:{port}"],
                     stdout=subprocess.DEVNULL, stderr=open(log, "w"),
                     start_new_session=True)
open(pidfile, "w").write(str(p.pid))
while True:
    if p.poll() is not None:
        sys.exit("velnor exited")
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            if s.recv(64).startswith(b"HTTP/1.1 200"):
                break
    except OSError:
        time.sleep(0.001)
print(int((time.monotonic() - t0) * 1e6))
PY
  ) || { echo "startup: velnor exited; log:" >&2; cat "$work/log$i" >&2; exit 1; }
  pid=$(cat "$work/pid")
  starts+=("$us")
  sleep "$idle"
  kb=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
  rss+=("$kb")
  if [ "$i" -eq "$runs" ]; then
    echo "largest mappings of the idle service (kB RSS):"
    awk '/^[0-9a-f]+-[0-9a-f]+ / {name=$6; if (name=="") name="[anon]"} /^Rss:/ {r[name]+=$2}
         END {for (n in r) print r[n], n}' "/proc/$pid/smaps" | sort -rn | head -8
    echo "threads: $(awk '/^Threads/ {print $2}' "/proc/$pid/status")"
  fi
  kill -TERM "$pid"
  while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
  pid=""
done

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
range() { printf '%s\n' "$@" | sort -n | awk 'NR==1 {lo=$1} {hi=$1} END {print lo "-" hi}'; }
echo "start to first /health 200: median $(( $(median "${starts[@]}") / 1000 )).$(( $(median "${starts[@]}") % 1000 / 100 )) ms (range $(range "${starts[@]}") us, $runs runs)"
echo "idle VmRSS after ${idle}s: median $(median "${rss[@]}") kB (range $(range "${rss[@]}") kB)"
