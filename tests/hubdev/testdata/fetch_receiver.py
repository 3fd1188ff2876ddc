#!/usr/bin/python3
"""A web server that net.fetch's tests reach: records every request it gets.

Usage: fetch_receiver.py HOST PORT LOG [CERT KEY]

With CERT and KEY (PEM files) it speaks TLS. Each request is appended to LOG as one JSON
line {"method", "path", "headers", "body"} before it is answered: /json answers
{"hello": "hub"} as JSON, /away answers 302 to http://elsewhere.test/json, anything else
echoes the request body as text/plain. "ready" is printed once the socket listens.
"""
import http.server
import json
import ssl
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace")
        with open(sys.argv[3], "a", encoding="utf-8") as log:
            log.write(json.dumps({"method": self.command, "path": self.path, "headers": dict(self.headers),
                                  "body": body}) + "\n")
        if self.path == "/json":
            out, kind = b'{"hello": "hub"}', "application/json"
            self.send_response(200)
        elif self.path == "/away":
            out, kind = b"", "text/plain"
            self.send_response(302)
            self.send_header("Location", "http://elsewhere.test/json")
        else:
            out, kind = body.encode("utf-8"), "text/plain"
            self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)

    do_POST = do_GET

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer((sys.argv[1], int(sys.argv[2])), Handler)
if len(sys.argv) > 5:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[4], sys.argv[5])
    server.socket = context.wrap_socket(server.socket, server_side=True)
print("ready", flush=True)
server.serve_forever()
