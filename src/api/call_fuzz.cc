// Fuzz target for the Plugin API call body, the bytes a plugin controls: any bytes as the
// body of POST /plugin-api/v1/call from a running plugin on loopback, through the
// gateway's reading of {op, args}, the operation catalog and the dispatch table into the
// operation's own reading of its arguments, in process (no network, no plugin code). The
// plugin holds the permissions of most read and platform operations, so the seeds reach
// past the permission check. Every answer is one JSON document with a status the gateway
// gives. Built as a libFuzzer binary with TARVEL_FUZZ=ON, and as the plain test
// call_fuzz_replay.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "api/server.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "base/platform.h"
#include "plugins/manager.h"
#include "plugins/package.h"

namespace {

using namespace tarvel;

constexpr const char kID[] = "demo.fuzz.calls";
constexpr const char kKeyID[] = "dev-fuzz";

std::string manifest() {
  return std::string(R"({
  "manifestVersion": 1,
  "id": ")") + kID + R"(",
  "name": {"en": "Calls"},
  "description": {"en": "The plugin of the Plugin API's fuzz target."},
  "version": "1.0.0",
  "publisher": "demo.fuzz",
  "category": "utilities",
  "tarvel": {"pluginApi": "0.1"},
  "runtime": {"kind": "declarative", "target": "LOCAL_REQUIRED", "limits": {"callsPerMinute": 6000}},
  "extensions": ["ui"],
  "events": ["door", "plugin"],
  "permissions": {"required": ["storage.private", "events.read", "events.publish", "world.room.read",
                               "device.read", "device.state.read", "presence.read", "history.read",
                               "datasource.publish", "events.subscribe"]},
  "storage": {"quotaKB": 4},
  "dataDisclosure": {"runsLocally": true, "internet": "none",
                     "categories": ["presence", "history", "household_state", "home_metadata", "external_context"]}
})";
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "call_fuzz set-up: %s\n", what.c_str());
  __builtin_trap();
}

// One hub with the plugin installed and running, made once per process.
struct Hub {
  std::optional<base::TempDir> tmp;
  std::unique_ptr<api::Server> server;
  base::Handler handler;
  std::string token;

  // A new session, with a full call budget: the fuzzer calls faster than any budget.
  void Restart() {
    if (!server->Plugins->Disable(kID).ok() || !server->Plugins->Enable(base::Context::Background(), kID).ok())
      fail("the plugin does not start again");
    token = server->Plugins->Session(kID)->Token();
  }

  Hub() {
    base::Result<base::TempDir> dir = base::TempDir::Make("tarvel-call-fuzz-");
    if (!dir.ok()) fail(dir.error().message());
    tmp.emplace(std::move(dir).value());
    server = std::make_unique<api::Server>(api::Config{}, base::Logger(base::DiscardSink()));
    server->setupDir = tmp->Join("setup");
    plugins::Host host;
    host.TarvelVersion = "0.2.50";
    host.Platform = base::HostPlatform();
    host.Local = true;
    plugins::Flags flags;
    flags.LocalPluginDevelopment = true;
    auto m = plugins::NewManager(tmp->Join("plugins"), host, flags, plugins::Hooks{}, base::Logger(base::DiscardSink()));
    if (!m.ok()) fail(m.error().message());
    base::Result<base::Ed25519KeyPair> key = base::Ed25519Generate();
    if (!key.ok()) fail(key.error().message());
    if (base::Status st = (*m)->EnrollDevKey(kKeyID, base::Base64Encode(key->public_key)); !st.ok())
      fail(st.error().message());
    base::Result<std::string> package = plugins::Build({{"manifest.json", manifest()}}, kKeyID, key->private_key);
    if (!package.ok()) fail(package.error().message());
    plugins::InstallOptions o;
    o.ApproveRequired = true;
    o.Enable = true;
    plugins::InstallResult r = (*m)->Install(base::Context::Background(), *package, o);
    if (!r.Status.ok()) fail(r.Status.Text());
    server->Plugins = std::move(m).value();
    plugins::SessionPtr session = server->Plugins->Session(kID);
    if (session == nullptr) fail("the plugin does not run");
    token = session->Token();
    base::Result<base::Handler> h = server->Handler();
    if (!h.ok()) fail(h.error().message());
    handler = std::move(h).value();
  }
};

Hub& hub() {
  static Hub* h = new Hub();
  return *h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Hub& h = hub();
  base::Request req =
      base::NewRequest("POST", "/plugin-api/v1/call", std::string(reinterpret_cast<const char*>(data), size));
  req.remote_addr = "127.0.0.1:4000";
  req.headers.Set("Authorization", "Bearer " + h.token);
  req.headers.Set("Content-Type", "application/json");
  req.SetValue(api::kInProcessKey, true);
  base::ResponseRecorder rec;
  h.handler(rec, req);
  rec.Wait();
  if (rec.code() < 200 || rec.code() >= 600 || !base::ParseJson(rec.body()).ok()) {
    std::fprintf(stderr, "answer %d: %s\n", rec.code(), rec.body().c_str());
    __builtin_trap();
  }
  if (rec.code() == 429) h.Restart();
  return 0;
}
