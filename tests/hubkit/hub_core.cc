#include "hub_core.h"

#include "api/reply.h"
#include "api/lab.h"
#include "auth/auth.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/recover.h"
#include "live/engine.h"
#include "setup/store.h"

namespace tarvel::hubkit {

HubCore::~HubCore() {
  Stop();
  // The server and the player reach into the store; the store goes last.
  http.reset();
  server.reset();
  player.reset();
  sink.reset();
  store.reset();
}

base::Status HubCore::Start(HubSpec spec) {
  spec_ = std::move(spec);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;

  auth::Config c = api::LabAuthConfig(spec_.dir);
  RETURN_IF_ERROR(base::WriteFileAtomic(c.SessionKeyFile, spec_.sessionKey));
  if (!spec_.intelToken.empty()) {
    c.IntelligenceTokenHashFile = base::JoinPath(spec_.dir, "intelligence_token_hash");
    RETURN_IF_ERROR(base::WriteFileAtomic(c.IntelligenceTokenHashFile, base::Sha256Hex(spec_.intelToken)));
  }

  store = store::Store::New(spec_.ha, spec_.log);
  sink = std::make_unique<store::ReplaySink>(store.get());

  server = std::make_unique<api::Server>(api::LabConfig(), spec_.log);
  server->store = store.get();
  server->ha = spec_.ha;
  server->clock = spec_.clock;
  server->liveClock = spec_.liveClock;
  server->setupDir = spec_.dir;
  server->Setup = std::make_shared<setup::Store>(spec_.dir);
  server->auth = std::make_shared<auth::Authenticator>(c, spec_.clock);
  server->auth->hash_iterations = spec_.hashIterations;
  if (!spec_.adminPassword.empty()) RETURN_IF_ERROR(server->auth->SetAdminPassword(spec_.adminPassword));

  // The live world first, so that the engine sees the home's first snapshot.
  server->StartLive(ctx_);
  if (spec_.load) Load();

  base::HttpServerOptions options = spec_.http;
  // One byte over the largest package body, so that the store's own limit answers a
  // package that is too large, with its message.
  options.max_body_bytes = (64ull << 20) + 1;
  options.port = spec_.port;
  // The hub's handler starts on the network thread and hands what may block to workers;
  // the slot keeps that, waiting only for a request that comes before setup is done.
  TRY(http, base::HttpServer::Listen(options, base::NonBlocking([slot = slot_](base::ResponseWriter& w,
                                                                               base::Request& req) {
        std::shared_ptr<const base::Handler> h;
        {
          std::unique_lock<std::mutex> lock(slot->mu);
          slot->cv.wait(lock, [&] { return slot->handler != nullptr; });
          h = slot->handler;
        }
        (*h)(w, req);
      })));
  url = "http://" + http->address();
  // Plugins find the Plugin API on the port just bound, also those that setup starts.
  server->SetPluginAPIURL(http->address());
  base::Status st = spec_.setup ? spec_.setup() : base::Ok();
  base::Result<base::Handler> h = st.ok() ? server->Handler() : base::Result<base::Handler>(st.error());
  base::Handler serve = h.ok() ? *h : [](base::ResponseWriter& w, base::Request&) {
    api::writeError(w, 503, "unavailable", "the hub did not start");
  };
  {
    std::lock_guard<std::mutex> lock(slot_->mu);
    slot_->handler = std::make_shared<const base::Handler>(std::move(serve));
  }
  slot_->cv.notify_all();
  return h.ok() ? base::Ok() : base::Status(h.error());
}

void HubCore::Load() {
  replay::Case c;
  c.Name = spec_.caseName;
  c.Start = spec_.start;
  c.Initial = replay::SyntheticHome();
  if (spec_.home) spec_.home(c.Initial);
  c.Steps = spec_.steps;
  home = c.Initial;
  player = std::make_unique<replay::Player>(c, sink.get());
  // The replay tells the store, not its listeners, that Home Assistant is there.
  if (server->Live) {
    server->Live->StoreConnected(true);
    server->Live->Tick();
  }
}

void HubCore::Go(std::string name, std::function<void(const base::Context&)> fn) {
  std::lock_guard<std::mutex> g(tasksMu_);
  tasks_.emplace_back([this, name = std::move(name), fn = std::move(fn)] {
    base::RunRecovered(spec_.log, name, [&] { fn(ctx_); });
  });
}

void HubCore::Stop() {
  if (http) http->Stop();
  if (cancel_) cancel_();
  std::vector<std::thread> tasks;
  {
    std::lock_guard<std::mutex> g(tasksMu_);
    tasks.swap(tasks_);
  }
  for (std::thread& t : tasks) t.join();
}

}  // namespace tarvel::hubkit
