/*
 * Tests the three update tools against a server whose store holds a fixed snapshot of entities and
 * which has no Home Assistant connection. Each test calls a tool through run(), which builds a
 * fresh AiCall as an admin, and reads the summary the call filed through pending(). Holding tools
 * are checked for the waiting reply and for their summary text in four languages. Confirmation is
 * driven by taking the held entry and calling its Do, which reaches the real install route in
 * process. The job then fails at its backup step, and update_status is expected to report that.
 */
#include <gtest/gtest.h>

#include <thread>

#include "api/ai_agent.h"
#include "api/held.h"
#include "api/server.h"
#include "api/updates.h"
#include "base/json.h"
#include "base/log.h"
#include "store/store.h"

namespace tarvel::api {
namespace {

// The exact JSON the tools return for kWaiting, compared as text.
constexpr char kWaitingReply[] = "{\"status\":\"waiting for the person to confirm (a button is shown)\"}";

class UpdateTools : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<Server>(Config{}, base::Logger(base::DiscardSink()));
    home_ = store::Store::New(nullptr, base::Logger(base::DiscardSink()));
    // update.a is complete; update.b has a numeric version and no name; update.c has
    // supported_features 0, which the install route refuses; update.off is off; light.x is not an
    // update; the thirty long Chinese names push the install summary past its byte cap.
    model::Snapshot snap;
    auto add = [&snap](std::string id, std::string state, std::string attrs) {
      ha::State st;
      st.entity_id = id;
      st.state = std::move(state);
      st.attributes = *base::ParseJson(attrs);
      snap.States[st.entity_id] = st;
    };
    add("update.a", "on", R"({"friendly_name":"Router","latest_version":"2.1","supported_features":1})");
    add("update.b", "on", R"({"latest_version":7})");
    add("update.c", "on", R"({"friendly_name":"Camera","latest_version":"9","supported_features":0})");
    add("update.off", "off", R"({"friendly_name":"Done","supported_features":1})");
    add("light.x", "on", "{}");
    for (int i = 0; i < 30; ++i)
      add("update.long" + std::to_string(i), "on", R"({"friendly_name":"客厅的网关固件","latest_version":"1.0"})");
    home_->Install(snap);
    // The server only points at home_. home_ is destroyed before server_, so TearDown clears the
    // pointer first and the server never holds a dangling store.
    server_->store = home_.get();
    for (const AiTool& t : updateTools(*server_)) tools_[t.Name] = t;
  }
  void TearDown() override { server_->store = nullptr; }

  // The tool's result as JSON text, or its error.
  std::string run(const std::string& name, const std::string& args, const std::string& lang = "en") {
    // Each run starts from a fresh AiCall, so pending() sees only the entries that this run filed.
    call_ = AiCall{};
    call_.server = server_.get();
    call_.principal = admin_;
    call_.lang = lang;
    base::Result<base::Json> got = tools_.at(name).Run(base::Context::Background(), call_, *base::ParseJson(args));
    // Errors come back as "error: " plus the message, so a case can state either outcome as one
    // string.
    if (!got.ok()) return "error: " + got.error().message();
    return *base::ToJson(*got);
  }
  // The pending entry the last call filed.
  ai::Pending pending() {
    ai::TrailLists l = call_.trail->lists();
    // A holding tool files exactly one pending entry per call.
    EXPECT_EQ(l.pending.size(), 1u);
    return l.pending.empty() ? ai::Pending{} : l.pending[0];
  }

  // The held Owner is expected to be "user:admin" for this principal.
  auth::Principal admin_{"user", "", "admin", auth::kScopeAdmin, false, std::nullopt};
  std::unique_ptr<Server> server_;
  std::unique_ptr<store::Store> home_;
  std::map<std::string, AiTool> tools_;
  AiCall call_;
};

