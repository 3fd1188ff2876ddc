#!/usr/bin/python3
"""The other end of a node link, written from the wire formats alone.

Tunnel peer (listens on 127.0.0.1, prints its port, serves one connection, then prints
what it saw and exits):
  peer accept SECRET HOST TARGET SERVICE  -> checks the upgrade request byte for byte (HOST
      with "{port}" standing for the peer's port) and
      its signature, answers the 101 head and one encrypted frame "hello from the peer"
      in one write, then reads one frame and answers "bye from the peer"; prints
      "got TEXT" and "ok"
  peer status CODE REASON                 -> answers an ordinary JSON error; prints "ok"
  peer badnonce                           -> answers 101 with a 62-digit nonce; prints
      "eof" once the client closes
  peer silent                             -> never answers; prints "eof" once the client
      closes
  peer count                              -> counts connections until one that sends
      "STOP"; prints "connections N"
Adoption seal (byte strings in hex, keys in standard Base64):
  keypair                                 -> "PRIVATE PUBLIC"
  seal PUBLIC PLAIN [AAD]                 -> the sealed request JSON (AAD in hex, for a
      wrong additional data)
  open PRIVATE JSON_HEX                   -> the plain bytes
SECRET is the Home secret text itself (its bytes are the key material).
"""
import base64
import hashlib
import hmac
import json
import os
import re
import socket
import struct
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

DERIVE_LABEL = b"tarvel-node-kdf-v1\n"
TUNNEL_LABEL = b"tarvel-tunnel-v1"
TUNNEL_PURPOSE = b"tunnel"
C2S, S2C = b"c2s", b"s2c"
ADOPT_LABEL = b"tarvel-adopt-v1\n"
ADOPT_AAD = b"adopt"


def derive(secret, purpose, parts):
    msg = DERIVE_LABEL + purpose + b"\n"
    for p in parts:
        msg += struct.pack(">I", len(p)) + p
    return hmac.new(secret, msg, hashlib.sha256).digest()


def frame_nonce(n):
    return b"\0\0\0\0" + struct.pack(">Q", n)


def read_head(c):
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = c.recv(4096)
        if not chunk:
            raise SystemExit("mismatch: the connection ended inside the request head")
        buf += chunk
    head, rest = buf.split(b"\r\n\r\n", 1)
    return head + b"\r\n\r\n", rest


def recv_exact(c, n, buf):
    while len(buf) < n:
        chunk = c.recv(65536)
        if not chunk:
            raise SystemExit("mismatch: the connection ended inside a frame")
        buf += chunk
    return buf[:n], buf[n:]


def wait_eof(c):
    c.settimeout(30)
    try:
        while c.recv(4096):
            pass
        print("eof")
    except socket.timeout:
        print("no eof")


def accept(c, secret, host, target, service):
    head, rest = read_head(c)
    m = re.search(rb"\r\nX-Tarvel-Tunnel-Nonce: ([0-9a-f]{64})\r\nX-Tarvel-Node: (\S+)\r\nX-Tarvel-Time: (\d+)\r\n", head)
    if not m:
        raise SystemExit("mismatch: %r" % head)
    nonce_hex, node, time = m.group(1), m.group(2), m.group(3)
    sig = hmac.new(secret, node + b"\n" + time + b"\n" + TUNNEL_LABEL + b"\n" + service + b"\n" + nonce_hex,
                   hashlib.sha256).hexdigest().encode()
    want = (b"GET " + target + b" HTTP/1.1\r\nHost: " + host + b"\r\nConnection: Upgrade\r\nUpgrade: tarvel-tunnel\r\n"
            b"X-Tarvel-Tunnel-Nonce: " + nonce_hex + b"\r\nX-Tarvel-Node: " + node + b"\r\nX-Tarvel-Time: " + time +
            b"\r\nX-Tarvel-Sig: " + sig + b"\r\n\r\n")
    if head != want:
        raise SystemExit("mismatch: %r\nwant %r" % (head, want))
    cn, sn = bytes.fromhex(nonce_hex.decode()), os.urandom(32)
    c2s = derive(secret, TUNNEL_PURPOSE, [C2S, service, cn, sn])
    s2c = derive(secret, TUNNEL_PURPOSE, [S2C, service, cn, sn])
    sealed = AESGCM(s2c).encrypt(frame_nonce(0), b"hello from the peer", None)
    c.sendall(b"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: tarvel-tunnel\r\n"
              b"X-Tarvel-Tunnel-Nonce: " + sn.hex().encode() + b"\r\n\r\n" + struct.pack(">I", len(sealed)) + sealed)
    hdr, rest = recv_exact(c, 4, rest)
    body, rest = recv_exact(c, struct.unpack(">I", hdr)[0], rest)
    print("got " + AESGCM(c2s).decrypt(frame_nonce(0), body, None).decode())
    sealed = AESGCM(s2c).encrypt(frame_nonce(1), b"bye from the peer", None)
    c.sendall(struct.pack(">I", len(sealed)) + sealed)
    print("ok")


