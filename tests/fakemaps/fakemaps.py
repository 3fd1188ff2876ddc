#!/usr/bin/env python3
"""A stand-in for the map services on loopback: tile servers, Google Map Tiles sessions
and the reverse geocoders. Every request is logged; GET /fake/log returns the log and
POST /fake/script {"path-prefix": ["kind", status]} scripts the answers (kind png, jpeg,
gif, webp, html or empty). Prints its port on the first line, or writes it to the file named by its argument."""
import json
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PNG = b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR" + b"\x00" * 17
JPEG = b"\xff\xd8\xff\xe0\x00\x10JFIF\x00" + b"\x00" * 10
GIF = b"GIF89a\x01\x00\x01\x00\x00\x00\x00;"
WEBP = b"RIFF\x10\x00\x00\x00WEBPVP8 " + b"\x00" * 8
HTML = ("<html><body>" + "é" * 150 + "</body></html>").encode()
BODIES = {"png": PNG, "jpeg": JPEG, "gif": GIF, "webp": WEBP, "html": HTML, "empty": b""}

log = []
script = {}
sessions = {"expiry_in": 24 * 3600}


class H(BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass

    def reply(self, status, body, ctype="application/octet-stream"):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/fake/log":
            return self.reply(200, json.dumps(log).encode(), "application/json")
        log.append({"method": "GET", "path": self.path, "ua": self.headers.get("User-Agent", "")})
        for prefix, (kind, status) in script.items():
            if self.path.startswith(prefix):
                return self.reply(status, BODIES[kind])
        if "/v3/geocode/regeo" in self.path:
            return self.reply(200, json.dumps({"regeocode": {"formatted_address": "Tiananmen, Beijing"}}).encode())
        if "/geocode/json" in self.path:
            return self.reply(200, json.dumps({"results": [{"formatted_address": "1 Main St"}]}).encode())
        return self.reply(200, PNG)

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(n)
        if self.path == "/fake/script":
            script.clear()
            script.update(json.loads(body))
            return self.reply(200, b"{}")
        if self.path == "/fake/session":
            sessions.update(json.loads(body))
            return self.reply(200, b"{}")
        log.append({"method": "POST", "path": self.path, "body": body.decode()})
        if self.path.startswith("/google/v1/createSession"):
            tok = "tok%d" % len(log)
            exp = str(int(time.time()) + int(sessions["expiry_in"]))
            return self.reply(200, json.dumps({"session": tok, "expiry": exp}).encode())
        return self.reply(404, b"{}")


srv = ThreadingHTTPServer(("127.0.0.1", 0), H)
if len(sys.argv) > 1:  # the port goes to this file, written whole
    with open(sys.argv[1] + ".tmp", "w") as f:
        f.write(str(srv.server_address[1]))
    import os
    os.rename(sys.argv[1] + ".tmp", sys.argv[1])
else:
    print(srv.server_address[1], flush=True)
srv.serve_forever()
