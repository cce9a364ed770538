#!/usr/bin/env python3
"""A stand-in for the OpenAI Responses API on 127.0.0.1 for codex interop tests.

It prints the port it listens on as the first line of standard output, answers
POST /v1/responses with server-sent events, and records every request body as one
JSON line in the log file given by --log.

Scripted answers, decided by the request's input:
  - input holding a function_call_output gets the text "command finished";
  - a last user text containing "run the command <cmd>" (up to the end of the line)
    gets an exec_command function call for <cmd>, which makes codex ask for approval
    under a strict approval policy;
  - a last user text containing "hang" starts a response and then sends nothing more
    until the client goes away (for interrupt tests; bounded at 120 s);
  - a last user text containing "overloaded" is answered with status 500 every time, as an
    overloaded service does (codex retries, then gives up);
  - any other user text gets "Hello from the fake" streamed in three deltas.
"""
import argparse
import json
import re
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

log_lock = threading.Lock()
log_path = None
counter_lock = threading.Lock()
counter = 0


def next_id(prefix):
    global counter
    with counter_lock:
        counter += 1
        return "%s_%d" % (prefix, counter)


def record(path, body):
    if not log_path:
        return
    with log_lock, open(log_path, "a", encoding="utf-8") as f:
        f.write(json.dumps({"path": path, "body": body}) + "\n")


def last_user_text(body):
    for item in reversed(body.get("input", [])):
        if item.get("type", "message") == "message" and item.get("role") == "user":
            content = item.get("content")
            if isinstance(content, str):
                return content
            texts = [c.get("text", "") for c in content or [] if isinstance(c, dict)]
            return "\n".join(texts)
    return ""


def has_function_output(body):
    items = body.get("input", [])
    # Only the newest items count: a tool output after the last user message.
    for item in reversed(items):
        if item.get("type") == "function_call_output":
            return True
        if item.get("type", "message") == "message" and item.get("role") == "user":
            return False
    return False


def usage():
    return {
        "input_tokens": 12,
        "input_tokens_details": {"cached_tokens": 2},
        "output_tokens": 5,
        "output_tokens_details": {"reasoning_tokens": 0},
        "total_tokens": 17,
    }


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # keep the test output quiet
        pass

    def send_event(self, kind, data):
        data = dict(data)
        data["type"] = kind
        chunk = ("event: %s\ndata: %s\n\n" % (kind, json.dumps(data))).encode()
        self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
        self.wfile.flush()

    def end_chunks(self):
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    def do_GET(self):
        body = b'{"data":[],"object":"list"}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(length) if length else b""
        try:
            body = json.loads(raw or b"{}")
        except ValueError:
            body = {}
        record(self.path, body)
        if not self.path.rstrip("/").endswith("/responses"):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        text = last_user_text(body)
        if "overloaded" in text and not has_function_output(body):
            answer = json.dumps({"error": {"message": "overloaded", "type": "server_error"}})
            self.send_response(500)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(answer)))
            self.end_headers()
            self.wfile.write(answer.encode("utf-8"))
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        resp_id = next_id("resp")
        self.send_event("response.created", {"response": {"id": resp_id, "status": "in_progress"}})
        try:
            if has_function_output(body):
                self.answer_text(resp_id, ["command ", "finished"])
            elif re.search(r"run the command ([^\n]+)", text):
                cmd = re.search(r"run the command ([^\n]+)", text).group(1).strip()
                self.answer_call(resp_id, cmd)
            elif "hang" in text:
                self.hang()
            else:
                self.answer_text(resp_id, ["Hello", " from", " the fake"])
        except (BrokenPipeError, ConnectionResetError):
            pass

    def answer_text(self, resp_id, deltas):
        msg_id = next_id("msg")
        item = {"type": "message", "id": msg_id, "role": "assistant", "status": "in_progress", "content": []}
        self.send_event("response.output_item.added", {"output_index": 0, "item": item})
        for d in deltas:
            self.send_event("response.output_text.delta",
                            {"item_id": msg_id, "output_index": 0, "content_index": 0, "delta": d})
        done = dict(item, status="completed",
                    content=[{"type": "output_text", "text": "".join(deltas), "annotations": []}])
        self.send_event("response.output_item.done", {"output_index": 0, "item": done})
        self.send_event("response.completed",
                        {"response": {"id": resp_id, "status": "completed", "usage": usage()}})
        self.end_chunks()

    def answer_call(self, resp_id, cmd):
        call = {"type": "function_call", "id": next_id("fc"), "call_id": next_id("call"),
                "name": "exec_command", "arguments": json.dumps({"cmd": cmd}), "status": "completed"}
        self.send_event("response.output_item.added", {"output_index": 0, "item": call})
        self.send_event("response.output_item.done", {"output_index": 0, "item": call})
        self.send_event("response.completed",
                        {"response": {"id": resp_id, "status": "completed", "usage": usage()}})
        self.end_chunks()

    def hang(self):
        deadline = time.time() + 120
        while time.time() < deadline:
            time.sleep(0.2)
            # A comment line keeps the stream open and shows whether the client left.
            chunk = b": waiting\n\n"
            self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
            self.wfile.flush()


def main():
    global log_path
    ap = argparse.ArgumentParser()
    ap.add_argument("--log")
    args = ap.parse_args()
    log_path = args.log
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
