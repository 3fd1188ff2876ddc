#!/usr/bin/python3
"""A fake OpenAI-compatible language model for the hub's tests.

    fakellm.py [--host HOST] [--port N]

It listens on HOST (127.0.0.1 by default) on port N (0, a port chosen by the system, by
default) and prints "PORT <n>" on the first line of standard output once it accepts
connections. It stops when its standard
input closes, so a test that dies never leaves it behind.

The model: POST to any path ending in /chat/completions (the hub sends
/v1/chat/completions for a base address ending in /v1) logs the request and answers
with the first matching rule's reply, else the next reply of the script, in order. With
the script used up it answers the text "OK". A reply is an object; every member is
optional:

    delay_ms     wait this long before answering (the request is logged at once)
    status       the HTTP status (200 by default); its reason phrase is the standard one
    body         sent as it is instead of a chat completion: a string as text/plain,
                 any other JSON value as application/json
    text         the message content of the completion ("" by default)
    tool_calls   [{"name", "arguments"}]: native tool calls; arguments is a JSON value
                 (an object) or its text; ids are "call_1", "call_2", ... per reply
    json         any JSON value, sent compactly as the message content (instead of text)
    tokens       usage.total_tokens (left out when absent)

Rules answer requests by what they say rather than by their turn. A rule is
{"system": TEXT, "user": TEXT, "reply": REPLY}: it matches a request whose system
message holds the system text and whose last user message holds the user text (a text
left out matches anything). A rule answers every request it matches, and the first
matching rule wins; a matched request does not use up the script.

Control (plain JSON, no authentication):

    POST /fake/script {"replies": [REPLY, ...]}   replaces the script
    GET  /fake/log                                 the requests so far, oldest first:
                                                   [{"path", "authorization",
                                                     "content_type", "body" (the raw
                                                     text), "json" (null when the body
                                                     is not JSON)}]
    POST /fake/reset                               empties the script and the log
    POST /fake/tags {"names": [...], "status": N}  the local model service's model list
                                                   and the status it answers with
    POST /fake/rules {"rules": [RULE, ...]}        replaces the rules
    POST /fake/gets {"gets": {PATH: REPLY}}        answers GET PATH (query left out)
                                                   with REPLY (delay_ms, status and
                                                   body as above) from now on, before
                                                   the model list below; any other GET
                                                   answers 404 {"error": {"message"}}
    GET  /_fake/requests                           the completions so far, read for the
                                                   test: [{"system", "user" (the last user
                                                   message), "tools" (their names),
                                                   "json_mode" (a JSON object reply was
                                                   asked for), "max_tokens" (null when
                                                   absent), "rule" (the index of the
                                                   matched rule, else null)}]

POST /fake/reset also empties the rules and the GET answers.

The local model service's model list: GET /api/tags answers {"models": [{"name"}, ...]}
(["qwen2.5"] until set; a status other than 200 answers an error instead) and is logged
like a completion, as every GET is.
"""

import asyncio
import json
import sys

from aiohttp import web


def text_of(content):
    """The text of a message's content: the string, or the text parts joined."""
    if isinstance(content, str):
        return content
    if isinstance(content, list):
        return "".join(p.get("text", "") for p in content if isinstance(p, dict))
    return ""


def summarize(body):
    """What a completion request asked, as GET /_fake/requests shows it."""
    body = body if isinstance(body, dict) else {}
    messages = body.get("messages") or []
    system = "".join(text_of(m.get("content")) for m in messages if m.get("role") == "system")
    users = [text_of(m.get("content")) for m in messages if m.get("role") == "user"]
    tools = [t.get("function", {}).get("name", "") for t in body.get("tools") or []]
    fmt = body.get("response_format") or {}
    return {"system": system, "user": users[-1] if users else "", "tools": tools,
            "json_mode": fmt.get("type") == "json_object", "max_tokens": body.get("max_tokens")}


def matches(rule, summary):
    return rule.get("system", "") in summary["system"] and rule.get("user", "") in summary["user"]


