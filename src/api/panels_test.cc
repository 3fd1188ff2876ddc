#include "api/panels.h"

#include <gtest/gtest.h>

#include <functional>

#include "api/guard.h"
#include "api/server.h"
#include "base/files.h"

namespace tarvel::api {
namespace {

const std::string kKey = "light.living_ceiling";

PanelControl control(std::string id, std::string kind) {
  PanelControl c;
  c.ID = std::move(id);
  c.Kind = std::move(kind);
  c.Entity = kKey;
  return c;
}

DevicePanel basePanel() {
  DevicePanel p;
  p.Version = 1;
  p.Device = kKey;
  p.Hero = control("main", "light");
  p.Controls = {control("power", "power"), control("level", "slider")};
  return p;
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Panels, ValidPanelHoldsEveryRule) {
  struct Case {
    const char* what;
    std::function<void(DevicePanel&, std::string& key)> change;
    bool valid;
  };
  auto first = [](DevicePanel& p) -> PanelControl& { return p.Controls[0]; };
  const Case cases[] = {
      {"the base panel", [](DevicePanel&, std::string&) {}, true},
      {"no hero", [](DevicePanel& p, std::string&) { p.Hero.reset(); }, true},
      {"version 2", [](DevicePanel& p, std::string&) { p.Version = 2; }, false},
      {"device differs from the key", [](DevicePanel& p, std::string&) { p.Device = "light.other"; }, false},
      {"key with a capital", [](DevicePanel& p, std::string& k) { k = p.Device = "light.Living"; }, false},
      {"key without a dot", [](DevicePanel& p, std::string& k) { k = p.Device = "light_living"; }, false},
      {"key of 120 after the dot", [](DevicePanel& p, std::string& k) { k = p.Device = "light." + repeat("a", 120); }, true},
      {"key of 121 after the dot", [](DevicePanel& p, std::string& k) { k = p.Device = "light." + repeat("a", 121); }, false},
      {"40 controls",
       [](DevicePanel& p, std::string&) {
         p.Controls.clear();
         for (int i = 0; i < 40; ++i) p.Controls.push_back(control("c" + std::to_string(i), "button"));
       },
       true},
      {"41 controls",
       [](DevicePanel& p, std::string&) {
         p.Controls.clear();
         for (int i = 0; i < 41; ++i) p.Controls.push_back(control("c" + std::to_string(i), "button"));
       },
       false},
      {"two controls with one id", [](DevicePanel& p, std::string&) { p.Controls[1].ID = "power"; }, false},
      {"the hero's id on a control", [](DevicePanel& p, std::string&) { p.Hero->ID = "power"; }, true},
      {"hero of kind slider", [](DevicePanel& p, std::string&) { p.Hero->Kind = "slider"; }, false},
      {"hero of kind modes", [](DevicePanel& p, std::string&) { p.Hero->Kind = "modes"; }, false},
      {"hero of kind toggle", [](DevicePanel& p, std::string&) { p.Hero->Kind = "toggle"; }, false},
      {"hero of kind button", [](DevicePanel& p, std::string&) { p.Hero->Kind = "button"; }, false},
      {"hero of kind figure", [](DevicePanel& p, std::string&) { p.Hero->Kind = "figure"; }, true},
      {"control of an unknown kind", [&](DevicePanel& p, std::string&) { first(p).Kind = "knob"; }, false},
      {"an invalid hero", [](DevicePanel& p, std::string&) { p.Hero->Entity = "nothing"; }, false},
      {"empty id", [&](DevicePanel& p, std::string&) { first(p).ID = ""; }, false},
      {"id of 40 bytes", [&](DevicePanel& p, std::string&) { first(p).ID = repeat("i", 40); }, true},
      {"id of 41 bytes", [&](DevicePanel& p, std::string&) { first(p).ID = repeat("i", 41); }, false},
      {"entity with a capital", [&](DevicePanel& p, std::string&) { first(p).Entity = "Light.x"; }, false},
      {"title of 40 Chinese characters", [&](DevicePanel& p, std::string&) { first(p).Title = repeat("灯", 40); }, true},
      {"title of 41 characters", [&](DevicePanel& p, std::string&) { first(p).Title = repeat("a", 41); }, false},
      {"attribute of 61 bytes", [&](DevicePanel& p, std::string&) { first(p).Attribute = repeat("a", 61); }, false},
      {"service", [&](DevicePanel& p, std::string&) { first(p).Service = "light.turn_on"; }, true},
      {"service lock.unlock", [&](DevicePanel& p, std::string&) { first(p).Service = "lock.unlock"; }, false},
      {"service lock.open", [&](DevicePanel& p, std::string&) { first(p).Service = "lock.open"; }, false},
      {"service alarm disarm",
       [&](DevicePanel& p, std::string&) { first(p).Service = "alarm_control_panel.alarm_disarm"; }, false},
      {"service with a capital", [&](DevicePanel& p, std::string&) { first(p).Service = "Light.turn_on"; }, false},
      {"service of 61 after the dot",
       [&](DevicePanel& p, std::string&) { first(p).Service = "light." + repeat("s", 61); }, false},
      {"field", [&](DevicePanel& p, std::string&) { first(p).Field = "brightness_pct"; }, true},
      {"field beginning with a digit", [&](DevicePanel& p, std::string&) { first(p).Field = "9x"; }, false},
      {"min 5 max 5", [&](DevicePanel& p, std::string&) { first(p).Min = 5, first(p).Max = 5; }, false},
      {"min 6 max 5", [&](DevicePanel& p, std::string&) { first(p).Min = 6, first(p).Max = 5; }, false},
      {"min 1 max 5", [&](DevicePanel& p, std::string&) { first(p).Min = 1, first(p).Max = 5; }, true},
      {"min alone", [&](DevicePanel& p, std::string&) { first(p).Min = 5; }, true},
      {"unit of 12 bytes", [&](DevicePanel& p, std::string&) { first(p).Unit = repeat("u", 12); }, true},
      {"unit of 13 bytes", [&](DevicePanel& p, std::string&) { first(p).Unit = repeat("u", 13); }, false},
      {"40 options of 60 characters",
       [&](DevicePanel& p, std::string&) { first(p).Options.assign(40, repeat("选", 60)); }, true},
      {"41 options", [&](DevicePanel& p, std::string&) { first(p).Options.assign(41, "o"); }, false},
      {"an option of 61 characters", [&](DevicePanel& p, std::string&) { first(p).Options = {repeat("o", 61)}; },
       false},
      {"optionsAttribute of 61 bytes",
       [&](DevicePanel& p, std::string&) { first(p).OptionsAttribute = repeat("a", 61); }, false},
      {"labels at their limits",
       [&](DevicePanel& p, std::string&) { first(p).Labels = {{repeat("键", 60), repeat("值", 40)}}; }, true},
      {"41 labels",
       [&](DevicePanel& p, std::string&) {
         for (int i = 0; i < 41; ++i) first(p).Labels["k" + std::to_string(i)] = "v";
       },
       false},
      {"label key of 61 characters", [&](DevicePanel& p, std::string&) { first(p).Labels = {{repeat("k", 61), "v"}}; },
       false},
      {"label value of 41 characters",
       [&](DevicePanel& p, std::string&) { first(p).Labels = {{"k", repeat("v", 41)}}; }, false},
  };
  for (const Case& c : cases) {
    DevicePanel p = basePanel();
    std::string key = kKey;
    c.change(p, key);
    EXPECT_EQ(validPanel(p, key), c.valid) << c.what;
  }
}

TEST(Panels, JsonFormOmitsWhatIsEmpty) {
  DevicePanel p = basePanel();
  p.Controls[1].Min = 0;
  p.Controls[1].Labels = {{"on", "开"}};
  auto text = base::ToJson(p);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"version":1,"device":"light.living_ceiling","hero":{"id":"main","kind":"light",)"
            R"("entity":"light.living_ceiling"},"controls":[{"id":"power","kind":"power","entity":)"
            R"("light.living_ceiling"},{"id":"level","kind":"slider","entity":"light.living_ceiling",)"
            R"("min":0,"labels":{"on":"开"}}]})");
}

// The file: one space of indent; an entry that does not decode costs only itself, and
// the next write sets the damaged file aside before replacing it.
TEST(Panels, FileKeepsWhatDecodesAndSetsADamagedFileAside) {
  auto dir = base::TempDir::Make("panels-");
  ASSERT_TRUE(dir.ok());
  std::string path = dir->Join("panels.json");

  Panels none = loadPanels(path);
  EXPECT_TRUE(none.byKey.empty());
  EXPECT_FALSE(none.damaged);

  Panels one;
  one.byKey[kKey] = basePanel();
  ASSERT_TRUE(savePanels(path, one).ok());
  std::string text = *base::ReadFile(path);
  EXPECT_EQ(text.substr(0, 40), "{\n \"light.living_ceiling\": {\n  \"version\"");
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(loadPanels(path).byKey.size(), 1u);

  ASSERT_TRUE(base::WriteFileAtomic(path, R"({"a.b":{"version":"x"},"c.d":{"version":1,"device":"c.d"}})").ok());
  Panels partly = loadPanels(path);
  EXPECT_TRUE(partly.damaged);
  ASSERT_EQ(partly.byKey.size(), 1u);
  EXPECT_EQ(partly.byKey.begin()->first, "c.d");

  ASSERT_TRUE(base::WriteFileAtomic(path, "{not json").ok());
  Panels broken = loadPanels(path);
  EXPECT_TRUE(broken.damaged);
  EXPECT_TRUE(broken.byKey.empty());
  broken.byKey[kKey] = basePanel();
  ASSERT_TRUE(savePanels(path, broken).ok());
  auto entries = base::ReadDir(dir->path());
  ASSERT_TRUE(entries.ok());
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "panels.json");
  EXPECT_EQ(names[1].rfind("panels.json.damaged-", 0), 0u) << names[1];
  EXPECT_EQ(*base::ReadFile(dir->Join(names[1])), "{not json");
  EXPECT_EQ(loadPanels(path).byKey.size(), 1u);
}

