#!/usr/bin/env bash
# Relayed requests beside direct ones, in one run of the real velnor executable bound to the fake
# relay of testing/peers/relay (built here with go, as the tests build it):
#   - GET /health from one client (wrk -c1): the service's CPU per request and the median
#     latency, relayed and direct;
#   - GET /health from 16 clients (wrk -c16): requests per second and CPU per request;
#   - a 100 MiB file read whole with curl, relayed and direct (median of RUNS), with the
#     service's CPU per read. Relayed reads of the API's own routes need end-to-end encryption,
#     so the file read plain through the tunnel is a static file of the web application's
#     directory (VELNOR_STATIC_DIR), sent by the same file path as the raw read of
#     GET /api/file?raw=1, whose direct read is printed beside it.
# The CPU is the velnor process's (utime + stime from /proc), so the relay's own work is left
# out: it runs on another machine when users reach the service through it. Goals: relayed CPU
# per request within 3x of direct, 16 relayed clients at least 1/3 of direct throughput, the
# relayed read within 2x of direct.
#   bench/relay_requests.sh                        builds build/release (velnor) first
#   VELNOR_BUILD_DIR=dir bench/relay_requests.sh   uses the binary of another build tree
#   SIZE_MB=n RUNS=n WRK_DURATION=5s bench/relay_requests.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${VELNOR_BUILD_DIR:-$top/build/release}
if [ -z "${VELNOR_BUILD_DIR:-}" ]; then
  "$top/scripts/build" release velnor
fi
command -v wrk >/dev/null || { echo "relay_requests: wrk is not installed (scripts/bootstrap --tests)" >&2; exit 1; }
peer=$(mktemp -d "${TMPDIR:-/tmp}/velnor-relay-peer-XXXXXX")
trap 'rm -rf "$peer"' EXIT
(cd "$top/testing/peers/relay" &&
  GO111MODULE=off GOPATH=/usr/share/gocode GOPROXY=off GOFLAGS= CGO_ENABLED=0 \
    GOCACHE="${GOCACHE:-$peer/go-cache}" go build -o "$peer/relay-peer" .)
python3 - "$dir/cli/cmd/velnor" "$peer/relay-peer" "${SIZE_MB:-100}" "${RUNS:-5}" \
  "${WRK_DURATION:-5s}" <<'PY'
import json, os, re, shutil, socket, statistics, subprocess, sys, tempfile, time
import urllib.request

binary, relay_bin, size_mb, runs, duration = sys.argv[1:6]
size, runs = int(size_mb) << 20, int(runs)
work = tempfile.mkdtemp(prefix="velnor-relay-requests-")
home, proj, web = (os.path.join(work, d) for d in ("home", "proj", "web"))
state = os.path.join(home, ".config", "velnor")
for d in (state, proj, web):
    os.makedirs(d)
procs = []
tick = os.sysconf("SC_CLK_TCK")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


