"""Many events streams at once, for the whole-hub scale test.

  scale_client.py URL COOKIE COUNT MARKER

Opens COUNT streams (a few handshakes at a time), prints {"ready": N} once N of them
have their "hello", then waits until every stream has received an event of type MARKER
(or 60 s pass) and prints {"marked": M}. Then it closes every stream and exits.
"""

import asyncio
import json
import sys


def out(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


async def main():
    import websockets

    url, cookie, count, marker = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    gate = asyncio.Semaphore(50)
    streams = []

    async def open_one():
        async with gate:
            ws = await websockets.connect(url, extra_headers={"Cookie": cookie}, max_size=None,
                                          ping_interval=None, close_timeout=2, open_timeout=30)
            first = json.loads(await ws.recv())
            if first.get("type") != "hello":
                raise RuntimeError("no hello: %r" % first)
            return ws

    results = await asyncio.gather(*[open_one() for _ in range(count)], return_exceptions=True)
    streams = [r for r in results if not isinstance(r, BaseException)]
    errors = [repr(r) for r in results if isinstance(r, BaseException)]
    out({"ready": len(streams), "errors": errors[:3]})

    async def wait_marker(ws):
        while True:
            msg = json.loads(await ws.recv())
            if msg.get("type") == marker:
                return True

    try:
        done = await asyncio.wait_for(
            asyncio.gather(*[wait_marker(ws) for ws in streams], return_exceptions=True), 60)
        out({"marked": sum(1 for d in done if d is True)})
    except asyncio.TimeoutError:
        out({"marked": -1})
    await asyncio.gather(*[ws.close() for ws in streams], return_exceptions=True)


asyncio.run(main())
