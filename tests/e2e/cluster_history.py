#!/usr/bin/python3
"""A recorded history of one Home of three hubdev nodes under faults, checked by
history_check.py.

Each node runs in a network namespace of its own, joined by veth pairs to a bridge in a
further namespace (node A at 10.77.0.1 holds the Home's data and adopts B and C, as the
home-file and takeover checks of tests/hubdev build them). For about a minute a client
per node, talking to its node from inside the node's namespace, appends lines with unique
ids to the change journal (versions.jsonl, through the hub's own journal writer: hubdev's
`journal` command) and writes home pages (PUT /api/v1/dashboard, which every node serves
itself and which lands in dashboards.json), while a scheduler kills one node (kill -9)
and restarts it and cuts another off (its veth down, then up). Every operation is recorded
with its node, value, start and end time and, for a home page, the version (v, n) the
node's index gave it; a sampler records every version each node's index shows over time.
Once every node is back and linked, each node makes one final change; when the Home is
quiet the driver reads every node's index, files, journal, home page and data node, then
cuts one node off, moves its clock past the 15 s after which its peers count as silent
and asks it to take over, which must answer 409 no_quorum. The checker then requires
convergence, no lost journal line, the last writer by version with versions that never
go back, one data node and that refusal; it prints the shortest failing sub-history.

    cluster_history.py --hubdev PATH [--seed N] [--duration SECONDS] [--keep DIR]

A fixed seed draws the same clients' operations and the same faults at the same moments
(what the processes make of them still depends on timing). Needs root and `ip netns`:
without them it says why and exits 77 (ctest counts that as skipped). The namespaces and
interfaces carry this process's pid in their names and are deleted at the end, also on
failure or interruption; the hubs die with the driver. On a failure the nodes' data,
their logs and history.json stay in the kept directory, which is printed.
"""
import argparse
import ctypes
import hashlib
import http.client
import json
import os
import queue
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import history_check  # noqa: E402

SKIP = 77
PORT = 8123
PASSWORD = "right-password"
# The journal keeps its newest 200 entries: the run appends fewer, so none is trimmed.
APPENDS_PER_NODE = 50
CLONE_NEWNET = 0x40000000
PR_SET_PDEATHSIG = 1
LIBC = ctypes.CDLL(None, use_errno=True)
PID = os.getpid()
TAIL = PID % 100000


def sh(*argv):
    """Runs a command; (ok, what it printed)."""
    p = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return p.returncode == 0, p.stdout


def must(*argv):
    ok, out = sh(*argv)
    if not ok:
        raise RuntimeError("%s: %s" % (" ".join(argv), out.strip()))


def unavailable():
    if os.geteuid() != 0:
        return "needs root"
    if not sh("ip", "netns", "list")[0]:
        return "needs ip netns"
    return ""


def die_with_parent():
    # The hubs end with the driver, whatever ends it.
    LIBC.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def enter_netns(name):
    fd = os.open("/run/netns/" + name, os.O_RDONLY)
    try:
        if LIBC.setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns " + name)
    finally:
        os.close(fd)


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def read_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def read_json(path):
    data = read_bytes(path)
    if data is None:
        return None
    try:
        return json.loads(data)
    except ValueError:
        return None


def page_value(data):
    """The title of the first card of the administrator's home page in dashboards.json."""
    try:
        cards = json.loads(data)["user:admin"]["cards"]
        return cards[0].get("title", "") if cards else ""
    except (ValueError, KeyError, TypeError, IndexError):
        return None


def line_ids(data):
    """The journal's entries in file order, each by the target it names (the id the
    client gave it), or as its raw text when it is not such an entry."""
    out = []
    for line in (data or b"").decode("utf-8", "replace").split("\n"):
        line = line.rstrip("\r")
        if not line:
            continue
        try:
            out.append(json.loads(line)["target"])
        except (ValueError, KeyError, TypeError):
            out.append(line)
    return out


