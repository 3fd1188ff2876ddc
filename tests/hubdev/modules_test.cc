// The local components on hubdev: the component list, plans and applying a change with
// the host agent faked by a small python server on loopback (its status document from a
// file the test rewrites; with --runner it also takes DATA/apply/request once
// DATA/apply/go exists, reports running and then done, and rewrites modules.json with
// the requested set).
#include <gtest/gtest.h>

#include <string>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "hubdev_client.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

// The fake host agent. Each GET of the status path rereads status_file, so SetStatus changes what
// the hub sees on its next read. write() goes through a .tmp file and a rename, so a reader never
// sees half a file. Port 0 lets the kernel pick a free port, which is then published through
// port_file. With --runner, a daemon thread waits until both apply/request and apply/go exist. It
// consumes the request, writes status.json "running", then modules.json with the requested ids,
// then "done".
constexpr const char kAgent[] = R"py(
import http.server, json, os, sys, threading, time

port_file, status_file = sys.argv[1], sys.argv[2]
runner = sys.argv[4] if len(sys.argv) > 4 and sys.argv[3] == "--runner" else None

class Agent(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path == "/api/v1/system/status":
            with open(status_file, "rb") as f:
                body = f.read()
        elif self.path == "/api/v1/hardware":
            body = b'{"bluetooth":[],"usb":[],"interfaces":[]}'
        else:
            self.send_response(404)
            self.end_headers()
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

def write(path, text):
    with open(path + ".tmp", "w") as f:
        f.write(text)
    os.rename(path + ".tmp", path)

def run(data):
    apply_dir = os.path.join(data, "apply")
    request, go = os.path.join(apply_dir, "request"), os.path.join(apply_dir, "go")
    while not (os.path.exists(request) and os.path.exists(go)):
        time.sleep(0.05)
    with open(request) as f:
        fields = dict(line.split("=", 1) for line in f.read().splitlines())
    os.remove(request)
    def status(state):
        write(os.path.join(apply_dir, "status.json"),
              json.dumps({"id": fields["id"], "action": fields["action"], "state": state}))
    status("running")
    ids = [m for m in fields.get("modules", "").split(",") if m]
    write(os.path.join(apply_dir, "modules.json"),
          json.dumps({"installed": ids, "containers": {m: "tarvel-" + m for m in ids}}))
    status("done")

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Agent)
if runner:
    threading.Thread(target=run, args=(runner,), daemon=True).start()
write(port_file, str(server.server_address[1]))
server.serve_forever()
)py";

// The status document of an amd64 computer with 8 GiB, 100 GiB free, a 500 GB system
// disk and a 2 TB data disk, one wired and one wireless port.
constexpr const char kSmallPC[] =
    R"({"host":{"architecture":"amd64"},"memory":{"totalBytes":8589934592},)"
    R"("storage":[{"freeBytes":107374182400}],"cpu":{"virtualization":true},)"
    R"("network":{"interfaces":[{"physical":true},{"physical":true,"wireless":true}]},)"
    R"("disks":[{"sizeBytes":500107862016},{"sizeBytes":2000398934016}],"features":{"mqtt":"enabled"}})";

// An arm64 board with 16 GiB, no virtualization, one physical port and one disk. It has no
// "features" object, so no mqtt feature can stand in for a missing report.
constexpr const char kArmBoard[] =
    R"({"host":{"architecture":"arm64"},"memory":{"totalBytes":17179869184},)"
    R"("storage":[{"freeBytes":107374182400}],"cpu":{"virtualization":false},)"
    R"("network":{"interfaces":[{"physical":true}]},"disks":[{"sizeBytes":500107862016}]})";

