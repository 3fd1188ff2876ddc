"""A companion app on the hub's app link, for the whole-hub tests.

Connects, prints the first message, sends the requests it is given, prints the next
messages and, when asked, waits for the hub to close the link. Every line of output is
one JSON object:
  {"kind": "status", "status": 401}                       the upgrade was refused
  {"kind": "msg", "binary": false, "size": 123, "data": ...}  one message, decoded
  {"kind": "close", "code": 1008, "reason": "..."}         the hub closed the link
  {"kind": "timeout"}                                      nothing more came in time
Binary messages are raw DEFLATE (zlib.decompress with wbits -15) of the JSON text.
"""

import argparse
import asyncio
import json
import sys
import zlib

import websockets


def out(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def decode(raw):
    if isinstance(raw, bytes):
        return {"kind": "msg", "binary": True, "size": len(raw),
                "data": json.loads(zlib.decompress(raw, -15))}
    return {"kind": "msg", "binary": False, "size": len(raw.encode()), "data": json.loads(raw)}


async def main(a):
    headers = []
    for h in a.header:
        name, _, value = h.partition(":")
        headers.append((name.strip(), value.strip()))
    try:
        ws = await websockets.connect(a.url, extra_headers=headers, compression=None,
                                      max_size=None, ping_interval=None, open_timeout=a.timeout)
    except websockets.exceptions.InvalidStatusCode as e:
        out({"kind": "status", "status": e.status_code})
        return
    try:
        out(decode(await asyncio.wait_for(ws.recv(), a.timeout)))
        for text in a.send:
            await ws.send(text)
        for text in a.send_binary:
            await ws.send(text.encode())
        if a.big:
            await ws.send("x" * a.big)
        for _ in range(a.count):
            out(decode(await asyncio.wait_for(ws.recv(), a.timeout)))
        if a.linger:
            try:
                while True:
                    out(decode(await asyncio.wait_for(ws.recv(), a.linger)))
            except asyncio.TimeoutError:
                pass
        if a.until_close:
            while True:
                out(decode(await asyncio.wait_for(ws.recv(), a.timeout)))
    except websockets.exceptions.ConnectionClosed:
        # The hub's close frame, even when our own write was cut off by it.
        await ws.wait_closed()
        out({"kind": "close", "code": ws.close_code, "reason": ws.close_reason})
        return
    except asyncio.TimeoutError:
        out({"kind": "timeout"})
    await ws.close()


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("url")
    p.add_argument("--header", action="append", default=[])
    p.add_argument("--send", action="append", default=[], help="a message sent after the first one")
    p.add_argument("--send-binary", action="append", default=[], help="the same, as a binary message")
    p.add_argument("--big", type=int, default=0, help="then send a text message of this many bytes")
    p.add_argument("--count", type=int, default=0, help="messages to print after the first")
    p.add_argument("--linger", type=float, default=0, help="then print what arrives within this gap")
    p.add_argument("--until-close", action="store_true")
    p.add_argument("--timeout", type=float, default=10)
    asyncio.run(main(p.parse_args()))
