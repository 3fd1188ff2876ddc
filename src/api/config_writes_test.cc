// configWrite over a Home Assistant whose configuration API is a map in memory: the
// action, the name and the author it journals, and nothing journalled on a refusal.
#include "api/config_writes.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "api/guard.h"
#include "api/server.h"
#include "base/encoding.h"
#include "base/files.h"
#include "ha/client_stub.h"
#include "setup/store.h"
#include "store/store.h"

namespace tarvel::api {
namespace {

// Home Assistant's configuration API only: GET, POST and DELETE of stored configurations
// by their path, everything else unconnected.
class ConfigClient : public ha::StubClient {
 public:
  // Stored configurations keyed by the full path that path() builds: GET reads an entry, POST
  // replaces it with the body, DELETE erases it.
  std::map<std::string, base::Json> configs;  // by path; guarded by mu
  // GET calls per path, counting misses too, so the caching test can tell exactly how often each
  // automation's configuration was fetched.
  std::map<std::string, int> gets;            // by path; guarded by mu
  // When set, every non-GET call answers with this error before touching configs, so a refused
  // write leaves the stored map as it was while reads still work.
  std::optional<ha::RESTError> refuseWrites;
  std::mutex mu;

  // The whole call runs under mu, so calls made at the same time see both maps in one state; out
  // may be null for a GET whose answer is not wanted.
  base::Status REST(const base::Context&, std::string_view method, std::string_view path, const base::Json* body,
                    base::Json* out) override {
    const std::string key(path);
    std::lock_guard<std::mutex> lock(mu);
    if (method == "GET") {
      gets[key]++;
      auto it = configs.find(key);
      // A missing configuration answers 404 with a JSON message body, which is how a create
      // (nothing stored yet) looks to configWrite.
      if (it == configs.end()) return ha::RESTError{404, R"({"message":"Resource not found"})"}.ToError();
      if (out != nullptr) *out = it->second;
      return base::Ok();
    }
    // Checked only after the GET branch, so a refusal affects writes and never the lookup of the
    // old configuration.
    if (refuseWrites) return refuseWrites->ToError();
    // Dereferences body; the tests only send POST with a body.
    if (method == "POST") configs[key] = *body;
    if (method == "DELETE") configs.erase(key);
    return base::Ok();
  }
};

class ConfigWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a fresh temporary directory; the setup store is rooted there, and the journal
    // read back below lives in it.
    tmp_.emplace(*base::TempDir::Make("config-write-"));
    server_ = std::make_unique<Server>(Config{}, base::Logger(base::DiscardSink()));
    server_->Setup = std::make_shared<setup::Store>(tmp_->path());
    // server_ is declared after ha_, so it is destroyed first and never holds a dangling pointer
    // to the stub.
    server_->ha = &ha_;
  }
  // The id is escaped so that "a/b" stays one path segment; the stub matches keys exactly, so
  // configWrite must request this same path for the old configuration to be found.
  static std::string path(const std::string& kind, const std::string& id) {
    return "/api/config/" + kind + "/config/" + base::PathEscape(id);
  }

  std::optional<base::TempDir> tmp_;
  ConfigClient ha_;
  std::unique_ptr<Server> server_;
};

TEST_F(ConfigWriteTest, JournalsTheActionNameAndAuthor) {
  struct Case {
    std::string kind, id;
    std::string old;   // the stored configuration; "" for none
    std::string body;  // "" for a delete
    // "-" passes no request at all and expects the author "Tarvel"; "" passes a request without a
    // principal and expects an empty author.
    std::string by;    // "-" for no request, "" for a request without a principal
    std::string action, name;
  };
  // Traced: no stored config gives "create" named by the new alias; an empty new alias falls back
  // to the old alias "Old"; a scene takes its new "name"; a non-string alias with no name falls
  // back to the id "s2"; a delete is named by the stored alias, or by the id when nothing was
  // stored.
  const Case cases[] = {
      {"automation", "new1", "", R"({"alias":"Wake","mode":"single"})", "admin", "create", "Wake"},
      {"automation", "a/b", R"({"alias":"Old"})", R"({"alias":"","mode":"x"})", "", "edit", "Old"},
      {"scene", "s1", R"({"name":"Evening"})", R"({"name":"Night"})", "-", "edit", "Night"},
      {"scene", "s2", R"({"alias":7})", R"({"entities":{}})", "admin", "edit", "s2"},
      {"script", "wake", R"({"alias":"Wake up"})", "", "admin", "delete", "Wake up"},
      {"script", "gone", "", "", "admin", "delete", "gone"},
  };
  for (const Case& c : cases) {
    // ha_ and the journal persist across cases; each case uses its own path, so cases do not see
    // each other's configurations.
    if (!c.old.empty()) ha_.configs[path(c.kind, c.id)] = *base::ParseJson(c.old);
    base::Request req;
    if (!c.by.empty() && c.by != "-") {
      auth::Principal p;
      p.Kind = "user";
      p.Name = c.by;
      req.SetValue(kPrincipalKey, p);
    }
    std::optional<base::Json> body;
    if (!c.body.empty()) body = *base::ParseJson(c.body);
    // The method follows the case: a body means POST, none means DELETE.
    base::Result<std::string> id = configWrite(*server_, base::Context::Background(), c.by == "-" ? nullptr : &req,
                                               body ? "POST" : "DELETE", c.kind, c.id, body ? &*body : nullptr);
    ASSERT_TRUE(id.ok()) << c.id << ": " << id.error().message();
    std::vector<editor::Version> all = editor::LoadVersions(tmp_->path());
    ASSERT_FALSE(all.empty());
    // The journal accumulates over the loop, so the newest entry must belong to this write, which
    // the ID check confirms.
    const editor::Version& v = all.back();
    EXPECT_EQ(v.ID, *id);
    EXPECT_EQ(std::make_tuple(v.Kind, v.Target, v.Action, v.Name, v.By),
              std::make_tuple(c.kind, c.id, c.action, c.name, c.by == "-" ? std::string("Tarvel") : c.by))
        << c.id;
    // Before is null exactly when nothing was stored, and After is null exactly for a delete.
    EXPECT_EQ(v.Before.is_null(), c.old.empty()) << c.id;
    EXPECT_EQ(v.After.is_null(), c.body.empty()) << c.id;
  }
  // Keys are journalled sorted.
  const std::string line = base::ReadFile(tmp_->Join("versions.jsonl")).value_or("");
  // Checked in the raw file text: "alias" comes before "mode", and an empty alias is kept rather
  // than omitted.
  EXPECT_NE(line.find(R"("after":{"alias":"Wake","mode":"single"})"), std::string::npos);
  EXPECT_NE(line.find(R"("after":{"alias":"","mode":"x"},)"), std::string::npos);
}