// Owns one agent process and its scratch directory. The process is spawned in the constructor and
// terminated in the destructor, and url is usable once construction returns.
class FakeAgent {
 public:
  // The status file is written before the spawn, so the first GET finds it. A non-empty runnerData
  // turns on the runner thread watching that directory. The agent's stderr goes to a file in dir_.
  FakeAgent(const std::string& status, const std::string& runnerData = "")
      : dir_(*base::TempDir::Make("agent-")) {
    EXPECT_TRUE(base::WriteFileDurable(dir_.Join("agent.py"), kAgent).ok());
    SetStatus(status);
    base::SpawnOptions o;
    o.argv = {"/usr/bin/python3", dir_.Join("agent.py"), dir_.Join("port"), dir_.Join("status.json")};
    if (!runnerData.empty()) o.argv.insert(o.argv.end(), {"--runner", runnerData});
    o.err = base::Stdio::WriteTo(dir_.Join("stderr"));
    auto p = base::Process::Spawn(o);
    EXPECT_TRUE(p.ok());
    if (p.ok()) proc_ = std::move(*p);
    // The port file appears through a rename, so once it exists it holds the whole number. If it
    // never becomes readable, the URL ends in port 0 and later requests fail.
    EXPECT_TRUE(eventually([&] { return base::Exists(dir_.Join("port")); }));
    url = "http://127.0.0.1:" + base::ReadFile(dir_.Join("port")).value_or("0");
  }
  ~FakeAgent() {
    // Gives the agent up to two seconds to stop, before dir_ and its files are removed.
    if (proc_) proc_->Terminate(std::chrono::milliseconds(2000));
  }
  // The agent reads this file on every request, so a hub call made after this returns sees the new
  // document.
  void SetStatus(const std::string& status) { EXPECT_TRUE(base::WriteFileDurable(dir_.Join("status.json"), status).ok()); }
  std::string url;

 private:
  base::TempDir dir_;
  base::ProcessPtr proc_;
};

// status stays 0 when no code could be parsed. body stays a null Json when the reply body is not
// JSON.
struct Reply {
  base::Json body;
  int status = 0;
};

// curl's -w appends a blank and the HTTP code after the body. For example, '{"error":...} 409'
// splits at the last blank into body '{"error":...}' and status 409. Blanks inside the JSON come
// earlier, so rfind still finds the separator. With no blank at all, the whole output is parsed as
// the body and the status is 0.
Reply post(Hubdev& hub, const std::string& path, const std::string& body,
           const std::string& type = "application/json") {
  const std::string out = hub.Curl("-X POST -H " + shellQuote("Content-Type: " + type) + " -w ' %{http_code}' -d " +
                                   shellQuote(body) + " " + shellQuote(hub.url + path));
  const std::size_t sp = out.rfind(' ');
  Reply r;
  r.status = sp == std::string::npos ? 0 : std::atoi(out.c_str() + sp + 1);
  r.body = base::ParseJson(out.substr(0, sp)).value_or(base::Json());
  return r;
}

// Joins the plan's problem codes with commas in their reply order, such as "ram_low,ram_budget". A
// plan without problems gives "".
std::string problemCodes(const base::Json& plan) {
  std::string out;
  for (const base::Json& p : plan["problems"].items()) out += (out.empty() ? "" : ",") + p["code"].string_value();
  return out;
}

// Linear search by module.id. It returns a pointer into list, valid only while list lives, and
// nullptr when no entry matches.
const base::Json* entry(const base::Json& list, const std::string& id) {
  for (const base::Json& m : list["modules"].items())
    if (m["module"]["id"].string_value() == id) return &m;
  return nullptr;
}

// A home deployment with bundled Home Assistant. The agent URL is added only when given, so an
// empty string runs the hub with no agent at all.
std::vector<std::string> homeArgs(const std::string& agent) {
  std::vector<std::string> args = {"--data", "DATA", "--cfg", "Deployment=home", "--cfg", "HAMode=bundled"};
  if (!agent.empty()) args.insert(args.end(), {"--cfg", "AgentURL=" + agent});
  return args;
}

