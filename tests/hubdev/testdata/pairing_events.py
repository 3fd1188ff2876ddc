"""Watches the hub's events stream for pairing events.

usage: pairing_events.py URL PASSWORD READY_FILE COUNT

Signs the administrator in, opens /api/v1/events, creates READY_FILE once the hub's
hello arrived, then prints each event whose type begins with "pairing." as one JSON line
({"type", "id", "data"}) and ends after COUNT of them (or 30 s).
"""

import asyncio
import json
import sys
import urllib.request

import websockets


async def main(url, password, ready, count):
    req = urllib.request.Request(
        url + "/api/v1/auth/login",
        data=json.dumps({"username": "admin", "password": password}).encode(),
        headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req) as r:
        cookie = r.headers["Set-Cookie"].split(";")[0]
    ws_url = "ws://" + url.split("://", 1)[1] + "/api/v1/events"
    async with websockets.connect(ws_url, extra_headers={"Cookie": cookie}, ping_interval=None) as ws:
        seen = 0
        while seen < count:
            msg = json.loads(await ws.recv())
            if msg.get("type") == "hello":
                open(ready, "w").close()
            elif msg.get("type", "").startswith("pairing."):
                print(json.dumps({"type": msg["type"], "id": msg.get("id"), "data": msg.get("data")}), flush=True)
                seen += 1


if __name__ == "__main__":
    asyncio.run(asyncio.wait_for(main(sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])), 30))
