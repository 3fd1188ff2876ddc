"""A webhook receiver for the hub tests: records every request it gets.

Usage: webhook_receiver.py HOST PORT LOG

Each request is appended to LOG as one JSON line {"path", "headers", "body"} before it
is answered: /moved answers 302 to /target, /fail 500, anything else 200. "ready" is
printed once the socket listens.
"""
import http.server
import json
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8")
        with open(sys.argv[3], "a", encoding="utf-8") as log:
            log.write(json.dumps({"path": self.path, "headers": dict(self.headers), "body": body}) + "\n")
        if self.path == "/moved":
            self.send_response(302)
            self.send_header("Location", "/target")
        elif self.path == "/fail":
            self.send_response(500)
        else:
            self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    do_GET = do_POST

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer((sys.argv[1], int(sys.argv[2])), Handler)
print("ready", flush=True)
server.serve_forever()
