"""A client of the hub's events stream for the whole-hub tests.

Prints one JSON object per line as things happen, flushed at once:
  {"msg": {...}}           a text message (raw mode: {"type": "..."} only)
  {"ping": true}           raw mode: a ping from the hub (never answered)
  {"closed": CODE, "reason": "..."}   the hub's close frame (null code: none came)
  {"timeout": true}        --max-seconds passed

Two ways to speak: the websockets library (answers pings, reads all the time), or
--raw: a bare socket with a tiny receive buffer that does the handshake itself, never
answers pings and can stop reading for a while (--pause).
"""

import argparse
import asyncio
import base64
import json
import os
import socket
import struct
import sys
import time
import urllib.parse


def out(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def headers_of(args):
    h = {}
    if args.cookie:
        h["Cookie"] = args.cookie
    return h


async def lib_client(args):
    import websockets

    kw = dict(extra_headers=headers_of(args), max_size=None, ping_interval=None,
              close_timeout=2)
    if args.origin:
        kw["origin"] = args.origin
    try:
        async with websockets.connect(args.url, **kw) as ws:
            while True:
                msg = json.loads(await ws.recv())
                out({"msg": msg})
                if msg.get("type") == "hello":
                    if args.ready_file:
                        open(args.ready_file, "w").close()
                    if args.send is not None:
                        await ws.send(args.send)
                    if args.send_bytes:
                        await ws.send(b"x" * args.send_bytes)
                if args.until and msg.get("type") == args.until:
                    await ws.close()
                    out({"closed": 1000, "reason": "by client"})
                    return
    except websockets.ConnectionClosed as e:
        # Also while sending: the hub may close before a long frame is through.
        out({"closed": e.rcvd.code if e.rcvd else None, "reason": e.rcvd.reason if e.rcvd else ""})
    except websockets.InvalidStatusCode as e:
        out({"refused": e.status_code})


def raw_client(args):
    u = urllib.parse.urlsplit(args.url)
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.connect((u.hostname, u.port))
    path = u.path + ("?" + u.query if u.query else "")
    key = base64.b64encode(os.urandom(16)).decode()
    lines = [f"GET {path} HTTP/1.1", f"Host: {u.hostname}:{u.port}", "Upgrade: websocket",
             "Connection: Upgrade", f"Sec-WebSocket-Key: {key}", "Sec-WebSocket-Version: 13"]
    lines += [f"{k}: {v}" for k, v in headers_of(args).items()]
    sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(4096)
        if not chunk:
            out({"refused": 0})
            return
        buf += chunk
    head, buf = buf.split(b"\r\n\r\n", 1)
    status = int(head.split(b" ")[1])
    if status != 101:
        out({"refused": status})
        return
    out({"upgraded": True})
    deadline = time.monotonic() + args.max_seconds
    time.sleep(args.pause)

    def need(n):
        nonlocal buf
        while len(buf) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError
            sock.settimeout(left)
            chunk = sock.recv(1 << 16)
            if not chunk:
                raise EOFError
            buf += chunk
        data, buf = buf[:n], buf[n:]
        return data

    parts = []
    try:
        while True:
            b0, b1 = need(2)
            op, n = b0 & 0x0F, b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", need(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", need(8))[0]
            payload = need(n)
            if op == 0x9:
                out({"ping": True})
            elif op == 0x8:
                code = struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else None
                out({"closed": code, "reason": payload[2:].decode("utf-8", "replace")})
                return
            elif op in (0x0, 0x1):
                parts.append(payload)
                if b0 & 0x80:
                    msg = json.loads(b"".join(parts))
                    parts = []
                    out({"type": msg.get("type")})
                    if args.until and msg.get("type") == args.until:
                        return
    except EOFError:
        out({"closed": None, "reason": "connection ended"})
    except TimeoutError:
        out({"timeout": True})
    except OSError as e:
        out({"closed": None, "reason": str(e)})


def main():
    p = argparse.ArgumentParser()
    p.add_argument("url")
    p.add_argument("--cookie", default="")
    p.add_argument("--origin", default="")
    p.add_argument("--until", default="", help="stop after a message of this type")
    p.add_argument("--send", default=None, help="send this text after hello")
    p.add_argument("--send-bytes", type=int, default=0, help="send a frame this long after hello")
    p.add_argument("--ready-file", default="", help="create this file once hello arrived")
    p.add_argument("--raw", action="store_true")
    p.add_argument("--pause", type=float, default=0, help="raw: read nothing for this long")
    p.add_argument("--max-seconds", type=float, default=20)
    args = p.parse_args()
    if args.raw:
        raw_client(args)
        return
    try:
        asyncio.run(asyncio.wait_for(lib_client(args), args.max_seconds))
    except asyncio.TimeoutError:
        out({"timeout": True})


if __name__ == "__main__":
    main()
