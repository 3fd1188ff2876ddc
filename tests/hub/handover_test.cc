// The home handover through the hub: the refusals in their order (a developer token,
// the confirmation word, the new password's length, the current password and its
// throttle), then a whole handover that ends every session, empties the household's
// data and keeps the home, read back through the preview; and the care settings'
// refusals.
#include <gtest/gtest.h>

#include <atomic>

#include <string>
#include <vector>

#include "api/server.h"
#include "auth/auth.h"
#include "base/files.h"
#include "base/json.h"
#include "devapi/devapi.h"
#include "api/developer.h"
#include "hubkit.h"

namespace tarvel::hubkit {
namespace {

base::Json parse(const Reply& r) { return base::ParseJson(r.body).value(); }

std::string code(const Reply& r) {
  base::Result<base::Json> j = base::ParseJson(r.body);
  const base::Json* e = j.ok() ? j->Find("error") : nullptr;
  return e != nullptr ? (*e)["code"].string_value() : "";
}

std::string body(const std::string& password, const std::string& confirm, const std::string& next) {
  base::Json b = base::Json::Object();
  b.Set("password", password);
  b.Set("confirm", confirm);
  b.Set("newPassword", next);
  return base::ToJson(b).value();
}

void put(Hub& hub, const std::string& rel, const std::string& data) {
  std::string path = hub.dir.Join(rel);
  ASSERT_TRUE(base::MkdirAll(base::DirName(path), 0700).ok());
  ASSERT_TRUE(base::WriteFileAtomic(path, data).ok());
}

// A hub with a developer store, stopped before the hub goes.
struct DevHub {
  DevHub()
      : hub({.load = false, .setup = [this](Hub& h) {
               devapi::StoreOptions so;
               so.clock = &h.clock;
               dev = devapi::Store::Open(h.dir.Join("developer.json"), so);
               api::attachDeveloper(*h.server, dev);
               dev->Start(h.store.get());
             }}) {}
  ~DevHub() {
    if (dev) dev->Stop();
  }
  std::shared_ptr<devapi::Store> dev;
  Hub hub;
};

TEST(HubHandover, RefusalsComeInOrderAndChangeNothing) {
  DevHub h;
  Hub& hub = h.hub;
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  ASSERT_EQ(hub.Send("POST", "/api/v1/members", R"({"name":"kid","password":"kid-password"})").status, 201);
  auto post = [&](const std::string& b) { return hub.Send("POST", "/api/v1/handover", b); };

  // A developer token, even with the administrator's scope, never hands a home over.
  Reply made = hub.Send("POST", "/api/v1/developer/tokens", R"({"name":"ci","scope":"admin"})");
  ASSERT_EQ(made.status, 201) << made.body;
  std::string token = parse(made)["token"].string_value();
  Reply byToken = hub.Curl("-X POST -H " + ShellQuote("Authorization: Bearer " + token) +
                               " -H 'Content-Type: application/json' --data-binary " +
                               ShellQuote(body(kAdminPassword, "HANDOVER", "new-owner-pw")) + " " +
                               ShellQuote(hub.url + "/api/v1/handover"),
                           "");
  EXPECT_EQ(byToken.status, 403);
  EXPECT_EQ(byToken.body,
            R"({"error":{"code":"people_only","message":"sign in on the server with the administrator password to hand )"
            R"(the home over"}})" "\n");

  EXPECT_EQ(code(post("{\"confirm\":")), "bad_request");
  Reply r = post(body("wrong-password", "hand over", "new-owner-pw"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":{"code":"confirm","message":"type the confirmation word"}})" "\n");
  // The word is taken without case and spaces around; the wrong password comes next.
  for (const char* word : {"handover", " Handover\t", "移交"})
    EXPECT_EQ(code(post(body("wrong-password", word, "new-owner-pw"))), "wrong_password") << word;
  // A short new password is refused before the current one is checked.
  r = post(body("wrong-password", "HANDOVER", "7-bytes"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":{"code":"weak_password","message":"password must be 8 to 256 characters"}})" "\n");
  EXPECT_EQ(code(post(body("wrong-password", "HANDOVER", std::string(257, 'p')))), "weak_password");
  r = post(body("wrong-password", "HANDOVER", std::string(256, 'p')));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":{"code":"wrong_password","message":"the current password is not correct"}})" "\n");
  // The fifth failure locks the address out, the right password included.
  EXPECT_EQ(post(body("wrong-password", "HANDOVER", "new-owner-pw")).status, 400);
  r = post(body(kAdminPassword, "HANDOVER", "new-owner-pw"));
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, R"({"error":{"code":"throttled","message":"too many failed attempts, try again later"}})" "\n");

  EXPECT_EQ(hub.server->auth->Members().size(), 1u);
  EXPECT_EQ(h.dev->Tokens().size(), 1u);
  EXPECT_EQ(hub.Get("/api/v1/handover").status, 200) << "still signed in";
}

