// The cost of one Plugin API round trip from a WebAssembly plugin (a `call` and its
// `take`, bench/host_call.c built with clang for wasm32-wasi) against a process plugin
// making the same call over the loopback Plugin API on one keep-alive connection
// (bench/callplugin, built with the go on PATH). Both run on one hub (the hub kit's, on
// 127.0.0.1), each does storage.get N times after 100 calls of warm-up and times itself.
// Not part of the test suite:
//   build/tests/wasm/host_call_bench [N]      (N at most 5800, the call budget; 5000)
// prints both times a call and their ratio.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/platform.h"
#include "fake_client.h"
#include "hub_core.h"
#include "plugins/exec_child.h"
#include "plugins/manager.h"
#include "plugins/package.h"

using namespace tarvel;

namespace {

constexpr const char kKeyID[] = "bench";

std::string manifest(const std::string& id, const std::string& runtime) {
  return R"({"manifestVersion": 1, "id": ")" + id + R"(", "name": {"en": "Bench"},
  "description": {"en": "A plugin of the host call benchmark."}, "version": "1.0.0",
  "publisher": "demo.bench", "category": "utilities", "tarvel": {"pluginApi": "0.1"},
  "runtime": )" + runtime + R"(, "extensions": ["event"],
  "permissions": {"required": ["storage.private"]},
  "dataDisclosure": {"runsLocally": true, "internet": "none"}})";
}

int fail(const std::string& what) {
  std::fprintf(stderr, "host_call_bench: %s\n", what.c_str());
  return 1;
}

// The "calls=N ns=T errors=E" line the plugin prints, once it has.
std::optional<std::string> resultLine(plugins::Manager& m, const std::string& id) {
  for (const plugins::LogEntry& e : m.Logs(id))
    if (e.Op == "stdout" && e.Message.starts_with("calls=")) return e.Message;
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  plugins::MaybeLaunch(argc, argv);  // the process plugin is this program in its child mode
  const long n = argc > 1 ? std::atol(argv[1]) : 5000;
  if (n <= 0 || n > 5800) return fail("N must be 1 to 5800 (the plugins' call budget is 6000 a minute)");

  auto tmp = base::TempDir::Make("host-call-bench-");
  if (!tmp.ok()) return fail(tmp.error().message());
  const std::string wasm = tmp->Join("host_call.wasm"), exe = tmp->Join("plugin");
  if (std::system(("clang-14 --target=wasm32-wasi -O2 '" TARVEL_BENCH_DIR "/host_call.c' -o '" + wasm + "'").c_str()) != 0)
    return fail("clang-14 could not build host_call.c");
  if (std::system(("cd '" TARVEL_BENCH_DIR "/callplugin' && CGO_ENABLED=0 go build -o '" + exe + "' .").c_str()) != 0)
    return fail("go could not build callplugin");

  auto key = base::Ed25519Generate();
  if (!key.ok()) return fail(key.error().message());
  const std::string platform = base::HostPlatform();
  struct Plugin {
    std::string id, runtime, file, bytes;
  } kinds[] = {
      {"demo.bench.wasm", R"({"kind": "wasm", "target": "LOCAL_REQUIRED", "entry": "plugin.wasm",
          "limits": {"callsPerMinute": 6000}})",
       "runtime/plugin.wasm", base::ReadFile(wasm).value_or("")},
      {"demo.bench.process", R"({"kind": "process", "target": "LOCAL_REQUIRED", "entry": "plugin", "platforms": [")" +
                                 platform + R"("], "limits": {"callsPerMinute": 6000}})",
       "runtime/" + platform + "/plugin", base::ReadFile(exe).value_or("")},
  };

  const std::string data = tmp->Join("data");
  if (base::Status st = base::MkdirAll(data, 0700); !st.ok()) return fail(st.error().message());
  if (base::Status st = base::WriteFileAtomic(base::JoinPath(data, "plugin_flags.json"),
                                              R"({"pluginPlatform":true,"localPluginDevelopment":true})");
      !st.ok())
    return fail(st.error().message());
  hubkit::FakeClient ha;
  hubkit::HubCore core;
  hubkit::HubSpec spec;
  spec.dir = data;
  spec.ha = &ha;
  spec.setup = [&]() -> base::Status {
    core.server->StartPlugins(core.context());
    if (core.server->Plugins == nullptr) return base::Error("the plugin runtime did not start");
    return core.server->Plugins->EnrollDevKey(kKeyID, base::Base64Encode(key->public_key));
  };
  if (base::Status st = core.Start(std::move(spec)); !st.ok()) return fail(st.error().message());
  plugins::Manager& m = *core.server->Plugins;

  for (const Plugin& p : kinds) {
    auto bytes = plugins::Build({{"manifest.json", manifest(p.id, p.runtime)}, {p.file, p.bytes}}, kKeyID,
                                key->private_key);
    if (!bytes.ok()) return fail(p.id + ": " + bytes.error().message());
    plugins::InstallOptions o;
    o.ApproveRequired = true;
    o.Enable = true;
    plugins::InstallResult r = m.Install(base::Context::Background(), *bytes, o);
    if (!r.Status.ok()) return fail(p.id + ": " + r.Status.Text());
  }
  // One plugin at a time, so that neither measures while the other runs.
  std::printf("%ld storage.get round trips each, after 100 to warm up\n", n);
  double perCall[2] = {0, 0};
  for (int i = 0; i < 2; i++) {
    const Plugin& p = kinds[i];
    m.Session(p.id)->Push("n", "bench", base::Time(), base::Json(static_cast<std::int64_t>(n)));
    std::optional<std::string> line;
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!(line = resultLine(m, p.id)) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!line) return fail(p.id + " printed no result");
    long calls = 0, errors = 0;
    long long ns = 0;
    if (std::sscanf(line->c_str(), "calls=%ld ns=%lld errors=%ld", &calls, &ns, &errors) != 3 || calls != n)
      return fail(p.id + ": " + *line);
    if (errors != 0) return fail(p.id + ": " + std::to_string(errors) + " calls failed");
    perCall[i] = static_cast<double>(ns) / static_cast<double>(calls) / 1000.0;
  }
  std::printf("%-34s %9.2f µs a call\n", "wasm call and take", perCall[0]);
  std::printf("%-34s %9.2f µs a call\n", "process over loopback (keep-alive)", perCall[1]);
  std::printf("%-34s %9.1f×\n", "ratio", perCall[1] / perCall[0]);
  core.Stop();
  return 0;
}
