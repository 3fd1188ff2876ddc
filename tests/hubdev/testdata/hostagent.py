"""The host agent's side of one host action, for the hub's tests.

    hostagent.py DATA [URL BODY]

Waits for DATA/apply/request, takes it away, reports "running" in DATA/apply/status.json
and copies the request's lines to DATA/apply/taken; with URL, it then POSTs the JSON BODY
there (what the action does to a fake, such as a new Home Assistant version); once
DATA/apply/go exists, reports
the state that file holds ("done" when it is empty, or "failed") and exits.
"""
import json
import os
import sys
import time
import urllib.request

apply_dir = os.path.join(sys.argv[1], "apply")
request = os.path.join(apply_dir, "request")
go = os.path.join(apply_dir, "go")


def write(name, text):
    tmp = os.path.join(apply_dir, name + ".tmp")
    with open(tmp, "w") as f:
        f.write(text)
    os.rename(tmp, os.path.join(apply_dir, name))


while not os.path.exists(request):
    time.sleep(0.05)
with open(request) as f:
    text = f.read()
os.remove(request)
fields = dict(line.split("=", 1) for line in text.splitlines())


def status(state, message=""):
    record = {"id": fields["id"], "action": fields["action"], "state": state}
    if message:
        record["message"] = message
    write("status.json", json.dumps(record))


status("running")
write("taken", text)
if len(sys.argv) > 3:
    urllib.request.build_opener(urllib.request.ProxyHandler({})).open(urllib.request.Request(sys.argv[2], data=sys.argv[3].encode(),
                                                  headers={"Content-Type": "application/json"}), timeout=10).read()
while not os.path.exists(go):
    time.sleep(0.05)
with open(go) as f:
    outcome = f.read().strip() or "done"
status(outcome, "the agent failed" if outcome == "failed" else "")