TEST(HubHandover, EndsEverySessionAndKeepsTheHome) {
  DevHub h;
  Hub& hub = h.hub;
  std::atomic<bool> backupAsked = false;  // set by the hook on a handler thread
  hub.server->securitySources.CanApply = [] { return true; };
  hub.server->securitySources.RequestFile = [&](std::string_view action) {
    backupAsked = action == "backup";
    return backupAsked.load();
  };
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  ASSERT_EQ(hub.Send("POST", "/api/v1/members", R"({"name":"kid","password":"kid-password"})").status, 201);
  ASSERT_EQ(hub.Login("kid", "kid-password").status, 200);
  ASSERT_EQ(hub.Send("POST", "/api/v1/developer/tokens", R"({"name":"ci","scope":"read"})").status, 201);
  ASSERT_TRUE(hub.server->auth->NewRecoveryCodes().ok());
  for (const char* f : {"incidents.json", "care.json", "ai_key", "plugin_secrets/x.json", "events/2026-01-01.jsonl",
                        "intel/zones.json", "ha_token", "spatial.json", "plugins/state.json"})
    put(hub, f, "{}");

  // A presence simulation under way, as its runner keeps it.
  hub.server->light.WithSim([](api::SimState& sim) {
    sim.Plan = {{1140, "light.living", true}, {1380, "light.living", false}};
    sim.PlanFor = "2026-03-01";
    sim.Source = "routines";
    sim.LastMin = 1140;
    sim.Active = true;
    sim.AwaySince = base::Time::Unix(1772300000);
    sim.OnBySim = {"light.living"};
  });

  base::Json preview = parse(hub.Get("/api/v1/handover"));
  EXPECT_EQ(preview["members"].Int64(), 1);
  EXPECT_EQ(preview["tokens"].Int64(), 1);
  EXPECT_EQ(preview["recoveryCodes"].Int64(), 8);
  EXPECT_TRUE(preview["canBackup"].bool_value());
  EXPECT_EQ(base::ToJson(preview["files"]).value(), R"(["care.json","incidents.json"])");
  // The intelligence's folder holds only the learned zones, which stay: nothing of it to
  // remove.
  std::vector<std::string> remove;
  for (const base::Json& item : preview["plan"]["remove"].items()) remove.push_back(item["path"].string_value());
  EXPECT_EQ(remove, (std::vector<std::string>{"care.json", "incidents.json", "events", "plugin_secrets", "ai_key"}));
  EXPECT_EQ(base::ToJson(preview["plan"]["flagged"]).value(),
            R"([{"path":"ha_token","class":"device_credential","what":"Tarvel's Home Assistant token: create a new one )"
            R"(in Home Assistant if the old owner may have it"}])");
  EXPECT_EQ(preview["notes"].size(), 3u);

  Reply r = hub.Send("POST", "/api/v1/handover", body(kAdminPassword, " HANDOVER ", "new-owner-pw"));
  ASSERT_EQ(r.status, 200) << r.body;
  // The five items the preview listed.
  EXPECT_EQ(r.body, R"({"done":{"backup":true,"members":1,"tokens":true,"files":5}})" "\n");
  EXPECT_TRUE(backupAsked);
  EXPECT_TRUE(hub.server->light.Sim() == api::SimState{}) << "the simulation forgets the old household";

  // Every old session is over; the new password signs in.
  EXPECT_EQ(hub.Get("/api/v1/handover").status, 401);
  EXPECT_EQ(hub.Get("/api/v1/home", "kid").status, 401);
  EXPECT_EQ(hub.Login("admin", kAdminPassword, "admin").status, 401);
  ASSERT_EQ(hub.Login("admin", "new-owner-pw", "admin").status, 200);

  preview = parse(hub.Get("/api/v1/handover"));
  EXPECT_EQ(preview["members"].Int64(), 0);
  EXPECT_EQ(preview["tokens"].Int64(), 0);
  EXPECT_EQ(preview["recoveryCodes"].Int64(), 0);
  EXPECT_FALSE(preview["questions"].bool_value());
  // What the running components keep is emptied and so nothing to remove: the event log
  // without day files, the home controls at their defaults (their file stays), the
  // intelligence with its zones only.
  EXPECT_EQ(base::ToJson(preview["files"]).value(), "[]");
  EXPECT_EQ(base::ToJson(preview["plan"]["remove"]).value(), "[]");
  EXPECT_TRUE(base::Exists(hub.dir.Join("home_controls.json")));
  EXPECT_EQ(base::ReadDir(hub.dir.Join("events")).value().size(), 0u);
  EXPECT_EQ(base::ReadDir(hub.dir.Join("intel")).value().size(), 1u);
  // The leave-home check's settings are written out as it forgets its last result.
  std::vector<std::string> keep;
  for (const base::Json& item : preview["plan"]["keep"].items()) keep.push_back(item["path"].string_value());
  EXPECT_EQ(keep, (std::vector<std::string>{"spatial.json", "guardian/leave.json", "plugins/state.json"}));
  EXPECT_EQ(preview["plan"]["flagged"].size(), 1u);
  EXPECT_TRUE(base::Exists(hub.dir.Join("intel/zones.json"))) << "the learned zones stay with the home";
  EXPECT_FALSE(base::Exists(hub.dir.Join("plugin_secrets")));
}

