#!/usr/bin/env python3
"""A stand-in for the map services on loopback: the raster tile servers, Google Map Tiles
sessions, the OpenStreetMap tiles, the OpenFreeMap vector service (styles, the "planet"
tile description, vector tiles, sprites, glyphs and natural-earth pictures) and the
reverse geocoders of Amap, Google, Tencent and Tianditu.

Every request is logged with its method, path, User-Agent and body; GET /fake/log returns
the log. POST /fake/script {"path-prefix": ["kind", status, "body"]} scripts the answers
of the paths that begin with a prefix (the longest prefix wins): kind png, jpeg, gif, webp,
html or empty gives those bytes, kind text gives the third element as it is, kind drop
closes the connection without an answer, kind hold keeps the request waiting until POST
/fake/release and then answers it as if unscripted. POST /fake/session {"expiry_in": seconds} sets
the life of the Google sessions made from then on.

Without an argument it prints "PORT <n>" on its first line and stops when its standard
input closes; with one, it writes the port to that file (written whole) and runs until
killed."""
import json
import os
import re
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PNG = b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR" + b"\x00" * 17
JPEG = b"\xff\xd8\xff\xe0\x00\x10JFIF\x00" + b"\x00" * 10
GIF = b"GIF89a\x01\x00\x01\x00\x00\x00\x00;"
WEBP = b"RIFF\x10\x00\x00\x00WEBPVP8 " + b"\x00" * 8
HTML = ("<html><body>" + "é" * 150 + "</body></html>").encode()
BODIES = {"png": PNG, "jpeg": JPEG, "gif": GIF, "webp": WEBP, "html": HTML, "empty": b""}

# The vector service's data version, as its tile description names it.
OFM_VERSION = "20250101_001001_pt"

log = []
script = {}
sessions = {"expiry_in": 24 * 3600}
lock = threading.Lock()
released = threading.Event()


def ofm(base, rest):
    """The vector service's answer for path rest below its base address, or None."""
    m = re.fullmatch(r"styles/([a-z0-9_-]+)", rest)
    if m:
        style = {
            "version": 8,
            "name": m.group(1),
            "sources": {"openmaptiles": {"type": "vector", "url": base + "planet"}},
            "sprite": base + "sprites/ofm_f384/ofm",
            "glyphs": base + "fonts/{fontstack}/{range}.pbf",
            "layers": [{"id": "background", "type": "background"}],
        }
        return 200, json.dumps(style).encode(), "application/json"
    if rest == "planet":
        desc = {"tilejson": "3.0.0", "tiles": [base + "planet/" + OFM_VERSION + "/{z}/{x}/{y}.pbf"],
                "minzoom": 0, "maxzoom": 14}
        return 200, json.dumps(desc).encode(), "application/json"
    m = re.fullmatch(r"planet/[0-9a-z_.-]+/(\d+)/(\d+)/(\d+)\.pbf", rest)
    if m:
        return 200, ("tile %s/%s/%s" % m.groups()).encode(), "application/x-protobuf"
    if rest.startswith("sprites/") and rest.endswith(".json"):
        return 200, b'{"park":{"x":0,"y":0,"width":16,"height":16,"pixelRatio":1}}', "application/json"
    if rest.startswith("sprites/") and rest.endswith(".png"):
        return 200, PNG, "image/png"
    if rest.startswith("fonts/") and rest.endswith(".pbf"):
        return 200, ("glyphs " + rest[6:]).encode(), "application/x-protobuf"
    if rest.startswith("natural_earth/"):
        return 200, JPEG if rest.endswith(".jpg") else PNG, "image/png"
    return None


def geocode(path):
    """A geocoder's answer, or None for a path that is no geocoder's."""
    if "/v3/geocode/regeo" in path:  # Amap
        return {"status": "1", "info": "OK", "regeocode": {"formatted_address": "Tiananmen, Beijing"}}
    if "/geocode/json" in path:  # Google
        return {"status": "OK", "results": [{"formatted_address": "1 Main St"}]}
    if "/ws/geocoder/v1/" in path:  # Tencent
        return {"status": 0, "message": "query ok", "result": {"address": "Dongcheng, Beijing"}}
    if path.split("?")[0].endswith("/geocoder"):  # Tianditu
        return {"status": "0", "msg": "ok", "result": {"formatted_address": "Beijing Dongcheng"}}
    return None


class H(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def reply(self, status, body, ctype="application/octet-stream"):
        self.send_response(status)
        if status == 204:
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def scripted(self):
        with lock:
            hits = [p for p in script if self.path.startswith(p)]
            if not hits:
                return False
            entry = script[max(hits, key=len)]
        kind, status = entry[0], entry[1]
        if kind == "hold":
            released.wait(60)
            return False
        if kind == "drop":
            self.close_connection = True
            self.connection.close()
            return True
        body = entry[2].encode() if kind == "text" else BODIES[kind]
        self.reply(status, body, "text/plain" if kind == "text" else "application/octet-stream")
        return True

    def do_GET(self):
        if self.path == "/fake/log":
            with lock:
                data = json.dumps(log).encode()
            return self.reply(200, data, "application/json")
        with lock:
            log.append({"method": "GET", "path": self.path, "ua": self.headers.get("User-Agent", "")})
        if self.scripted():
            return
        g = geocode(self.path)
        if g is not None:
            return self.reply(200, json.dumps(g).encode(), "application/json")
        # The vector service sits below a prefix of its own ("/ofm/styles/positron").
        m = re.match(r"^(/[^?]*?/)?((?:styles|planet|sprites|fonts|natural_earth)(?:/[^?]*)?)$", self.path)
        if m:
            base = "http://" + self.headers.get("Host", "") + (m.group(1) or "/")
            found = ofm(base, m.group(2))
            if found is not None:
                return self.reply(*found)
            return self.reply(404, b"not found", "text/plain")
        return self.reply(200, PNG, "image/png")

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(n)
        if self.path == "/fake/script":
            with lock:
                script.clear()
                script.update(json.loads(body))
                released.clear()
            return self.reply(200, b"{}")
        if self.path == "/fake/release":
            released.set()
            return self.reply(200, b"{}")
        if self.path == "/fake/session":
            with lock:
                sessions.update(json.loads(body))
            return self.reply(200, b"{}")
        with lock:
            log.append({"method": "POST", "path": self.path, "body": body.decode()})
        if self.scripted():
            return
        if self.path.startswith("/google/v1/createSession"):
            with lock:
                tok = "tok%d" % len(log)
                exp = str(int(time.time()) + int(sessions["expiry_in"]))
            return self.reply(200, json.dumps({"session": tok, "expiry": exp}).encode(), "application/json")
        return self.reply(404, b"{}")


srv = ThreadingHTTPServer(("127.0.0.1", 0), H)
srv.daemon_threads = True
if len(sys.argv) > 1:  # the port goes to this file, written whole
    with open(sys.argv[1] + ".tmp", "w") as f:
        f.write(str(srv.server_address[1]))
    os.rename(sys.argv[1] + ".tmp", sys.argv[1])
    srv.serve_forever()
else:
    print("PORT %d" % srv.server_address[1], flush=True)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    sys.stdin.read()
