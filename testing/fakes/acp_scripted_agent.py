#!/usr/bin/env python3
"""A scripted ACP agent for tests: speaks newline-delimited JSON-RPC on stdin/stdout and
follows a scenario given as a JSON file (argv[1]), one step after another.

Ids are kept exactly as the client wrote them (7.50 stays 7.50), so replies echo them
verbatim. Every line received is appended to the record file when the scenario names one
("record": path at the top level), as it was read.

Scenario: {"record": "/path/or/empty", "steps": [step, ...]}. Steps:
  {"send": value}                   write one message (a JSON value)
  {"raw": "text"}                   write text as is, followed by a line feed
  {"flood": n, "send": value}       write the message n times in one write
  {"expect": "method", "as": name}  wait for a message with that method (others read on the
                                    way are kept for later expects) and remember it
  {"expect_response": "raw id", "as": name}
                                    wait for a response whose id is written so
  {"reply": name, "result": value}  answer a remembered request with its own id
  {"reply": name, "error": value}
  {"reply_id": "raw id text", "result": value}   answer with an id written exactly so
  {"close_stdout": true}            close standard output
  {"exit": code}                    end the process at once
  {"wait_eof": true}                read until standard input ends
  {"stderr": "text"}                write text and a line feed to standard error
  {"ignore_signals": true}          ignore SIGTERM, SIGINT and SIGHUP from now on
  {"hang": true}                    answer nothing more and never end by itself: read (and
                                    record) until standard input ends, then sleep for good
  {"spawn": [argv], "pid_file": path, "setsid": bool}
                                    start a helper process (in a session of its own with
                                    setsid) and append its id as one line to pid_file
  {"serve": path}                   from now on answer every request by the rules of the file
                                    at path (read again for each request, so that a test may
                                    change them between turns), for any number of sessions,
                                    until standard input ends

Rules file: {"new": [rule, ...], "prompt": [rule, ...]}. A request takes the first rule of its
list whose "when" (if any) is part of its text (the prompt's text blocks joined; for
"session/new" its cwd). A rule: {"when": text, "chunks": [text, ...], "hold": path,
"result": value, "error": value}. The chunks are streamed as agent message chunks; with
"hold" the answer waits until a file exists at path; then the rule's error, else its result,
is the answer (the defaults: {"sessionId": "s<n>"} for "session/new", {"stopReason":
"end_turn"} for a prompt). A held prompt that the client cancels ("session/cancel" of its
session) answers {"stopReason": "cancelled"}; a held request named by "$/cancel_request"
answers the error -32800. "initialize" and the session setters are answered with plain results,
other requests with "method not found".
"""
import json
import os
import queue
import signal
import subprocess
import sys
import threading
import time


class RawNumber(str):
    """A number kept as its literal text."""


def load(text):
    return json.loads(text, parse_int=RawNumber, parse_float=RawNumber)


def dump(v):
    if isinstance(v, RawNumber):
        return str(v)
    if isinstance(v, dict):
        return "{" + ",".join(json.dumps(k) + ":" + dump(x) for k, x in v.items()) + "}"
    if isinstance(v, list):
        return "[" + ",".join(dump(x) for x in v) + "]"
    return json.dumps(v)