TEST(HubCare, RefusalsAndNoDataDirectory) {
  Hub hub({.load = false, .setup = [](Hub& h) { h.server->setupDir.clear(); }});
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  auto put = [&](const std::string& b) { return hub.Send("PUT", "/api/v1/care", b); };
  const std::string shape =
      R"({"error":{"code":"bad_request","message":"a name of at most 20 characters, at most 60 sensors"}})" "\n";
  EXPECT_EQ(put(R"({"person":"123456789012345678901"})").body, shape);
  std::string sixtyOne = "[";
  for (int i = 0; i <= 60; i++) sixtyOne += std::string(i ? "," : "") + "\"light.l" + std::to_string(i) + "\"";
  EXPECT_EQ(put(R"({"entities":)" + sixtyOne + "]}").body, shape);
  EXPECT_EQ(put(R"({"morningBy":"9:30"})").body,
            R"({"error":{"code":"bad_request","message":"morningBy is HH:MM"}})" "\n");
  Reply r = put(R"({"enabled":true,"person":"  二十个字以内的名字  ","morningBy":"ab:cd"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, R"({"error":{"code":"unavailable","message":"not available here"}})" "\n");
  EXPECT_EQ(code(put("[1]")), "bad_request");
  EXPECT_EQ(hub.Send("PUT", "/api/v1/care", "{}", "").status, 401);
}

}  // namespace
}  // namespace tarvel::hubkit
