"""Benchmark of `tarvel-plugin test` on the scaffolded process plugin against `go build` of
the same module for its three platforms, with the flags and environment the tool uses.
Each run gets a fresh, empty GOCACHE, so both sides compile everything; the figures with
a warm cache follow. The goal is a ratio of at most 1.5. Not run by the test suite:

    /usr/bin/python3 tests/lab/test_bench.py build/src/cmd/tarvel-plugin/tarvel-plugin [RUNS]
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

PLATFORMS = ["linux-amd64", "linux-arm64", "darwin-arm64"]


def timed(args, cwd, env):
    start = time.monotonic()
    p = subprocess.run(args, cwd=cwd, env=env, capture_output=True, text=True)
    if p.returncode != 0:
        sys.exit("%s failed: %s%s" % (" ".join(args), p.stdout, p.stderr))
    return time.monotonic() - start


def go_build_all(plugin, env, out):
    total = 0.0
    for platform in PLATFORMS:
        goos, goarch = platform.split("-", 1)
        e = dict(env, GOOS=goos, GOARCH=goarch, CGO_ENABLED="0", GOFLAGS="-mod=mod")
        total += timed(["go", "build", "-trimpath", "-buildvcs=false", "-ldflags=-s -w", "-o",
                        os.path.join(out, platform), "."], plugin, e)
    return total


def main():
    tool = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    scratch = tempfile.mkdtemp(prefix="test-bench-")
    try:
        env = dict(os.environ, TMPDIR=scratch)
        plugin = os.path.join(scratch, "bench")
        subprocess.run([tool, "create", plugin, "--id", "demo.plugins.bench", "--kind", "process"], env=env,
                       check=True, capture_output=True)
        out = os.path.join(scratch, "out")
        os.makedirs(out)
        for cache in ["cold", "warm"]:
            builds, tests = [], []
            warm = os.path.join(scratch, "gocache-warm")
            for i in range(runs):
                for side in ["go", "test"]:
                    if cache == "cold":
                        gocache = os.path.join(scratch, "gocache-%s-%d" % (side, i))
                    else:
                        gocache = warm
                    e = dict(env, GOCACHE=gocache)
                    if cache == "warm" and i == 0 and side == "go":
                        go_build_all(plugin, e, out)  # fills the shared cache
                        timed([tool, "test", plugin], scratch, e)
                    if side == "go":
                        builds.append(go_build_all(plugin, e, out))
                    else:
                        tests.append(timed([tool, "test", plugin], scratch, e))
                    if cache == "cold":
                        shutil.rmtree(gocache, ignore_errors=True)
            b, t = statistics.median(builds), statistics.median(tests)
            print("%s cache: go build x%d median %6.2f s   tarvel-plugin test median %6.2f s   ratio %.2f"
                  % (cache, len(PLATFORMS), b, t, t / b))
        print("%d runs each" % runs)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