class Node:
    """One hubdev in its namespace: started and killed by the main thread (the hub dies
    with the thread that started it), commands through its standard input, HTTP from
    threads inside its namespace."""

    def __init__(self, tag, index, hubdev, root):
        self.tag = tag.upper()
        self.ns = "tvc%s%d" % (tag, PID)
        self.veth = "tvcv%s%d" % (tag, TAIL)
        self.port = "tvcp%s%d" % (tag, TAIL)
        self.addr = "10.77.0.%d" % (index + 1)
        self.url = "http://%s:%d" % (self.addr, PORT)
        self.hubdev = hubdev
        self.root = os.path.join(root, tag)
        self.data = os.path.join(self.root, "data")
        self.cdir = os.path.join(self.root, "cluster")
        self.args = []
        self.proc = None
        self.answers = None
        self.runs = 0
        self.cmd_lock = threading.Lock()
        self.cookie_lock = threading.Lock()
        self.cookie = ""
        self.pool = None

    # --- process ---

    def start(self):
        self.runs += 1
        argv = ["ip", "netns", "exec", self.ns, self.hubdev, "--data", self.data, "--cluster-dir", self.cdir,
                "--listen", self.addr, "--port", str(PORT), "--node-url", self.url] + self.args
        err = open(os.path.join(self.root, "stderr.%d" % self.runs), "wb")
        env = dict(os.environ, TARVEL_LAB_LOG="1")
        proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err, env=env,
                                preexec_fn=die_with_parent)
        err.close()
        answers = queue.Queue()

        def read():
            for raw in proc.stdout:
                answers.put(raw.decode("utf-8", "replace").rstrip("\n"))
            answers.put(None)

        threading.Thread(target=read, daemon=True).start()
        try:
            first = answers.get(timeout=90)
        except queue.Empty:
            first = None
        if first != "listening on " + self.url:
            proc.kill()
            raise RuntimeError("%s: first line %r; see %s" % (self.tag, first, err.name))
        # Commands reach the new process only once it serves.
        with self.cmd_lock:
            self.proc, self.answers = proc, answers

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def kill(self):
        if self.alive():
            os.kill(self.proc.pid, signal.SIGKILL)
        if self.proc is not None:
            self.proc.wait()

    def stop(self):
        if self.alive():
            try:
                self.proc.stdin.close()
                self.proc.wait(timeout=10)
            except (OSError, subprocess.TimeoutExpired):
                pass
        self.kill()

    def command(self, line, timeout=30):
        """hubdev's answer to one command line; an OSError when the hub is gone."""
        with self.cmd_lock:
            proc, answers = self.proc, self.answers
            if proc is None or proc.poll() is not None:
                raise OSError("%s is down" % self.tag)
            proc.stdin.write((line + "\n").encode())
            proc.stdin.flush()
            while True:
                try:
                    got = answers.get(timeout=timeout)
                except queue.Empty:
                    raise OSError("%s: no answer to %r" % (self.tag, line))
                if got is None:
                    raise OSError("%s ended" % self.tag)
                if not got.startswith("listening on "):
                    return got

    # --- HTTP, from inside the namespace ---

    def _request(self, method, path, body, timeout):
        conn = http.client.HTTPConnection(self.addr, PORT, timeout=timeout)
        try:
            headers = {"Content-Type": "application/json"}
            with self.cookie_lock:
                if self.cookie:
                    headers["Cookie"] = self.cookie
            conn.request(method, path, body=None if body is None else json.dumps(body), headers=headers)
            r = conn.getresponse()
            text = r.read().decode("utf-8", "replace")
            cookies = [v.split(";", 1)[0] for k, v in r.getheaders() if k.lower() == "set-cookie"]
            if cookies:
                with self.cookie_lock:
                    self.cookie = "; ".join(cookies)
            return r.status, text
        finally:
            conn.close()

    def request(self, method, path, body=None, timeout=20, signin=True):
        """(status, body); an OSError when the hub cannot be reached. Signs in again
        when the hub no longer knows the session."""
        status, text = self.pool.submit(self._request, method, path, body, timeout).result()
        if status == 401 and signin and self.sign_in():
            status, text = self.pool.submit(self._request, method, path, body, timeout).result()
        return status, text

    def sign_in(self):
        status, _ = self.request("POST", "/api/v1/auth/login", {"username": "admin", "password": PASSWORD},
                                 signin=False)
        return status == 200

    def get_json(self, path):
        try:
            status, text = self.request("GET", path)
            return json.loads(text) if status == 200 else None
        except (OSError, ValueError):
            return None

    # --- files ---

    def state(self):
        return read_json(os.path.join(self.cdir, "cluster_state.json")) or {}

    def self_id(self):
        return self.state().get("self", "")

    def lists(self, node_id):
        return any(n.get("id") == node_id and not n.get("removed") for n in self.state().get("nodes", []))

    def index(self):
        x = read_json(os.path.join(self.data, "home-files.index.json"))
        return x.get("files", {}) if isinstance(x, dict) else {}

    def file(self, name):
        return read_bytes(os.path.join(self.data, name))


