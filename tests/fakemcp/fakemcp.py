#!/usr/bin/env python3
"""A fake remote MCP server and a fake Home Assistant Supervisor on loopback ports the
system picks, for the hub's MCP client tests. Prints "PORT <n>" for each port in argv's
count (default 1) and serves until its standard input closes.

Paths of the MCP side (JSON-RPC over POST):
    /json     answers as JSON; tools/list gives the tools set with /fake/tools
    /sse      answers as an event stream whose first data line is a notification
    /401      401 with 10 KiB of HTML
    /rpcerr   a JSON-RPC error "lamp is busy" for tools/call
    /plain    "hello" as text/plain
    /mcp, /   on an add-on port: what /fake/addon says for that port and path
Supervisor side (GET): /addons/self/info, /addons, /addons/<slug>/info from /fake/sv.
Control: POST /fake/tools {"tools": [...]}, POST /fake/sv {...}, POST /fake/addon
{"<port><path>": "open"|"401"|"nojsonrpc"}, GET /fake/log (every request: port, path, body).
"""
import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

TOOLS = [{"name": "get-status", "description": "the lab's status",
          "inputSchema": {"type": "object", "properties": {"room": {"type": "string"}}}}]
SV = {"self": "tarvel", "addons": [], "info": {}}
ADDON = {}
LOG = []
LOCK = threading.Lock()


def rpc_result(req, result):
    return {"jsonrpc": "2.0", "id": req.get("id"), "result": result}


def mcp_answer(path, req):
    m = req.get("method")
    if m == "initialize":
        return rpc_result(req, {"protocolVersion": "2025-06-18", "capabilities": {"tools": {}},
                                "serverInfo": {"name": "fake", "version": "1"}})
    if m == "tools/list":
        return rpc_result(req, {"tools": TOOLS})
    if m == "tools/call":
        if path == "/rpcerr":
            return {"jsonrpc": "2.0", "id": req.get("id"), "error": {"code": -32000, "message": "lamp is busy"}}
        return rpc_result(req, {"content": [{"type": "text", "text": "all fine"}], "echo": req.get("params")})
    return rpc_result(req, {})


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body, ctype="application/json", extra=None):
        data = body if isinstance(body, bytes) else body.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n).decode() if n else ""

    def do_GET(self):
        port = self.server.server_address[1]
        with LOCK:
            LOG.append({"port": port, "method": "GET", "path": self.path})
        if self.path == "/fake/log":
            with LOCK:
                return self.send(200, json.dumps(LOG))
        if self.path == "/addons/self/info":
            return self.send(200, json.dumps({"result": "ok", "data": {"slug": SV["self"]}}))
        if self.path == "/addons":
            return self.send(200, json.dumps({"result": "ok", "data": {"addons": SV["addons"]}}))
        if self.path.startswith("/addons/") and self.path.endswith("/info"):
            slug = self.path[len("/addons/"):-len("/info")]
            if slug in SV["info"]:
                return self.send(200, json.dumps({"result": "ok", "data": SV["info"][slug]}))
            return self.send(404, json.dumps({"result": "error", "message": "no such add-on"}))
        self.send(404, "{}")

    def do_POST(self):
        global TOOLS, SV, ADDON
        port = self.server.server_address[1]
        text = self.body()
        headers = {k.lower(): v for k, v in self.headers.items()}
        with LOCK:
            LOG.append({"port": port, "method": "POST", "path": self.path, "body": text, "headers": headers})
        if self.path == "/fake/tools":
            TOOLS = json.loads(text)["tools"]
            return self.send(200, "{}")
        if self.path == "/fake/sv":
            SV = json.loads(text)
            return self.send(200, "{}")
        if self.path == "/fake/addon":
            ADDON = json.loads(text)
            return self.send(200, "{}")
        if self.path in ("/mcp", "/") and self.path not in ("/json",):
            kind = ADDON.get(str(port) + self.path)
            if kind == "open":
                return self.send(200, json.dumps(mcp_answer(self.path, json.loads(text))))
            if kind == "401":
                return self.send(401, "token needed", "text/plain")
            if kind == "nojsonrpc":
                return self.send(200, json.dumps({"protocolVersion": "2025-06-18"}))
            return self.send(404, "{}")
        try:
            req = json.loads(text)
        except ValueError:
            return self.send(400, "{}")
        if self.path == "/401":
            return self.send(401, "<html>" + "x" * 10240 + "</html>", "text/html")
        if self.path == "/plain":
            return self.send(200, "hello", "text/plain")
        if "id" not in req:
            return self.send(202, "")
        answer = mcp_answer(self.path, req)
        session = {"Mcp-Session-Id": "fake-session"}
        if self.path == "/sse":
            note = json.dumps({"jsonrpc": "2.0", "method": "notifications/message", "params": {"level": "info"}})
            stream = "event: message\ndata: " + note + "\n\nevent: message\ndata: " + json.dumps(answer) + "\n\n"
            return self.send(200, stream, "text/event-stream", session)
        self.send(200, json.dumps(answer), "application/json", session)


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 1
    servers = []
    for _ in range(count):
        srv = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        servers.append(srv)
        threading.Thread(target=srv.serve_forever, daemon=True).start()
    for srv in servers:
        print("PORT", srv.server_address[1], flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