class Model:
    def __init__(self):
        self.script = []
        self.log = []
        self.tags = {"names": ["qwen2.5"], "status": 200}
        self.rules = []
        self.requests = []
        self.gets = {}

    async def any_get(self, request):
        self.log.append({"path": request.path, "authorization": request.headers.get("Authorization", ""),
                         "content_type": "", "body": "", "json": None})
        reply = self.gets.get(request.path)
        if reply is None:
            if request.path == "/api/tags":
                self.log.pop()
                return await self.get_tags(request)
            return web.json_response({"error": {"message": "no such path"}}, status=404)
        if reply.get("delay_ms"):
            await asyncio.sleep(reply["delay_ms"] / 1000)
        body = reply.get("body")
        if isinstance(body, str):
            return web.Response(status=reply.get("status", 200), text=body)
        return web.json_response(body, status=reply.get("status", 200))

    async def set_gets(self, request):
        self.gets.update((await request.json()).get("gets", {}))
        return web.json_response({"ok": True})

    async def get_tags(self, request):
        self.log.append({"path": request.path, "authorization": request.headers.get("Authorization", ""),
                         "content_type": "", "body": "", "json": None})
        status = self.tags.get("status", 200)
        if status != 200:
            return web.json_response({"error": "unavailable"}, status=status)
        return web.json_response({"models": [{"name": n} for n in self.tags.get("names", [])]})

    async def set_tags(self, request):
        self.tags = await request.json()
        return web.json_response({"ok": True})

    async def complete(self, request):
        raw = await request.text()
        try:
            parsed = json.loads(raw)
        except ValueError:
            parsed = None
        self.log.append({
            "path": request.path,
            "authorization": request.headers.get("Authorization", ""),
            "content_type": request.headers.get("Content-Type", ""),
            "body": raw,
            "json": parsed,
        })
        summary = summarize(parsed)
        rule = next((i for i, r in enumerate(self.rules) if matches(r, summary)), None)
        summary["rule"] = rule
        self.requests.append(summary)
        if rule is not None:
            reply = self.rules[rule].get("reply", {})
        else:
            reply = self.script.pop(0) if self.script else {"text": "OK"}
        if reply.get("delay_ms"):
            await asyncio.sleep(reply["delay_ms"] / 1000)
        status = reply.get("status", 200)
        if "body" in reply:
            body = reply["body"]
            if isinstance(body, str):
                return web.Response(status=status, text=body)
            return web.json_response(body, status=status)
        content = json.dumps(reply["json"], separators=(",", ":")) if "json" in reply else reply.get("text", "")
        message = {"role": "assistant", "content": content}
        calls = []
        for n, call in enumerate(reply.get("tool_calls", []), start=1):
            args = call.get("arguments", {})
            calls.append({
                "id": "call_%d" % n,
                "type": "function",
                "function": {"name": call["name"],
                             "arguments": args if isinstance(args, str) else json.dumps(args)},
            })
        if calls:
            message["tool_calls"] = calls
        out = {"id": "fake", "object": "chat.completion",
               "choices": [{"index": 0, "message": message, "finish_reason": "stop"}]}
        if "tokens" in reply:
            out["usage"] = {"total_tokens": reply["tokens"]}
        return web.json_response(out, status=status)

    async def set_script(self, request):
        self.script = list((await request.json()).get("replies", []))
        return web.json_response({"ok": True})

    async def get_log(self, request):
        return web.json_response(self.log)

    async def reset(self, request):
        self.script, self.log, self.rules, self.requests, self.gets = [], [], [], [], {}
        return web.json_response({"ok": True})

    async def set_rules(self, request):
        self.rules = list((await request.json()).get("rules", []))
        return web.json_response({"ok": True})

    async def get_requests(self, request):
        return web.json_response(self.requests)

    async def any_post(self, request):
        if request.path.endswith("/chat/completions"):
            return await self.complete(request)
        return web.json_response({"error": {"message": "no such path"}}, status=404)


async def main():
    model = Model()
    app = web.Application(client_max_size=64 << 20)
    app.router.add_post("/fake/script", model.set_script)
    app.router.add_get("/fake/log", model.get_log)
    app.router.add_post("/fake/reset", model.reset)
    app.router.add_post("/fake/tags", model.set_tags)
    app.router.add_post("/fake/rules", model.set_rules)
    app.router.add_get("/_fake/requests", model.get_requests)
    app.router.add_post("/fake/gets", model.set_gets)
    app.router.add_get("/{tail:.*}", model.any_get)
    app.router.add_post("/{tail:.*}", model.any_post)
    runner = web.AppRunner(app)
    await runner.setup()
    args = sys.argv[1:]
    host = args[args.index("--host") + 1] if "--host" in args else "127.0.0.1"
    port = int(args[args.index("--port") + 1]) if "--port" in args else 0
    site = web.TCPSite(runner, host, port)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    print("PORT %d" % port, flush=True)
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, sys.stdin.read)
    await runner.cleanup()


if __name__ == "__main__":
    asyncio.run(main())
