#!/usr/bin/env python3
"""A stand-in for the Gemini API on 127.0.0.1 for gemini-cli interop tests.

It prints the port it listens on as the first line of standard output, answers
generateContent and streamGenerateContent (as server-sent events), and records every
request (path and JSON body) as one JSON line in the log file given by --log.

Scripted answers, decided by the last user turn of the conversation:
  - a turn holding a functionResponse gets the text "tool finished";
  - a user text containing "write the file <path>" gets a write_file call for <path>,
    which makes gemini-cli ask the client for permission;
  - any other user text gets "echo: <text>" streamed in two chunks.
"""
import argparse
import json
import re
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

log_lock = threading.Lock()
log_path = None


def record(path, body):
    if not log_path:
        return
    with log_lock, open(log_path, "a", encoding="utf-8") as f:
        f.write(json.dumps({"path": path, "body": body}) + "\n")


def last_user_parts(body):
    for content in reversed(body.get("contents", [])):
        if content.get("role", "user") == "user":
            return content.get("parts", [])
    return []


def answer_parts(body):
    """The list of response chunks (each a list of parts) for a request body."""
    parts = last_user_parts(body)
    if any("functionResponse" in p for p in parts):
        return [[{"text": "tool finished"}]]
    # gemini-cli puts its own context block first; the user's words are the last text part.
    texts = [p["text"] for p in parts if "text" in p]
    text = texts[-1] if texts else ""
    m = re.search(r"write the file (\S+)", text)
    if m:
        call = {"name": "write_file", "args": {"file_path": m.group(1), "content": "hello from the fake\n"}}
        return [[{"functionCall": call}]]
    text = text.strip()
    return [[{"text": "echo: "}], [{"text": text}]]


def candidate(parts, last):
    c = {"content": {"role": "model", "parts": parts}, "index": 0}
    if last:
        c["finishReason"] = "STOP"
    out = {"candidates": [c], "modelVersion": "fake-model"}
    if last:
        out["usageMetadata"] = {"promptTokenCount": 10, "candidatesTokenCount": 5, "totalTokenCount": 15}
    return out


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # keep stderr quiet
        pass

    def _body(self):
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n) if n else b""
        try:
            return json.loads(raw or b"{}")
        except ValueError:
            return {"_raw": raw.decode("utf-8", "replace")}

    def _send_json(self, code, obj):
        data = json.dumps(obj).encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        record(self.path, None)
        self._send_json(200, {"models": [{"name": "models/gemini-2.5-flash"}]})

    def do_POST(self):
        body = self._body()
        record(self.path, body)
        path = self.path.split("?")[0]
        if path.endswith(":countTokens"):
            self._send_json(200, {"totalTokens": 10})
            return
        if path.endswith(":streamGenerateContent"):
            chunks = answer_parts(body)
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Connection", "close")
            self.end_headers()
            for i, parts in enumerate(chunks):
                event = candidate(parts, i == len(chunks) - 1)
                self.wfile.write(b"data: " + json.dumps(event).encode() + b"\r\n\r\n")
                self.wfile.flush()
            self.close_connection = True
            return
        if path.endswith(":generateContent"):
            # Side requests (next-speaker checks, summaries, routing) get a plain JSON answer.
            text = json.dumps({
                "next_speaker": "user",
                "reasoning": "the turn is complete",
                "complexity_reasoning": "a short request",
                "complexity_score": 1,
                "model_choice": "flash",
            })
            self._send_json(200, candidate([{"text": text}], True))
            return
        self._send_json(404, {"error": {"code": 404, "message": "not found", "status": "NOT_FOUND"}})


def main():
    global log_path
    ap = argparse.ArgumentParser()
    ap.add_argument("--log", default="")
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
    main()
