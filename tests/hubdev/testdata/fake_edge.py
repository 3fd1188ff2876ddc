"""A Tarvel Edge agent for tests: connects to the hub's control channel with a paired
edge token, says hello and answers the hub's requests.

usage: fake_edge.py URL TOKEN MODE HELLO_JSON LOG_FILE

MODE says how requests are answered: "ok" ({"ok":true,"data":{"kind","plugin"}}),
"legacy" (ok false with "unknown request " and the kind), "error" (ok false with
"busy now"), "silent" (never), "big" (never; sends one 40000-byte message after the hello). Every message from the hub is appended to LOG_FILE as
one JSON line, and so are {"type":"ready"} once the hello is sent and, when the hub
ends the connection, {"type":"closed","code","reason"}. A message
{"type":"open","id",...} opens the reverse stream of that id; what comes in on it is
sent back (an echo).
"""

import asyncio
import json
import sys

import websockets


def log(path, msg):
    with open(path, "a") as f:
        f.write(json.dumps(msg) + "\n")


async def echo_stream(base, token, sid):
    async with websockets.connect(base + "/api/v1/edge/stream?id=" + sid,
                                  extra_headers={"Authorization": "Bearer " + token},
                                  ping_interval=None, max_size=None) as ws:
        async for m in ws:
            await ws.send(m)


async def main(url, token, mode, hello, path):
    base = "ws://" + url.split("://", 1)[1]
    async with websockets.connect(base + "/api/v1/edge/connect",
                                  extra_headers={"Authorization": "Bearer " + token},
                                  ping_interval=None, max_size=None) as ws:
        await ws.send(hello)
        log(path, {"type": "ready"})
        if mode == "big":
            await ws.send(json.dumps({"type": "hello", "pad": "x" * 40000}))
        try:
            async for raw in ws:
                msg = json.loads(raw)
                log(path, msg)
                kind = msg.get("type")
                if kind == "open":
                    asyncio.ensure_future(echo_stream(base, token, msg["id"]))
                    continue
                if "rid" not in msg or mode == "silent":
                    continue
                if mode == "ok":
                    reply = {"ok": True, "data": {"kind": kind, "plugin": msg.get("plugin", "")}}
                elif mode == "legacy":
                    reply = {"ok": False, "error": {"message": "unknown request " + kind}}
                else:
                    reply = {"ok": False, "error": {"message": "busy now"}}
                reply.update({"type": "result", "rid": msg["rid"]})
                await ws.send(json.dumps(reply))
        except websockets.ConnectionClosed:
            pass
        log(path, {"type": "closed", "code": ws.close_code, "reason": ws.close_reason})


if __name__ == "__main__":
    asyncio.run(main(*sys.argv[1:6]))
