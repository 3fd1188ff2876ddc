#!/usr/bin/python3
# A process plugin for the Plugin API's tests, standard library only. The test drives it
# through files in its working directory: todo/N.json (N = 1, 2, ...) is a list of steps,
# each one request to the Plugin API:
#   {"body": <object or text>, "path": "/call", "method": "POST", "headers": {...},
#    "repeat": 1}
# and the plugin writes the status and body of every answer to done/N.json (a list) once
# the steps are done. A step {"serve": true} starts answering the inbox instead: a skill
# "echo" gets {"echo": args}, a skill "slow" is answered after args.seconds, and the
# answer to each reply is written to replies.jsonl. A command is answered after
# args.seconds with args.reply when given, else as a skill is; every message served is
# appended to requests.jsonl. Every answer it gets is also appended to answers.jsonl.
import json
import os
import threading
import time
import urllib.error
import urllib.request

API = os.environ["TARVEL_PLUGIN_API"]
TOKEN = os.environ["TARVEL_PLUGIN_TOKEN"]
lock = threading.Lock()


def append(name, record):
    with lock:
        with open(name, "a", encoding="utf-8") as f:
            f.write(json.dumps(record) + "\n")


def call(body, path="/call", method="POST", headers=None):
    raw = body if isinstance(body, str) else json.dumps(body)
    h = {"Authorization": "Bearer " + TOKEN, "Content-Type": "application/json"}
    for k, v in (headers or {}).items():
        if v is None:
            h.pop(k, None)
        else:
            h[k] = v.replace("TOKEN", TOKEN)
    data = raw.encode("utf-8") if method == "POST" else None
    req = urllib.request.Request(API + path, data=data, headers=h, method=method)
    start = time.monotonic()
    try:
        with urllib.request.urlopen(req, timeout=120) as resp:
            status, text = resp.status, resp.read().decode("utf-8")
    except urllib.error.HTTPError as e:
        status, text = e.code, e.read().decode("utf-8")
    record = {"status": status, "body": text, "seconds": time.monotonic() - start}
    append("answers.jsonl", record)
    return record


def serve():
    while True:
        got = call({"op": "inbox.poll"})
        if got["status"] != 200:
            time.sleep(0.2)
            continue
        for m in json.loads(got["body"])["result"]["messages"]:
            threading.Thread(target=answer, args=(m,), daemon=True).start()


def answer(m):
    append("requests.jsonl", m)
    payload = m.get("payload") or {}
    args = payload.get("args") or {}
    if payload.get("skill") == "slow" or m["kind"] == "command":
        time.sleep(float(args.get("seconds", 0)))
    result = {"echo": args, "kind": m["kind"]}
    if m["kind"] == "command" and "reply" in args:
        result = args["reply"]
    reply = call({"op": "inbox.reply", "args": {"id": m["id"], "result": result}})
    append("replies.jsonl", {"id": m["id"], "status": reply["status"], "body": reply["body"]})


def main():
    os.makedirs("done", exist_ok=True)
    n = 1
    while True:
        todo = os.path.join("todo", "%d.json" % n)
        if not os.path.exists(todo):
            time.sleep(0.05)
            continue
        with open(todo, encoding="utf-8") as f:
            steps = json.load(f)
        out = []
        for step in steps:
            if step.get("serve"):
                threading.Thread(target=serve, daemon=True).start()
                continue
            for _ in range(step.get("repeat", 1)):
                out.append(call(step.get("body", ""), step.get("path", "/call"), step.get("method", "POST"),
                                step.get("headers")))
        tmp = os.path.join("done", "%d.tmp" % n)
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(out, f)
        os.rename(tmp, os.path.join("done", "%d.json" % n))
        n += 1


main()
