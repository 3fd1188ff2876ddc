#!/usr/bin/python3
"""The checker of a recorded cluster history: what several hub nodes of one Home were
asked to do while nodes were killed and cut off, and what each held once the Home was
quiet again.

A history is a JSON document:

    {"ops": [{"kind": "append", "node": "A", "id": "l17", "start": 1.2, "end": 1.4,
              "ok": true},
             {"kind": "write", "node": "B", "value": "w9", "start": 2.0, "end": 2.1,
              "ok": true, "v": 12, "n": "n_b"}, ...],
     "seen": [{"node": "A", "file": "dashboards.json", "at": 3.0, "v": 12, "n": "n_b"}, ...],
     "final": {"A": {"index": {"versions.jsonl": {"v": 40, "n": "n_a", "s": "<sha256>"}, ...},
                     "sums": {"versions.jsonl": "<sha256 of the file>", ...},
                     "lines": ["l1", "l17", ...], "dashboards": "w9",
                     "dataNode": "n_a"}, ...},
     "minorityTakeover": "no_quorum"}

"v"/"n" of a write is the version the node's index gave the file after the write (left
out when no index was seen holding it; a write whose reply was lost, "ok" false, may still
have one, and then it took effect and counts like any other); "seen"
holds the versions each node's index reported over time (restarts included); "lines" are
the ids of the lines of versions.jsonl on that node, in file order.

    history_check.py HISTORY.json     checks a history; exit status 1 and the shortest
                                      failing sub-history when a check fails
    history_check.py --self-test      checks the checker on made-up histories
"""
import copy
import json
import sys


def newer(a, b):
    """Version a = (v, n) is newer than b: the greater number, then the greater node id."""
    return (a[0], a[1].encode()) > (b[0], b[1].encode())


def convergence(h):
    nodes = sorted(h["final"])
    fails = []
    first = h["final"][nodes[0]]["index"] if nodes else {}
    for node in nodes:
        f = h["final"][node]
        for name, ver in f["index"].items():
            if ver != first.get(name):
                fails.append("%s: %s is %s, %s has %s" % (node, name, ver, nodes[0], first.get(name)))
            if f["sums"].get(name, "") != ver.get("s", ""):
                fails.append("%s: %s holds %s, its index says %s" % (node, name, f["sums"].get(name), ver.get("s")))
        for name in first:
            if name not in f["index"]:
                fails.append("%s: no version of %s" % (node, name))
    return fails


def lost_lines(h):
    fails = []
    acked = {op["id"] for op in h["ops"] if op["kind"] == "append" and op.get("ok")}
    written = {op["id"] for op in h["ops"] if op["kind"] == "append"}
    for node, f in sorted(h["final"].items()):
        count = {}
        for line in f["lines"]:
            count[line] = count.get(line, 0) + 1
        for line in sorted(acked):
            if count.get(line, 0) != 1:
                fails.append("%s: acknowledged line %s is there %d times" % (node, line, count.get(line, 0)))
        for line in sorted(set(count) - written):
            fails.append("%s: line %s was never written" % (node, line))
    return fails


def last_writer(h):
    fails = []
    writes = [op for op in h["ops"] if op["kind"] == "write" and "v" in op]
    if writes:
        best = writes[0]
        for op in writes[1:]:
            if newer((op["v"], op["n"]), (best["v"], best["n"])):
                best = op
        for node, f in sorted(h["final"].items()):
            if f["dashboards"] != best["value"]:
                fails.append("%s: dashboards.json is %r, the newest write (%d, %s) was %r"
                             % (node, f["dashboards"], best["v"], best["n"], best["value"]))
    last = {}
    for s in sorted(h.get("seen", []), key=lambda s: s["at"]):
        key = (s["node"], s["file"])
        if key in last and newer(last[key], (s["v"], s["n"])):
            fails.append("%s: %s went back from %s to %s at %s" % (s["node"], s["file"], last[key], (s["v"], s["n"]), s["at"]))
        last[key] = (s["v"], s["n"])
    return fails


def one_data_node(h):
    fails = []
    held = {f.get("dataNode", "") for f in h["final"].values()}
    if len(held) != 1 or "" in held:
        fails.append("the nodes name %s as the data node" % sorted(held))
    if h.get("minorityTakeover") != "no_quorum":
        fails.append("a minority node's takeover answered %r, not no_quorum" % h.get("minorityTakeover"))
    return fails


CHECKS = [("convergence", convergence), ("no lost log line", lost_lines),
          ("last writer by version", last_writer), ("one data node", one_data_node)]