TEST(Modules, ListPlanAndApplyThroughTheHostAgent) {
  base::TempDir scratch = *base::TempDir::Make("modules-");
  // hubdev's data directory is known only once it runs, so the runner watches a link.
  const std::string data = scratch.Join("data");
  // The runner polls data/apply, which resolves only after the symlink below points at hub.data.
  FakeAgent agent(kSmallPC, data);
  Hubdev hub(homeArgs(agent.url));
  ASSERT_TRUE(hub.Serving());
  ASSERT_EQ(::symlink(hub.data.c_str(), data.c_str()), 0);
  // Seeds the installed-components report with mqtt alone, so mqtt starts as "installed" and
  // everything else as "available".
  ASSERT_TRUE(base::MkdirAll(hub.data + "/apply", 0700).ok());
  ASSERT_TRUE(base::WriteFileDurable(hub.data + "/apply/modules.json",
                                     R"({"installed":["mqtt"],"containers":{"mqtt":"tarvel-mqtt"}})")
                  .ok());

  base::Json list = hub.GetJSON("/api/v1/modules");
  EXPECT_TRUE(list["supported"].bool_value());
  // The catalogue has 33 components, in a fixed order from tarvel to deconz.
  ASSERT_EQ(list["modules"].size(), 33u);
  EXPECT_EQ(list["modules"][0]["module"]["id"].string_value(), "tarvel");
  EXPECT_EQ(list["modules"][32]["module"]["id"].string_value(), "deconz");
  const base::Json* mqtt = entry(list, "mqtt");
  ASSERT_NE(mqtt, nullptr);
  EXPECT_EQ((*mqtt)["state"].string_value(), "installed");
  EXPECT_EQ((*mqtt)["container"].string_value(), "tarvel-mqtt");
  EXPECT_EQ((*entry(list, "homeassistant"))["usedBy"].items().size(), 2u) << "mqtt and tarvel need it";
  EXPECT_EQ((*entry(list, "nvr"))["installsWith"][0].string_value(), "nas");
  EXPECT_EQ((*entry(list, "nvr"))["state"].string_value(), "available");
  // A component that is not installed carries no container key at all, not an empty one.
  EXPECT_EQ(entry(list, "nvr")->Find("container"), nullptr);
  // The host summary is derived from kSmallPC. 8589934592 bytes / 2^20 = 8192 MB, and 107374182400
  // / 2^30 = 100 GB. Of two disks and two physical ports, the summary counts one of each.
  EXPECT_EQ(pyCheck(*base::ToJson(list["host"]),
                    "assert d == {'known': True, 'arch': 'amd64', 'ramMB': 8192, 'freeGB': 100, 'dataDisks': 1,"
                    " 'nics': 1, 'virtualization': True}, d"),
            "ok\n");
  EXPECT_TRUE(list["canApply"].bool_value());
  EXPECT_EQ(list.Find("task"), nullptr);
  // The system report and the raw status read the agent through the same client.
  base::Json system = hub.GetJSON("/api/v1/system");
  EXPECT_EQ(system["agent"]["status"].string_value(), "running");
  EXPECT_EQ(system["agent"]["host"]["architecture"].string_value(), "amd64");
  EXPECT_EQ(hub.GetJSON("/api/v1/system/status")["memory"]["totalBytes"].Int64(), 8589934592);

  // On an 8 GB host, localai gives two warnings, yet the plan stays ok: these problems inform but
  // do not block.
  Reply plan = post(hub, "/api/v1/modules/plan", R"({"add":["localai"]})");
  ASSERT_EQ(plan.status, 200);
  EXPECT_TRUE(plan.body["plan"]["ok"].bool_value());
  EXPECT_EQ(problemCodes(plan.body["plan"]), "ram_low,ram_budget");
  EXPECT_EQ(plan.body["plan"]["problems"][0]["text"]["en"].string_value(),
            "Local AI works better with 16 GB of memory (this computer: 8 GB)");
  EXPECT_NE(plan.body["plan"]["problems"][1]["text"]["en"].string_value().find("about 7 GB"), std::string::npos);

  // Without "confirm" the hub answers 200 asking for confirmation and writes no request for the
  // runner.
  Reply unconfirmed = post(hub, "/api/v1/modules/apply", R"({"add":["nvr"]})");
  EXPECT_EQ(unconfirmed.status, 200);
  EXPECT_TRUE(unconfirmed.body["needsConfirm"].bool_value());
  EXPECT_FALSE(base::Exists(hub.data + "/apply/request"));

  // cloudflare is refused before any request is written, because its tunnel token is missing.
  Reply cloudflare = post(hub, "/api/v1/modules/apply", R"({"add":["cloudflare"],"confirm":true})");
  EXPECT_EQ(cloudflare.status, 409);
  EXPECT_EQ(cloudflare.body["error"]["code"].string_value(), "token_needed");
  EXPECT_EQ(cloudflare.body["error"]["message"].string_value(), "enter the Cloudflare tunnel token first");

  Reply plain = post(hub, "/api/v1/modules/plan", R"({"add":["nvr"]})", "text/plain");
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.body["error"]["message"].string_value(), "Content-Type must be application/json");

  // The request lists the whole set after the change, not just the addition. mqtt is already
  // installed, nas comes in through nvr's installsWith, and nvr is the one asked for. The runner
  // has not consumed it yet, because apply/go does not exist.
  Reply applied = post(hub, "/api/v1/modules/apply", R"({"add":["nvr"],"confirm":true})");
  ASSERT_EQ(applied.status, 202) << *base::ToJson(applied.body);
  const std::string id = applied.body["task"]["id"].string_value();
  EXPECT_EQ(id.size(), 12u);
  EXPECT_EQ(applied.body["task"]["action"].string_value(), "modules");
  EXPECT_EQ(applied.body["task"]["state"].string_value(), "queued");
  EXPECT_EQ(base::ReadFile(hub.data + "/apply/request").value_or(""),
            "id=" + id + "\naction=modules\nmodules=mqtt,nas,nvr\n");
  EXPECT_EQ(hub.GetJSON("/api/v1/modules")["task"]["state"].string_value(), "queued");

  // While the first task is queued, any further apply is refused with "busy".
  Reply again = post(hub, "/api/v1/modules/apply", R"({"add":["tailscale"],"confirm":true})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body["error"]["code"].string_value(), "busy");
  EXPECT_EQ(again.body["error"]["message"].string_value(), "another change is still running");

  // Creating go releases the runner. It removes the request and reports running and then done,
  // writing the new modules.json in between. The hub's task state is polled until it shows done.
  ASSERT_TRUE(base::WriteFileDurable(hub.data + "/apply/go", "").ok());
  EXPECT_TRUE(eventually([&] { return hub.GetJSON("/api/v1/modules")["task"]["state"].string_value() == "done"; }));
  list = hub.GetJSON("/api/v1/modules");
  EXPECT_EQ(list["task"]["id"].string_value(), id);
  EXPECT_EQ((*entry(list, "nvr"))["state"].string_value(), "installed");
  // The container name comes from the runner's "tarvel-" + id naming, read back through
  // modules.json.
  EXPECT_EQ((*entry(list, "nvr"))["container"].string_value(), "tarvel-nvr");

  // The host action carries at most 16 components.
  Reply many = post(hub, "/api/v1/modules/apply",
                    R"({"add":["tailscale","nodered","matter","zwave","whisper","piper","openwakeword","vscode",)"
                    R"("mariadb","grafana","adguard","uptime-kuma","homebridge","syncthing"],"confirm":true})");
  EXPECT_EQ(many.status, 409);
  EXPECT_EQ(many.body["error"]["code"].string_value(), "busy");
  EXPECT_EQ(many.body["error"]["message"].string_value(), "bad component list");
  EXPECT_FALSE(base::Exists(hub.data + "/apply/request"));

  // Ids are matched exactly, and the report is read afresh each time.
  ASSERT_TRUE(base::WriteFileDurable(hub.data + "/apply/modules.json", R"({"installed":["MQTT"]})").ok());
  // "MQTT" does not match "mqtt", so mqtt reads as available right after the rewrite.
  EXPECT_EQ((*entry(hub.GetJSON("/api/v1/modules"), "mqtt"))["state"].string_value(), "available");

  // Without a readable report the hub would tell the agent to remove what it cannot see.
  ASSERT_TRUE(base::WriteFileDurable(hub.data + "/apply/modules.json", "{broken").ok());
  // The agent's status has "mqtt":"enabled" under features, which is what keeps mqtt installed
  // here.
  EXPECT_EQ((*entry(hub.GetJSON("/api/v1/modules"), "mqtt"))["state"].string_value(), "installed")
      << "the agent's mqtt feature stands in for a missing report";
  // An apply is refused while the report cannot be parsed, and no request reaches the runner.
  Reply unreadable = post(hub, "/api/v1/modules/apply", R"({"add":["tailscale"],"confirm":true})");
  EXPECT_EQ(unreadable.status, 409);
  EXPECT_EQ(unreadable.body["error"]["code"].string_value(), "report_unreadable");
  EXPECT_FALSE(base::Exists(hub.data + "/apply/request"));

  // A board that cannot run OpenWrt: the refused plan comes back with a plain text error.
  agent.SetStatus(kArmBoard);
  // The ARM board's status was just written, and the hub reads it for this plan. arm64 gives the
  // arch problem, one physical port gives nics, and virtualization false gives virtualization.
  // Here "error" is a plain string, and the refused plan comes back beside it.
  Reply openwrt = post(hub, "/api/v1/modules/apply", R"({"add":["openwrt"],"confirm":true})");
  EXPECT_EQ(openwrt.status, 409);
  EXPECT_EQ(openwrt.body["error"].string_value(), "plan_not_ready");
  EXPECT_EQ(problemCodes(openwrt.body["plan"]), "arch,nics,virtualization");
  EXPECT_FALSE(base::Exists(hub.data + "/apply/request"));
}

