// The Xiaomi Home apply in process over a Home Assistant that answers from memory: the
// backup files, the updates sent, the restart after a closed cloud session, bad input.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "api/guard.h"
#include "api/server.h"
#include "base/files.h"
#include "base/http.h"
#include "ha/client_stub.h"
#include "ha/wire.h"
#include "setup/store.h"

namespace tarvel::api {
namespace {

class RepairHA : public ha::StubClient {
 public:
  std::vector<std::string> sent;  // command types and REST paths, in order
  std::mutex mu;
  base::Result<base::Json> Command(const base::Context&, base::Json c) override {
    std::lock_guard<std::mutex> lock(mu);
    const std::string type = c["type"].string_value();
    sent.push_back(type == "config/entity_registry/update" ? type + " " + ha::EncodeJson(c) : type);
    if (type == "config/entity_registry/list")
      return base::ParseJson(
          R"([{"entity_id":"light.lamp","unique_id":"xiaomi_home.lamp","platform":"xiaomi_home","config_entry_id":"E1","disabled_by":"user"},)"
          R"({"entity_id":"switch.plug","unique_id":"switch.plug","platform":"xiaomi_home","config_entry_id":"E1","disabled_by":null}])");
    if (type == "config/entity_registry/update") return base::Json::Object();
    if (type == "config_entries/get") return base::ParseJson(R"([{"entry_id":"E1","created_at":1700000000}])");
    if (type == "search/related")
      return base::ParseJson(c["item_id"].string_value() == "light.lamp_2" ? R"({"automation":["wake"]})" : "{}");
    if (type == "system_log/list") return base::ParseJson(R"([{"message":["Session Closed"],"name":"custom_components.Xiaomi_Home"}])");
    return base::Error("unknown command");
  }
  base::Status REST(const base::Context&, std::string_view method, std::string_view path, const base::Json*,
                    base::Json*) override {
    std::lock_guard<std::mutex> lock(mu);
    sent.push_back(std::string(method) + " " + std::string(path));
    return base::Ok();
  }
};

class RepairRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.emplace(*base::TempDir::Make("repairs-"));
    s_.Setup = std::make_shared<setup::Store>(tmp_->path());
    s_.ha = &ha_;
    s_.repairSettle = std::chrono::milliseconds(0);
    s_.need = [this](int, base::Handler h) -> base::Handler {
      return [this, h](base::ResponseWriter& w, base::Request& req) {
        req.SetValue(kPrincipalKey, caller_);
        h(w, req);
      };
    };
  }
  base::ResponseRecorder apply(std::string body, std::string type = "application/json") {
    base::Request req = base::NewRequest("POST", "/api/v1/repairs/xiaomi-home", std::move(body));
    req.headers.Set("Content-Type", type);
    return s_.serveInProcess(std::move(req));
  }
  std::vector<std::string> backups() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(tmp_->Join("backups"), ec))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::optional<base::TempDir> tmp_;
  RepairHA ha_;
  Server s_{Config{}, base::Logger(base::DiscardSink())};
  auth::Principal caller_ = [] {
    auth::Principal p;
    p.Kind = "user";
    p.Name = "owner";
    return p;
  }();
};

TEST_F(RepairRoutes, ApplyBacksUpThenUpdatesReloadsAndRestarts) {
  base::ResponseRecorder rec = apply("{}");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  const std::vector<std::string> files = backups();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(rec.body().find(R"("backup":")" + files[0] + "\""), std::string::npos) << rec.body();
  EXPECT_NE(rec.body().find(R"("restarted":true)"), std::string::npos) << rec.body();
  struct stat st {};
  ASSERT_EQ(::stat(tmp_->Join("backups").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(tmp_->Join("backups/" + files[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  base::Json doc = *base::ParseJson(base::ReadFile(tmp_->Join("backups/" + files[0])).value_or(""));
  EXPECT_EQ(doc["entities"].size(), 2u);
  EXPECT_EQ(doc["entities"][1]["disabled_by"].is_null(), true);
  std::vector<std::string> updates;
  for (const std::string& x : ha_.sent)
    if (x.rfind("config/entity_registry/update", 0) == 0 || x.rfind("POST", 0) == 0) updates.push_back(x);
  EXPECT_EQ(updates, (std::vector<std::string>{
                         R"(config/entity_registry/update {"type":"config/entity_registry/update","entity_id":"light.lamp","disabled_by":null,"new_entity_id":"light.lamp_2"})",
                         "POST /api/config/config_entries/entry/E1/reload", "POST /api/services/homeassistant/restart"}));

  // A second apply in the same second keeps the first backup.
  ASSERT_EQ(apply("{}").code(), 200);
  EXPECT_GE(backups().size(), 2u);
  // Only skip actions named: nothing is applied.
  ha_.sent.clear();
  rec = apply(R"({"only":["switch.plug"]})");
  EXPECT_NE(rec.body().find(R"("applied":[],"failed":[])"), std::string::npos) << rec.body();
  EXPECT_EQ(std::count_if(ha_.sent.begin(), ha_.sent.end(), [](const std::string& x) { return x.rfind("POST", 0) == 0; }), 0);
}

TEST_F(RepairRoutes, ApplyRefusesBadBodiesAndAFailedBackup) {
  base::ResponseRecorder rec = apply("{}", "text/plain");
  EXPECT_EQ(rec.code(), 400);
  EXPECT_NE(rec.body().find("send the aliases (optional) and the actions to apply"), std::string::npos);
  ASSERT_TRUE(base::WriteFileDurable(tmp_->Join("backups"), "x").ok());
  rec = apply("{}");
  EXPECT_EQ(rec.code(), 500);
  EXPECT_NE(rec.body().find(R"("code":"backup_failed","message":"could not back up the entity registry: )"),
            std::string::npos)
      << rec.body();
  for (const std::string& x : ha_.sent) EXPECT_EQ(x.rfind("config/entity_registry/update", 0), std::string::npos);
}

}  // namespace
}  // namespace tarvel::api
