#!/usr/bin/python3
"""Rehearsing an automation over two weeks of recorded history.

    /usr/bin/python3 tests/hubdev/rehearse_bench.py build/tests/hubdev/hubdev [ROUNDS]

Starts the fake Home Assistant (tests/fakeha/fakeha.py) with 20 motion sensors whose
recorded history changes every 90 seconds for 14 days (about 15 MB of history: a change a
minute would be past the 16 MiB that the hub reads of a Home Assistant reply, and the
route would answer 502), and hubdev connected to it. Per round
it times one POST /api/v1/automations/rehearse of an automation triggered by all 20 (a new
alias each round, so no answer comes from the rehearsal cache) and, beside it in the same
run, the fake's own time to serve the same history request. Prints the medians, the
replay's share (the route's time less the fetch) and its ratio to the fetch.
"""

import datetime
import http.cookiejar
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

SENSORS = 20
DAYS = 14
EVERY = 90  # seconds between two changes of one sensor
TOKEN = "bench-token"


def state(entity, value, attrs):
    return {"entity_id": entity, "state": value, "attributes": attrs,
            "last_changed": "2024-05-01T08:00:00+00:00", "last_updated": "2024-05-01T08:00:00+00:00",
            "context": {"id": "c", "parent_id": None, "user_id": None}}


def home(now):
    start = (now - datetime.timedelta(days=DAYS + 1)).replace(second=0, microsecond=0)
    changes = (DAYS + 1) * 24 * 3600 // EVERY
    sensors = ["binary_sensor.bench_motion_%02d" % i for i in range(SENSORS)]
    history = {}
    for i, entity in enumerate(sensors):
        rows = []
        for m in range(changes):
            t = start + datetime.timedelta(seconds=m * EVERY + i)
            rows.append({"state": "on" if (m + i) % 2 else "off", "last_changed": t.strftime("%Y-%m-%dT%H:%M:%SZ")})
        history[entity] = rows
    return sensors, {
        "config": {"location_name": "Bench Home", "version": "2024.5.1", "time_zone": "UTC", "language": "en",
                   "country": None, "latitude": 0.0, "longitude": 0.0, "state": "RUNNING",
                   "unit_system": {"temperature": "°C"}},
        "areas": [], "devices": [], "entities": [],
        "states": [state(e, "off", {"friendly_name": e, "device_class": "motion"}) for e in sensors],
        "history": history,
    }


def main():
    hubdev = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    here = os.path.dirname(os.path.abspath(__file__))
    tmp = tempfile.mkdtemp(prefix="rehearse-bench-")
    now = datetime.datetime.now(datetime.timezone.utc)
    sensors, doc = home(now)
    with open(os.path.join(tmp, "home.json"), "w") as f:
        json.dump(doc, f)
    fake = subprocess.Popen([sys.executable, os.path.join(here, "..", "fakeha", "fakeha.py"), "--home",
                             os.path.join(tmp, "home.json"), "--token", TOKEN],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    port = int(fake.stdout.readline().split()[-1])
    fake_url = "http://127.0.0.1:%d" % port
    data = os.path.join(tmp, "data")
    os.makedirs(data)
    hub = subprocess.Popen([hubdev, "--data", data, "--ha-ws", "ws://127.0.0.1:%d/api/websocket" % port,
                            "--ha-rest", fake_url], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                           env=dict(os.environ, HUBDEV_HA_TOKEN=TOKEN))
    url = hub.stdout.readline().strip().split()[-1]
    opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()))

    def call(method, path, body=None):
        req = urllib.request.Request(url + path, method=method, data=None if body is None else body.encode(),
                                     headers={"Content-Type": "application/json"})
        try:
            with opener.open(req) as r:
                return json.loads(r.read() or b"null")
        except urllib.error.HTTPError as e:
            sys.exit("%s %s: %d %s" % (method, path, e.code, e.read().decode(errors="replace")))

    def fake_get(target):
        req = urllib.request.Request(fake_url + target, headers={"Authorization": "Bearer " + TOKEN})
        with urllib.request.urlopen(req) as r:
            return r.read()

    call("POST", "/api/v1/auth/login", '{"username":"admin","password":"right-password"}')
    for _ in range(200):
        if call("GET", "/api/v1/home").get("name") == "Bench Home":
            break
        time.sleep(0.05)
    routes, fetches = [], []
    count = 0
    history_bytes = 0
    for r in range(rounds + 1):
        config = {"alias": "Bench %d" % r, "actions": [],
                  "triggers": [{"trigger": "state", "entity_id": e, "to": "on"} for e in sensors]}
        t0 = time.perf_counter()
        answer = call("POST", "/api/v1/automations/rehearse", json.dumps({"lang": "en", "config": config}))
        routes.append(time.perf_counter() - t0)
        count = answer.get("count", 0)
        asked = [e["target"] for e in json.loads(fake_get("/fake/log"))
                 if e.get("rest", "").startswith("GET /api/history/")]
        t0 = time.perf_counter()
        history_bytes = len(fake_get(asked[-1]))
        fetches.append(time.perf_counter() - t0)
    routes, fetches = routes[1:], fetches[1:]  # the first round warms up
    route, fetch = statistics.median(routes) * 1000, statistics.median(fetches) * 1000
    replay = max(route - fetch, 0.0)
    print("%d sensors, %d days, %.1f MB of history, %d runs: route %.0f ms, fetch %.0f ms, replay %.0f ms, "
          "replay/fetch %.2f" % (SENSORS, DAYS, history_bytes / 1e6, count, route, fetch, replay, replay / fetch))
    hub.stdin.close()
    hub.wait()
    fake.stdin.close()
    fake.wait()
    shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
