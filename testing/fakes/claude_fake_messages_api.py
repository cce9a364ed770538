#!/usr/bin/env python3
"""A stand-in for the Anthropic Messages API on 127.0.0.1 for Claude Code interop tests.

It prints the port it listens on as the first line of standard output, answers
POST /v1/messages (streamed as server-sent events when the request asks for a stream, as one
JSON message otherwise) and every other POST with a small JSON object, and records each
request (path and JSON body) as one line in the file given by --log.

Scripted answers, decided by the last user message of the conversation:
  - a message holding the result of a tool call not seen before gets "tool finished";
  - a text containing "RUN TOOL <path>" gets a Bash tool call that creates <path>, which
    makes Claude Code ask its client for permission;
  - a text containing "ASK QUESTION" gets an AskUserQuestion tool call with one question
    ("Which colour?", options Red and Blue), which Claude Code hands to its client;
  - a text containing "SLEEP TOOL <seconds>" gets a Bash tool call that sleeps that long (a
    fresh call id each time), so that a message can arrive while a tool still runs;
  - a text containing "SLOW" gets a text streamed one word every half second for up to a
    minute, long enough for an interrupt to land mid-turn;
  - any other text gets "echo: <text>" streamed in two parts.
"""
import argparse
import json
import re
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

log_lock = threading.Lock()
answered_lock = threading.Lock()
answered_results = set()
sleep_calls = [0]
log_path = None


def record(path, body):
    if not log_path:
        return
    with log_lock, open(log_path, "a", encoding="utf-8") as f:
        f.write(json.dumps({"path": path, "body": body}) + "\n")


def last_user_blocks(body):
    for msg in reversed(body.get("messages", [])):
        if msg.get("role") == "user":
            content = msg.get("content")
            if isinstance(content, str):
                return [{"type": "text", "text": content}]
            return content or []
    return []


def plan(body):
    """("text", [chunks], delay) or ("tool", id, name, input)."""
    blocks = last_user_blocks(body)
    # Claude Code merges a tool's result and the next prompt into one user message (results
    # first), so a result counts only the first time it is seen; after that the prompt rules.
    results = {b.get("tool_use_id") for b in blocks if b.get("type") == "tool_result"}
    with answered_lock:
        fresh = results - answered_results
        answered_results.update(fresh)
    if fresh:
        return ("text", ["tool ", "finished"], 0)
    texts = [b.get("text", "") for b in blocks if b.get("type") == "text"]
    # Merged messages carry earlier prompts too: the newest prompt is the last text.
    joined = texts[-1] if texts else ""
    m = re.search(r"RUN TOOL (\S+)", joined)
    if m:
        return ("tool", "toolu_fake1", "Bash",
                {"command": "touch " + m.group(1), "description": "create the file"})
    m = re.search(r"SLEEP TOOL (\d+)", joined)
    if m:
        with answered_lock:
            sleep_calls[0] += 1
            call_id = "toolu_sleep%d" % sleep_calls[0]
        return ("tool", call_id, "Bash",
                {"command": "sleep " + m.group(1), "description": "wait"})
    if "ASK QUESTION" in joined:
        return ("tool", "toolu_fake2", "AskUserQuestion",
                {"questions": [{"question": "Which colour?", "header": "Colour",
                                "options": [{"label": "Red", "description": "warm"},
                                            {"label": "Blue", "description": "cool"}],
                                "multiSelect": False}]})
    if "SLOW" in joined:
        return ("text", ["word "] * 120, 0.5)
    user = texts[-1].strip() if texts else ""
    return ("text", ["echo: ", user], 0)


def message_json(kind, model):
    msg = {"id": "msg_fake", "type": "message", "role": "assistant", "model": model,
           "content": [], "stop_reason": "end_turn", "stop_sequence": None,
           "usage": {"input_tokens": 10, "output_tokens": 5}}
    if kind[0] == "tool":
        msg["content"] = [{"type": "tool_use", "id": kind[1], "name": kind[2], "input": kind[3]}]
        msg["stop_reason"] = "tool_use"
    else:
        msg["content"] = [{"type": "text", "text": "".join(kind[1])}]
    return msg


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_json(self, obj):
        data = json.dumps(obj).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.send_json({"data": [], "has_more": False})

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(length) if length else b""
        try:
            body = json.loads(raw or b"{}")
        except ValueError:
            body = {}
        path = self.path.split("?")[0]
        record(self.path, body)
        if path.endswith("/count_tokens"):
            self.send_json({"input_tokens": 10})
            return
        if not path.endswith("/v1/messages"):
            self.send_json({})
            return
        kind = plan(body)
        model = body.get("model", "fake-model")
        if not body.get("stream"):
            self.send_json(message_json(kind, model))
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Connection", "close")
        self.end_headers()
        try:
            self.stream(kind, model)
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.close_connection = True

    def event(self, name, data):
        self.wfile.write(("event: %s\ndata: %s\n\n" % (name, json.dumps(data))).encode())
        self.wfile.flush()

    def stream(self, kind, model):
        start = message_json(kind, model)
        start["content"] = []
        start["stop_reason"] = None
        start["usage"] = {"input_tokens": 10, "output_tokens": 1}
        self.event("message_start", {"type": "message_start", "message": start})
        if kind[0] == "tool":
            self.event("content_block_start", {"type": "content_block_start", "index": 0,
                                               "content_block": {"type": "tool_use", "id": kind[1],
                                                                 "name": kind[2], "input": {}}})
            args = json.dumps(kind[3])
            self.event("content_block_delta", {"type": "content_block_delta", "index": 0,
                                               "delta": {"type": "input_json_delta", "partial_json": args}})
            stop = "tool_use"
        else:
            self.event("content_block_start", {"type": "content_block_start", "index": 0,
                                               "content_block": {"type": "text", "text": ""}})
            for chunk in kind[1]:
                self.event("content_block_delta", {"type": "content_block_delta", "index": 0,
                                                   "delta": {"type": "text_delta", "text": chunk}})
                if kind[2]:
                    time.sleep(kind[2])
            stop = "end_turn"
        self.event("content_block_stop", {"type": "content_block_stop", "index": 0})
        self.event("message_delta", {"type": "message_delta",
                                     "delta": {"stop_reason": stop, "stop_sequence": None},
                                     "usage": {"output_tokens": 5}})
        self.event("message_stop", {"type": "message_stop"})


def main():
    global log_path
    ap = argparse.ArgumentParser()
    ap.add_argument("--log", default="")
    args = ap.parse_args()
    log_path = args.log
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