// With no AgentURL, nothing about the host is known. ramMB is 0, canApply is false, and mqtt is
// available because a fresh data directory has no report and there are no agent features.
TEST(Modules, WithoutAnAgentTheHardwareIsUnknown) {
  Hubdev hub(homeArgs(""));
  ASSERT_TRUE(hub.Serving());
  base::Json list = hub.GetJSON("/api/v1/modules");
  EXPECT_FALSE(list["host"]["known"].bool_value());
  EXPECT_EQ(list["host"]["ramMB"].Int64(), 0);
  EXPECT_FALSE(list["canApply"].bool_value());
  EXPECT_EQ((*entry(list, "mqtt"))["state"].string_value(), "available");
  // An unknown host gives the hardware_unknown warning, but the plan stays ok. Only the apply is
  // refused, with no_host_actions.
  Reply plan = post(hub, "/api/v1/modules/plan", R"({"add":["mqtt"]})");
  EXPECT_EQ(problemCodes(plan.body["plan"]), "hardware_unknown");
  EXPECT_TRUE(plan.body["plan"]["ok"].bool_value());
  Reply apply = post(hub, "/api/v1/modules/apply", R"({"add":["mqtt"],"confirm":true})");
  EXPECT_EQ(apply.status, 409);
  EXPECT_EQ(apply.body["error"]["code"].string_value(), "no_host_actions");
  // The system report reads the agent through the same client.
  EXPECT_EQ(hub.GetJSON("/api/v1/system")["agent"]["status"].string_value(), "not-installed");
}