def eventually(cond, within, step=0.1):
    until = time.monotonic() + within
    while time.monotonic() < until:
        if cond():
            return True
        time.sleep(step)
    return cond()


class Home:
    def __init__(self, hubdev, root):
        self.bridge = "tvcx%d" % PID
        self.nodes = [Node(t, i, hubdev, root) for i, t in enumerate("abc")]
        self.made = []

    def build(self):
        must("ip", "netns", "add", self.bridge)
        self.made.append(self.bridge)
        must("ip", "-n", self.bridge, "link", "add", "br0", "type", "bridge")
        must("ip", "-n", self.bridge, "link", "set", "br0", "up")
        for n in self.nodes:
            must("ip", "netns", "add", n.ns)
            self.made.append(n.ns)
            must("ip", "-n", n.ns, "link", "set", "lo", "up")
            must("ip", "link", "add", n.veth, "netns", n.ns, "type", "veth", "peer", "name", n.port, "netns",
                 self.bridge)
            must("ip", "-n", self.bridge, "link", "set", n.port, "master", "br0")
            must("ip", "-n", self.bridge, "link", "set", n.port, "up")
            must("ip", "-n", n.ns, "addr", "add", n.addr + "/24", "dev", n.veth)
            must("ip", "-n", n.ns, "link", "set", n.veth, "up")
            os.makedirs(n.root)
            n.pool = ThreadPoolExecutor(max_workers=4, initializer=enter_netns, initargs=(n.ns,))

    def link(self, n, up):
        must("ip", "-n", n.ns, "link", "set", n.veth, "up" if up else "down")

    def join(self):
        """A holds the data and adopts B and C; every node then lists every other."""
        a = self.nodes[0]
        a.start()
        if not a.sign_in():
            raise RuntimeError("cannot sign in to A")
        for n in self.nodes[1:]:
            n.args = ["--pairing", "--no-admin", "--cfg", "Deployment=home"]
            n.start()
            with open(os.path.join(n.data, "setup.json"), "w") as f:
                f.write('{"completed":false}')
            status, text = a.request("POST", "/api/v1/cluster/adopt", {"url": n.url}, timeout=60)
            if status != 200:
                raise RuntimeError("adopting %s: %d %s" % (n.tag, status, text))
            if not n.sign_in():
                raise RuntimeError("cannot sign in to " + n.tag)
            if not eventually(lambda: a.lists(n.self_id()) and n.lists(a.self_id()), 60):
                raise RuntimeError("%s did not join" % n.tag)
        ids = [n.self_id() for n in self.nodes]
        # A records its files now that the Home has all three (they reach B and C).
        if a.command("homesync") != "ok":
            raise RuntimeError("homesync on A failed")
        # What the Home's gossip would carry in time: A's state, B and C in it, to each.
        answer = a.command("nodesync")
        if answer != "ok":
            raise RuntimeError("nodesync: " + answer)
        if not eventually(lambda: all(n.lists(i) for n in self.nodes for i in ids), 60):
            raise RuntimeError("the nodes do not list each other")

    def cleanup(self):
        for n in self.nodes:
            try:
                n.stop()
            except Exception:  # noqa: BLE001 - the rest still goes
                pass
            if n.pool is not None:
                n.pool.shutdown(wait=False, cancel_futures=True)
        for ns in reversed(self.made):
            sh("ip", "netns", "del", ns)
        self.made = []