// Without a data directory nothing can be stored: a PUT is refused before its body is
// read, a DELETE fails as its write does, and reads find no panels.
TEST(Panels, WithoutADataDirectory) {
  Server s(Config{}, base::Logger(base::DiscardSink()));
  s.need = [](int, base::Handler h) -> base::Handler {
    return [h](base::ResponseWriter& w, base::Request& req) {
      auth::Principal admin;
      admin.Kind = "user";
      admin.Name = "admin";
      admin.Scope = auth::kScopeAdmin;
      req.SetValue(kPrincipalKey, admin);
      h(w, req);
    };
  };
  auto call = [&](std::string_view method, std::string_view path, std::string body = "") {
    base::Request req = base::NewRequest(method, path, std::move(body));
    req.headers.Set("Content-Type", "application/json");
    return s.serveInProcess(std::move(req));
  };
  base::ResponseRecorder r = call("PUT", "/api/v1/device-panels/light.x", "{");
  EXPECT_EQ(r.code(), 409);
  EXPECT_EQ(r.body(), "{\"error\":{\"code\":\"unavailable\",\"message\":\"not available here\"}}\n");
  r = call("DELETE", "/api/v1/device-panels/light.x");
  EXPECT_EQ(r.code(), 500);
  EXPECT_EQ(r.body(), "{\"error\":{\"code\":\"internal\",\"message\":\"the hub has no data directory\"}}\n");
  r = call("GET", "/api/v1/device-panels");
  EXPECT_EQ(r.body(), "{\"panels\":{}}\n");
  EXPECT_EQ(call("GET", "/api/v1/device-panels/light.x").code(), 404);
}

}  // namespace
}  // namespace tarvel::api

