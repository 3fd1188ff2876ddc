#!/usr/bin/python3
"""A fake node for the node transport's tests: the far end of an encrypted tunnel that
carries a node-protocol session, written from the wire formats alone.

    fakenode.py tnp-echo SEND_KEY_HEX RECV_KEY_HEX
    fakenode.py hello HOST PORT...
    fakenode.py tunnel URL CLUSTER_DIR SERVICE [--nonce-bytes N] [--secret TEXT] [--send TEXT]
                       [--stream NAME [--meta TEXT] [--body FILE]]
    fakenode.py gossip URL CLUSTER_DIR PLAIN_JSON [--tamper]

tunnel: dials URL's tunnel route as the node of CLUSTER_DIR (its "cluster_secret" signs,
its state file names the node), for SERVICE, with a client nonce of N bytes (32) and the
Home secret TEXT instead of the directory's. For "tnp" it pipelines, behind the request
in the same write, the length of the first tunnel frame (the frame itself follows the
answer), which opens an "http" stream (or one for NAME) for GET /api/v1/home as the
administrator; a reset of that stream prints {"reset": reason}. It prints {"answer": the bytes before the first frame} (or the
refusal's status and body), then for "tnp" {"head": the response head} and {"body":
text}, for other services the echo of TEXT sent through the tunnel. With --meta the
stream's metadata is TEXT instead of the request, the content of FILE is written on it
(within the windows the peer grants) before its FIN, and what comes back is not read as
a response: it prints {"fin": size, "sha256": hex, "body": text (null beyond 64 KiB)}.

gossip: posts PLAIN_JSON sealed and signed to /api/v1/node/gossip (the body flipped
after signing with --tamper; sent twice with --twice) and prints, as one JSON string,
the last status and the opened reply (or the error).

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
        self.raw = b""  # read from the socket before the tunnel began
        self.lock = threading.Lock()

    def read_exact(self, n):
        out, self.raw = self.raw[:n], self.raw[n:]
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


TUNNEL_LABEL = b"tarvel-tunnel-v1"


def node_secret(cdir):
    secret = open(os.path.join(cdir, "cluster_secret"), "rb").read().strip()
    node = json.load(open(os.path.join(cdir, "cluster_state.json")))["self"]
    return secret, node.encode()


def derive(secret, purpose, parts):
    import hashlib
    import hmac
    msg = b"tarvel-node-kdf-v1\n" + purpose + b"\n"
    for p in parts:
        msg += struct.pack(">I", len(p)) + p
    return hmac.new(secret, msg, hashlib.sha256).digest()


def sign(secret, node, body):
    import hashlib
    import hmac
    import time
    now = str(int(time.time())).encode()
    return now, hmac.new(secret, node + b"\n" + now + b"\n" + body, hashlib.sha256).hexdigest().encode()


def read_answer(sock):
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            break
        buf += chunk
    return buf


def tunnel(url, cdir, service, opts):
    import base64
    secret, node = node_secret(cdir)
    if "--secret" in opts:
        secret = opts[opts.index("--secret") + 1].encode()
    n = int(opts[opts.index("--nonce-bytes") + 1]) if "--nonce-bytes" in opts else 32
    cn = os.urandom(n)
    hostport = url.split("://", 1)[1].rstrip("/")
    host, port = hostport.rsplit(":", 1)
    svc = service.encode()
    now, sig = sign(secret, node, TUNNEL_LABEL + b"\n" + svc + b"\n" + cn.hex().encode())
    req = (b"GET /api/v1/node/tunnel/" + svc + b" HTTP/1.1\r\nHost: " + hostport.encode() +
           b"\r\nConnection: Upgrade\r\nUpgrade: tarvel-tunnel\r\nX-Tarvel-Tunnel-Nonce: " + cn.hex().encode() +
           b"\r\nX-Tarvel-Node: " + node + b"\r\nX-Tarvel-Time: " + now + b"\r\nX-Tarvel-Sig: " + sig + b"\r\n\r\n")
    principal = base64.urlsafe_b64encode(json.dumps({"kind": "user", "name": "admin", "scope": 2}).encode())
    meta = json.dumps({"m": "GET", "u": "/api/v1/home", "o": hostport,
                       "h": {"X-Tarvel-Principal": [principal.rstrip(b"=").decode()]}}).encode()
    sock = socket.create_connection((host, int(port)), timeout=30)
    c2s_plain = None
    raw = "--meta" in opts
    content = open(opts[opts.index("--body") + 1], "rb").read() if "--body" in opts else b""
    if raw:
        meta = opts[opts.index("--meta") + 1].encode()
    if service == "tnp":
        # Stream 1 opened with its FIN when there is nothing to write: a request without a body.
        name = opts[opts.index("--stream") + 1].encode() if "--stream" in opts else b"http"
        c2s_plain = frame(OPEN, 0 if content else FIN, 1, bytes([len(name)]) + name + bytes([1]) + meta)
    # The keys need the server's nonce, but the first frame's length does not: it goes
    # out behind the request, in the same write, and the sealed bytes follow the answer.
    if c2s_plain is not None:
        req += struct.pack(">I", len(c2s_plain) + 16)
    sock.sendall(req)
    answer = read_answer(sock)
    head, _, rest = answer.partition(b"\r\n\r\n")
    print(json.dumps({"answer": (head + b"\r\n\r\n").decode("latin-1")}), flush=True)
    if not head.startswith(b"HTTP/1.1 101 "):
        length = int(head.lower().split(b"content-length: ")[1].split(b"\r\n")[0])
        while len(rest) < length:
            chunk = sock.recv(65536)
            if not chunk:
                break
            rest += chunk
        print(json.dumps({"refusal": rest[:length].decode("latin-1")}), flush=True)
        return
    sn = bytes.fromhex(head.split(b"X-Tarvel-Tunnel-Nonce: ")[1][:64].decode())
    c2s = derive(secret, b"tunnel", [b"c2s", svc, cn, sn])
    s2c = derive(secret, b"tunnel", [b"s2c", svc, cn, sn])
    sock.settimeout(30)
    t = Tunnel(sock, c2s, s2c)
    t.raw = rest
    if service != "tnp":
        text = opts[opts.index("--send") + 1].encode() if "--send" in opts else b"ping"
        t.write(text)
        got = b""
        while len(got) < len(text):
            got += t.read(len(text) - len(got))
        print(json.dumps({"echo": got.decode("latin-1")}), flush=True)
        return
    sock.sendall(AESGCM(c2s).encrypt(nonce(0), c2s_plain, None))
    t.sn = 1
    body = b""
    headlen = None
    headjson = None
    window = WINDOW_SIZE
    sending = bool(content)
    while True:
        # The content goes out as far as the window reaches, then its FIN.
        while sending and window > 0:
            n = min(MAX_DATA, len(content), window)
            t.write(frame(DATA, FIN if n == len(content) else 0, 1, content[:n]))
            content, window = content[n:], window - n
            sending = bool(content)
        typ, flags, sid, length = struct.unpack(">BBII", t.read(10))
        payload = t.read(length)
        if typ == PING:
            t.write(frame(PONG, 0, 0, payload))
            continue
        if typ == RESET:
            print(json.dumps({"reset": payload.decode("latin-1")}), flush=True)
            return
        if typ == WINDOW and sid == 1 and len(payload) == 4:
            window += struct.unpack(">I", payload)[0]
            continue
        if typ != DATA or sid != 1:
            continue
        body += payload
        if raw:
            if flags & FIN:
                import hashlib
                print(json.dumps({"fin": len(body), "sha256": hashlib.sha256(body).hexdigest(),
                                  "body": body.decode("latin-1") if len(body) <= 65536 else None}), flush=True)
                return
            continue
        if headjson is None and len(body) >= 4:
            headlen = struct.unpack(">I", body[:4])[0]
            if len(body) >= 4 + headlen:
                headjson = json.loads(body[4:4 + headlen])
                body = body[4 + headlen:]
                print(json.dumps({"head": headjson}), flush=True)
        if flags & FIN:
            break
    print(json.dumps({"body": body.decode("latin-1")}), flush=True)


def gossip(url, cdir, plain, opts):
    import urllib.error
    import urllib.request
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
    from cluster_crypto import body_key
    secret, node = node_secret(cdir)
    nonce = os.urandom(12)
    body = nonce + AESGCM(body_key(secret)).encrypt(nonce, plain.encode(), None)
    now, sig = sign(secret, node, body)
    if "--tamper" in opts:
        body = body[:-1] + bytes([body[-1] ^ 1])
    req = urllib.request.Request(url.rstrip("/") + "/api/v1/node/gossip", data=body, method="POST", headers={
        "Content-Type": "application/octet-stream", "X-Tarvel-Node": node.decode(), "X-Tarvel-Time": now.decode(),
        "X-Tarvel-Sig": sig.decode()})
    for _ in range(2 if "--twice" in opts else 1):
        try:
            with urllib.request.urlopen(req, timeout=30) as r:
                reply = r.read()
                out = "%d %s" % (r.status, AESGCM(body_key(secret)).decrypt(reply[:12], reply[12:], None).decode())
        except urllib.error.HTTPError as e:
            out = "%d %s" % (e.code, e.read().decode())
    print(json.dumps(out))


def main():
    if len(sys.argv) >= 5 and sys.argv[1] == "tunnel":
        tunnel(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:])
        return
    if len(sys.argv) >= 5 and sys.argv[1] == "gossip":
        gossip(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:])
        return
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
