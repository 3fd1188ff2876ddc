#!/usr/bin/python3
"""A fake plugins service (what installs integrations' files where Home Assistant runs),
for the hub's tests.

    plugins_service.py

Listens on 127.0.0.1 with a port chosen by the system, prints "PORT <n>" once it accepts
connections and stops when its standard input closes.

GET /plugins answers {"plugins": [{"id", "installed"}...], "canInstall": true};
POST /plugins/<id>/install marks it installed and answers {"installed": id};
DELETE /plugins/<id> marks it not installed and answers {"removed": id}. The id "broken"
answers 500 {"error": "disk full"} to both, "huge" 200 with a body of 5 MiB of "x"; an
unknown id 404. GET /log gives the requests
("METHOD /path") received so far, itself left out.
"""
import http.server
import json
import sys
import threading

plugins = {"xiaomi_home": False, "hacs": False, "sonoff": True}
log = []


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, format, *args):
        pass

    def answer(self, status, value):
        body = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def change(self, installed):
        log.append(self.command + " " + self.path)
        parts = self.path.strip("/").split("/")
        if len(parts) < 2 or parts[0] != "plugins":
            return self.answer(404, {"error": "no such route"})
        pid = parts[1]
        if pid == "broken":
            return self.answer(500, {"error": "disk full"})
        if pid == "huge":
            body = b"x" * (5 << 20)
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            return self.wfile.write(body)
        if pid not in plugins:
            return self.answer(404, {"error": "no such plugin"})
        plugins[pid] = installed
        self.answer(200, {"installed": pid} if installed else {"removed": pid})

    def do_GET(self):
        if self.path == "/log":
            return self.answer(200, log)
        log.append("GET " + self.path)
        if self.path == "/plugins":
            return self.answer(200, {"plugins": [{"id": k, "installed": v} for k, v in plugins.items()],
                                     "canInstall": True})
        self.answer(404, {"error": "no such route"})

    def do_POST(self):
        self.change(True)

    def do_DELETE(self):
        self.change(False)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print("PORT %d" % server.server_address[1], flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.stdin.read()
server.shutdown()
