// The one builder of the whole hub for tests: the gtest Hub (hubkit.h) and the hubdev
// executable (tests/hubdev) both assemble their hub here, so they serve the same hub.
//
// Start builds, in this order: the sign-in component (administrator "admin" with the
// given password; session_key, admin_password_hash and members.json in the directory,
// which is also the setup directory), the home state store on the given Home Assistant
// client with its replay sink, the Server with the lab's fixed configuration (version
// "0.2.50-lab", deployment "home", Home Assistant mode "external"), then plays the home
// (the lab's synthetic home, changed by `home`) through the replay player, binds
// 127.0.0.1, tells the server the Plugin API's address on that port, runs `setup` and
// serves the hub's handler. A request that arrives while `setup` runs (from a plugin that
// setup started) waits until the handler serves. The live world starts (Server::StartLive, with the flags of live_flags.json
// in dir) before the home is played; after playing it, the engine is told that Home
// Assistant is connected and ticks once, as the lab does.
//
// The hub has a context of its own: background work started with Go runs until Stop
// cancels it, and Stop waits for that work; the live world's tasks run on it too.
//
// Lifetime: the client and clocks named in the spec must outlive the HubCore. Stop (or
// the destructor) stops serving first, so nothing the handler reaches may be destroyed
// before it. Start is called once, from one thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/server.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/http_server.h"
#include "base/log.h"
#include "base/result.h"
#include "ha/client.h"
#include "replay/replay.h"
#include "store/store.h"

namespace tarvel::hubkit {

inline constexpr const char* kAdminPassword = "right-password";

struct HubSpec {
  std::string dir;  // sign-in files and the setup directory; must exist
  std::string sessionKey = std::string(40, 'k');  // written to dir/session_key
  std::string adminPassword = kAdminPassword;  // "": no administrator password file
  // The intelligence service's bearer token; its SHA-256 is written to
  // dir/intelligence_token_hash for the sign-in component. "" for none.
  std::string intelToken;
  int hashIterations = 10000;  // PBKDF2 count of new hashes (the least a hash may have)
  ha::Client* ha = nullptr;    // the hub's Home Assistant client
  const base::Clock* clock = nullptr;      // sign-in and the hub's own rules; the wall clock when null
  const base::Clock* liveClock = nullptr;  // the live engine's clock; the wall clock when null
  base::Logger log = base::Logger(base::DiscardSink());
  int port = 0;  // 0: a free port
  // The HTTP server's other settings (time-outs, limits); its port is `port`.
  base::HttpServerOptions http = {};

  bool load = true;  // play the home before serving (else Load does, later)
  std::string caseName = "hubkit";
  base::Time start = base::Time::Unix(1700000000);  // the replay's start
  // Changes the synthetic home before it is played (extra entities, labels, ...).
  std::function<void(replay::Registry&)> home = nullptr;
  std::vector<replay::Step> steps = {};  // played one at a time through player->Step()
  // Runs once the server is built (and the home played), knows its address and before it
  // serves: what is set here is seen by every request. An error stops Start.
  std::function<base::Status()> setup = {};
};

class HubCore {
 public:
  HubCore() = default;
  ~HubCore();
  HubCore(const HubCore&) = delete;
  HubCore& operator=(const HubCore&) = delete;

  base::Status Start(HubSpec spec);
  // Plays the home now (when started with load false).
  void Load();

  // The hub's context; it ends with Stop.
  const base::Context& context() const { return ctx_; }
  // Runs fn on a thread of its own with the hub's context, crashes logged; Stop waits
  // for it.
  void Go(std::string name, std::function<void(const base::Context&)> fn);
  // Stops serving, ends the hub's context and waits for the work started with Go.
  // Safe to call twice.
  void Stop();

  std::unique_ptr<store::Store> store;
  std::unique_ptr<store::ReplaySink> sink;
  std::unique_ptr<replay::Player> player;
  std::unique_ptr<api::Server> server;
  std::unique_ptr<base::HttpServer> http;
  std::string url;        // "http://127.0.0.1:PORT"
  replay::Registry home;  // the home as played

 private:
  HubSpec spec_;
  base::Context ctx_ = base::Context::Background();
  std::function<void()> cancel_;
  // The hub's handler once setup has run; requests wait for it.
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::shared_ptr<const base::Handler> handler;  // guarded by mu
  };
  std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
  std::mutex tasksMu_;
  std::vector<std::thread> tasks_;  // guarded by tasksMu_
};

}  // namespace tarvel::hubkit
