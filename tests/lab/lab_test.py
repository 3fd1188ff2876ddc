"""The plugin lab through the built tool: `test`, `dev` and `lab` on plugins that
`create` writes, in a scratch TMPDIR that must hold no "tarvel-lab-*" after any run.

Reports are read with object_pairs_hook so that key order is checked as printed.
Process plugins are built by the `go` on PATH; the fixtures that need a plugin of their
own (a Python program) get it from a stand-in `go` first on PATH (fixtures/go_stub.sh).

Environment: TARVEL_TOOL (the built tool), REAL_GO (the Go toolchain), CLANG (clang
for wasm32-wasi, may be empty).
"""

import collections
import glob
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

TOOL = os.environ["TARVEL_TOOL"]
REAL_GO = os.environ.get("REAL_GO") or shutil.which("go") or "go"
CLANG = os.environ.get("CLANG", "")
HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "fixtures")

REPORT_KEYS = ["id", "version", "state", "health", "healthMessage", "lastError", "views", "logs",
               "metrics", "syntheticDeviceCalls", "attention", "steps"]
METRIC_KEYS = ["startupMs", "apiCalls", "apiErrors", "denied", "rateLimited", "actionRequests",
               "actionFailures", "eventsQueued", "eventsDropped", "netRequests", "restarts",
               "lastCall", "byOp"]


def ordered(text):
    return json.loads(text, object_pairs_hook=collections.OrderedDict)


def compact(value):
    return json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


class LabCase(unittest.TestCase):
    """A scratch directory as TMPDIR and working directory of every run."""

    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="lab-test-")
        self.env = dict(os.environ)
        self.env["TMPDIR"] = self.scratch
        self.env.pop("TARVEL_LAB_LOG", None)
        self.env.pop("TARVEL_PACK_CURRENT_ONLY", None)

    def tearDown(self):
        left = glob.glob(os.path.join(self.scratch, "tarvel-lab-*"))
        shutil.rmtree(self.scratch, ignore_errors=True)
        self.assertEqual(left, [], "a lab directory was left behind")

    def run_tool(self, *args, env=None, timeout=300):
        p = subprocess.run([TOOL, *args], cwd=self.scratch, env=env or self.env, capture_output=True,
                           text=True, timeout=timeout)
        return p.returncode, p.stdout, p.stderr

    def create(self, kind, name=None):
        name = name or kind
        rc, _, err = self.run_tool("create", name, "--id", "demo.plugins." + name.replace("_", "-"),
                                   "--kind", kind)
        self.assertEqual(rc, 0, err)
        return os.path.join(self.scratch, name)

    def assert_running(self, report, healthy):
        self.assertEqual(report["state"], "RUNNING", report)
        if healthy:
            self.assertEqual(report["health"], "healthy", report)

    def stub_env(self, fixture):
        """An environment whose `go` builds the Python fixture as the plugin."""
        bindir = os.path.join(self.scratch, "stub-bin")
        os.makedirs(bindir, exist_ok=True)
        shutil.copy(os.path.join(FIXTURES, "go_stub.sh"), os.path.join(bindir, "go"))
        env = dict(self.env)
        env["PATH"] = bindir + os.pathsep + env.get("PATH", "")
        env["LAB_FIXTURE"] = fixture if fixture == "broken" else os.path.join(FIXTURES, fixture)
        env["REAL_GO"] = REAL_GO
        return env

    def code_plugin(self, kind, name, main, permissions=(), lan=False, settings=()):
        """A plugin that `create` writes for kind, with main.go replaced by the fixture and
        the skill door_count (agent.skill.register) in its manifest."""
        plugin = self.create(kind, name)
        with open(os.path.join(plugin, "go.mod")) as f:
            module = f.readline().split()[1]
        with open(os.path.join(FIXTURES, "sdk", main)) as f:
            source = f.read().replace("MODULE/tarvelsdk", module + "/tarvelsdk")
        with open(os.path.join(plugin, "main.go"), "w") as f:
            f.write(source)
        for test_file in glob.glob(os.path.join(plugin, "*_test.go")):
            os.remove(test_file)
        path = os.path.join(plugin, "manifest.json")
        with open(path) as f:
            manifest = json.load(f, object_pairs_hook=collections.OrderedDict)
        manifest["extensions"] = list(manifest.get("extensions", [])) + ["agent"]
        manifest["permissions"]["required"] += ["agent.skill.register", *permissions]
        manifest["skills"] = [{"name": "door_count", "description": {"en": "Counts the doors of a room."},
                               "params": {"type": "object", "properties": {"room": {"type": "string"}}}}]
        manifest.pop("commands", None)
        if lan:
            manifest["network"] = {"lan": True}
            manifest["runtime"]["target"] = "LOCAL_REQUIRED"
        if settings:
            manifest["settings"] = list(settings)
        with open(path, "w") as f:
            json.dump(manifest, f, indent=2)
        return plugin

    def missing_dependency(self, report):
        """Why a code plugin cannot run yet on this hub, or None."""
        for entry in report["logs"]:
            if "does not exist in Plugin API" in entry["message"]:
                return "the Plugin API lacks an operation the plugin uses: " + entry["message"]
        return None


