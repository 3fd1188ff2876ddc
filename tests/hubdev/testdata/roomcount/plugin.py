#!/usr/bin/python3
# Room Count for the hub's tests, as a python3 process plugin: it counts the home's
# rooms and publishes {"rooms": N, "at": "HH:MM"} for its view "main", counts again on
# its command "refresh", and keeps the last settings message and simulated event it got
# in its storage ("lastSettings", "lastEvent") so that a test can read them through a
# view. The packing test's stand-in go copies this file as the plugin's executable.
import json
import os
import time
import urllib.error
import urllib.request

API = os.environ["TARVEL_PLUGIN_API"]
TOKEN = os.environ["TARVEL_PLUGIN_TOKEN"]


def call(op, args=None):
    body = json.dumps({"op": op, "args": args or {}}).encode()
    req = urllib.request.Request(API + "/call", data=body, method="POST", headers={
        "Authorization": "Bearer " + TOKEN, "Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=60) as r:
            out = json.load(r)
    except urllib.error.HTTPError as e:
        out = json.load(e)
    except OSError:
        return None
    return out.get("result")


def publish():
    rooms = call("rooms.list") or {}
    call("ui.publish", {"view": "main", "data": {"rooms": len(rooms.get("rooms") or []),
                                                 "at": time.strftime("%H:%M")}})


publish()
call("health.report", {"status": "healthy"})
while True:
    got = call("inbox.poll", {"max": 10})
    if got is None:
        time.sleep(0.5)
        continue
    for m in got.get("messages") or []:
        kind, payload = m.get("kind"), m.get("payload")
        if kind == "settings":
            call("storage.set", {"key": "lastSettings", "value": payload})
        elif kind == "simulated_event":
            call("storage.set", {"key": "lastEvent", "value": payload})
        elif kind == "command":
            if payload.get("command") == "refresh":
                publish()
                call("inbox.reply", {"id": m["id"], "result": {"ok": True}})
            else:
                call("inbox.reply", {"id": m["id"], "result": {"command": payload.get("command"),
                                                               "value": payload.get("value")}})
