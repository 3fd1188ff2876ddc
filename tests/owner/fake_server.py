"""A canned HTTP server for the owner and store command tests.

Usage: fake_server.py ROUTES_JSON LOG_JSONL

ROUTES_JSON maps "METHOD /path" (the path without its query) to a list of replies
{"status": int, "body": text, "headers": {..}}; the replies are given in turn and the
last one repeats. An unknown route answers 404. Every request is appended to LOG_JSONL
as one JSON line with method, path (query included), headers, body (base64) and the
time it arrived. The chosen port is printed on the first line of standard output.
"""
import base64
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

routes = json.load(open(sys.argv[1]))
log_path = sys.argv[2]
lock = threading.Lock()
served = {}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        key = self.command + " " + self.requestline.split(" ")[1].split("?", 1)[0]
        with lock:
            with open(log_path, "a") as f:
                f.write(json.dumps({
                    "method": self.command,
                    "path": self.requestline.split(" ")[1],
                    "headers": {k.lower(): v for k, v in self.headers.items()},
                    "body": base64.b64encode(body).decode(),
                    "time": time.time(),
                }) + "\n")
            replies = routes.get(key)
            if replies:
                n = served.get(key, 0)
                served[key] = n + 1
                reply = replies[min(n, len(replies) - 1)]
            else:
                reply = {"status": 404, "body": '{"error":{"code":"not_found","message":"no route"}}'}
        data = reply.get("body", "").encode()
        self.send_response(reply.get("status", 200))
        for k, v in reply.get("headers", {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