class Agent:
    def __init__(self, record):
        self.record = open(record, "a", encoding="utf-8") if record else None
        self.backlog = []
        self.saved = {}
        self.out = sys.stdout.buffer

    def write(self, text):
        self.out.write(text.encode("utf-8") + b"\n")
        self.out.flush()

    def read(self):
        line = sys.stdin.buffer.readline()
        if not line:
            return None
        text = line.decode("utf-8", "replace").rstrip("\r\n")
        if self.record:
            self.record.write(text + "\n")
            self.record.flush()
        try:
            return load(text)
        except ValueError:
            return {"_unparsable": text}

    def next_matching(self, pred):
        for i, m in enumerate(self.backlog):
            if pred(m):
                return self.backlog.pop(i)
        while True:
            m = self.read()
            if m is None:
                sys.stderr.write("scripted agent: input ended while waiting\n")
                sys.exit(3)
            if pred(m):
                return m
            self.backlog.append(m)

    def run(self, steps):
        for step in steps:
            if "flood" in step:
                line = dump(step["send"])
                self.out.write(((line + "\n") * int(step["flood"])).encode("utf-8"))
                self.out.flush()
            elif "send" in step:
                self.write(dump(step["send"]))
            elif "raw" in step:
                self.write(step["raw"])
            elif "expect" in step:
                m = self.next_matching(lambda m: m.get("method") == step["expect"])
                self.saved[step.get("as", step["expect"])] = m
            elif "expect_response" in step:
                want = step["expect_response"]
                m = self.next_matching(lambda m: "method" not in m and "id" in m and dump(m["id"]) == want)
                self.saved[step.get("as", want)] = m
            elif "reply" in step or "reply_id" in step:
                rid = dump(self.saved[step["reply"]]["id"]) if "reply" in step else step["reply_id"]
                body = '"error":' + dump(step["error"]) if "error" in step else '"result":' + dump(step.get("result"))
                self.write('{"jsonrpc":"2.0","id":' + rid + "," + body + "}")
            elif step.get("close_stdout"):
                self.out.flush()
                os.close(1)
            elif "exit" in step:
                os._exit(int(step["exit"]))
            elif step.get("wait_eof"):
                while self.read() is not None:
                    pass
            elif "stderr" in step:
                sys.stderr.write(step["stderr"] + "\n")
                sys.stderr.flush()
            elif step.get("ignore_signals"):
                for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
                    signal.signal(sig, signal.SIG_IGN)
            elif step.get("hang"):
                while self.read() is not None:
                    pass
                while True:
                    time.sleep(3600)
            elif "spawn" in step:
                child = subprocess.Popen(step["spawn"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL, start_new_session=bool(step.get("setsid")))
                with open(step["pid_file"], "a", encoding="utf-8") as f:
                    f.write("%d\n" % child.pid)
            elif "serve" in step:
                Server(self, step["serve"]).run()
            else:
                sys.stderr.write("scripted agent: unknown step %r\n" % (step,))
                sys.exit(2)


class Server:
    """Answers requests by the rules of a file; holds answers without stopping to read."""

    PLAIN = {
        "initialize": {"protocolVersion": 1, "agentCapabilities": {}, "authMethods": []},
        "session/set_mode": {},
        "session/set_model": {},
        "session/set_config_option": {"configOptions": []},
        "session/close": {},
    }

    def __init__(self, agent, rules_path):
        self.agent = agent
        self.rules_path = rules_path
        self.sessions = 0
        self.held = []  # [request, session id or None, rule]
        self.inbox = queue.Queue()

    def rules(self, kind):
        try:
            with open(self.rules_path, encoding="utf-8") as f:
                return json.load(f).get(kind, [])
        except (OSError, ValueError):
            return []

    def pick(self, kind, text):
        for rule in self.rules(kind):
            if rule.get("when", "") in text:
                return rule
        return {}

    def answer(self, request, body):
        rid = dump(request["id"])
        self.agent.write('{"jsonrpc":"2.0","id":' + rid + "," + body + "}")

    def finish(self, request, rule, default):
        if "error" in rule:
            self.answer(request, '"error":' + json.dumps(rule["error"]))
        else:
            self.answer(request, '"result":' + json.dumps(rule.get("result", default)))

    def chunk(self, session_id, text):
        update = {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": text}}
        self.agent.write(json.dumps({"jsonrpc": "2.0", "method": "session/update",
                                     "params": {"sessionId": session_id, "update": update}}))

    def reader(self):
        for m in self.agent.backlog:
            self.inbox.put(m)
        self.agent.backlog = []
        while True:
            m = self.agent.read()
            self.inbox.put(m)
            if m is None:
                return

    def run(self):
        threading.Thread(target=self.reader, daemon=True).start()
        while True:
            try:
                m = self.inbox.get(timeout=0.02)
            except queue.Empty:
                m = False
            if m is None:
                return
            if m:
                self.handle(m)
            for h in list(self.held):
                if os.path.exists(h[2]["hold"]):
                    self.held.remove(h)
                    self.done(h)

    def done(self, h):
        request, session_id, rule = h
        default = {"stopReason": "end_turn"}
        if session_id is None:
            self.sessions += 1
            default = {"sessionId": "s%d" % self.sessions}
        self.finish(request, rule, default)

    def handle(self, m):
        method = m.get("method")
        params = m.get("params") or {}
        if method == "session/cancel":
            for h in list(self.held):
                if h[1] is not None and h[1] == params.get("sessionId"):
                    self.held.remove(h)
                    self.answer(h[0], '"result":{"stopReason":"cancelled"}')
            return
        if method == "$/cancel_request":
            for h in list(self.held):
                if dump(h[0]["id"]) == dump(params.get("requestId")):
                    self.held.remove(h)
                    self.answer(h[0], '"error":{"code":-32800,"message":"Request cancelled"}')
            return
        if method is None or "id" not in m:
            return  # a notification or an answer to a request of ours
        if method in ("session/new", "session/prompt"):
            session_id = None
            if method == "session/new":
                rule = self.pick("new", str(params.get("cwd", "")))
            else:
                session_id = params.get("sessionId")
                text = "\n".join(str(b.get("text", "")) for b in params.get("prompt") or []
                                 if isinstance(b, dict))
                rule = self.pick("prompt", text)
                for c in rule.get("chunks", []):
                    self.chunk(session_id, c)
            h = [m, session_id, rule]
            if rule.get("hold"):
                self.held.append(h)
            else:
                self.done(h)
        elif method in self.PLAIN:
            self.answer(m, '"result":' + json.dumps(self.PLAIN[method]))
        else:
            self.answer(m, '"error":{"code":-32601,"message":"Method not found"}')


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        scenario = json.load(f)
    Agent(scenario.get("record", "")).run(scenario["steps"])
    # Stay until the client closes our input, as a real agent would.
    while sys.stdin.buffer.readline():
        pass


if __name__ == "__main__":
    main()
