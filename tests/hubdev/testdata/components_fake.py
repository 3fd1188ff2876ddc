#!/usr/bin/python3
"""The services of the home computer's components for the hub's tests, on one port of
127.0.0.1 chosen by the system: the host agent's hardware report and Tailscale calls,
the tunnel connector's /ready, an Ollama-style model server and a Frigate-style
recorder. Prints "PORT <n>" first and stops when its standard input closes.

    components_fake.py DIR

The model server: GET /api/tags lists llama3.2:3b; POST /api/pull of qwen2.5:3b reports
two lines, waits until DIR/go exists, then reports the rest and "success"; of
llama3.2:3b one line and the connection ends; of any other model 404. DELETE
/api/delete removes llama3.2:3b and answers 404 for any other. Every request line is
appended to DIR/requests.log.
"""
import http.server
import json
import os
import sys
import threading
import time

DIR = sys.argv[1]

HARDWARE = {
    "bluetooth": [{"name": "hci0", "address": "AA:BB:CC:00:11:22", "blocked": True, "usb": ""}],
    "usb": [{"id": "10c4:ea60", "model": "SkyConnect", "serial": ["sky1"], "radio": "zigbee"},
            {"id": "0658:0200", "model": "Z-Stick", "serial": [], "radio": "zwave"}],
    "net": [{"name": "eth0", "wireless": False, "up": True}, {"name": "wlan0", "wireless": True, "up": True}],
}
EVENTS = [
    {"id": "1718000000.123456-abc123", "camera": "door", "label": "person", "start_time": 1718000000.987,
     "end_time": 1718000042.5, "has_snapshot": True, "zones": ["porch"]},
    {"id": "../etc", "camera": "door", "label": "cat", "start_time": 1718000050.0, "end_time": None},
    {"id": "1718000100.5-web", "camera": "yard", "label": "car", "start_time": 1718000100.2, "end_time": None,
     "has_snapshot": True, "zones": []},
]


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def note(self, body=b""):
        with open(os.path.join(DIR, "requests.log"), "a") as f:
            f.write("%s %s %s\n" % (self.command, self.path, body.decode("utf-8", "replace")))

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        data = self.rfile.read(n) if n else b""
        self.note(data)
        return json.loads(data) if data else {}

    def send(self, status, value, kind="application/json"):
        data = value if isinstance(value, bytes) else json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def line(self, value):
        self.wfile.write((json.dumps(value) + "\n").encode())
        self.wfile.flush()

    def do_GET(self):
        self.note()
        if self.path == "/api/v1/hardware":
            self.send(200, HARDWARE)
        elif self.path == "/api/v1/tailscale/status":
            self.send(200, {"state": "Running", "tailnet": "fake"})
        elif self.path == "/ready":
            self.send(200, {"status": 200, "readyConnections": 1})
        elif self.path == "/api/tags":
            self.send(200, {"models": [{"name": "llama3.2:3b", "size": 2019393189, "digest": "d1",
                                        "modified_at": "2024-09-25T10:00:00.5+08:00"}]})
        elif self.path == "/api/events?limit=30":
            self.send(200, EVENTS)
        elif self.path == "/api/events/1718000000.123456-abc123/snapshot.jpg":
            self.send(200, b"\xff\xd8\xff\xe0fake-jpeg", "image/jpeg")
        elif self.path.startswith("/api/events/"):
            self.send(200, b"<html>no such event</html>", "text/html")
        else:
            self.send(404, {})

    def do_POST(self):
        if self.path == "/api/v1/tailscale/login":
            self.note()
            self.send(200, {"authURL": "https://login.tailscale.test/a/1"})
        elif self.path == "/api/v1/tailscale/logout":
            self.note()
            self.send(500, {"error": "not logged in"})
        elif self.path == "/api/pull":
            model = self.body().get("model")
            if model not in ("qwen2.5:3b", "llama3.2:3b"):
                self.send(404, {"error": "pull model manifest: file does not exist"})
                return
            self.send_response(200)
            self.send_header("Content-Type", "application/x-ndjson")
            self.end_headers()
            self.line({"status": "pulling manifest"})
            self.line({"status": "pulling 6a0746a1ec1a", "digest": "sha256:6a07", "total": 1000, "completed": 250})
            if model == "llama3.2:3b":
                return
            while not os.path.exists(os.path.join(DIR, "go")):
                time.sleep(0.05)
            self.line({"status": "pulling 6a0746a1ec1a", "digest": "sha256:6a07", "total": 1000, "completed": 1000})
            self.line({"status": "verifying sha256 digest"})
            self.line({"status": "success"})
        else:
            self.send(404, {})

    def do_DELETE(self):
        model = self.body().get("model")
        if model == "llama3.2:3b":
            self.send(200, b"", "text/plain")
        else:
            self.send(404, {"error": "model '%s' not found" % model})


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print("PORT %d" % server.server_address[1], flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.stdin.read()
