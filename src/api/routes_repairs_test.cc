// The Xiaomi Home apply in process over a Home Assistant that answers from memory: the
// backup files, the updates sent, the restart after a closed cloud session, bad input.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "api/ai.h"
#include "api/ai_agent.h"
#include "api/guard.h"
#include "api/server.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/http.h"
#include "ha/client_stub.h"
#include "ha/wire.h"
#include "setup/store.h"

namespace tarvel::api {
namespace {

// Answers each Home Assistant command from memory and records what was sent, so the tests can
// check the exact order of registry updates, reloads and restarts. Both entry points take mu
// before touching sent.
class RepairHA : public ha::StubClient {
 public:
  std::vector<std::string> sent;  // command types and REST paths, in order
  bool sessionClosed = true;       // whether the system log shows Xiaomi Home's session closed
  // light.lamp is disabled by the user and has a xiaomi_home-prefixed unique id. switch.plug is
  // enabled and its unique id equals its entity id. The first test expects light.lamp to be
  // re-enabled and renamed to light.lamp_2, and switch.plug to be left alone.
  std::string registry =
      R"([{"entity_id":"light.lamp","unique_id":"xiaomi_home.lamp","platform":"xiaomi_home","config_entry_id":"E1","disabled_by":"user"},)"
      R"({"entity_id":"switch.plug","unique_id":"switch.plug","platform":"xiaomi_home","config_entry_id":"E1","disabled_by":null}])";
  std::mutex mu;
  base::Result<base::Json> Command(const base::Context&, base::Json c) override {
    std::lock_guard<std::mutex> lock(mu);
    const std::string type = c["type"].string_value();
    // Registry updates are recorded with their full encoded command, so a test can compare every
    // field sent. Other commands are recorded by type alone.
    sent.push_back(type == "config/entity_registry/update" ? type + " " + ha::EncodeJson(c) : type);
    if (type == "config/entity_registry/list") return base::ParseJson(registry);
    if (type == "config/entity_registry/update") return base::Json::Object();
    if (type == "config_entries/get") return base::ParseJson(R"([{"entry_id":"E1","created_at":1700000000}])");
    // Only the new id light.lamp_2 is reported as used by an automation, which feeds the plan's
    // "referenced" map.
    if (type == "search/related")
      return base::ParseJson(c["item_id"].string_value() == "light.lamp_2" ? R"({"automation":["wake"]})" : "{}");
    // When sessionClosed is false, the same words come from a different logger. This shows that
    // the restart depends on where the message comes from as well as what it says.
    if (type == "system_log/list")
      return base::ParseJson(sessionClosed ? R"([{"message":["Session Closed"],"name":"custom_components.Xiaomi_Home"}])"
                                           : R"([{"message":["session closed"],"name":"homeassistant.core"}])");
    // Any other command fails, so a new command the route starts sending surfaces as an error
    // instead of passing silently.
    return base::Error("unknown command");
  }
  base::Status REST(const base::Context&, std::string_view method, std::string_view path, const base::Json*,
                    base::Json*) override {
    std::lock_guard<std::mutex> lock(mu);
    // REST calls such as the entry reload and the restart are recorded as "METHOD path" and always
    // succeed.
    sent.push_back(std::string(method) + " " + std::string(path));
    return base::Ok();
  }
};

class RepairRoutes : public ::testing::Test {
 protected:
  // Each test gets its own temporary directory for the setup store, so backups land under
  // tmp_/backups and never mix between tests.
  void SetUp() override {
    tmp_.emplace(*base::TempDir::Make("repairs-"));
    s_.Setup = std::make_shared<setup::Store>(tmp_->path());
    s_.ha = &ha_;
    // A zero settle time keeps the apply from pausing while the tests run.
    s_.repairSettle = std::chrono::milliseconds(0);
    s_.clock = &clock_;
    // The required scope is ignored: every guarded route runs with caller_ as its principal.
    s_.need = [this](int, base::Handler h) -> base::Handler {
      return [this, h](base::ResponseWriter& w, base::Request& req) {
        req.SetValue(kPrincipalKey, caller_);
        h(w, req);
      };
    };
  }
  // Posts the body to the Xiaomi Home repair route in process, with a JSON content type unless the
  // test passes another.
  base::ResponseRecorder apply(std::string body, std::string type = "application/json") {
    base::Request req = base::NewRequest("POST", "/api/v1/repairs/xiaomi-home", std::move(body));
    req.headers.Set("Content-Type", type);
    return s_.serveInProcess(std::move(req));
  }
  // Returns backup file names sorted. A missing backups directory gives an empty list, because the
  // error lands in ec instead of throwing.
  std::vector<std::string> backups() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(tmp_->Join("backups"), ec))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Optional because the directory is only made in SetUp, after the fixture is constructed.
  std::optional<base::TempDir> tmp_;
  base::ManualClock clock_;  // 2023-11-14 22:13:20 UTC, standing still
  RepairHA ha_;
  Server s_{Config{}, base::Logger(base::DiscardSink())};
  auth::Principal caller_ = [] {
    auth::Principal p;
    p.Kind = "user";
    p.Name = "owner";
    return p;
  }();
};

// First apply, with the log showing a closed session: one backup, one registry update, a reload of
// entry E1, then a restart.
TEST_F(RepairRoutes, ApplyBacksUpThenUpdatesReloadsAndRestarts) {
  base::ResponseRecorder rec = apply("{}");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  const std::vector<std::string> files = backups();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(rec.body().find(R"("backup":")" + files[0] + "\""), std::string::npos) << rec.body();
  EXPECT_NE(rec.body().find(R"("restarted":true)"), std::string::npos) << rec.body();
  struct stat st {};
  ASSERT_EQ(::stat(tmp_->Join("backups").c_str(), &st), 0);
  // The backups directory is owner-only (0700) and each backup file is owner read/write (0600).
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(tmp_->Join("backups/" + files[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  base::Json doc = *base::ParseJson(base::ReadFile(tmp_->Join("backups/" + files[0])).value_or(""));
  // The backup keeps both entities as listed, including switch.plug's null disabled_by.
  EXPECT_EQ(doc["entities"].size(), 2u);
  EXPECT_EQ(doc["entities"][1]["disabled_by"].is_null(), true);
  std::vector<std::string> updates;
  // Keeps only registry updates and POSTs, dropping the list, get, search and log reads.
  for (const std::string& x : ha_.sent)
    if (x.rfind("config/entity_registry/update", 0) == 0 || x.rfind("POST", 0) == 0) updates.push_back(x);
  EXPECT_EQ(updates, (std::vector<std::string>{
                         R"(config/entity_registry/update {"type":"config/entity_registry/update","entity_id":"light.lamp","disabled_by":null,"new_entity_id":"light.lamp_2"})",
                         "POST /api/config/config_entries/entry/E1/reload", "POST /api/services/homeassistant/restart"}));

  // The name carries the manual clock's time to the second, so a clock that stands still makes the
  // next applies collide on it.
  EXPECT_EQ(files[0], "entity-registry-20231114-221320.json");
  // Two more applies in the same second keep the earlier backups; no closed session, no
  // restart.
  ha_.sessionClosed = false;
  ha_.sent.clear();
  rec = apply("{}");
  // A second backup in the same second gets "-2", and the third gets "-3". Sorting puts the
  // suffixed names before the plain one, because '-' sorts before '.'.
  EXPECT_NE(rec.body().find(R"("backup":"entity-registry-20231114-221320-2.json","restarted":false)"), std::string::npos)
      << rec.body();
  EXPECT_EQ(std::count(ha_.sent.begin(), ha_.sent.end(), "POST /api/services/homeassistant/restart"), 0);
  EXPECT_EQ(std::count(ha_.sent.begin(), ha_.sent.end(), "POST /api/config/config_entries/entry/E1/reload"), 1);
  ASSERT_EQ(apply("{}").code(), 200);
  EXPECT_EQ(backups(), (std::vector<std::string>{"entity-registry-20231114-221320-2.json",
                                                 "entity-registry-20231114-221320-3.json",
                                                 "entity-registry-20231114-221320.json"}));
  // Only skip actions named: nothing is applied.
  ha_.sent.clear();
  // switch.plug's only action is a skip, so applied and failed stay empty and neither a reload nor
  // a restart is posted.
  rec = apply(R"({"only":["switch.plug"]})");
  EXPECT_NE(rec.body().find(R"("applied":[],"failed":[])"), std::string::npos) << rec.body();
  EXPECT_EQ(std::count_if(ha_.sent.begin(), ha_.sent.end(), [](const std::string& x) { return x.rfind("POST", 0) == 0; }), 0);
}

TEST_F(RepairRoutes, ApplyRefusesBadBodiesAndAFailedBackup) {
  // A non-JSON content type is refused with 400 before any backup or update.
  base::ResponseRecorder rec = apply("{}", "text/plain");
  EXPECT_EQ(rec.code(), 400);
  EXPECT_NE(rec.body().find("send the aliases (optional) and the actions to apply"), std::string::npos);
  // A regular file at the backups path keeps the backup from being written. The route must then
  // answer 500 backup_failed and send no update.
  ASSERT_TRUE(base::WriteFileDurable(tmp_->Join("backups"), "x").ok());
  rec = apply("{}");
  EXPECT_EQ(rec.code(), 500);
  EXPECT_NE(rec.body().find(R"("code":"backup_failed","message":"could not back up the entity registry: )"),
            std::string::npos)
      << rec.body();
  for (const std::string& x : ha_.sent) EXPECT_EQ(x.rfind("config/entity_registry/update", 0), std::string::npos);
}

// Three fixes among 128 entities: the plan tool counts them all and lists the first 120
// actions, fixes first; the apply tool holds one change naming the count, and holds
// nothing once nothing is left to fix.
TEST_F(RepairRoutes, ToolsCountCutAndHold) {
  // Reopens the registry list without its closing bracket, so more entries can be appended. For
  // example, "[A,B]" becomes "[A,B".
  std::string reg = "[" + ha_.registry.substr(1, ha_.registry.size() - 2);
  // Two more user-disabled entities with xiaomi_home-prefixed unique ids, which makes three fixes
  // together with light.lamp.
  for (const char* id : {"switch.a", "switch.b"})
    reg += std::string(R"(,{"entity_id":")") + id + R"(","unique_id":"xiaomi_home.)" + id +
           R"(","platform":"xiaomi_home","config_entry_id":"E1","disabled_by":"user","created_at":1600000000})";
  std::string fillers;
  // Enabled sensors whose unique ids equal their entity ids; the plan lists them only as skips.
  for (int i = 0; i < 125; ++i)
    fillers += R"(,{"entity_id":"sensor.f)" + std::to_string(i) + R"(","unique_id":"sensor.f)" + std::to_string(i) +
               R"(","platform":"xiaomi_home","config_entry_id":"E1","disabled_by":null})";
  ha_.registry = reg + fillers + "]";
  std::vector<AiTool> tools = xiaomiRepairTools(s_);
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0].Name, "xiaomi_home_repair_plan");
  EXPECT_EQ(tools[1].Name, "xiaomi_home_repair_apply");
  EXPECT_TRUE(tools[1].Acts);
  EXPECT_EQ(tools[0].Scope, 2);
  AiCall call;
  call.server = &s_;
  call.principal = caller_;
  base::Result<base::Json> plan = tools[0].Run(base::Context::Background(), call, base::Json::Object());
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  // The count covers all fixes even though the actions list is cut to 120. Fixes come first, so
  // index 2 is switch.b and index 3 is the first skip.
  EXPECT_EQ((*plan)["toFix"].Int64().value_or(-1), 3);
  ASSERT_EQ((*plan)["actions"].size(), 120u);
  EXPECT_EQ((*plan)["actions"][2]["entityId"].string_value(), "switch.b");
  EXPECT_EQ((*plan)["actions"][3]["action"].string_value(), "skip");
  EXPECT_EQ(ha::EncodeJson((*plan)["referenced"]), R"({"light.lamp_2":["automation wake"]})");

  // The apply tool changes nothing yet. It leaves one pending confirmation on the call's trail.
  base::Result<base::Json> held = tools[1].Run(base::Context::Background(), call, base::Json::Object());
  ASSERT_TRUE(held.ok()) << held.error().message();
  EXPECT_EQ((*held)["status"].string_value(), "waiting for the person to confirm (a button is shown)");
  std::vector<ai::Pending> pending = call.trail->lists().pending;
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].Text, "🔧 Xiaomi Home: 3");
  for (const std::string& x : ha_.sent) EXPECT_EQ(x.rfind("config/entity_registry/update", 0), std::string::npos);

  // Registry of sensors only; substr(1) drops the leading comma of the first filler.
  ha_.registry = "[" + fillers.substr(1) + "]";
  // A fresh call, so its trail starts with nothing pending.
  AiCall later;
  later.server = &s_;
  later.principal = caller_;
  held = tools[1].Run(base::Context::Background(), later, base::Json::Object());
  ASSERT_TRUE(held.ok()) << held.error().message();
  EXPECT_EQ((*held)["status"].string_value(), "nothing to fix");
  EXPECT_TRUE(later.trail->lists().pending.empty());
}

}  // namespace
}  // namespace tarvel::api
