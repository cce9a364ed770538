#!/usr/bin/env bash
# CPU time of one page of the session list (GET /api/sessions?root=proj&top_level=1, 50 items)
# over roots of 1,000, 10,000 and 100,000 sessions, served by bench/http_sessions_server: the
# server's user + system time from /proc/<pid>/stat over a wrk run, divided by the requests wrk
# made. Three loads per size: the first page again and again; a walk through the list page by
# page (each page's before_time is the last item's updated_at, so every request has a filter
# of its own); and the first page each after a rename of a session (a write to the index),
# less the cost of the renames alone.
#   bench/session_page_load.sh [sizes...]      (default 1000 10000 100000)
#   VELNOR_BUILD_DIR=dir   the build tree holding bench/http_sessions_server (build/release)
# The server runs on cores 0-1 and wrk on cores 2-3; the scratch state goes to TMPDIR (use a
# tmpfs such as /dev/shm to fill 100,000 sessions in seconds).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${VELNOR_BUILD_DIR:-$top/build/release}
server="$dir/bench/http_sessions_server"
[ -x "$server" ] || { echo "session_page_load: $server is not built" >&2; exit 1; }
command -v wrk >/dev/null || { echo "session_page_load: wrk is not installed" >&2; exit 1; }
duration=${WRK_DURATION:-5s}
conns=${WRK_CONNECTIONS:-4}
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1000 10000 100000)

work=$(mktemp -d)
spid=
cleanup() {
  if [ -n "$spid" ]; then kill "$spid" 2>/dev/null || true; wait "$spid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# Runs wrk with the script (or none) at the url; prints "requests cpu_seconds".
measure() {
  local url=$1 script=${2:-}
  local before after
  before=$(cpu_ticks "$spid")
  if [ -n "$script" ]; then
    taskset -c 2-3 wrk -t2 -c"$conns" -d"$duration" -s "$script" "$url" > "$work/wrk.txt"
  else
    taskset -c 2-3 wrk -t2 -c"$conns" -d"$duration" "$url" > "$work/wrk.txt"
  fi
  after=$(cpu_ticks "$spid")
  local n
  n=$(awk '/requests in/ {print $1}' "$work/wrk.txt")
  if grep -q "Non-2xx" "$work/wrk.txt"; then
    echo "session_page_load: failed requests: $(grep Non-2xx "$work/wrk.txt")" >&2
    exit 1
  fi
  echo "$n $(awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" 'BEGIN {print t / hz}')"
}
per_request_ms() { awk -v n="$1" -v c="$2" 'BEGIN {printf "%.3f", 1000 * c / n}'; }

for n in "${sizes[@]}"; do
  taskset -c 0-1 "$server" 127.0.0.1:0 "$n" > "$work/addr" 2>"$work/server.log" &
  spid=$!
  for _ in $(seq 1 9000); do [ -s "$work/addr" ] && break; sleep 0.1; done
  addr=$(head -n1 "$work/addr")
  [ -n "$addr" ] || { echo "session_page_load: the server did not start" >&2; exit 1; }
  base="http://$addr/api/sessions?root=proj&top_level=1"
  # The cursors of up to 400 pages, and a warm store.
  python3 - "$base" "$work/walk.lua" <<'PY'
import json, sys, urllib.parse, urllib.request
base, out = sys.argv[1], sys.argv[2]
paths, before = [], None
for _ in range(400):
    url = base + ("&before_time=" + urllib.parse.quote(before) if before else "")
    page = json.load(urllib.request.urlopen(url))
    paths.append(urllib.parse.urlsplit(url)._replace(scheme="", netloc="").geturl())
    if len(page["items"]) < 50:
        break
    before = page["items"][-1]["updated_at"]
with open(out, "w") as f:
    f.write("paths = {%s}\n" % ", ".join(json.dumps(p) for p in paths))
    f.write("i = 0\nrequest = function()\n  i = i %% %d + 1\n"
            "  return wrk.format(\"GET\", paths[i])\nend\n" % len(paths))
PY
  pages=$(grep -o '"/api' "$work/walk.lua" | wc -l)
  # A rename of one session alone, and each followed by the first page.
  cat > "$work/rename.lua" <<'LUA'
i = 0
request = function()
  i = i + 1
  return wrk.format("POST", "/api/sessions/long/rename?root=proj", nil,
                    '{"name": "Session ' .. i .. '"}')
end
LUA
  cat > "$work/rename_page.lua" <<'LUA'
i = 0
request = function()
  i = i + 1
  if i % 2 == 1 then
    return wrk.format("POST", "/api/sessions/long/rename?root=proj", nil,
                      '{"name": "Session ' .. i .. '"}')
  end
  return wrk.format("GET", "/api/sessions?root=proj&top_level=1")
end
LUA
  read -r r1 c1 < <(measure "$base")
  read -r r2 c2 < <(measure "$base" "$work/walk.lua")
  read -r r3 c3 < <(measure "$base" "$work/rename.lua")
  read -r r4 c4 < <(measure "$base" "$work/rename_page.lua")
  after_write=$(awk -v r3="$r3" -v c3="$c3" -v r4="$r4" -v c4="$c4" \
    'BEGIN {printf "%.3f", 1000 * (c4 - (r4 / 2) * (c3 / r3)) / (r4 / 2)}')
  echo "sessions $n: first page $(per_request_ms "$r1" "$c1") ms CPU ($r1 requests);" \
       "walk of $pages pages $(per_request_ms "$r2" "$c2") ms ($r2);" \
       "after a rename $after_write ms (rename alone $(per_request_ms "$r3" "$c3") ms);" \
       "load: $(cut -d' ' -f1-3 /proc/loadavg)"
  kill "$spid"; wait "$spid" 2>/dev/null || true; spid=
done
