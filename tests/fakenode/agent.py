#!/usr/bin/python3
"""A host agent for the node tests: answers GET /api/v1/system/status with the JSON file
given, on 127.0.0.1 and a port chosen by the system; prints "PORT <n>" first and stops
when its standard input closes.

    agent.py STATUS_JSON_FILE
"""
import http.server
import sys
import threading

body = open(sys.argv[1], "rb").read()


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        ok = self.path == "/api/v1/system/status"
        self.send_response(200 if ok else 404)
        self.send_header("Content-Type", "application/json")
        self.end_headers()
        self.wfile.write(body if ok else b"{}")

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()
print("PORT %d" % server.server_address[1], flush=True)
sys.stdin.read()
