#!/usr/bin/env bash
# A large upload and download through the relay tunnel against the same transfers direct, with
# the service's peak resident memory during each. The velnor executable runs on a fresh home
# bound to the fake relay of testing/peers/relay (built here with go, as the tests build it);
# "browsers" are curl processes. Relayed requests to the service's own API need end-to-end
# encryption, so the relayed transfers go to a local service published through the relay (a
# small streaming upload sink and file server in this script), and the direct ones go both to
# that server and to the API's own routes (POST /api/upload, GET /api/file?raw=1). Memory is the
# velnor process's VmHWM from /proc, reset through clear_refs before each transfer, against its
# VmRSS before it: with bodies streamed both ways it stays a few buffers whatever the size.
#   bench/relay_transfer.sh                        builds build/release (velnor) first
#   VELNOR_BUILD_DIR=dir bench/relay_transfer.sh   uses the binary of another build tree
#   SIZE_MB=n bench/relay_transfer.sh              the file's size (default 1024 MiB)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${VELNOR_BUILD_DIR:-$top/build/release}
if [ -z "${VELNOR_BUILD_DIR:-}" ]; then
  "$top/scripts/build" release velnor
fi
peer=$(mktemp -d "${TMPDIR:-/tmp}/velnor-relay-peer-XXXXXX")
trap 'rm -rf "$peer"' EXIT
(cd "$top/testing/peers/relay" &&
  GO111MODULE=off GOPATH=/usr/share/gocode GOPROXY=off GOFLAGS= CGO_ENABLED=0 \
    GOCACHE="${GOCACHE:-$peer/go-cache}" go build -o "$peer/relay-peer" .)
python3 - "$dir/cli/cmd/velnor" "$peer/relay-peer" "${SIZE_MB:-1024}" <<'PY'
import http.server, json, os, shutil, socket, subprocess, sys, tempfile, threading, time
import urllib.request

binary, relay_bin, size = sys.argv[1], sys.argv[2], int(sys.argv[3]) << 20
work = tempfile.mkdtemp(prefix="velnor-relay-transfer-")
home, proj = os.path.join(work, "home"), os.path.join(work, "proj")
state = os.path.join(home, ".config", "velnor")
for d in (state, proj):
    os.makedirs(d)
