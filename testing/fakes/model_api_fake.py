#!/usr/bin/env python3
"""A scripted model API on 127.0.0.1 speaking the three provider styles, for probing and test calls.

It listens on 127.0.0.1 (or the address after --host), prints the port it listens on as the first line of standard output. Every request is
recorded (method, path, query, headers) and can be read back with GET /__log; POST /__reset
clears the log. The answers come from a script set with PUT /__script:

  {"rules": [{"method": "GET", "path": "/v1/models", "style": "openai", ...answer...}, ...]}

A rule matches a request by method, path (exact, without the query) and, when given, style:
"openai" (an Authorization header), "anthropic" (an x-api-key header) or "gemini" (a key in the
query or an x-goog-api-key header). The first matching rule answers; without one the answer is
404 {"error": {"message": "no rule"}}. An answer may hold:
  "status"       the status (200 when absent)
  "json"         a JSON body
  "text"         a body as it is
  "echo_key"     append the key the request carried, exactly as it arrived (the raw header value
                 or the raw query text), to the text body
  "pad_bytes"    a body of that many bytes: a JSON list of models padded with blanks, never
                 closed (a body over any cap); with "pad_close" true, closed by its last two
                 bytes (a list that reads only when read whole)
  "hang"         seconds to wait before answering (the client's deadline ends it first)
  "redirect"     a Location to answer 307 with
"""
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

lock = threading.Lock()
script = {"rules": []}
log = []


def style_of(headers, query):
    if headers.get("x-api-key") is not None:
        return "anthropic"
    if headers.get("Authorization") is not None:
        return "openai"
    if "key=" in query or headers.get("x-goog-api-key") is not None:
        return "gemini"
    return ""


def raw_key(headers, query):
    for name in ("x-api-key", "x-goog-api-key"):
        if headers.get(name) is not None:
            return headers.get(name)
    auth = headers.get("Authorization")
    if auth is not None:
        return auth[len("Bearer "):] if auth.startswith("Bearer ") else auth
    for part in query.split("&"):
        if part.startswith("key="):
            return part[len("key="):]
    return ""


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, ctype="application/json", extra=None):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        try:
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def handle_any(self, method):
        global script
        parts = urlsplit(self.path)
        length = int(self.headers.get("Content-Length", "0") or "0")
        raw = self.rfile.read(length) if length else b""
        if parts.path == "/__script" and method == "PUT":
            with lock:
                script = json.loads(raw or b"{}")
            return self.reply(200, b"{}")
        if parts.path == "/__log" and method == "GET":
            with lock:
                data = json.dumps(log).encode()
            return self.reply(200, data)
        if parts.path == "/__reset" and method == "POST":
            with lock:
                log.clear()
            return self.reply(200, b"{}")
        try:
            body = json.loads(raw) if raw else None
        except ValueError:
            body = raw.decode("utf-8", "replace")
        entry = {"method": method, "path": parts.path, "query": parts.query,
                 "headers": {k.lower(): v for k, v in self.headers.items()}, "body": body}
        with lock:
            log.append(entry)
            rules = list(script.get("rules", []))
        style = style_of(self.headers, parts.query)
        for rule in rules:
            if rule.get("method", "GET") != method or rule.get("path") != parts.path:
                continue
            if rule.get("style") and rule.get("style") != style:
                continue
            return self.answer(rule, raw_key(self.headers, parts.query))
        self.reply(404, json.dumps({"error": {"message": "no rule"}}).encode())

    def answer(self, rule, key):
        if rule.get("hang"):
            time.sleep(float(rule["hang"]))
        if rule.get("redirect"):
            return self.reply(307, b"", extra={"Location": rule["redirect"]})
        status = int(rule.get("status", 200))
        if rule.get("pad_bytes"):
            head = b'{"data": [{"id": "m"}'
            tail = b"]}" if rule.get("pad_close") else b""
            body = head + b" " * (int(rule["pad_bytes"]) - len(head) - len(tail)) + tail
            return self.reply(status, body)
        if "json" in rule:
            body = json.dumps(rule["json"]).encode()
        else:
            text = rule.get("text", "")
            if rule.get("echo_key"):
                text += key
            body = text.encode()
        self.reply(status, body)

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")

    def do_PUT(self):
        self.handle_any("PUT")


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A client that stops reading at its cap resets the connection: that is expected.
        pass


def main():
    # --host 127.0.0.2 gives a second loopback host, for tests of redirects between hosts.
    host = sys.argv[sys.argv.index("--host") + 1] if "--host" in sys.argv else "127.0.0.1"
    server = Server((host, 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