namespace tarvel::api {
namespace {

// The example panels of docs/device-panels.md ("<!-- panel KEY -->" before a JSON block)
// decode strictly and are valid under their keys.
TEST(Panels, DocumentedExamplesAreValid) {
  auto text = base::ReadFile(std::string(TARVEL_SOURCE_DIR) + "/docs/device-panels.md");
  ASSERT_TRUE(text.ok()) << text.error().message();
  const std::string mark = "<!-- panel ";
  int examples = 0;
  for (std::size_t at = text->find(mark); at != std::string::npos; at = text->find(mark, at + 1)) {
    const std::size_t keyEnd = text->find(" -->", at);
    const std::string key = text->substr(at + mark.size(), keyEnd - at - mark.size());
    const std::size_t open = text->find("```json\n", keyEnd);
    const std::size_t close = text->find("```", open + 8);
    ASSERT_NE(close, std::string::npos);
    DevicePanel p;
    base::Status st = base::DecodeJson(text->substr(open + 8, close - open - 8), p);
    ASSERT_TRUE(st.ok()) << key << ": " << st.error().message();
    EXPECT_TRUE(validPanel(p, key)) << key;
    ++examples;
  }
  EXPECT_GT(examples, 0);
}

}  // namespace
}  // namespace tarvel::api