procs = []


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Bulk(http.server.BaseHTTPRequestHandler):
    """The local service: GET streams the blob, POST writes its body (length or chunked)."""
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(os.path.getsize(blob)))
        self.end_headers()
        with open(blob, "rb") as f:
            self.wfile.flush()
            os.sendfile(self.connection.fileno(), f.fileno(), 0, os.path.getsize(blob))

    def do_POST(self):
        got = 0
        with open(os.path.join(work, "sink.bin"), "wb") as out:
            if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
                while True:
                    n = int(self.rfile.readline().split(b";")[0], 16)
                    if n == 0:
                        while self.rfile.readline() not in (b"\r\n", b""):
                            pass
                        break
                    while n > 0:
                        b = self.rfile.read(min(n, 1 << 20))
                        out.write(b)
                        got += len(b)
                        n -= len(b)
                    self.rfile.readline()
            else:
                n = int(self.headers.get("Content-Length", "0"))
                while n > 0:
                    b = self.rfile.read(min(n, 1 << 20))
                    if not b:
                        break
                    out.write(b)
                    got += len(b)
                    n -= len(b)
        body = json.dumps({"size": got}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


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
    bulk = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Bulk)
    threading.Thread(target=bulk.serve_forever, daemon=True).start()
    bulk_addr = f"127.0.0.1:{bulk.server_address[1]}"

    port = free_port()
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
               VELNOR_RELAY_BASE_URL=f"http://{addrs['LISTEN']}")
    p = subprocess.Popen([binary, "-foreground", "-addr", f"127.0.0.1:{port}"], env=env,
                         stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "log"), "w"),
                         start_new_session=True)
    procs.append(p)
    base = f"http://127.0.0.1:{port}"
    public = f"http://{addrs['PUBLIC']}"

    def call(method, url, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(url, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        return json.load(urllib.request.urlopen(req, timeout=10))

    def eventually(check, what):
        for _ in range(600):
            try:
                if check():
                    return
            except Exception:
                pass
            time.sleep(0.1)
        sys.exit(f"{what} never came up; log:\n" + open(os.path.join(work, "log")).read()[-2000:])

    eventually(lambda: urllib.request.urlopen(base + "/health", timeout=2).status == 200,
               "the service")
    root = call("POST", base + "/api/dirs", {"path": proj})["id"]
    call("POST", base + "/api/relay/services",
         {"slug": "bulk", "name": "bulk", "local_url": f"http://{bulk_addr}", "enabled": True})
    eventually(lambda: urllib.request.urlopen(public + "/health", timeout=2).status == 200,
               "the tunnel")

    blob = os.path.join(proj, "blob.bin")
    with open(blob, "wb") as f:
        chunk = os.urandom(1 << 20)
        for _ in range(size >> 20):
            f.write(chunk)

    def memory_kb(name):
        for line in open(f"/proc/{p.pid}/status"):
            if line.startswith(name + ":"):
                return int(line.split()[1])

    def run(label, args, check):
        time.sleep(0.5)
        before = memory_kb("VmRSS")
        with open(f"/proc/{p.pid}/clear_refs", "w") as f:
            f.write("5")  # the high-water mark starts again from here
        t0 = time.monotonic()
        out = subprocess.run(["curl", "-sS", "--max-time", "900", "-w", "\n%{http_code}"] + args,
                             capture_output=True, text=True)
        secs = time.monotonic() - t0
        peak = memory_kb("VmHWM")
        body, _, code = out.stdout.rpartition("\n")
        ok = out.returncode == 0 and code == "200" and check(body)
        rate = size / secs / (1 << 20)
        print(f"{label:34s} {'ok' if ok else 'FAILED':6s} {rate:8.1f} MiB/s {secs:7.2f} s  "
              f"velnor RSS before {before / 1024:6.1f} MiB, peak {peak / 1024:6.1f} MiB "
              f"(+{(peak - before) / 1024:.1f})")
        if not ok:
            print(f"  curl rc={out.returncode} status={code} {out.stderr.strip()} {body[:300]}")
        return rate if ok else None

    def got_size(key):
        return lambda body: json.loads(body) and str(size) in body

    def downloaded(path):
        def check(_):
            ok = os.path.getsize(path) == size
            os.remove(path)
            return ok
        return check

    dl = os.path.join(work, "down.bin")
    print(f"{size >> 20} MiB; load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")
    rates = {}
    rates["api up"] = run("upload, API direct", ["-F", f"files=@{blob}",
                          f"{base}/api/upload?root={root}&dir=up"], got_size("size"))
    shutil.rmtree(os.path.join(proj, "up"), ignore_errors=True)
    rates["api down"] = run("download, API direct (raw read)", ["-o", dl,
                            f"{base}/api/file?root={root}&path=blob.bin&raw=1"], downloaded(dl))
    for way, url in (("direct", f"http://{bulk_addr}"), ("relayed", f"{public}/s/bulk")):
        rates["up " + way] = run(f"upload, local service {way}",
                                 ["-T", blob, "-X", "POST", "-H",
                                  "Content-Type: application/octet-stream", url + "/up"],
                                 got_size("size"))
        try:
            os.remove(os.path.join(work, "sink.bin"))
        except OSError:
            pass
        rates["down " + way] = run(f"download, local service {way}", ["-o", dl, url + "/blob"],
                                   downloaded(dl))
    for d in ("up", "down"):
        a, b = rates.get(f"{d} direct"), rates.get(f"{d} relayed")
        if a and b:
            print(f"{d}load relayed/direct: {b / a:.2f}")
    print(f"load average after {os.getloadavg()[0]:.1f}")
    if None in rates.values():
        sys.exit(1)
finally:
    for q in procs:
        q.kill()
        q.wait()
    shutil.rmtree(work, ignore_errors=True)
PY