class HomeAndBadInput(LabCase):
    def test_home_without_directory(self):
        rc, out, err = self.run_tool("lab", "--home")
        self.assertEqual(rc, 0, err)
        home = ordered(out)
        self.assertEqual(list(home.keys()), ["rooms", "devices"])
        self.assertEqual(len(home["rooms"]), 4)
        self.assertEqual(len(home["devices"]), 19)

    def test_bad_input(self):
        plugin = self.create("basic")
        not_a_list = os.path.join(self.scratch, "steps.json")
        with open(not_a_list, "w") as f:
            f.write('{"kind": "view", "name": "main"}')
        cases = [
            (["lab"], "lab <dir> (see tarvel-plugin lab --help)", True),
            (["lab", plugin, "--view", "main=[1]"], "--view main: the arguments must be a JSON object: ", False),
            (["lab", plugin, "--steps", not_a_list], not_a_list + ": ", False),
            (["lab", os.path.join(self.scratch, "no-plugin-here")], "manifest.json: ", False),
            (["test"], "test <dir>", True),
            (["dev"], "dev <dir>", True),
        ]
        for args, text, exact in cases:
            with self.subTest(args=args):
                rc, out, err = self.run_tool(*args)
                self.assertEqual(rc, 1, err)
                self.assertEqual(out, "")
                self.assertTrue(err.startswith("error: "), err)
                message = err[len("error: "):].rstrip("\n")
                if exact:
                    self.assertEqual(message, text)
                else:
                    self.assertTrue(message.startswith(text), message)
                    self.assertGreater(len(message), len(text), message)
                self.assertEqual(glob.glob(os.path.join(self.scratch, "tarvel-lab-*")), [])


class DeclarativeKinds(LabCase):
    def test_each_kind_runs(self):
        for kind in ["basic", "ui", "automation"]:
            with self.subTest(kind=kind):
                plugin = self.create(kind)
                rc, out, err = self.run_tool("test", plugin)
                self.assertEqual(rc, 0, err)
                self.assertIn("validated and built demo.plugins.%s 0.1.0" % kind, err)
                self.assert_running(ordered(out), healthy=False)

    def test_report_form_without_calls(self):
        rc, out, err = self.run_tool("test", self.create("basic"))
        self.assertEqual(rc, 0, err)
        report = ordered(out)
        self.assertEqual(list(report.keys()), ["id", "version", "state", "health", "views", "logs", "metrics",
                                               "syntheticDeviceCalls", "attention"])
        self.assertEqual(list(report["metrics"].keys()), METRIC_KEYS)
        self.assertEqual(report["metrics"]["lastCall"], "0001-01-01T00:00:00Z")
        self.assertEqual(report["metrics"]["byOp"], {})
        self.assertIsNone(report["syntheticDeviceCalls"])
        self.assertIsNone(report["attention"])
        self.assertEqual(list(report["views"].keys()), ["main"])
        self.assertTrue(out.endswith("}\n"))
        self.assertTrue(out.startswith('{\n  "id": "demo.plugins.basic",\n'))

    def test_basic_view_lists_the_rooms(self):
        rc, out, err = self.run_tool("test", self.create("basic"))
        self.assertEqual(rc, 0, err)
        view = ordered(out)["views"]["main"]
        if view is None:
            self.skipTest("the hub serves no plugin views yet")
        self.assertEqual(len(view["rooms"]), 4)


