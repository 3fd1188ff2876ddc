#!/usr/bin/python3
"""The Plugin API gateway under wrk, against the hub's own routes.

Starts `pluginapi_bench serve` (the hub with the synthetic home and N running plugins)
pinned to the first half of the cores, then runs wrk pinned to the other half: each
Plugin API read through POST /plugin-api/v1/call (load.lua: the requests rotating over
the plugins' tokens so that no call budget is met) against a route of the hub read with
the administrator's session, the two alternating, RUNS times each; prints the
median calls per second and p99 of each, their ratios, and the hub's context switches per
call (from /proc, every thread of the hub).

  wrk_bench.py BENCH_BINARY [--seconds 5] [--runs 3] [--plugins 1000] [--connections 32,256]
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

# (operation, its body, the route it is measured against)
PAIRS = [
    ("rooms.list", '{"op":"rooms.list"}', "/api/v1/rooms"),
    ("devices.list", '{"op":"devices.list"}', "/api/v1/devices"),
    ("storage.get", '{"op":"storage.get","args":{"key":"k"}}', "/api/v1/home"),
]


def switches(pid):
    """Context switches of every thread of the process so far."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass
    return total


def wrk(cpus, url, script, env, seconds, connections):
    threads = min(4, connections)
    cmd = ["taskset", "-c", cpus, "wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", "--latency",
           "-s", os.path.join(HERE, script), url]
    out = subprocess.run(cmd, env={**os.environ, **env}, capture_output=True, text=True, check=True).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    total = int(re.search(r"(\d+) requests in", out).group(1))
    p99 = int(re.search(r"p99_us (\d+)", out).group(1)) / 1000.0
    errors = int(re.search(r"errors (\d+)", out).group(1))
    return rate, p99, total, errors


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bench")
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--plugins", type=int, default=1000)
    ap.add_argument("--connections", default="32,256")
    ap.add_argument("--ops", default=",".join(p[0] for p in PAIRS))
    a = ap.parse_args()

    cores = os.cpu_count() or 2
    half = max(1, cores // 2)
    hub_cpus = f"0-{half - 1}"
    wrk_cpus = f"{half}-{cores - 1}" if cores > 1 else "0"
    with tempfile.TemporaryDirectory(prefix="pluginapi-wrk-") as d:
        hub = subprocess.Popen(["taskset", "-c", hub_cpus, a.bench, "serve", d, str(a.plugins)],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            if hub.stdout.readline().strip() != "ready":
                sys.exit("the hub did not start")
            url = open(os.path.join(d, "url.txt")).read().strip()
            cookie = open(os.path.join(d, "cookie.txt")).read().strip()
            tokens = os.path.join(d, "tokens.txt")
            print(f"{cores} cores: hub on {hub_cpus}, wrk on {wrk_cpus}; {a.plugins} plugins; "
                  f"{a.runs} alternating runs of {a.seconds} s, medians; load average {os.getloadavg()[0]:.1f}")
            for op, body, route in PAIRS:
                if op not in a.ops.split(","):
                    continue
                for conns in [int(c) for c in a.connections.split(",")]:
                    g_rate, g_p99, r_rate, r_p99, per_call = [], [], [], [], []
                    for _ in range(a.runs):
                        before = switches(hub.pid)
                        rate, p99, total, errors = wrk(wrk_cpus, url, "load.lua", {"TOKENS": tokens, "BODY": body},
                                                       a.seconds, conns)
                        per_call.append((switches(hub.pid) - before) / max(1, total))
                        if errors:
                            print(f"  {op}: {errors} failed calls")
                        g_rate.append(rate)
                        g_p99.append(p99)
                        rate, p99, _, errors = wrk(wrk_cpus, url, "load.lua", {"COOKIE": cookie, "ROUTE": route},
                                                   a.seconds, conns)
                        if errors:
                            print(f"  {route}: {errors} failed requests")
                        r_rate.append(rate)
                        r_p99.append(p99)
                    gr, gp, rr, rp = (statistics.median(x) for x in (g_rate, g_p99, r_rate, r_p99))
                    print(f"{op} ({conns} connections): {gr:,.0f} calls/s, p99 {gp:.2f} ms, "
                          f"{statistics.median(per_call):.2f} context switches a call | GET {route}: "
                          f"{rr:,.0f}/s, p99 {rp:.2f} ms | {gr / rr:.2f}x calls/s, p99 {gp / rp:.2f}x")
            print(f"load average at the end {os.getloadavg()[0]:.1f}")
        finally:
            hub.stdin.close()
            hub.wait(timeout=60)


if __name__ == "__main__":
    main()