class Recorder:
    """The history: operations, versions seen, faults."""

    def __init__(self):
        self.t0 = time.monotonic()
        self.lock = threading.Lock()
        self.ops = []
        self.seen = []
        self.faults = []
        self.last = {}
        self.versions_of = {}  # home-page value to the (v, n) an index gave it

    def now(self):
        return round(time.monotonic() - self.t0, 3)

    def op(self, op):
        with self.lock:
            self.ops.append(op)

    def fault(self, what, node):
        with self.lock:
            self.faults.append({"at": self.now(), "what": what, "node": node.tag})

    def sample(self, node):
        """Records the versions the node's index shows now, and which home page a
        version of dashboards.json holds when the file on disk is that version."""
        files = node.index()
        at = self.now()
        page = node.file("dashboards.json")
        with self.lock:
            for name, ver in files.items():
                key = (node.tag, name)
                got = (ver.get("v", 0), ver.get("n", ""))
                if self.last.get(key) != got:
                    self.last[key] = got
                    self.seen.append({"node": node.tag, "file": name, "at": at, "v": got[0], "n": got[1]})
            ver = files.get("dashboards.json")
            if ver and page is not None and sha256(page) == ver.get("s"):
                value = page_value(page)
                if value:
                    self.versions_of.setdefault(value, (ver.get("v", 0), ver.get("n", "")))


def write_version(node, value, within=3.0):
    """The version node's index gave its home page value: once the file on disk holds the
    value and the index records the file's sum. None when a newer version replaced it
    before it could be read (the sampler may have seen it)."""
    until = time.monotonic() + within
    while time.monotonic() < until:
        ver = node.index().get("dashboards.json")
        page = node.file("dashboards.json")
        if ver and page is not None and sha256(page) == ver.get("s"):
            got = page_value(page)
            if got == value:
                return ver.get("v", 0), ver.get("n", "")
        time.sleep(0.01)
    return None


class Client(threading.Thread):
    """Appends journal lines to and writes home pages through one node."""

    def __init__(self, node, rec, seed, until):
        super().__init__(daemon=True)
        self.node, self.rec, self.until = node, rec, until
        self.rng = random.Random("%s-client-%s" % (seed, node.tag))
        self.appends = 0
        self.writes = 0
        self.stop = threading.Event()

    def run(self):
        while not self.stop.is_set() and time.monotonic() < self.until:
            if self.stop.wait(self.rng.uniform(0.1, 0.5)):
                break
            if self.appends < APPENDS_PER_NODE and self.rng.random() < 0.45:
                self.append()
            else:
                self.write()

    def append(self):
        self.appends += 1
        append(self.node, self.rec, "l-%s-%d" % (self.node.tag, self.appends))

    def write(self):
        self.writes += 1
        write(self.node, self.rec, "w-%s-%d" % (self.node.tag, self.writes))


def append(node, rec, line_id):
    op = {"kind": "append", "node": node.tag, "id": line_id, "start": rec.now()}
    try:
        op["ok"] = node.command("journal " + line_id).startswith("ok")
    except OSError as e:
        op["ok"], op["error"] = False, str(e)
    op["end"] = rec.now()
    rec.op(op)


