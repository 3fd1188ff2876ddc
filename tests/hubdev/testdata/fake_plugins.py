"""The server's plugins service for tests: the snapshot of Home Assistant and its digest.

usage: fake_plugins.py DIR PORT_FILE

Serves on a free loopback port, written to PORT_FILE once listening:
  GET /snapshot         DIR/snapshot (streamed from the file) with "X-Tarvel-Snapshot:
                        snap-1"; 503 while DIR/fail exists
  GET /snapshot/digest  DIR/digest.json as application/json
"""

import http.server
import os
import shutil
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        d = self.server.dir
        if os.path.exists(os.path.join(d, "fail")):
            self.send_response(503, "Down For Repairs")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if self.path == "/snapshot":
            path = os.path.join(d, "snapshot")
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("X-Tarvel-Snapshot", "snap-1")
            self.send_header("Content-Length", str(os.path.getsize(path)))
            self.end_headers()
            with open(path, "rb") as f:
                shutil.copyfileobj(f, self.wfile, 1 << 16)
        elif self.path == "/snapshot/digest":
            with open(os.path.join(d, "digest.json"), "rb") as f:
                body = f.read()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        else:
            self.send_error(404)

    def log_message(self, *args):
        pass


def main(d, port_file):
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    srv.dir = d
    with open(port_file + ".tmp", "w") as f:
        f.write(str(srv.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    srv.serve_forever()


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
