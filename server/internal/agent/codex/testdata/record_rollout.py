#!/usr/bin/env python3
"""Records recorded_two_turns.jsonl: runs the pinned Codex app server (testing/peers/codex)
against testing/fakes/codex_fake_responses.py in a temporary CODEX_HOME, plays two turns
("say hello", then "run the command echo hi"), and writes the session file it recorded with
the developer and base instructions trimmed and the working directory replaced by @ROOT@.
Usage: record_rollout.py OUTPUT"""
import json, subprocess, sys, os, time, threading, tempfile, glob
root = os.path.abspath(os.path.join(os.path.dirname(__file__), "../../../../.."))
tmp = tempfile.mkdtemp(prefix="codex-rollout-")
home = tmp + "/codex-home"; work = tmp + "/work"
os.makedirs(home, exist_ok=True); os.makedirs(work, exist_ok=True)
fake = subprocess.Popen(["python3", root + "/testing/fakes/codex_fake_responses.py", "--log", tmp + "/responses.jsonl"], stdout=subprocess.PIPE, text=True)
port = fake.stdout.readline().strip()
open(home + "/config.toml", "w").write('model = "fake-model"\nmodel_provider = "fake"\n[model_providers.fake]\nname = "fake"\nbase_url = "http://127.0.0.1:%s/v1"\nwire_api = "responses"\n' % port)
env = dict(os.environ, CODEX_HOME=home, HOME=tmp)
cx = subprocess.Popen([root + "/testing/peers/codex/node_modules/.bin/codex", "app-server"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
msgs = []
def reader():
    for line in cx.stdout:
        m = json.loads(line); msgs.append(m)
        if "id" in m and "method" in m:  # server request: approve
            cx.stdin.write(json.dumps({"id": m["id"], "result": {"decision": "accept"}}) + "\n"); cx.stdin.flush()
threading.Thread(target=reader, daemon=True).start()
def send(o):
    cx.stdin.write(json.dumps(o) + "\n"); cx.stdin.flush()
def wait(pred, t=30):
    end = time.time() + t
    while time.time() < end:
        for m in list(msgs):
            if pred(m): return m
        time.sleep(0.05)
    raise SystemExit("timeout")
send({"id": 1, "method": "initialize", "params": {"clientInfo": {"name": "t", "version": "1"}}})
wait(lambda m: m.get("id") == 1)
send({"method": "initialized"})
send({"id": 2, "method": "thread/start", "params": {"cwd": work, "approvalPolicy": "never", "sandbox": "danger-full-access"}})
r = wait(lambda m: m.get("id") == 2)
tid = r["result"]["thread"]["id"]
def turn(i, text):
    send({"id": i, "method": "turn/start", "params": {"threadId": tid, "input": [{"type": "text", "text": text}]}})
    wait(lambda m: m.get("method") == "turn/completed" and m.get("_seen") is None and (m.__setitem__("_seen", 1) or True), 60)
turn(3, "say hello")
turn(4, "run the command echo hi")
cx.terminate(); fake.terminate()
out = []
for l in open(glob.glob(home + "/sessions/**/*-" + tid + ".jsonl", recursive=True)[0]):
    o = json.loads(l)
    p = o.get("payload", {})
    if o["type"] == "session_meta" and "base_instructions" in p:
        p["base_instructions"] = {"text": "(trimmed)"}
    if o["type"] == "response_item" and p.get("type") == "message" and p.get("role") == "developer":
        for c in p.get("content", []):
            c["text"] = "(trimmed developer instructions)"
    s = json.dumps(o, separators=(",", ":"), ensure_ascii=False)
    out.append(s.replace(work, "@ROOT@").replace(tmp, "@TMP@"))
open(sys.argv[1], "w").write("\n".join(out) + "\n")
