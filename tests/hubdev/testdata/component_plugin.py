#!/usr/bin/python3
# A process plugin standing in for Tarvel's storage and OpenWrt plugins, standard library
# only: it answers its inbox from the start. Every message it gets is appended to
# requests.jsonl in its working directory. A command "storage.add" is answered with the
# JSON of add-reply.json when that file exists, else {"ok": true, "id": "nas-1"}; every
# other command with {"ok": true}.
import json
import os
import time
import urllib.request

API = os.environ["TARVEL_PLUGIN_API"]
TOKEN = os.environ["TARVEL_PLUGIN_TOKEN"]


def call(body):
    req = urllib.request.Request(API + "/call", data=json.dumps(body).encode("utf-8"), method="POST",
                                 headers={"Authorization": "Bearer " + TOKEN, "Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=60) as resp:
            return resp.status, json.loads(resp.read().decode("utf-8"))
    except Exception:
        return 0, None


def answer(m):
    with open("requests.jsonl", "a", encoding="utf-8") as f:
        f.write(json.dumps(m) + "\n")
    payload = m.get("payload") or {}
    result = {"ok": True}
    if payload.get("command") == "storage.add":
        result = {"ok": True, "id": "nas-1"}
        if os.path.exists("add-reply.json"):
            with open("add-reply.json", encoding="utf-8") as f:
                result = json.load(f)
    call({"op": "inbox.reply", "args": {"id": m["id"], "result": result}})


while True:
    status, got = call({"op": "inbox.poll"})
    if status != 200:
        time.sleep(0.2)
        continue
    for m in got["result"]["messages"]:
        if m.get("kind") == "command":
            answer(m)
