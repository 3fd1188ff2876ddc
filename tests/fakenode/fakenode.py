#!/usr/bin/python3
"""A fake node for the node transport's tests: the far end of an encrypted tunnel that
carries a node-protocol session, written from the wire formats alone.

    fakenode.py tnp-echo SEND_KEY_HEX RECV_KEY_HEX
    fakenode.py hello HOST PORT...

hello: answers GET /api/v1/node/hello on every HOST:PORT with the greeting of one
standalone node "n_fakenode" (and 404 to anything else), printing "ready" once all listen;
it stops when its standard input closes.

It listens on 127.0.0.1 with a port chosen by the system, prints "PORT <n>" on the first
line of standard output, accepts one connection and plays the accepting node (even
stream ids). It stops when the connection ends or its standard input closes.

Tunnel: every frame is a 4-byte big-endian length and AES-256-GCM ciphertext plus tag,
nonce 4 zero bytes and the direction's u64 frame counter, no associated data. For every
tunnel frame it opens it prints a line {"frame": counter, "plaintext": bytes}.

Session (frames of type, flags, stream id, length, payload): PINGs are answered with
PONGs; a stream opened by the peer is echoed: its data comes back on the same stream,
within the window the peer grants, and its FIN is answered with a FIN. WINDOW frames
are sent once 131,072 bytes of a stream have been taken. A stream opened for the
service "bad-open" is answered with an OPEN of the peer's own (odd) parity, which the
peer must refuse by ending the session. Frame types it does not know are skipped.
"""

import json
import os
import select
import socket
import struct
import sys
import threading

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

OPEN, DATA, RESET, WINDOW, PING, PONG, GOAWAY = 1, 2, 3, 4, 5, 6, 7
FIN = 1
WINDOW_SIZE = 262144
GRANT_AT = 131072
MAX_DATA = 16384


def nonce(n):
    return b"\0\0\0\0" + struct.pack(">Q", n)


class Tunnel:
    def __init__(self, sock, send_key, recv_key):
        self.sock = sock
        self.send = AESGCM(send_key)
        self.recv = AESGCM(recv_key)
        self.sn = 0
        self.rn = 0
        self.pending = b""
        self.lock = threading.Lock()

    def read_exact(self, n):
        out = b""
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                raise EOFError
            out += chunk
        return out

    def read(self, n):
        while len(self.pending) < n:
            (length,) = struct.unpack(">I", self.read_exact(4))
            if length > (1 << 20) + 16:
                raise ValueError("tunnel: frame too large")
            plain = self.recv.decrypt(nonce(self.rn), self.read_exact(length), None)
            print(json.dumps({"frame": self.rn, "plaintext": len(plain)}), flush=True)
            self.rn += 1
            self.pending += plain
        out, self.pending = self.pending[:n], self.pending[n:]
        return out

    def write(self, data):
        with self.lock:
            sealed = self.send.encrypt(nonce(self.sn), data, None)
            self.sn += 1
            self.sock.sendall(struct.pack(">I", len(sealed)) + sealed)


def frame(typ, flags, sid, payload=b""):
    return struct.pack(">BBII", typ, flags, sid, len(payload)) + payload


class EchoStream:
    def __init__(self, sid):
        self.sid = sid
        self.window = WINDOW_SIZE
        self.out = b""
        self.fin_pending = False
        self.consumed = 0


def serve(t):
    streams = {}

    def flush(st):
        while st.out and st.window > 0:
            n = min(MAX_DATA, len(st.out), st.window)
            t.write(frame(DATA, 0, st.sid, st.out[:n]))
            st.out = st.out[n:]
            st.window -= n
        if not st.out and st.fin_pending:
            t.write(frame(DATA, FIN, st.sid))
            st.fin_pending = False

    while True:
        typ, flags, sid, length = struct.unpack(">BBII", t.read(10))
        payload = t.read(length)
        if typ == OPEN:
            n = payload[0]
            service = payload[1 : 1 + n].decode()
            if service == "bad-open":
                t.write(frame(OPEN, 0, 1001, bytes([4]) + b"http" + bytes([1])))
                continue
            streams[sid] = EchoStream(sid)
            if flags & FIN:
                streams[sid].fin_pending = True
                flush(streams[sid])
        elif typ == DATA:
            st = streams.get(sid)
            if st is None:
                continue
            st.out += payload
            st.consumed += len(payload)
            if st.consumed >= GRANT_AT:
                t.write(frame(WINDOW, 0, sid, struct.pack(">I", st.consumed)))
                st.consumed = 0
            if flags & FIN:
                st.fin_pending = True
            flush(st)
        elif typ == WINDOW:
            st = streams.get(sid)
            if st is not None and len(payload) == 4:
                st.window += struct.unpack(">I", payload)[0]
                flush(st)
        elif typ == RESET:
            streams.pop(sid, None)
        elif typ == PING:
            t.write(frame(PONG, 0, 0, payload))
        elif typ == GOAWAY:
            return


def serve_hello(host, ports):
    import http.server
    hello = json.dumps({"protocol": {"min": 1, "max": 1}, "osVersion": "0.2.50", "nodeId": "n_fakenode",
                        "mode": "standalone", "adoptable": "new", "name": "Fake node",
                        "features": ["node.hello.v1", "node.sync.v1", "node.adopt.v1", "placement.v1"],
                        "capabilities": ["ha"]}).encode()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            ok = self.path == "/api/v1/node/hello"
            self.send_response(200 if ok else 404)
            self.send_header("Content-Type", "application/json")
            self.end_headers()
            self.wfile.write(hello if ok else b"{}")

        def log_message(self, *args):
            pass

    for port in ports:
        server = http.server.ThreadingHTTPServer((host, int(port)), Handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print("ready", flush=True)
    sys.stdin.read()


def main():
    if len(sys.argv) >= 4 and sys.argv[1] == "hello":
        serve_hello(sys.argv[2], sys.argv[3:])
        return
    if len(sys.argv) != 4 or sys.argv[1] != "tnp-echo":
        sys.exit("usage: fakenode.py tnp-echo SEND_KEY_HEX RECV_KEY_HEX")
    send_key, recv_key = bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3])
    ln = socket.socket()
    ln.bind(("127.0.0.1", 0))
    ln.listen(1)
    print("PORT %d" % ln.getsockname()[1], flush=True)
    # Stop when standard input closes, whatever the connection does.
    def watch_stdin():
        while os.read(0, 4096):
            pass
        os._exit(0)

    threading.Thread(target=watch_stdin, daemon=True).start()
    while True:
        r, _, _ = select.select([ln], [], [], 1.0)
        if r:
            break
    conn, _ = ln.accept()
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    try:
        serve(Tunnel(conn, send_key, recv_key))
    except (EOFError, ConnectionError, OSError) as e:
        print(json.dumps({"end": type(e).__name__}), flush=True)
    except Exception as e:  # an authentication failure or a malformed frame
        print(json.dumps({"error": "%s: %s" % (type(e).__name__, e)}), flush=True)
    conn.close()


if __name__ == "__main__":
    main()
