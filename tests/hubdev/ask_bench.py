#!/usr/bin/python3
"""The assistant loop's cost per tool call.

    /usr/bin/python3 tests/hubdev/ask_bench.py build/tests/hubdev/hubdev [ROUNDS]

Starts the fake model (tests/fakellm) and hubdev, saves the fake as the model, then per
round times one POST /api/v1/ai/ask whose model calls find_devices 11 times (one call a
reply) and then answers, and 12 direct POSTs of the very same request bodies to the fake.
Prints the medians and (ask - direct) / 11, the loop's own cost per tool call. The data
directory is made under $ASK_BENCH_DIR when set (a tmpfs leaves out the disk's syncs of
the audit) and removed at the end.
"""

import http.cookiejar
import json
import shutil
import os
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))


def start(argv):
    p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    return p, p.stdout.readline().strip()


def main():
    hubdev = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    fake, line = start(["/usr/bin/python3", os.path.join(HERE, "..", "fakellm", "fakellm.py")])
    model = "http://127.0.0.1:" + line.split()[1]
    data = tempfile.mkdtemp(prefix="ask-bench-", dir=os.environ.get("ASK_BENCH_DIR"))
    hub, line = start([hubdev, "--data", data])
    url = line.split()[-1]
    opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()))

    def call(method, base, path, body=None):
        req = urllib.request.Request(base + path, method=method, data=None if body is None else body.encode(),
                                     headers={"Content-Type": "application/json"})
        with opener.open(req) as r:
            return r.read()

    call("POST", url, "/api/v1/auth/login", '{"username":"admin","password":"right-password"}')
    call("PUT", url, "/api/v1/intelligence/ai",
         json.dumps({"enabled": True, "provider": "local", "baseURL": model + "/v1", "model": "m1"}))
    script = json.dumps({"replies": [{"tool_calls": [{"name": "find_devices", "arguments": {}}]}] * 11 +
                        [{"text": "Here."}]})
    ask = json.dumps({"lang": "en", "messages": [{"role": "user", "content": "what is on?"}]})
    asks, directs = [], []
    for _ in range(rounds + 1):
        call("POST", model, "/fake/reset", "{}")
        call("POST", model, "/fake/script", script)
        t0 = time.perf_counter()
        call("POST", url, "/api/v1/ai/ask", ask)
        asks.append(time.perf_counter() - t0)
        bodies = [r["body"] for r in json.loads(call("GET", model, "/fake/log"))]
        t0 = time.perf_counter()
        for b in bodies:
            call("POST", model, "/v1/chat/completions", b)
        directs.append(time.perf_counter() - t0)
    asks, directs = asks[1:], directs[1:]  # the first round warms up
    a, d = statistics.median(asks) * 1000, statistics.median(directs) * 1000
    per = (a - d) / 11
    print("ask %.1f ms, 12 direct POSTs %.1f ms, per tool call %.2f ms (%.2f of one direct POST)" %
          (a, d, per, per / (d / 12)))
    hub.stdin.close()
    fake.stdin.close()
    hub.wait()
    fake.wait()
    shutil.rmtree(data, ignore_errors=True)


if __name__ == "__main__":
    main()