TEST_F(ConfigWriteTest, ARefusedWriteIsAnsweredAndNotJournalled) {
  ha_.refuseWrites = ha::RESTError{400, R"({"message":"Message malformed"})"};
  base::Json body = *base::ParseJson(R"({"alias":"A"})");
  base::Result<std::string> id =
      configWrite(*server_, base::Context::Background(), nullptr, "POST", "automation", "x", &body);
  ASSERT_FALSE(id.ok());
  // The status of Home Assistant's refusal can be recovered from the returned error, so the caller
  // can answer with the same 400.
  EXPECT_EQ(ha::RESTErrorOf(id.error())->Status, 400);
  // A refused write creates no journal file at all.
  EXPECT_FALSE(base::Exists(tmp_->Join("versions.jsonl")));

  // Without a setup store nothing is journalled and the write still succeeds.
  ha_.refuseWrites.reset();
  server_->Setup = nullptr;
  id = configWrite(*server_, base::Context::Background(), nullptr, "POST", "automation", "x", &body);
  ASSERT_TRUE(id.ok());
  // Without a setup store the returned version id is empty.
  EXPECT_EQ(*id, "");
  EXPECT_TRUE(editor::LoadVersions(journalDir(*server_)).empty());
}

TEST_F(ConfigWriteTest, AutomationConfigsAreFetchedOnceUntilForgotten) {
  // A store with no client, filled only from the installed snapshot below.
  std::unique_ptr<store::Store> home = store::Store::New(nullptr, base::Logger(base::DiscardSink()));
  model::Snapshot snap;
  // Two automations carry an id, "automation.yaml" has none, and the light has id "x"; a
  // configuration is stored under automation/x so that a fetch for the light would be visible in
  // gets.
  for (const auto& [entity, id] : std::vector<std::pair<std::string, std::string>>{
           {"automation.wake", "a1"}, {"automation.odd", "a/2"}, {"automation.yaml", ""}, {"light.lamp", "x"}}) {
    ha::State st;
    st.entity_id = entity;
    st.state = "on";
    if (!id.empty()) st.attributes.Set("id", id);
    snap.States[entity] = st;
  }
  home->Install(snap);
  server_->store = home.get();
  ha_.configs[path("automation", "a1")] = *base::ParseJson(R"({"id":"a1","alias":"Wake"})");
  ha_.configs[path("automation", "a/2")] = *base::ParseJson(R"({"id":"a/2"})");
  ha_.configs[path("automation", "x")] = *base::ParseJson(R"({"id":"x"})");

  // forgetAutomationConfigs takes no server, so the cache does not belong to this fixture; it is
  // cleared first so that this test starts with nothing cached.
  forgetAutomationConfigs();
  std::shared_ptr<const editor::ConfigMap> first = automationConfigs(*server_, base::Context::Background());
  // Two entries: a1 and a/2; the automation without an id and the light are left out.
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ(first->at("a1")["alias"].string_value(), "Wake");
  // A second call returns the same shared map, and gets still shows a single fetch per automation.
  EXPECT_EQ(automationConfigs(*server_, base::Context::Background()), first);
  EXPECT_EQ(ha_.gets, (std::map<std::string, int>{{path("automation", "a1"), 1}, {path("automation", "a/2"), 1}}))
      << "an automation without an id is never fetched";

  forgetAutomationConfigs();
  // After forgetting, a new map is built and a1 is fetched a second time.
  EXPECT_NE(automationConfigs(*server_, base::Context::Background()), first);
  EXPECT_EQ(ha_.gets[path("automation", "a1")], 2);
  // home is destroyed when the test returns, before server_, so the pointer is cleared to keep it
  // from dangling.
  server_->store = nullptr;
}

}  // namespace
}  // namespace tarvel::api