def write(node, rec, value):
    op = {"kind": "write", "node": node.tag, "value": value, "start": rec.now()}
    try:
        status, text = node.request("PUT", "/api/v1/dashboard",
                                    {"cards": [{"type": "greeting", "title": value}]}, timeout=15)
        op["ok"] = status == 200
        if status != 200:
            op["error"] = "%d %s" % (status, text[:200])
    except OSError as e:
        op["ok"], op["error"] = False, str(e)
    op["end"] = rec.now()
    if op["ok"]:
        got = write_version(node, value)
        if got:
            op["v"], op["n"] = got
    rec.op(op)


class Sampler(threading.Thread):
    def __init__(self, home, rec):
        super().__init__(daemon=True)
        self.home, self.rec = home, rec
        self.stop = threading.Event()

    def run(self):
        while not self.stop.wait(0.05):
            for n in self.home.nodes:
                self.rec.sample(n)


def schedule(home, rec, seed, until):
    """Kills one node and restarts it while another is cut off and joined again, round
    after round until the time is up; every step is recorded."""
    rng = random.Random("%s-faults" % seed)
    while time.monotonic() + 9 < until:
        victim, cut = rng.sample(home.nodes, 2)
        start = time.monotonic()
        steps = []
        kill_at = rng.uniform(0, 2)
        steps.append((kill_at, "kill", victim))
        steps.append((kill_at + rng.uniform(2, 5), "restart", victim))
        cut_at = rng.uniform(0, 3)
        steps.append((cut_at, "cut", cut))
        steps.append((cut_at + rng.uniform(2, 6), "heal", cut))
        for at, what, node in sorted(steps, key=lambda s: s[0]):
            time.sleep(max(0.0, start + at - time.monotonic()))
            rec.fault(what, node)
            if what == "kill":
                node.kill()
            elif what == "restart":
                node.start()
            else:
                home.link(node, what == "heal")
        time.sleep(rng.uniform(0.5, 2))


def settled(home):
    """Every node serves and A reaches every peer with a node sync."""
    for n in home.nodes:
        if n.get_json("/api/v1/cluster/takeover") is None:
            return False
    try:
        return home.nodes[0].command("nodesync") == "ok"
    except OSError:
        return False


def converged(home):
    first = None
    for n in home.nodes:
        files = n.index()
        mine = {k: (v.get("v"), v.get("n"), v.get("s")) for k, v in files.items()}
        for name in ("dashboards.json", "versions.jsonl"):
            data = n.file(name)
            if name not in mine or data is None or sha256(data) != mine[name][2]:
                return False
        if first is None:
            first = mine
        elif mine != first:
            return False
    return True


def final_state(home):
    out = {}
    for n in home.nodes:
        files = n.index()
        index, sums = {}, {}
        for name, ver in files.items():
            index[name] = {"v": ver.get("v", 0), "n": ver.get("n", ""), "s": ver.get("s", "")}
            data = n.file(name)
            sums[name] = "" if data is None else sha256(data)
        info = n.get_json("/api/v1/cluster/takeover") or {}
        out[n.tag] = {"index": index, "sums": sums, "lines": line_ids(n.file("versions.jsonl")),
                      "dashboards": page_value(n.file("dashboards.json") or b"null"),
                      "dataNode": info.get("dataNode", "")}
    return out


def minority_takeover(home, rng):
    """A node cut off from the rest, its peers silent for longer than 15 s by its clock,
    asks to take over: the error code of its answer."""
    data_node = home.nodes[0].get_json("/api/v1/cluster/takeover") or {}
    others = [n for n in home.nodes if n.self_id() != data_node.get("dataNode")]
    n = rng.choice(others)
    home.link(n, False)
    try:
        if not n.command("clock +16s").startswith("ok"):
            return "the clock did not move"
        eventually(lambda: (n.get_json("/api/v1/cluster/takeover") or {}).get("quorum") is False, 10)
        status, text = n.request("POST", "/api/v1/cluster/takeover", None)
        try:
            code = json.loads(text)["error"]["code"]
        except (ValueError, KeyError, TypeError):
            code = ""
        return code if status == 409 else "%d %s" % (status, text.strip())
    finally:
        home.link(n, True)


