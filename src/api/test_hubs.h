// Hubs for tests of several nodes: a server over a store of lights, a fake cluster
// store, recorded service calls, and the caller the route guard lets through.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/guard.h"
#include "api/node_channel.h"
#include "api/server.h"
#include "api/test_cluster.h"
#include "base/http_server.h"
#include "base/log.h"
#include "base/netconn.h"
#include "store/store.h"
#include "tnp/session.h"

namespace tarvel::api {

inline bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

// A store holding the entities of a snapshot with their states; a name without a
// domain is a light ("light." + name).
inline std::unique_ptr<store::Store> homeOf(const std::vector<std::pair<std::string, std::string>>& lights) {
  auto st = store::Store::New(nullptr, base::Logger(base::DiscardSink()));
  model::Snapshot snap;
  for (const auto& [name, state] : lights) {
    ha::State s;
    s.entity_id = name.find('.') == std::string::npos ? "light." + name : name;
    s.state = state;
    s.attributes = base::Json::Object();
    s.last_changed = base::Time::Unix(1700000000);
    snap.States[s.entity_id] = s;
  }
  st->Install(snap);
  return st;
}

struct Hub {
  Hub(std::string id, std::vector<std::pair<std::string, std::string>> lights)
      : home(homeOf(lights)),
        server(std::make_unique<Server>(Config{}, base::Logger(base::DiscardSink()))),
        cluster(std::make_shared<FakeCluster>(id, "home secret")) {
    server->store = home.get();
    server->Cluster = cluster;
    server->serviceHook = [this](const base::Context&, std::string_view domain, std::string_view service,
                                 const std::vector<std::string>& entities, const base::Json&) -> base::Status {
      calls.push_back(std::string(domain) + "." + std::string(service) + " " + entities.front());
      return failCalls ? base::Error("the light did not answer") : base::Ok();
    };
    server->need = [this](int, base::Handler h) -> base::Handler {
      return [this, h](base::ResponseWriter& w, base::Request& req) {
        req.SetValue(kPrincipalKey, who);
        h(w, req);
      };
    };
  }
  void Serve() {
    auto h = server->Handler();
    ASSERT_TRUE(h.ok());
    auto l = base::HttpServer::Listen({}, *h);
    ASSERT_TRUE(l.ok());
    http = std::move(*l);
    url = "http://" + http->address();
  }
  ~Hub() {
    if (http) http->Stop();
  }
  std::unique_ptr<store::Store> home;
  std::unique_ptr<Server> server;
  std::shared_ptr<FakeCluster> cluster;
  std::unique_ptr<base::HttpServer> http;
  std::string url;
  std::vector<std::string> calls;
  bool failCalls = false;
  // The caller every guarded route sees.
  auth::Principal who{"user", "u1", "ann", auth::kScopeControl, false, std::nullopt};
};

// A request served in process through the whole chain (the home proxy included).
inline base::ResponseRecorder call(Hub& h, const std::string& method, const std::string& path,
                                   const std::string& body = "") {
  base::Request req = base::NewRequest(method, path, body);
  if (!body.empty()) req.headers.Set("Content-Type", "application/json");
  return h.server->serveInProcess(std::move(req));
}

// A node session between two hubs: from's peer link to the node to, whose side hands
// each stream from opens to serve, on a thread of its own.
class PeerLink {
 public:
  PeerLink(Server& from, std::string to, std::function<void(const tnp::StreamPtr&)> serve) {
    auto pair = base::SocketPair();
    EXPECT_TRUE(pair.ok());
    if (!pair.ok()) return;
    tnp::SessionPtr mine = tnp::Session::New(pair->first, {}, 1);
    theirs_ = tnp::Session::New(pair->second, {}, 2);
    threads_.emplace_back([&from, to, mine] { servePeer(from, mine, to, false); });
    threads_.emplace_back([this, serve] {
      for (base::Result<tnp::StreamPtr> st = theirs_->Accept(); st.ok(); st = theirs_->Accept())
        streams_.emplace_back([serve, s = *st] { serve(s); });
    });
  }
  ~PeerLink() { Close(); }
  // Ends the session and waits for every task of it.
  void Close() {
    if (theirs_) (void)theirs_->Close();
    for (std::thread& t : threads_) t.join();
    for (std::thread& t : streams_) t.join();
    threads_.clear();
    streams_.clear();
  }

 private:
  tnp::SessionPtr theirs_;
  std::vector<std::thread> threads_, streams_;
};

}  // namespace tarvel::api