TEST_F(UpdateTools, NamesDescriptionsAndSchemas) {
  std::vector<std::string> names;
  for (const AiTool& t : updateTools(*server_)) names.push_back(t.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"install_updates", "update_status", "restore_backup"}));
  struct Case {
    const char* name;
    bool acts;
    const char* desc;
    const char* params;
  } cases[] = {
      {"install_updates", true,
       "Install updates (update.* entity ids from list_updates) the careful way: Home Assistant is backed up first, "
       "they are installed one by one, restarted if needed, and afterwards Tarvel checks that everything that worked "
       "still works (problems are pushed to phones with the backup to restore). The person confirms first. Follow "
       "with update_status.",
       R"({"type":"object","properties":{"entities":{"type":"array","items":{"type":"string"},)"
       R"("description":"update entity ids"}},"required":["entities"]})"},
      {"update_status", false,
       "How the last update run went: backup, installed, failed, and the check afterwards (what stopped working, the "
       "backup id to restore).",
       R"({"type":"object","properties":{},"required":[]})"},
      {"restore_backup", true,
       "Put Home Assistant back to a backup (e.g. the one made before updates, when update_status found problems). "
       "Home Assistant restarts; the history database is kept. The person confirms first.",
       R"({"type":"object","properties":{"backup_id":{"type":"string",)"
       R"j("description":"backup id (update_status → check.backupId)"}},"required":["backup_id"]})j"},
  };
  for (const Case& c : cases) {
    const AiTool& t = tools_.at(c.name);
    EXPECT_EQ(t.Desc, c.desc) << c.name;
    // Params are compared as parsed JSON, so the raw-string split and the spacing of the expected
    // schema don't matter.
    EXPECT_EQ(t.Params, *base::ParseJson(c.params)) << c.name;
    // Every tool has scope 2; only the two that hold changes have Acts set.
    EXPECT_EQ(t.Scope, 2) << c.name;
    EXPECT_EQ(t.Acts, c.acts) << c.name;
    EXPECT_EQ(t.Data, "") << c.name;
    EXPECT_EQ(t.Feature, "") << c.name;
  }
}

TEST_F(UpdateTools, InstallHoldsASummaryInFourLanguages) {
  struct Case {
    const char* lang;
    const char* summary;
  } cases[] = {
      {"zh", "⬆ Router 2.1、update.b （先备份，装完检查）"},
      {"en", "⬆ Router 2.1, update.b  (backup first, check after)"},
      {"ja", "⬆ Router 2.1、update.b （先にバックアップし、あとで確認）"},
      {"ko", "⬆ Router 2.1, update.b  (먼저 백업하고 설치 후 확인)"},
  };
  for (const Case& c : cases) {
    // The entities are given as one comma-separated string, not an array. argList still yields
    // both ids.
    EXPECT_EQ(run("install_updates", R"({"entities":"update.a, update.b"})", c.lang),
              kWaitingReply)
        << c.lang;
    // update.b has no name and a non-string version, so it appears as its id. The English and
    // Korean suffixes begin with a space, which gives the double space.
    EXPECT_EQ(pending().Text, c.summary) << c.lang;
  }

  std::string many = "[";
  // Builds a JSON array of the thirty update.long ids.
  for (int i = 0; i < 30; ++i) many += std::string(i ? "," : "") + "\"update.long" + std::to_string(i) + "\"";
  ASSERT_EQ(run("install_updates", R"({"entities":)" + many + "]}", "zh").substr(0, 10), R"({"status":)");
  const std::string cut = pending().Text;
  ASSERT_TRUE(cut.ends_with("…")) << cut;
  // Strips the ellipsis the cut appends, leaving only the kept bytes of the summary.
  const std::string kept = cut.substr(0, cut.size() - std::string("…").size());
  std::string whole = "⬆ ";
  for (int i = 0; i < 30; ++i) whole += std::string(i ? "、" : "") + "客厅的网关固件 1.0";
  whole += "（先备份，装完检查）";
  EXPECT_LE(kept.size(), 400u);
  EXPECT_GT(kept.size(), 397u);  // three-byte characters: the cut is at most two bytes short
  // The kept text is an unaltered prefix of the full summary.
  EXPECT_EQ(whole.substr(0, kept.size()), kept);
  // A byte of the form 10xxxxxx continues a UTF-8 character. The byte just past the cut must not
  // be one, so the cut falls between characters.
  EXPECT_NE(static_cast<unsigned char>(whole[kept.size()]) & 0xC0, 0x80) << "cut inside a character";
}