class Situations(LabCase):
    def test_network(self):
        plugin = self.create("basic")
        rc, out, err = self.run_tool("lab", plugin, "--network", "down")
        self.assertEqual(rc, 0, err)
        attention = ordered(out)["attention"]
        self.assertIsNotNone(attention)
        self.assertIn({"key": "net:wan:lab:router", "title": "Internet down",
                       "detail": "The Internet connection is down; the home network and local devices keep working."},
                      [dict(a) for a in attention])
        for a in attention:
            self.assertEqual(list(a.keys()), ["key", "title", "detail"])
        for network in ["off", "up"]:
            with self.subTest(network=network):
                rc, out, err = self.run_tool("lab", plugin, "--network", network)
                self.assertEqual(rc, 0, err)
                self.assertIsNone(ordered(out)["attention"])

    def test_lab_log_only_when_asked(self):
        plugin = self.create("basic")
        rc, _, err = self.run_tool("lab", plugin)
        self.assertEqual((rc, err), (0, ""))
        env = dict(self.env, TARVEL_LAB_LOG="1")
        rc, _, err = self.run_tool("lab", plugin, env=env)
        self.assertEqual(rc, 0, err)
        self.assertIn("plugin running", err)

    def test_steps(self):
        plugin = self.create("basic")
        steps = os.path.join(self.scratch, "steps.json")
        with open(steps, "w") as f:
            json.dump([{"kind": "view", "name": "main", "args": {"room": "living"}, "unknownMember": 1},
                       {"kind": "command", "name": "no-such-command", "confirm": True},
                       {"kind": "x", "name": "whatever"}], f)
        rc, out, err = self.run_tool("lab", plugin, "--steps", steps, "--skill", "no_such_skill")
        self.assertEqual(rc, 0, err)
        report = ordered(out)
        self.assertEqual(list(report.keys())[-1], "steps")
        view, command, unknown, skill = report["steps"]

        self.assertEqual(dict(view["step"]), {"kind": "view", "name": "main", "args": {"room": "living"}})
        self.assertIsInstance(view["status"], int)

        self.assertEqual(list(command["step"].keys()), ["kind", "name", "confirm"])
        self.assertGreaterEqual(command["status"], 400)
        self.assertEqual(command["error"], compact(command["result"]["error"]))
        self.assertEqual(list(command.keys()), ["step", "status", "result", "error"])

        self.assertEqual(dict(unknown), {"step": {"kind": "x", "name": "whatever"},
                                         "error": "unknown step kind x (command, skill, template, view)"})

        self.assertEqual(dict(skill["step"]), {"kind": "skill", "name": "no_such_skill"})
        self.assertNotIn("status", skill)
        self.assertTrue(skill["error"].startswith("not_found"), skill["error"])

    def test_template_with_failures(self):
        plugin = self.create("automation", "auto")
        args = ["lab", plugin, "--template", 'occupied-light={"room":"living"}', "--enable",
                "--state", "binary_sensor.living_presence=on", "--for", "2s"]
        for failing in [False, True]:
            with self.subTest(failing=failing):
                extra = ["--fail", "light.living_ceiling=timeout"] if failing else []
                rc, out, err = self.run_tool(*args, *extra)
                self.assertEqual(rc, 0, err)
                report = ordered(out)
                step = report["steps"][0]
                if step.get("status") == 404 and "no such endpoint" in step.get("error", ""):
                    self.skipTest("the hub has no template route yet")
                if step.get("status") == 503 and "not available on this hub yet" in step.get("error", ""):
                    self.skipTest("the hub instantiates no automation templates yet")
                self.assertLess(step["status"], 300, step)
                turned_on = {c["entity"]: c["applied"] for c in report["syntheticDeviceCalls"] or []
                             if c["service"] == "turn_on"}
                self.assertEqual(turned_on, {"light.living_ceiling": not failing, "light.living_floor": True})


