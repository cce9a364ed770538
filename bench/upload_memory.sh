#!/usr/bin/env bash
# Peak resident memory of the whole service while one large file is uploaded (POST /api/upload,
# multipart, by curl): the service's VmHWM after the upload against its VmRSS before it. A body
# past the memory size is spooled to a file, so the figure stays a small multiple of a buffer
# whatever the file's size (at most 8 MiB of a request's file data is held in memory). Runs on a
# fresh temporary home and state directory. Figures (debug build, 64 MiB): +191 MB when a route without
# a body limit read the body whole, +15 MB with it spooled.
#   bench/upload_memory.sh                        builds build/release (velnor) first
#   VELNOR_BUILD_DIR=dir bench/upload_memory.sh   uses the binary of another build tree
#   SIZE_MB=n bench/upload_memory.sh              the file's size (default 64 MiB)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${VELNOR_BUILD_DIR:-$top/build/release}
if [ -z "${VELNOR_BUILD_DIR:-}" ]; then
  "$top/scripts/build" release velnor
fi
exec python3 - "$dir/cli/cmd/velnor" "${SIZE_MB:-64}" <<'PY'
import json, os, shutil, socket, subprocess, sys, tempfile, time, urllib.request

binary, size = sys.argv[1], int(sys.argv[2]) << 20
work = tempfile.mkdtemp(prefix="velnor-upload-mem-")
home, proj = os.path.join(work, "home"), os.path.join(work, "proj")
os.makedirs(home)
os.makedirs(proj)
s = socket.socket()
s.bind(("127.0.0.1", 0))
port = s.getsockname()[1]
s.close()
env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"))
p = subprocess.Popen([binary, "-foreground", "-no-relayer", "-addr", f"127.0.0.1:{port}"],
                     env=env, stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "log"), "w"),
                     start_new_session=True)
try:
    base = f"http://127.0.0.1:{port}"
    for _ in range(600):
        try:
            urllib.request.urlopen(base + "/health", timeout=2)
            break
        except Exception:
            time.sleep(0.05)

    def memory_kb(name):
        for line in open(f"/proc/{p.pid}/status"):
            if line.startswith(name + ":"):
                return int(line.split()[1])

    req = urllib.request.Request(base + "/api/dirs", data=json.dumps({"path": proj}).encode(),
                                 method="POST", headers={"Content-Type": "application/json"})
    root = json.load(urllib.request.urlopen(req))["id"]
    blob = os.path.join(work, "blob.bin")
    with open(blob, "wb") as f:
        chunk = os.urandom(1 << 20)
        for _ in range(size >> 20):
            f.write(chunk)
    time.sleep(0.5)
    before = memory_kb("VmRSS")
    with open(f"/proc/{p.pid}/clear_refs", "w") as f:
        f.write("5")  # the high-water mark starts again from here
    t0 = time.monotonic()
    out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-F",
                          f"files=@{blob}", f"{base}/api/upload?root={root}&dir="],
                         capture_output=True, text=True)
    took = time.monotonic() - t0
    peak = memory_kb("VmHWM")
    stored = os.path.join(proj, "blob.bin")
    if out.stdout != "200" or not os.path.exists(stored) or os.path.getsize(stored) != size:
        # The memory of an upload that failed is no figure of an upload's.
        sys.exit(f"upload of {size >> 20} MiB failed: status {out.stdout} {out.stderr.strip()}")
    print(f"upload of {size >> 20} MiB: status {out.stdout} in {took:.2f} s, RSS before "
          f"{before // 1024} MB, peak {peak // 1024} MB (+{(peak - before) // 1024} MB)")
finally:
    p.terminate()
    p.wait()
    shutil.rmtree(work, ignore_errors=True)
PY