TEST_F(UpdateTools, InstallRefusesWhatItCannotInstall) {
  struct Case {
    const char* args;
    const char* error;
  } cases[] = {
      {R"({"entities":[]})", "error: which updates? (list_updates)"},
      {R"({"entities":", ,"})", "error: which updates? (list_updates)"},
      {R"({"entities":["ha-core"]})", "error: no such update ha-core; call list_updates"},
      {R"({"entities":["tarvel"]})", "error: no such update tarvel; call list_updates"},
      {R"({"entities":["light.x"]})", "error: no such update light.x; call list_updates"},
      {R"({"entities":["update.a","update.off"]})", "error: update.off has nothing to install"},
  };
  for (const Case& c : cases) EXPECT_EQ(run("install_updates", c.args), c.error) << c.args;
  // A refused call holds nothing, even when its first id was valid.
  EXPECT_EQ(server_->held().size(HeldStore::kPending), 0u);
}

TEST_F(UpdateTools, ConfirmingCallsTheInstallRouteInProcess) {
  EXPECT_EQ(run("update_status", "{}"), R"({"status":"no update has run since Tarvel started"})");

  // Home Assistant does not offer this one: the route's refusal is the change's error.
  ASSERT_EQ(run("install_updates", R"({"entities":["update.c"]})").substr(0, 10), R"({"status":)");
  // The install is held even though the route will refuse it; the refusal only appears when the
  // held change is done.
  std::optional<AiHeld> refused = holdTake(*server_, HeldStore::kPending, pending().ID, admin_);
  ASSERT_TRUE(refused);
  base::Result<HeldUndo> st = refused->Do(base::Context::Background());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "Camera cannot be installed from here (Home Assistant does not offer it)");
  // A refused install starts no job.
  EXPECT_FALSE(server_->updates.Current());

  ASSERT_EQ(run("install_updates", R"({"entities":["update.a"]})").substr(0, 10), R"({"status":)");
  std::optional<AiHeld> held = holdTake(*server_, HeldStore::kPending, pending().ID, admin_);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->Owner, "user:admin");
  ASSERT_TRUE(held->Do(base::Context::Background()).ok());
  std::optional<setup::UpdateJob> job = server_->updates.Current();
  ASSERT_TRUE(job);
  // The job lists entity ids, not the names shown in the summary.
  EXPECT_EQ(job->Entities, std::vector<std::string>{"update.a"});

  // Without Home Assistant the backup fails and the job ends; update_status shows it.
  for (int i = 0; i < 500 && !server_->updates.Current()->Final(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The loop above polls for up to 500 × 20 ms, or 10 s, until the job is final, then reads it
  // through the tool.
  base::Json status = *base::ParseJson(run("update_status", "{}"));
  EXPECT_EQ(status["state"].string_value(), "failed");
  // rfind with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(status["message"].string_value().rfind("backup failed, nothing was updated: ", 0), 0u)
      << status["message"].string_value();
}

base::Json idArg(const std::string& id) {
  // The args are built as Json and serialized, so ids with slashes, spaces or no characters at all
  // still make valid JSON.
  base::Json args = base::Json::Object();
  args.Set("backup_id", id);
  return args;
}

TEST_F(UpdateTools, RestoreChecksTheBackupID) {
  // A slash, a space, 81 characters or an empty id are each refused.
  for (const std::string& id : {std::string("a/b"), std::string("a b"), std::string(81, 'x'), std::string()})
    EXPECT_EQ(run("restore_backup", *base::ToJson(idArg(id))), "error: bad backup id") << id;
  struct Case {
    const char* lang;
    const char* summary;
  } cases[] = {
      {"zh", "⏪ 恢复到备份 fake_backup-1.2（Home Assistant 会重启）"},
      {"en", "⏪ restore backup fake_backup-1.2 (Home Assistant restarts)"},
      {"ja", "⏪ バックアップを復元 fake_backup-1.2（Home Assistant が再起動します）"},
      {"ko", "⏪ 백업 복원 fake_backup-1.2 (Home Assistant가 다시 시작돼요)"},
  };
  for (const Case& c : cases) {
    // Spaces around the id are trimmed before the check, and the summary shows the trimmed id.
    EXPECT_EQ(run("restore_backup", R"({"backup_id":" fake_backup-1.2 "})", c.lang),
              kWaitingReply);
    EXPECT_EQ(pending().Text, c.summary) << c.lang;
  }
  // 80 characters is the longest accepted id.
  EXPECT_EQ(run("restore_backup", *base::ToJson(idArg(std::string(80, 'x')))),
            kWaitingReply);
}

}  // namespace
}  // namespace tarvel::api