// Only Deployment=home without Role=local may choose components. A server lists the catalogue as
// unsupported with a reason, and refuses both plan and apply with local_edition_only.
TEST(Modules, OnlyAHomeInstallationChoosesComponents) {
  Hubdev server({"--data", "DATA", "--cfg", "Deployment=server"});
  ASSERT_TRUE(server.Serving());
  base::Json list = server.GetJSON("/api/v1/modules");
  EXPECT_FALSE(list["supported"].bool_value());
  EXPECT_EQ(list["edition"].string_value(), "server");
  EXPECT_EQ(list["reason"]["en"].string_value(),
            "Components are chosen on Tarvel at home (the local edition). This server keeps its fixed set.");
  for (const char* path : {"/api/v1/modules/plan", "/api/v1/modules/apply"}) {
    Reply r = post(server, path, R"({"add":["mqtt"],"confirm":true})");
    EXPECT_EQ(r.status, 409) << path;
    EXPECT_EQ(r.body["error"]["code"].string_value(), "local_edition_only") << path;
    EXPECT_EQ(r.body["error"]["message"].string_value(), "components are chosen on the local edition only");
  }

  // A home hub with Role=local reports edition "home" but is still unsupported. Its change is
  // refused by the read-only guard (offline_readonly) before the modules routes answer.
  Hubdev local({"--data", "DATA", "--cfg", "Deployment=home", "--cfg", "Role=local"});
  ASSERT_TRUE(local.Serving());
  base::Json list2 = local.GetJSON("/api/v1/modules");
  EXPECT_FALSE(list2["supported"].bool_value());
  EXPECT_EQ(list2["edition"].string_value(), "home");
  // On the offline node the guard in front of the routes refuses every change first.
  Reply plan = post(local, "/api/v1/modules/plan", R"({"add":["mqtt"]})");
  EXPECT_EQ(plan.status, 409);
  EXPECT_EQ(plan.body["error"]["code"].string_value(), "offline_readonly");
}

}  // namespace
}  // namespace tarvel