try:
    relay = subprocess.Popen([relay_bin], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             text=True, start_new_session=True)
    procs.append(relay)
    addrs = {}
    while len(addrs) < 2:
        kind, _, addr = relay.stdout.readline().strip().partition(" ")
        if not kind:
            sys.exit("fake relay ended before it listened")
        addrs[kind] = addr
    with open(os.path.join(state, "credentials.json"), "w") as f:
        json.dump({"relay": {"device_token": "dt_test_token", "node_id": "node-1",
                             "endpoint": f"ws://{addrs['LISTEN']}/tunnel"}}, f)
    with open(os.path.join(web, "index.html"), "w") as f:
        f.write("<!doctype html><title>Velnor</title>")
    blob = os.path.join(proj, "blob.bin")
    with open(blob, "wb") as f:
        chunk = os.urandom(1 << 20)
        for _ in range(size >> 20):
            f.write(chunk)
    os.link(blob, os.path.join(web, "blob.bin"))

    port = free_port()
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
               VELNOR_RELAY_BASE_URL=f"http://{addrs['LISTEN']}", VELNOR_STATIC_DIR=web)
    p = subprocess.Popen([binary, "-foreground", "-addr", f"127.0.0.1:{port}"], env=env,
                         stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "log"), "w"),
                         start_new_session=True)
    procs.append(p)
    direct = f"http://127.0.0.1:{port}"
    relayed = f"http://{addrs['PUBLIC']}"

    def eventually(check, what):
        for _ in range(600):
            try:
                if check():
                    return
            except Exception:
                pass
            time.sleep(0.1)
        sys.exit(f"{what} never came up; log:\n" + open(os.path.join(work, "log")).read()[-2000:])

    eventually(lambda: urllib.request.urlopen(direct + "/health", timeout=2).status == 200,
               "the service")
    eventually(lambda: urllib.request.urlopen(relayed + "/health", timeout=2).status == 200,
               "the tunnel")
    req = urllib.request.Request(direct + "/api/dirs", data=json.dumps({"path": proj}).encode(),
                                 method="POST", headers={"Content-Type": "application/json"})
    root = json.load(urllib.request.urlopen(req, timeout=10))["id"]

    def cpu_seconds():
        fields = open(f"/proc/{p.pid}/stat").read().rpartition(")")[2].split()
        return (int(fields[11]) + int(fields[12])) / tick  # utime, stime

    units = {"us": 1e-3, "ms": 1.0, "s": 1e3}

    def wrk(base, clients):
        threads = min(clients, 4)
        before = cpu_seconds()
        out = subprocess.run(["wrk", "-t", str(threads), "-c", str(clients), "-d", duration,
                              "--latency", base + "/health"], capture_output=True, text=True)
        cpu = cpu_seconds() - before
        text = out.stdout
        m = re.search(r"(\d+) requests in", text)
        n = int(m.group(1)) if m else 0
        rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1)) if n else 0.0
        p50 = re.search(r"50%\s+([\d.]+)(us|ms|s)", text)
        p50_ms = float(p50.group(1)) * units[p50.group(2)] if p50 else float("nan")
        errors = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
        if n == 0 or errors:
            # The figures of failed requests are no figures of the service's.
            print(f"  wrk {base} failed: {text.strip()[-400:]} {out.stderr.strip()[-200:]}")
            sys.exit(1)
        return {"rps": rps, "p50": p50_ms, "cpu_us": cpu / n * 1e6 if n else float("nan")}

    def read(url):
        secs, cpus = [], []
        for _ in range(runs):
            before, t0 = cpu_seconds(), time.monotonic()
            out = subprocess.run(["curl", "-sS", "--max-time", "600", "-o", "/dev/null", "-w",
                                  "%{http_code} %{size_download}", url],
                                 capture_output=True, text=True)
            secs.append(time.monotonic() - t0)
            cpus.append(cpu_seconds() - before)
            if out.returncode != 0 or out.stdout != f"200 {size}":
                print(f"  read {url}: rc={out.returncode} {out.stdout} {out.stderr.strip()}")
                return None
        return {"secs": statistics.median(secs), "cpu": statistics.median(cpus)}

    print(f"velnor {binary}")
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs; wrk {duration} a run")

    def ratio(a, b):
        return a / b if b else float("nan")

    one = {way: wrk(base, 1) for way, base in (("direct", direct), ("relayed", relayed))}
    many = {way: wrk(base, 16) for way, base in (("direct", direct), ("relayed", relayed))}
    print("GET /health, 1 client        p50 ms   CPU us/request   requests/s")
    for way in ("direct", "relayed"):
        r = one[way]
        print(f"  {way:8s}                  {r['p50']:7.3f}   {r['cpu_us']:10.1f}   {r['rps']:10.0f}")
    print("GET /health, 16 clients      p50 ms   CPU us/request   requests/s")
    for way in ("direct", "relayed"):
        r = many[way]
        print(f"  {way:8s}                  {r['p50']:7.3f}   {r['cpu_us']:10.1f}   {r['rps']:10.0f}")
    cpu1 = ratio(one["relayed"]["cpu_us"], one["direct"]["cpu_us"])
    cpu16 = ratio(many["relayed"]["cpu_us"], many["direct"]["cpu_us"])
    thr = ratio(many["relayed"]["rps"], many["direct"]["rps"])
    p50 = ratio(one["relayed"]["p50"], one["direct"]["p50"])
    print(f"relayed/direct: CPU per request {cpu1:.2f}x (1 client), {cpu16:.2f}x (16 clients; "
          f"goal <= 3x); throughput at 16 clients {thr:.2f}x (goal >= 0.33x); p50 {p50:.1f}x")

    print(f"{size >> 20} MiB read whole, median of {runs}   seconds   MiB/s   velnor CPU s")
    reads = {
        "API raw read, direct": read(f"{direct}/api/file?root={root}&path=blob.bin&raw=1"),
        "static file, direct": read(f"{direct}/blob.bin"),
        "static file, relayed": read(f"{relayed}/blob.bin"),
    }
    for label, r in reads.items():
        if r:
            print(f"  {label:34s} {r['secs']:7.3f} {size / r['secs'] / (1 << 20):7.0f}"
                  f"   {r['cpu']:7.3f}")
    if reads["static file, direct"] and reads["static file, relayed"]:
        t = ratio(reads["static file, relayed"]["secs"], reads["static file, direct"]["secs"])
        c = ratio(reads["static file, relayed"]["cpu"], reads["static file, direct"]["cpu"])
        print(f"relayed/direct read: time {t:.2f}x (goal <= 2x), velnor CPU {c:.2f}x")
    if None in reads.values():
        sys.exit(1)
finally:
    for proc in procs:
        proc.kill()
        proc.wait()
    shutil.rmtree(work, ignore_errors=True)
PY
