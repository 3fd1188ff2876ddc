#!/usr/bin/python3
"""Training the habit model on a month of actions.

    /usr/bin/python3 tests/hubdev/habit_bench.py build/tests/hubdev/hubdev [ROUNDS]

Starts hubdev on its synthetic home, writes 30 day files of the event log with 60 user
actions a day over the home's devices, then per round times one
POST /api/v1/predict/train and, beside it in the same run, a python3 read of the same
day files (each line parsed as JSON, the action key of every user action taken). Prints
the medians, their ratio and hubdev's peak resident memory (VmHWM). The data directory
is made under $HABIT_BENCH_DIR when set and removed at the end.
"""

import datetime
import http.cookiejar
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

ACTIONS = ["turnOn", "turnOff"]


def seed(events, devices, now):
    rnd = random.Random(7)
    n = 0
    for back in range(1, 31):
        day = (now - datetime.timedelta(days=back)).replace(hour=0, minute=0, second=0, microsecond=0)
        lines = []
        for minute in sorted(rnd.randrange(6 * 60, 24 * 60) for _ in range(60)):
            at = day + datetime.timedelta(minutes=minute, seconds=rnd.randrange(60))
            lines.append(json.dumps({
                "id": "ev_bench_%d" % n, "type": "ACTION_RESULT",
                "at": at.strftime("%Y-%m-%dT%H:%M:%SZ"), "deviceIds": [rnd.choice(devices)],
                "source": "user", "payload": {"action": rnd.choice(ACTIONS), "outcome": "success_verified"},
                "schemaVersion": 1}, separators=(",", ":")))
            n += 1
        with open(os.path.join(events, day.strftime("%Y-%m-%d") + ".jsonl"), "w") as f:
            f.write("\n".join(lines) + "\n")
    return n


def python_read(events):
    keys = []
    for name in sorted(os.listdir(events)):
        with open(os.path.join(events, name)) as f:
            for line in f:
                e = json.loads(line)
                if e.get("source") == "user" and e.get("deviceIds"):
                    keys.append((e["at"], e["deviceIds"][0] + "|" + e["payload"]["action"]))
    return keys


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def main():
    hubdev = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    data = tempfile.mkdtemp(prefix="habit-bench-", dir=os.environ.get("HABIT_BENCH_DIR"))
    hub = subprocess.Popen([hubdev, "--data", data], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    url = hub.stdout.readline().strip().split()[-1]
    opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()))

    def call(method, path, body=None):
        req = urllib.request.Request(url + path, method=method, data=None if body is None else body.encode(),
                                     headers={"Content-Type": "application/json"})
        with opener.open(req) as r:
            return json.loads(r.read() or b"null")

    call("POST", "/api/v1/auth/login", '{"username":"admin","password":"right-password"}')
    devices = [d["id"] for d in call("GET", "/api/v1/devices")["devices"]]
    events = os.path.join(data, "events")
    os.makedirs(events, exist_ok=True)
    n = seed(events, devices, datetime.datetime.now(datetime.timezone.utc))
    trains, reads = [], []
    samples = 0
    for _ in range(rounds + 1):
        t0 = time.perf_counter()
        samples = call("POST", "/api/v1/predict/train", "")["samples"]
        trains.append(time.perf_counter() - t0)
        t0 = time.perf_counter()
        python_read(events)
        reads.append(time.perf_counter() - t0)
    trains, reads = trains[1:], reads[1:]  # the first round warms up
    t, r = statistics.median(trains) * 1000, statistics.median(reads) * 1000
    print("%d actions (%d samples): train %.1f ms, python read %.1f ms, ratio %.2f, hubdev max RSS %.1f MiB" %
          (n, samples, t, r, t / r, peak_rss_kib(hub.pid) / 1024))
    hub.stdin.close()
    hub.wait()
    shutil.rmtree(data, ignore_errors=True)


if __name__ == "__main__":
    main()
