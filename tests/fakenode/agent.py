#!/usr/bin/python3
"""A host agent for the node and component tests: answers GET /api/v1/system/status with
the JSON file given, on 127.0.0.1 and a port chosen by the system; prints "PORT <n>" first
and stops when its standard input closes.

    agent.py STATUS_JSON_FILE [ROUTES_JSON_FILE]

ROUTES_JSON_FILE, read afresh for every request, maps further paths to the JSON value
they answer with status 200 (such as "/api/v1/tailscale/status" or "/api/v1/hardware");
any other path answers 404 {}.
"""
import http.server
import json
import sys
import threading

body = open(sys.argv[1], "rb").read()
routes_file = sys.argv[2] if len(sys.argv) > 2 else None


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        answer = body if self.path == "/api/v1/system/status" else None
        if answer is None and routes_file:
            with open(routes_file) as f:
                routes = json.load(f)
            if self.path in routes:
                answer = json.dumps(routes[self.path]).encode()
        self.send_response(200 if answer is not None else 404)
        self.send_header("Content-Type", "application/json")
        self.end_headers()
        self.wfile.write(answer if answer is not None else b"{}")

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()
print("PORT %d" % server.server_address[1], flush=True)
sys.stdin.read()