def run(args, root):
    home = Home(args.hubdev, root)
    rec = None
    try:
        home.build()
        home.join()
        print("home of three ready (%s, %s, %s)" % tuple(n.self_id() for n in home.nodes), flush=True)
        rec = Recorder()
        sampler = Sampler(home, rec)
        sampler.start()
        until = time.monotonic() + args.duration
        clients = [Client(n, rec, args.seed, until) for n in home.nodes]
        for c in clients:
            c.start()
        schedule(home, rec, args.seed, until)
        for c in clients:
            c.stop.set()
            c.join()
        print("faults done at %.1f s: %d operations, %d faults" % (rec.now(), len(rec.ops), len(rec.faults)),
              flush=True)
        # Healed: every node up and linked, reachable from A.
        if not eventually(lambda: settled(home), 60, 0.5):
            print("the Home did not settle", flush=True)
        for n in home.nodes:
            append(n, rec, "l-%s-final" % n.tag)
            write(n, rec, "w-%s-final" % n.tag)
        quiet = eventually(lambda: converged(home), 60, 0.2)
        time.sleep(1)  # late pushes and merges land; the sampler sees the last versions
        sampler.stop.set()
        sampler.join()
        print("%s at %.1f s" % ("quiet" if quiet else "NOT converged", rec.now()), flush=True)
        if not quiet:
            for n in home.nodes:
                view = n.get_json("/api/v1/cluster") or {}
                print("  %s sees %s" % (n.tag, json.dumps([(x.get("id"), x.get("status")) for x in view.get("nodes", [])])))
        final = final_state(home)
        for op in rec.ops:
            if op["kind"] == "write" and "v" not in op and op["value"] in rec.versions_of:
                op["v"], op["n"] = rec.versions_of[op["value"]]
        minority = minority_takeover(home, random.Random("%s-minority" % args.seed))
        return {"seed": args.seed, "ops": rec.ops, "seen": rec.seen, "faults": rec.faults, "final": final,
                "minorityTakeover": minority}
    finally:
        home.cleanup()


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--hubdev", default=os.path.join(here, "..", "..", "build", "tests", "hubdev", "hubdev"))
    p.add_argument("--seed", type=int, default=int(time.time()) % 100000)
    p.add_argument("--duration", type=float, default=60)
    p.add_argument("--keep", help="keep the nodes' data, logs and history.json in this directory")
    p.add_argument("--timeout", type=int, default=420, help="ends the run (cleaned up) after this many seconds")
    args = p.parse_args()
    why = unavailable()
    if why:
        print("skipped: the nodes run in network namespaces, which " + why)
        return SKIP
    args.hubdev = os.path.abspath(args.hubdev)
    if not os.access(args.hubdev, os.X_OK):
        print("no hubdev at " + args.hubdev)
        return 2

    def end(signum, _frame):
        raise SystemExit("ended by signal %d" % signum)

    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGALRM):
        signal.signal(s, end)
    signal.alarm(args.timeout)
    root = args.keep or tempfile.mkdtemp(prefix="cluster-history-")
    os.makedirs(root, exist_ok=True)
    print("seed %d, %g s of faults, in %s" % (args.seed, args.duration, root), flush=True)
    started = time.monotonic()
    ok = False
    try:
        h = run(args, root)
        with open(os.path.join(root, "history.json"), "w") as f:
            json.dump(h, f, indent=1)
        ok = history_check.check(h)
    finally:
        print("%s in %.0f s (seed %d)" % ("passed" if ok else "FAILED", time.monotonic() - started, args.seed))
        if ok and not args.keep:
            shutil.rmtree(root, ignore_errors=True)
        elif not ok:
            print("kept: " + root)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