def shortest_failing(h, check):
    """Drops operations one at a time while the check still fails the same way (its first
    failure stays): what is left is a sub-history in which every operation is needed for
    that failure."""
    first = check(h)[0]
    ops = list(h["ops"])
    i = 0
    while i < len(ops):
        trial = copy.deepcopy(h)
        trial["ops"] = ops[:i] + ops[i + 1:]
        if first in check(trial):
            ops = trial["ops"]
        else:
            i += 1
    return ops


def check(h, out=sys.stdout):
    failed = False
    for name, fn in CHECKS:
        fails = fn(h)
        if not fails:
            print("ok   %s" % name, file=out)
            continue
        failed = True
        print("FAIL %s" % name, file=out)
        for f in fails[:20]:
            print("     " + f, file=out)
        print("     shortest failing sub-history:", file=out)
        for op in shortest_failing(h, fn):
            print("       " + json.dumps(op, sort_keys=True), file=out)
    return not failed


def self_test():
    good = {
        "ops": [{"kind": "append", "node": "A", "id": "l1", "start": 0, "end": 1, "ok": True},
                {"kind": "append", "node": "B", "id": "l2", "start": 0, "end": 1, "ok": False},
                {"kind": "write", "node": "A", "value": "x", "start": 1, "end": 2, "ok": True, "v": 5, "n": "n_a"},
                {"kind": "write", "node": "B", "value": "y", "start": 1, "end": 2, "ok": True, "v": 5, "n": "n_b"}],
        "seen": [{"node": "A", "file": "dashboards.json", "at": 1, "v": 5, "n": "n_a"},
                 {"node": "A", "file": "dashboards.json", "at": 2, "v": 5, "n": "n_b"}],
        "final": {}, "minorityTakeover": "no_quorum"}
    for node in "AB":
        good["final"][node] = {"index": {"dashboards.json": {"v": 5, "n": "n_b", "s": "s1"}},
                               "sums": {"dashboards.json": "s1"}, "lines": ["l1"], "dashboards": "y",
                               "dataNode": "n_a"}
    cases = [("a good history", lambda h: None, []),
             ("a lost line", lambda h: h["final"]["B"].update(lines=[]), ["no lost log line"]),
             ("a line twice", lambda h: h["final"]["A"].update(lines=["l1", "l1"]), ["no lost log line"]),
             ("a line never written", lambda h: h["final"]["A"].update(lines=["l1", "zz"]), ["no lost log line"]),
             ("the older write won", lambda h: [f.update(dashboards="x") for f in h["final"].values()],
              ["last writer by version"]),
             ("a version went back", lambda h: h["seen"].append({"node": "A", "file": "dashboards.json", "at": 3,
                                                                 "v": 4, "n": "n_z"}), ["last writer by version"]),
             ("diverged", lambda h: h["final"]["B"]["index"]["dashboards.json"].update(v=6), ["convergence"]),
             ("a file not its sum", lambda h: h["final"]["A"]["sums"].update({"dashboards.json": "s2"}),
              ["convergence"]),
             ("two data nodes", lambda h: h["final"]["B"].update(dataNode="n_b"), ["one data node"]),
             ("a minority took over", lambda h: h.update(minorityTakeover="ok"), ["one data node"]),
             ("a write without a version", lambda h: h["ops"].append({"kind": "write", "node": "A", "value": "q",
                                                                      "start": 2, "end": 3, "ok": True}), []),
             ("a lost reply that took effect", lambda h: [h["ops"].append(
                 {"kind": "write", "node": "B", "value": "z", "start": 2, "end": 3, "ok": False, "v": 6, "n": "n_b"})],
              ["last writer by version"])]
    bad = 0
    for name, spoil, want in cases:
        h = copy.deepcopy(good)
        spoil(h)
        got = [n for n, fn in CHECKS if fn(h)]
        if got != want:
            bad += 1
            print("self-test %s: failed %s, want %s" % (name, got, want))
    # The shortest sub-history of a lost line is the one acknowledged append.
    h = copy.deepcopy(good)
    h["final"]["B"]["lines"] = []
    if shortest_failing(h, lost_lines) != [good["ops"][0]]:
        bad += 1
        print("self-test: shortest failing sub-history", shortest_failing(h, lost_lines))
    print("self-test: %d of %d failed" % (bad, len(cases) + 1))
    return bad == 0


if __name__ == "__main__":
    if sys.argv[1:] == ["--self-test"]:
        sys.exit(0 if self_test() else 1)
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    with open(sys.argv[1]) as f:
        sys.exit(0 if check(json.load(f)) else 1)
