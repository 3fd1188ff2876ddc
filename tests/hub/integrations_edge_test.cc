// Plugins where Home Assistant runs, in edge mode: the hub asks the edge agent through
// its edge link (a fake here) instead of the plugins service, and relays the agent's
// answer; and the restart of Home Assistant that a change needs.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "edge/hub.h"
#include "hubkit.h"

namespace tarvel::hubkit {
namespace {

// An edge link whose agent answers with the next scripted reply.
class FakeEdge : public edge::Hub {
 public:
  base::Result<std::string> Request(const base::Context&, std::string_view type, std::string_view plugin) override {
    std::lock_guard<std::mutex> lock(mu_);
    asked.push_back(std::string(type) + " " + std::string(plugin));
    if (replies.empty()) return base::Error(edge::kNoAgent);
    std::string r = replies.front();
    replies.erase(replies.begin());
    return r;
  }
  // The hub may ask from its own threads at any time: the script and the record are
  // only touched under the lock.
  void Script(std::vector<std::string> next) {
    std::lock_guard<std::mutex> lock(mu_);
    replies = std::move(next);
  }
  std::vector<std::string> Asked() {
    std::lock_guard<std::mutex> lock(mu_);
    return asked;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> replies;  // guarded by mu_
  std::vector<std::string> asked;    // guarded by mu_
};

TEST(HubIntegrationsEdge, TheEdgeAgentCarriesThePluginOperations) {
  auto edge = std::make_shared<FakeEdge>();
  Hub hub({.load = false, .setup = [&](Hub& h) {
             h.server->cfg.HAMode = "edge";
             h.server->Edge = edge;
           }});
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  edge->Script({
      R"({"ok":true,"data":{"plugins":[{"id":"xiaomi_home","installed":false}],"canInstall":true}})",
      R"({"ok":false,"error":{"code":"busy","message":"an install is running"}})",
  });
  Reply list = hub.Get("/api/v1/plugins");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, R"({"plugins":[{"id":"xiaomi_home","installed":false}],"canInstall":true,)"
                       R"("restartRequired":false,"mode":"edge"})" "\n");
  // The agent's refusal is 422 with its error unchanged, and changes nothing.
  Reply refused = hub.Send("POST", "/api/v1/plugins/xiaomi_home/install", "");
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.body, R"({"error":{"code":"busy","message":"an install is running"}})");
  EXPECT_EQ(hub.Get("/api/v1/plugins").body,
            R"({"plugins":[],"canInstall":false,"reason":"no Tarvel Edge is connected","restartRequired":false})" "\n");
  edge->Script({R"({"ok":true,"data":{"installed":"xiaomi_home"}})"});
  Reply done = hub.Send("DELETE", "/api/v1/plugins/xiaomi_home", "");
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.body, R"({"installed":"xiaomi_home"})");
  Reply gone = hub.Send("POST", "/api/v1/plugins/sonoff/install", "");
  EXPECT_EQ(gone.status, 502);
  EXPECT_EQ(gone.body, R"({"error":{"code":"plugins_unavailable","message":"no Tarvel Edge is connected"}})" "\n");
  EXPECT_EQ(edge->Asked(), (std::vector<std::string>{"plugins.list ", "plugins.install xiaomi_home", "plugins.list ",
                                                   "plugins.remove xiaomi_home", "plugins.install sonoff"}));

  // The removal asked for a restart; a refused restart keeps the flag, an accepted one
  // clears it.
  EXPECT_EQ(hub.Get("/api/v1/plugins").body,
            R"({"plugins":[],"canInstall":false,"reason":"no Tarvel Edge is connected","restartRequired":true})" "\n");
  hub.ha.SetServiceError("home_assistant_error: not now");
  Reply refusedRestart = hub.Send("POST", "/api/v1/homeassistant/restart", "");
  EXPECT_EQ(refusedRestart.status, 502);
  EXPECT_EQ(refusedRestart.body, R"({"error":{"code":"backend_error","message":"home_assistant_error: not now"}})" "\n");
  EXPECT_NE(hub.Get("/api/v1/plugins").body.find(R"("restartRequired":true)"), std::string::npos);
  hub.ha.SetServiceError("");
  Reply restart = hub.Send("POST", "/api/v1/homeassistant/restart", "");
  EXPECT_EQ(restart.status, 202);
  EXPECT_NE(hub.Get("/api/v1/plugins").body.find(R"("restartRequired":false)"), std::string::npos);
  std::vector<FakeClient::Call> calls = hub.ha.Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().domain + "." + calls.back().service, "homeassistant.restart");
}

}  // namespace
}  // namespace tarvel::hubkit
