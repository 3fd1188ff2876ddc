// Load benchmark of the Plugin API gateway: one hub with the synthetic home on loopback,
// a running declarative plugin, and N clients calling rooms.list through
// POST /plugin-api/v1/call with the plugin's token, then GET /api/v1/rooms with the
// administrator's session cookie; calls per second and p50/p99 of each, and the ratio.
//
//   pluginapi_bench [seconds-per-run=3] [clients=8]
//
// With "serve" it only serves the hub for an outside load generator (wrk_bench.py):
// it starts N plugins (each may make 6000 calls a minute, the most a manifest may ask, so
// a load of L calls a second needs L / 100 of them), each with a stored value under "k", writes the hub's address,
// the administrator's cookie and the plugins' tokens (one a line) into DIR, prints
// "ready" and serves until its standard input ends.
//
//   pluginapi_bench serve DIR [plugins=1000]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/http_client.h"
#include "hub_core.h"
#include "plugins/manager.h"
#include "plugins/package.h"

namespace {

using namespace tarvel;
using Clock = std::chrono::steady_clock;

// Each plugin may make 6000 calls a minute, so the clients take turns over this many
// plugins to keep every call within its plugin's budget.
constexpr int kPlugins = 200;

std::string pluginID(int i) { return "demo.bench.rooms-" + std::to_string(i); }

std::string manifest(const std::string& id) {
  return R"({
  "manifestVersion": 1,
  "id": ")" + id + R"(",
  "name": {"en": "Rooms"},
  "description": {"en": "Reads the rooms."},
  "version": "1.0.0",
  "publisher": "demo.bench",
  "category": "utilities",
  "tarvel": {"pluginApi": "0.1"},
  "runtime": {"kind": "declarative", "target": "LOCAL_REQUIRED", "limits": {"callsPerMinute": 6000}},
  "extensions": ["ui"],
  "permissions": {"required": ["world.room.read", "device.read", "storage.private"]},
  "dataDisclosure": {"runsLocally": true, "internet": "none", "categories": ["household_state", "home_metadata"]}
})";
}

struct Run {
  double perSecond = 0, p50 = 0, p99 = 0;
  long failures = 0;
};

// Each client sends its requests in turn: client c the requests c, c + clients, ...
Run load(int seconds, int clients, const std::vector<base::HttpRequest>& reqs) {
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> lat(clients);
  std::vector<long> failed(clients, 0);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; c++)
    threads.emplace_back([&, c] {
      base::HttpClientPtr client = base::NewHttpClient();
      for (std::size_t i = static_cast<std::size_t>(c); !stop.load(); i = (i + clients) % reqs.size()) {
        const auto t0 = Clock::now();
        auto r = client->Do(base::Context::Background(), reqs[i % reqs.size()]);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (!r.ok() || r->status != 200) failed[c]++;
        lat[c].push_back(ms);
      }
    });
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (std::thread& t : threads) t.join();
  std::vector<double> all;
  Run out;
  for (int c = 0; c < clients; c++) {
    all.insert(all.end(), lat[c].begin(), lat[c].end());
    out.failures += failed[c];
  }
  std::sort(all.begin(), all.end());
  if (all.empty()) return out;
  out.perSecond = static_cast<double>(all.size()) / seconds;
  out.p50 = all[all.size() / 2];
  out.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return out;
}

// Starts the hub with `plugins` running plugins.
base::Status startHub(hubkit::HubCore& core, const std::string& dir, int plugins) {
  hubkit::HubSpec spec;
  spec.dir = dir;
  spec.setup = [&core, plugins]() -> base::Status {
    core.server->StartPlugins(core.context());
    if (core.server->Plugins == nullptr) return base::Error("the plugin runtime did not start");
    TRY(base::Ed25519KeyPair key, base::Ed25519Generate());
    plugins::Manager& m = *core.server->Plugins;
    plugins::Flags flags = m.Flags();
    flags.LocalPluginDevelopment = true;
    m.SetFlags(flags);
    RETURN_IF_ERROR(m.EnrollDevKey("bench", base::Base64Encode(key.public_key)));
    for (int i = 0; i < plugins; i++) {
      TRY(std::string pkg, plugins::Build({{"manifest.json", manifest(pluginID(i))}}, "bench", key.private_key));
      plugins::InstallOptions o;
      o.ApproveRequired = true;
      o.Enable = true;
      o.Source = "LOCAL_DEV";
      plugins::InstallResult r = m.Install(core.context(), pkg, o);
      if (!r.Status.ok()) return base::Error(r.Status.Text());
    }
    return base::Ok();
  };
  return core.Start(std::move(spec));
}

