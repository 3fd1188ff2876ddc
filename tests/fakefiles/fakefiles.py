#!/usr/bin/python3
"""A fake configuration-file service for the hub's tests, on plain HTTP.

    fakefiles.py

It listens on 127.0.0.1 with a port chosen by the system, prints "PORT <n>" on the first
line of standard output once it accepts connections, and stops when its standard input
closes.

Operations (query parameters as the hub sends them; answers are JSON):
    GET /list?dir=D             {"dir": D, "entries": []}
    GET /read?path=P            {"path": P, "content": ""}
    GET /history?path=P         {"path": P, "versions": []}
    GET /version?path=P&v=V     {"path": P, "v": V, "content": ""}
    POST /mkdir?path=P          {"made": P}
    DELETE /delete?path=P       {"deleted": P}
    PUT /write?path=P[&force=1][&ifModified=T]
                                {"saved": P, "bytes": N}
Any other path answers 404.

GET /fake/log gives the requests so far: {"method", "path", "query" (the raw query),
"headers" {name: value}, "body"}.
"""

import json
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOG = []
LOCK = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, doc):
        data = json.dumps(doc).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def handle_any(self):
        url = urllib.parse.urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        if url.path == "/fake/log":
            with LOCK:
                return self.answer(200, list(LOG))
        with LOCK:
            LOG.append({"method": self.command, "path": url.path, "query": url.query,
                        "headers": dict(self.headers.items()), "body": body})
        q = {k: v[0] for k, v in urllib.parse.parse_qs(url.query, keep_blank_values=True).items()}
        routes = {
            ("GET", "/list"): lambda: {"dir": q.get("dir"), "entries": []},
            ("GET", "/read"): lambda: {"path": q.get("path"), "content": ""},
            ("GET", "/history"): lambda: {"path": q.get("path"), "versions": []},
            ("GET", "/version"): lambda: {"path": q.get("path"), "v": q.get("v"), "content": ""},
            ("POST", "/mkdir"): lambda: {"made": q.get("path")},
            ("DELETE", "/delete"): lambda: {"deleted": q.get("path")},
            ("PUT", "/write"): lambda: {"saved": q.get("path"), "bytes": len(body.encode())},
        }
        route = routes.get((self.command, url.path))
        if route is None:
            return self.answer(404, {"error": "no such operation"})
        return self.answer(200, route())

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print("PORT %d" % server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