def peer(mode, args):
    ln = socket.socket()
    ln.bind(("127.0.0.1", 0))
    ln.listen(8)
    ln.settimeout(60)  # a test that never connects does not leave the peer behind
    print(ln.getsockname()[1], flush=True)
    if mode == "count":
        n = 0
        while True:
            c, _ = ln.accept()
            c.settimeout(10)
            if c.recv(4) == b"STOP":
                print("connections %d" % n)
                return
            n += 1
    c, _ = ln.accept()
    c.settimeout(30)
    if mode == "accept":
        host = args[1].replace("{port}", str(ln.getsockname()[1]))
        accept(c, args[0].encode(), host.encode(), args[2].encode(), args[3].encode())
    elif mode == "status":
        read_head(c)
        body = json.dumps({"error": {"code": "x", "message": "refused"}}).encode()
        c.sendall(b"HTTP/1.1 %s %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s" %
                  (args[0].encode(), args[1].encode(), len(body), body))
        print("ok")
    elif mode == "badnonce":
        read_head(c)
        c.sendall(b"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: tarvel-tunnel\r\n"
                  b"X-Tarvel-Tunnel-Nonce: " + b"ab" * 31 + b"\r\n\r\n")
        wait_eof(c)
    elif mode == "silent":
        read_head(c)
        wait_eof(c)


def raw_pub(key):
    return key.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def adopt_key(shared, epk, recipient):
    return hashlib.sha256(ADOPT_LABEL + shared + epk + recipient).digest()


def main(argv):
    cmd, args = argv[1], argv[2:]
    if cmd == "peer":
        peer(args[0], args[1:])
    elif cmd == "keypair":
        k = X25519PrivateKey.generate()
        priv = k.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                               serialization.NoEncryption())
        print(base64.b64encode(priv).decode(), base64.b64encode(raw_pub(k.public_key())).decode())
    elif cmd == "seal":
        recipient = base64.b64decode(args[0])
        eph = X25519PrivateKey.generate()
        epk = raw_pub(eph.public_key())
        shared = eph.exchange(X25519PublicKey.from_public_bytes(recipient))
        nonce = os.urandom(12)
        aad = bytes.fromhex(args[2]) if len(args) > 2 else ADOPT_AAD
        ct = AESGCM(adopt_key(shared, epk, recipient)).encrypt(nonce, bytes.fromhex(args[1]), aad)
        print(json.dumps({"v": 1, "epk": base64.b64encode(epk).decode(),
                          "sealed": base64.b64encode(nonce + ct).decode()}))
    elif cmd == "open":
        k = X25519PrivateKey.from_private_bytes(base64.b64decode(args[0]))
        req = json.loads(bytes.fromhex(args[1]))
        epk, sealed = base64.b64decode(req["epk"]), base64.b64decode(req["sealed"])
        shared = k.exchange(X25519PublicKey.from_public_bytes(epk))
        key = adopt_key(shared, epk, raw_pub(k.public_key()))
        print(AESGCM(key).decrypt(sealed[:12], sealed[12:], ADOPT_AAD).hex())
    else:
        raise SystemExit("unknown command " + cmd)


if __name__ == "__main__":
    main(sys.argv)