// The administrator's session cookie ("name=value"), or "".
std::string signIn(const hubkit::HubCore& core) {
  base::HttpRequest login;
  login.method = "POST";
  login.url = core.url + "/api/v1/auth/login";
  login.headers.Set("Content-Type", "application/json");
  login.body = std::string(R"({"username":"admin","password":")") + hubkit::kAdminPassword + R"("})";
  auto signedIn = base::NewHttpClient()->Do(base::Context::Background(), login);
  std::string cookie = signedIn.ok() ? signedIn->headers.Get("Set-Cookie") : "";
  return cookie.substr(0, cookie.find(';'));
}

int serve(const std::string& dir, int plugins) {
  hubkit::HubCore core;
  if (base::Status st = startHub(core, dir, plugins); !st.ok()) {
    std::fprintf(stderr, "hub: %s\n", st.error().message().c_str());
    return 1;
  }
  const std::string cookie = signIn(core);
  std::string tokens;
  for (int i = 0; i < plugins; i++) {
    plugins::SessionPtr session = core.server->Plugins->Session(pluginID(i));
    if (session == nullptr || !session->Storage().Set("k", R"({"n":1,"text":"stored"})").ok()) {
      std::fprintf(stderr, "%s is not running\n", pluginID(i).c_str());
      return 1;
    }
    tokens += session->Token() + "\n";
  }
  if (cookie.empty() || !base::WriteFileAtomic(dir + "/tokens.txt", tokens).ok() ||
      !base::WriteFileAtomic(dir + "/cookie.txt", cookie + "\n").ok() ||
      !base::WriteFileAtomic(dir + "/url.txt", core.url + "\n").ok()) {
    std::fprintf(stderr, "could not write the hub's details\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
  }
  core.Stop();
  return 0;
}

int bench(int seconds, int clients) {
  auto tmp = base::TempDir::Make("pluginapi-bench-");
  if (!tmp.ok()) return 1;
  hubkit::HubCore core;
  if (base::Status st = startHub(core, tmp->path(), kPlugins); !st.ok()) {
    std::fprintf(stderr, "hub: %s\n", st.error().message().c_str());
    return 1;
  }
  const std::string cookie = signIn(core);
  if (cookie.empty()) {
    std::fprintf(stderr, "no session\n");
    return 1;
  }

  std::vector<base::HttpRequest> calls;
  for (int i = 0; i < kPlugins; i++) {
    plugins::SessionPtr session = core.server->Plugins->Session(pluginID(i));
    if (session == nullptr) {
      std::fprintf(stderr, "%s is not running\n", pluginID(i).c_str());
      return 1;
    }
    base::HttpRequest gateway;
    gateway.method = "POST";
    gateway.url = core.url + "/plugin-api/v1/call";
    gateway.headers.Set("Authorization", "Bearer " + session->Token());
    gateway.headers.Set("Content-Type", "application/json");
    gateway.body = R"({"op":"rooms.list"})";
    calls.push_back(std::move(gateway));
  }
  base::HttpRequest rooms;
  rooms.url = core.url + "/api/v1/rooms";
  rooms.headers.Set("Cookie", cookie);

  Run a = load(seconds, clients, calls);
  Run b = load(seconds, clients, {rooms});
  std::printf("%d clients, %d s each\n", clients, seconds);
  std::printf("rooms.list via the gateway: %.0f calls/s, p50 %.2f ms, p99 %.2f ms, %ld failed\n", a.perSecond, a.p50,
              a.p99, a.failures);
  std::printf("GET /api/v1/rooms:          %.0f calls/s, p50 %.2f ms, p99 %.2f ms, %ld failed\n", b.perSecond, b.p50,
              b.p99, b.failures);
  std::printf("ratio (gateway / route): %.2f in calls per second\n", b.perSecond > 0 ? a.perSecond / b.perSecond : 0);
  core.Stop();
  return a.failures + b.failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "serve") return serve(argv[2], argc > 3 ? std::max(1, std::atoi(argv[3])) : 1000);
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int clients = argc > 2 ? std::max(1, std::atoi(argv[2])) : 8;
  return bench(seconds, clients);
}
