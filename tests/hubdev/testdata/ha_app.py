#!/usr/bin/python3
"""A companion app on the hub's Home Assistant WebSocket pass-through, one case per run.

    ha_app.py relay URL TOKEN        sign in, then a binary message, a refused command,
                                     get_states and a message over the app's limit
    ha_app.py refused URL MESSAGE    MESSAGE as the sign-in: the answer and the close
    ha_app.py silent URL SECONDS     says nothing after "auth_required": whether it is
                                     dropped after SECONDS (and before twice that)
    ha_app.py crowd URL N            N apps that stay silent, one more, then one leaves
    ha_app.py signin URL TOKEN       sign in and wait for the end: the close code

Each line printed is one fact the test compares.
"""

import asyncio
import http.client
import json
import sys
import time
import urllib.parse

import websockets


def upgrade_status(url):
    """The status and body of a plain upgrade request (what a refusal before it says)."""
    u = urllib.parse.urlparse(url)
    c = http.client.HTTPConnection(u.hostname, u.port, timeout=10)
    c.request("GET", u.path, headers={"Connection": "Upgrade", "Upgrade": "websocket",
                                      "Sec-WebSocket-Version": "13",
                                      "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="})
    r = c.getresponse()
    return r.status, r.read().decode().strip()


async def signed_in(url, token):
    ws = await websockets.connect(url, max_size=None, ping_interval=None)
    first = json.loads(await ws.recv())
    print("FIRST", first["type"], first["ha_version"])
    await ws.send(json.dumps({"type": "auth", "access_token": token}))
    ok = json.loads(await ws.recv())
    print("SIGNED", ok["type"], ok.get("ha_version"))
    return ws


async def relay(url, token):
    ws = await signed_in(url, token)
    blob = bytes(range(256)) * 4096 + b"\x00end"
    await ws.send(blob)
    back = await ws.recv()
    print("BINARY", isinstance(back, bytes) and back == blob)
    await ws.send(json.dumps({"id": 1, "type": "auth/long_lived_access_token", "client_name": "x", "lifespan": 10}))
    print("REFUSED", await ws.recv())
    await ws.send(json.dumps({"id": 2, "type": "get_states"}))
    r = json.loads(await ws.recv())
    print("STATES", r["id"], r["success"], ",".join(sorted(s["entity_id"] for s in r["result"])))
    await ws.send(b"x" * (4 * 1024 * 1024 + 1))
    await ws.wait_closed()
    print("BIG", ws.close_code)


async def refused(url, message):
    ws = await websockets.connect(url, ping_interval=None)
    await ws.recv()
    await ws.send(message)
    print("ANSWER", await ws.recv())
    await ws.wait_closed()
    print("CLOSED", ws.close_code, repr(ws.close_reason))


async def silent(url, seconds):
    ws = await websockets.connect(url, ping_interval=None)
    await ws.recv()
    start = time.monotonic()
    await ws.wait_closed()
    took = time.monotonic() - start
    print("DROPPED in time %s, close frame %s" % (float(seconds) - 0.2 <= took < 2 * float(seconds),
                                                  ws.close_rcvd is not None))


async def crowd(url, n):
    async def one():
        ws = await websockets.connect(url, ping_interval=None)
        await ws.recv()
        return ws
    apps = list(await asyncio.gather(*(one() for _ in range(n))))
    print("WAITING", len(apps))
    print("NEXT", *upgrade_status(url))
    await apps.pop().close()
    for _ in range(40):
        try:
            ws = await websockets.connect(url, ping_interval=None)
            print("ADMITTED", json.loads(await ws.recv())["type"])
            return
        except websockets.exceptions.InvalidStatusCode:
            await asyncio.sleep(0.05)
    print("NOT ADMITTED")


async def signin(url, token):
    ws = await websockets.connect(url, ping_interval=None)
    await ws.recv()
    await ws.send(json.dumps({"type": "auth", "access_token": token}))
    await ws.wait_closed()
    print("CLOSED", ws.close_code, repr(ws.close_reason))


def main():
    case, url, *rest = sys.argv[1:]
    cases = {"relay": relay, "refused": refused, "silent": silent, "signin": signin,
             "crowd": lambda u, n: crowd(u, int(n))}
    asyncio.run(asyncio.wait_for(cases[case](url, *rest), 30))


if __name__ == "__main__":
    main()
