"""Benchmark of the lab on a scaffolded basic plugin: `tarvel-plugin lab DIR` from start
to the printed RUNNING report, beside `tarvel-plugin validate DIR`, each with its maximum
resident set size as /usr/bin/time -v reports it. The lab's fixed 500 ms settling wait
is shown apart from its own cost. Not run by the test suite:

    /usr/bin/python3 tests/lab/lab_bench.py build/src/cmd/tarvel-plugin/tarvel-plugin [RUNS]
"""

import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SETTLE_MS = 500


def measure(tool, args, env):
    start = time.monotonic()
    p = subprocess.run(["/usr/bin/time", "-v", tool, *args], env=env, capture_output=True, text=True)
    wall_ms = (time.monotonic() - start) * 1000
    if p.returncode != 0:
        sys.exit("%s failed: %s" % (" ".join(args), p.stderr))
    rss_kb = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", p.stderr).group(1))
    return wall_ms, rss_kb, p.stdout


def main():
    tool = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    scratch = tempfile.mkdtemp(prefix="lab-bench-")
    try:
        env = dict(os.environ, TMPDIR=scratch)
        plugin = os.path.join(scratch, "bench")
        subprocess.run([tool, "create", plugin, "--id", "demo.plugins.bench", "--kind", "basic"], env=env,
                       check=True, capture_output=True)
        results = {"lab": [], "validate": []}
        for _ in range(runs):
            wall, rss, out = measure(tool, ["lab", plugin], env)
            if json.loads(out)["state"] != "RUNNING":
                sys.exit("the plugin did not run: " + out)
            results["lab"].append((wall, rss))
            wall, rss, _ = measure(tool, ["validate", plugin], env)
            results["validate"].append((wall, rss))
        for name, rows in results.items():
            wall = statistics.median(r[0] for r in rows)
            rss = max(r[1] for r in rows)
            line = "%-8s median %7.1f ms  max RSS %6.1f MiB" % (name, wall, rss / 1024)
            if name == "lab":
                line += "  (own cost above the %d ms wait: %.1f ms)" % (SETTLE_MS, wall - SETTLE_MS)
            print(line)
        print("%d runs each" % runs)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
