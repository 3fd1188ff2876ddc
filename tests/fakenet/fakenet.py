#!/usr/bin/python3
"""Outside services for the network tools' tests, on the addresses given.

  fakenet.py dns ADDR            a DNS responder on ADDR:53 (UDP) with the fixed zone below
  fakenet.py web ADDR PORT LOG [CERT KEY] [TEXT]
                                 a web server; "/" answers TEXT (or "hello"), "/redirect" a
                                 302 to /elsewhere, "/big" 5 MiB, "/__down?bytes=N" N bytes;
                                 a POST is read whole; every request's path is
                                 appended to LOG
"""
import socket
import ssl
import struct
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ZONE = {
    ("m.fake.test", 15): [(10, "mx1.fake.test"), (20, "mx2.fake.test")],
    ("t.fake.test", 16): [["v=spf1 ", "-all"]],
}


def name_bytes(name):
    out = b""
    for label in name.split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def answer(query):
    qid, flags, qd = struct.unpack(">HHH", query[:6])
    pos, labels = 12, []
    while query[pos]:
        n = query[pos]
        labels.append(query[pos + 1:pos + 1 + n].decode())
        pos += n + 1
    qtype, qclass = struct.unpack(">HH", query[pos + 1:pos + 5])
    question = query[12:pos + 5]
    records = ZONE.get((".".join(labels).lower(), qtype))
    rcode = 0 if records is not None else 3
    body = b""
    for rec in records or []:
        if qtype == 15:
            rdata = struct.pack(">H", rec[0]) + name_bytes(rec[1])
        else:
            rdata = b"".join(bytes([len(s)]) + s.encode() for s in rec)
        body += b"\xc0\x0c" + struct.pack(">HHIH", qtype, 1, 60, len(rdata)) + rdata
    head = struct.pack(">HHHHHH", qid, 0x8180 | rcode, 1, len(records or []), 0, 0)
    return head + question + body


def dns(addr):
    family = socket.AF_INET6 if ":" in addr else socket.AF_INET
    s = socket.socket(family, socket.SOCK_DGRAM)
    s.bind((addr, 53))
    print("ready", flush=True)
    while True:
        q, peer = s.recvfrom(512)
        try:
            s.sendto(answer(q), peer)
        except Exception:
            pass


def web(addr, port, log, cert=None, key=None, text="hello"):
    class Handler(BaseHTTPRequestHandler):
        def do_GET(self):
            with open(log, "a") as f:
                f.write(self.path + "\n")
            if self.path == "/redirect":
                self.send_response(302)
                self.send_header("Location", "/elsewhere")
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if self.path.startswith("/__down?bytes="):
                body = b"0" * int(self.path.split("=", 1)[1])
            else:
                body = b"x" * (5 << 20) if self.path == "/big" else text.encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            try:
                self.wfile.write(body)
            except Exception:
                pass

        def do_POST(self):
            n = int(self.headers.get("Content-Length", "0"))
            got = len(self.rfile.read(n))
            with open(log, "a") as f:
                f.write("POST %s %d\n" % (self.path, got))
            self.send_response(200)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def log_message(self, *a):
            pass

    class Server(ThreadingHTTPServer):
        address_family = socket.AF_INET6 if ":" in addr else socket.AF_INET

    srv = Server((addr, int(port)), Handler)
    if cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    print("ready", flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    if sys.argv[1] == "dns":
        dns(sys.argv[2])
    else:
        web(*sys.argv[2:])