class FixturePlugins(LabCase):
    def test_listener_refuses_a_request_without_credentials(self):
        plugin = self.create("process", "listener")
        rc, out, err = self.run_tool("lab", plugin, env=self.stub_env("listener_check.py"))
        self.assertEqual(rc, 0, err)
        report = ordered(out)
        self.assert_running(report, healthy=True)
        self.assertIn("listener-check 401 unauthenticated", [e["message"] for e in report["logs"]])

    def test_each_platform_is_built_once_per_run(self):
        plugin = self.create("process", "once")
        env = self.stub_env("listener_check.py")
        env["LAB_BUILD_LOG"] = os.path.join(self.scratch, "builds")
        rc, out, err = self.run_tool("test", plugin, env=env)
        self.assertEqual(rc, 0, err)
        with open(env["LAB_BUILD_LOG"]) as f:
            self.assertEqual(f.read().split(), ["linux-amd64", "linux-arm64", "darwin-arm64"])

    def test_plugin_that_exits_at_start(self):
        plugin = self.create("process", "quitter")
        rc, out, err = self.run_tool("test", plugin, env=self.stub_env("exit_at_start.py"))
        self.assertEqual(rc, 1, err)
        report = ordered(out)
        self.assertNotEqual(report["state"], "RUNNING")
        self.assertTrue(report["lastError"], report)
        self.assertTrue(err.endswith("error: the plugin did not reach RUNNING in the Lab (%s: %s)\n"
                                     % (report["state"], report["lastError"])), err)

    def test_failed_build_and_terminated_run_leave_no_lab(self):
        plugin = self.create("process", "broken")
        rc, out, err = self.run_tool("lab", plugin, env=self.stub_env("broken"))
        self.assertEqual((rc, out), (1, ""), err)
        self.assertTrue(err.startswith("error: building linux-amd64: exit status 1\n"), err)

        plugin = self.create("process", "long")
        p = subprocess.Popen([TOOL, "lab", plugin, "--for", "60s"], cwd=self.scratch, env=self.stub_env("listener_check.py"),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        deadline = time.time() + 60
        while time.time() < deadline and not glob.glob(os.path.join(self.scratch, "tarvel-lab-*", "data", "plugins", "packages", "*")):
            time.sleep(0.05)
        time.sleep(1)
        p.send_signal(signal.SIGTERM)
        out, _ = p.communicate(timeout=30)
        self.assertEqual(p.returncode, -signal.SIGTERM)
        self.assertEqual(out, "")


class Dev(LabCase):
    def passes(self, path):
        with open(path) as f:
            text = f.read()
        return text.count("\n— "), text.count(": RUNNING, health ")

    def wait_for(self, path, starts, done, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            s, d = self.passes(path)
            if s >= starts and d >= done:
                return
            time.sleep(0.05)
        with open(path) as f:
            self.fail("dev did not reach %d passes: %s" % (starts, f.read()))

    def test_passes_on_change_and_interrupt(self):
        plugin = self.create("basic")
        for ignored in [".git", "node_modules", "runtime"]:
            os.makedirs(os.path.join(plugin, ignored, "deep"))
        out_path = os.path.join(self.scratch, "dev.out")
        with open(out_path, "w") as out:
            p = subprocess.Popen([TOOL, "dev", plugin, "--every", "250ms"], cwd=self.scratch, env=self.env,
                                 stdout=out, stderr=subprocess.DEVNULL)
        try:
            self.wait_for(out_path, 1, 1)
            with open(out_path) as f:
                self.assertTrue(f.read().startswith("watching %s (Ctrl-C to stop)\n" % plugin))
            for ignored in [".git", "node_modules", "runtime"]:
                with open(os.path.join(plugin, ignored, "deep", "file"), "w") as f:
                    f.write("x")
            time.sleep(1.5)
            self.assertEqual(self.passes(out_path), (1, 1))

            os.utime(os.path.join(plugin, "ui", "main.json"))
            self.wait_for(out_path, 2, 2)

            # Interrupted in the middle of a pass: the lab of that pass goes too.
            os.utime(os.path.join(plugin, "ui", "main.json"))
            self.wait_for(out_path, 3, 2)
            time.sleep(0.2)
            p.send_signal(signal.SIGINT)
            self.assertEqual(p.wait(timeout=30), -signal.SIGINT)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()


class CodeKinds(LabCase):
    """The code kinds that `create` writes, built by the real toolchain."""

    def run_code_kind(self, kind, env=None):
        plugin = self.create(kind)
        rc, out, err = self.run_tool("test", plugin, env=env, timeout=600)
        report = ordered(out) if out else None
        if report is not None and rc != 0:
            reason = self.missing_dependency(report)
            if reason:
                self.skipTest(reason)
            if kind == "wasm" and "WebAssembly" in report.get("lastError", ""):
                self.skipTest("the hub runs no WebAssembly plugins yet: " + report["lastError"])
        self.assertEqual(rc, 0, err)
        self.assert_running(report, healthy=True)
        return report, err

    def test_process(self):
        report, err = self.run_code_kind("process")
        self.assertIn("ok  \t", err)  # go test ./... on standard error
        if report["views"]["main"] is None:
            self.skipTest("the hub serves no plugin views yet")
        # The scaffolded plugin publishes the number of the home's rooms.
        self.assertEqual(report["views"]["main"]["rooms"], 4)

    def test_datasource(self):
        _, err = self.run_code_kind("datasource")
        self.assertIn("ok  \t", err)

    def test_wasm_module_in_c(self):
        clang = CLANG or shutil.which("clang-14") or shutil.which("clang")
        if not clang:
            self.skipTest("no clang for wasm32-wasi")
        module = os.path.join(self.scratch, "health.wasm")
        subprocess.run([clang, "--target=wasm32-wasi", "-O2", "-o", module,
                        os.path.join(FIXTURES, "health_module.c")], check=True)
        env = self.stub_env("")
        env["LAB_WASM"] = module
        report, _ = self.run_code_kind("wasm", env=env)
        self.assertIn("health.report", report["metrics"]["byOp"])


class Skills(LabCase):
    """A plugin's assistant skill through `lab --skill`, as a process and as a wasm plugin."""

    def test_skill_of_a_running_plugin(self):
        for kind in ["process", "wasm"]:
            with self.subTest(kind=kind):
                plugin = self.code_plugin(kind, "doors-" + kind, "skill.go")
                tool = "plugin_doors_%s_door_count" % kind
                rc, out, err = self.run_tool("lab", plugin, "--skill", 'door_count={"room":"entrance"}',
                                             "--skill", tool + '={"room":"bathroom"}', "--skill", "window_count",
                                             timeout=600)
                self.assertEqual(rc, 0, err)
                report = ordered(out)
                self.assert_running(report, healthy=True)
                short, full, unknown = report["steps"]
                self.assertNotIn("error", short, short)
                self.assertEqual(dict(short["result"]["result"]), {"doors": 1, "room": "entrance", "skill": "door_count"})
                self.assertEqual(dict(short["result"]["source"])["plugin"], "demo.plugins.doors-" + kind)
                self.assertEqual(full["result"]["result"]["room"], "bathroom")
                self.assertEqual(unknown["error"], 'not_found: no assistant tool "window_count"')


class SDK(LabCase):
    """The SDK that `create` writes against the hub's own replies."""

    def test_sdk_decodes_the_hubs_replies(self):
        plugin = self.code_plugin("process", "probe", "probe.go",
                                  permissions=["device.read", "device.control", "storage.private", "notification.send",
                                               "notification.push", "context.read", "center.write", "network.lan"],
                                  lan=True, settings=[{"key": "server", "type": "host", "required": True,
                                                       "label": {"en": "Server"}}])
        rc, out, err = self.run_tool("lab", plugin, timeout=600)
        self.assertEqual(rc, 0, err)
        report = ordered(out)
        self.assert_running(report, healthy=True)
        page = report["views"]["main"]
        self.assertIsNotNone(page, report)
        self.assertEqual(dict(page["errors"]), {}, page["errors"])
        action = page["action"]
        self.assertTrue(action["permitted"], action)
        self.assertIn(action["outcome"], ["success_verified", "success_unverified"], action)
        self.assertEqual(action["verified"], action["outcome"] == "success_verified")
        self.assertTrue(action["explanation"]["en"], action)
        for entry in report["logs"]:
            self.assertNotIn("cannot unmarshal", entry["message"])
        self.assertIn("turn_on", [c["service"] for c in report["syntheticDeviceCalls"] or []])

        # The kit's own Go test replays the recorded replies through every wrapper.
        kit = os.path.join(plugin, "tarvelsdk")
        shutil.copy(os.path.join(HERE, "..", "..", "src", "cmd", "tarvel-plugin", "templates", "tarvelsdk",
                                 "sdk_test.go"), kit)
        os.makedirs(os.path.join(kit, "testdata"))
        with open(os.path.join(kit, "testdata", "replies.json"), "w") as f:
            json.dump(page["replies"], f, indent=2)
        env = dict(self.env, PATH=os.path.dirname(REAL_GO) + os.pathsep + self.env.get("PATH", ""))
        p = subprocess.run([REAL_GO, "test", "./tarvelsdk/"], cwd=plugin, env=env, capture_output=True, text=True,
                           timeout=600)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)


class Interrupts(LabCase):
    def go_processes_of(self, plugin):
        p = subprocess.run(["ps", "-eo", "pid=,args="], capture_output=True, text=True)
        left = []
        for line in p.stdout.splitlines():
            pid, _, args = line.strip().partition(" ")
            try:
                cwd = os.readlink("/proc/%s/cwd" % pid)
            except OSError:
                cwd = ""
            if cwd.startswith(plugin) or self.scratch in args:
                left.append(line)
        return left

    def test_sigint_while_test_compiles(self):
        plugin = self.create("process")
        env = dict(self.env, GOCACHE=os.path.join(self.scratch, "gocache"))
        p = subprocess.Popen([TOOL, "test", plugin], cwd=self.scratch, env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        deadline = time.time() + 60
        while time.time() < deadline and not glob.glob(os.path.join(self.scratch, "tvx-build-*")):
            time.sleep(0.02)
        time.sleep(1)
        self.assertIsNone(p.poll(), "the build ended before the interrupt")
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=60)
        self.assertEqual(p.returncode, -signal.SIGINT, err)  # a shell shows 130
        self.assertEqual(out, "")
        deadline = time.time() + 10
        while time.time() < deadline and self.go_processes_of(plugin):
            time.sleep(0.1)
        self.assertEqual(self.go_processes_of(plugin), [])
        self.assertEqual(glob.glob(os.path.join(self.scratch, "tvx-build-*")), [])
        self.assertEqual(glob.glob(os.path.join(self.scratch, "tarvel-lab-*")), [])


class HonestReports(LabCase):
    def test_code_plugin_that_never_reports_health_fails(self):
        plugin = self.create("process", "silent")
        rc, out, err = self.run_tool("test", plugin, env=self.stub_env("never_healthy.py"))
        self.assertEqual(rc, 1, err)
        report = ordered(out)
        self.assertEqual(report["state"], "RUNNING")
        self.assertNotEqual(report["health"], "healthy")
        self.assertTrue(err.endswith("error: the plugin did not reach RUNNING in the Lab (RUNNING: %s)\n"
                                     % report["health"]), err)

    def test_failed_view_data_is_reported(self):
        plugin = self.create("basic", "failing-view")
        path = os.path.join(plugin, "ui", "main.json")
        with open(path) as f:
            view = json.load(f, object_pairs_hook=collections.OrderedDict)
        view["data"] = {"source": "op", "op": "room.get", "args": {"room": "{room}"}}
        with open(path, "w") as f:
            json.dump(view, f, indent=2)
        rc, out, err = self.run_tool("lab", plugin, "--view", "main", "--template", "no-such-template")
        self.assertEqual(rc, 0, err)
        report = ordered(out)
        self.assertTrue(report["views"]["main"]["dataError"], report["views"])
        template, view_step = report["steps"]  # in the order they ran
        self.assertEqual(template["step"]["kind"], "template")
        self.assertEqual(view_step["error"], report["views"]["main"]["dataError"])
        self.assertEqual(view_step["result"]["dataError"], view_step["error"])


class Docs(LabCase):
    """The examples of docs/developers/README.md: each file written into its plugin (made
    first by `create` of the example's kind), then the example's tarvel-plugin lines run."""

    def examples(self):
        path = os.path.join(HERE, "..", "..", "docs", "developers", "README.md")
        with open(path) as f:
            text = f.read()
        found = collections.OrderedDict()
        for m in re.finditer(r"<!-- example (\S+) (\S+): (\S+) -->\n```\w*\n(.*?)```", text, re.S):
            name, kind, what, body = m.groups()
            example = found.setdefault(name, {"kind": kind, "files": {}, "run": []})
            if what == "run":
                example["run"] += [line for line in body.splitlines() if line.strip()]
            else:
                example["files"][what] = body
        return found

    def test_examples_validate_and_run(self):
        examples = self.examples()
        self.assertGreaterEqual(len(examples), 2)
        for name, example in examples.items():
            with self.subTest(example=name):
                plugin = self.create(example["kind"], name)
                for test_file in glob.glob(os.path.join(plugin, "*_test.go")):
                    os.remove(test_file)
                for rel, body in example["files"].items():
                    os.makedirs(os.path.dirname(os.path.join(plugin, rel)), exist_ok=True)
                    with open(os.path.join(plugin, rel), "w") as f:
                        f.write(body)
                self.assertTrue(example["run"], "an example without a tarvel-plugin line")
                for line in example["run"]:
                    words = shlex.split(line)
                    self.assertEqual(words[0], "tarvel-plugin", line)
                    rc, out, err = self.run_tool(*words[1:], timeout=600)
                    self.assertEqual(rc, 0, line + "\n" + err)
                    if words[1] == "lab":
                        report = ordered(out)
                        self.assertEqual(report["state"], "RUNNING", report)
                        for step in report.get("steps", []):
                            self.assertNotIn("error", step, step)


if __name__ == "__main__":
    unittest.main()
