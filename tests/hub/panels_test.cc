// Device panels through the hub's routes: the administrator stores checked panels in
// panels.json, everyone signed in reads them, and the file is read again on every
// request.
#include <gtest/gtest.h>

#include <functional>

#include "base/files.h"
#include "base/json.h"
#include "hubkit.h"

namespace tarvel::hubkit {
namespace {

// The device key every panel here is stored under; each control also names it as its entity,
// whatever key the panel itself carries.
const std::string kKey = "light.living_ceiling";
const std::string kPath = "/api/v1/device-panels/";
// The exact body, trailing newline included, that every refused PUT gets: a failed check,
// malformed JSON, a wrong content type or an oversized body all give the same reply.
const std::string kBadPanel =
    "{\"error\":{\"code\":\"bad_panel\",\"message\":\"not a valid device panel (see docs/device-panels.md)\"}}\n";

base::Json control(const std::string& id, const std::string& kind) {
  base::Json c = base::Json::Object();
  c.Set("id", id);
  c.Set("kind", kind);
  c.Set("entity", kKey);
  return c;
}

// A panel for key with a hero and n further controls.
base::Json panel(const std::string& key, int n) {
  base::Json p = base::Json::Object();
  p.Set("version", 1);
  p.Set("device", key);
  base::Json hero = control("main", "light");
  std::string title;
  // Forty characters of three UTF-8 bytes each (120 bytes); the valid panels below carry this hero
  // title, so a title of that length is accepted.
  for (int i = 0; i < 40; ++i) title += "客";
  hero.Set("title", title);
  p.Set("hero", hero);
  base::Json list = base::Json::Array();
  // Kinds alternate by index: with n = 3 the controls are c0 toggle, c1 slider, c2 toggle.
  for (int i = 0; i < n; ++i) list.Push(control("c" + std::to_string(i), i % 2 ? "slider" : "toggle"));
  p.Set("controls", list);
  return p;
}

std::string text(const base::Json& j) { return *base::ToJson(j); }

// Gives "<absent>" when the file cannot be read, so a missing file is told apart from an empty
// one.
std::string panelsFile(Hub& hub) { return base::ReadFile(hub.dir.Join("panels.json")).value_or("<absent>"); }

TEST(HubPanels, AdminStoresAPanelThatEveryoneReads) {
  Hub hub({.load = false});
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  // Forty controls is accepted; the next test shows that 41 is refused.
  base::Json p = panel(kKey, 40);
  base::Json first = p["controls"][0];
  first.Set("service", "light.turn_on");
  first.Set("min", 1);
  first.Set("max", 100);
  first.Set("labels", base::Json::Object());
  // first is a copy, so it has to be written back into the array for the PUT to carry the added
  // fields.
  p.Find("controls")->items()[0] = first;
  // An unknown key is ignored and not stored.
  p.Set("colour", "red");
  Reply r = hub.Send("PUT", kPath + kKey, text(p));
  ASSERT_EQ(r.status, 200) << r.body;
  // The expected reply drops the unknown key and the empty labels object but keeps service, min
  // and max; it is compact JSON plus a newline.
  p.Erase("colour");
  p.Find("controls")->items()[0].Erase("labels");  // empty: left out
  EXPECT_EQ(r.body, text(p) + "\n");
  std::string file = panelsFile(hub);
  // The file starts with the key, then version, device and hero in the order they were set,
  // indented one space per level.
  EXPECT_EQ(file.rfind("{\n \"light.living_ceiling\": {\n  \"version\": 1,\n  \"device\": \"light.living_ceiling\",\n"
                       "  \"hero\": {\n   \"id\": \"main\",",
                       0),
            0u)
      << file;
  // Unlike the replies, the file ends at its closing brace with no newline.
  EXPECT_EQ(file.back(), '}');

  // A member reads the panel and the list, but may not store or delete one.
  ASSERT_EQ(hub.Send("POST", "/api/v1/members", R"({"name":"kid","password":"kid-password"})").status, 201);
  ASSERT_EQ(hub.Login("kid", "kid-password").status, 200);
  r = hub.Get(kPath + kKey, "kid");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, text(p) + "\n");
  r = hub.Get("/api/v1/device-panels", "kid");
  // The list wraps every stored panel in a "panels" object keyed by device key.
  EXPECT_EQ(r.body, "{\"panels\":{\"" + kKey + "\":" + text(p) + "}}\n");
  r = hub.Send("PUT", kPath + kKey, text(p), "kid");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "{\"error\":{\"code\":\"forbidden\",\"message\":\"not allowed for kid\"}}\n");
  EXPECT_EQ(hub.Curl("-X DELETE '" + hub.url + kPath + kKey + "'", "kid").status, 403);
  // An empty user means no session, which gives 401 rather than 403.
  EXPECT_EQ(hub.Get(kPath + kKey, "").status, 401);

  r = hub.Get(kPath + "light.other");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "{\"error\":{\"code\":\"not_found\",\"message\":\"this device uses its built-in page\"}}\n");
  // Deleting a key that has no panel still reports deleted: true.
  r = hub.Curl("-X DELETE '" + hub.url + kPath + "light.other'");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"deleted\":true}\n");
  // The delete of the other key left the stored panel in place.
  EXPECT_EQ(hub.Get(kPath + kKey).status, 200);

  // A panel written by hand is seen at once.
  ASSERT_TRUE(base::WriteFileAtomic(hub.dir.Join("panels.json"), "{\"switch.fan\":" + text(panel("switch.fan", 0)) + "}")
                  .ok());
  // The hand-written file replaced the stored one, and the very next request reads it, so kKey is
  // already gone.
  EXPECT_EQ(hub.Get(kPath + kKey).status, 404);
  EXPECT_EQ(hub.Get(kPath + "switch.fan").status, 200);
  r = hub.Curl("-X DELETE '" + hub.url + kPath + "switch.fan'");
  EXPECT_EQ(r.status, 200);
  // Deleting the last panel leaves an empty object in the file instead of removing the file.
  EXPECT_EQ(panelsFile(hub), "{}");
}

TEST(HubPanels, AnInvalidPanelIsRefusedAndNothingStored) {
  Hub hub({.load = false});
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  // A stored panel first, so that before holds a non-empty file that every refused PUT must leave
  // byte for byte.
  ASSERT_EQ(hub.Send("PUT", kPath + "switch.fan", text(panel("switch.fan", 1))).status, 200);
  const std::string before = panelsFile(hub);

  struct Case {
    const char* what;
    std::string key;
    std::function<void(base::Json&)> change;
  };
  auto firstControl = [](base::Json& p) -> base::Json& { return p.Find("controls")->items()[0]; };
  // A key with a capital or without a dot is refused even when device matches it; min must lie
  // below max, so 5 and 5 fail; the hero may not be a slider.
  const Case cases[] = {
      {"device differs from the key", kKey, [](base::Json& p) { p.Set("device", "light.other"); }},
      {"key with a capital", "light.Living", [](base::Json& p) { p.Set("device", "light.Living"); }},
      {"key without a dot", "light_living", [](base::Json& p) { p.Set("device", "light_living"); }},
      {"41 controls", kKey, [](base::Json& p) { p.Set("controls", panel(kKey, 41)["controls"]); }},
      {"two controls with one id", kKey,
       [](base::Json& p) { p.Find("controls")->items()[1].Set("id", "c0"); }},
      {"a hero of kind slider", kKey, [](base::Json& p) { p.Find("hero")->Set("kind", "slider"); }},
      {"a control using lock.unlock", kKey, [&](base::Json& p) { firstControl(p).Set("service", "lock.unlock"); }},
      {"min 5 with max 5", kKey,
       [&](base::Json& p) {
         firstControl(p).Set("min", 5);
         firstControl(p).Set("max", 5);
       }},
      {"version as text", kKey, [](base::Json& p) { p.Set("version", "1"); }},
      {"not an object", kKey, [](base::Json& p) { p = base::Json::Array(); }},
  };
  for (const Case& c : cases) {
    // Every case starts from a fresh valid panel of three controls, so its one change is the only
    // reason for the refusal.
    base::Json p = panel(kKey, 3);
    c.change(p);
    // The key in the path comes from the case, while the device inside the body is whatever the
    // change set.
    Reply r = hub.Send("PUT", kPath + c.key, text(p));
    EXPECT_EQ(r.status, 400) << c.what;
    EXPECT_EQ(r.body, kBadPanel) << c.what;
  }

  // A valid panel with the wrong content type, malformed JSON and a body over 64 KiB.
  std::string body = hub.dir.Join("panel.json");
  ASSERT_TRUE(base::WriteFileAtomic(body, text(panel(kKey, 3))).ok());
  // The body goes through curl from a file with a text/plain type; the panel itself is valid, so
  // only the content type is refused.
  Reply r = hub.Curl("-X PUT -H 'Content-Type: text/plain' --data-binary @" + ShellQuote(body) + " '" + hub.url + kPath +
                     kKey + "'");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, kBadPanel);
  EXPECT_EQ(hub.Send("PUT", kPath + kKey, "{\"version\":1,").body, kBadPanel);
  base::Json big = panel(kKey, 3);
  // 70000 bytes exceeds 64 KiB (65536); padding is an unknown key that would otherwise be dropped,
  // so only the size makes this fail.
  big.Set("padding", std::string(70000, 'x'));
  EXPECT_EQ(hub.Send("PUT", kPath + kKey, text(big)).body, kBadPanel);

  EXPECT_EQ(panelsFile(hub), before);
}

// With 500 panels stored a new key is refused while a stored one can still be replaced.
TEST(HubPanels, AtMost500Panels) {
  Hub hub({.load = false});
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  std::string file = "{";
  for (int i = 0; i < 500; ++i) {
    std::string key = "light.l" + std::to_string(i);
    // Keys light.l0 to light.l499, each with a panel of zero controls, joined by commas after the
    // first.
    file += (i ? "," : "") + std::string("\"") + key + "\":" + text(panel(key, 0));
  }
  ASSERT_TRUE(base::WriteFileAtomic(hub.dir.Join("panels.json"), file + "}").ok());
  Reply r = hub.Send("PUT", kPath + kKey, text(panel(kKey, 1)));
  EXPECT_EQ(r.status, 507);
  EXPECT_EQ(r.body, "{\"error\":{\"code\":\"too_many\",\"message\":\"too many device panels\"}}\n");
  // light.l7 is already stored, so replacing it is allowed at the limit; its new panel carries c0
  // and c1.
  r = hub.Send("PUT", kPath + "light.l7", text(panel("light.l7", 2)));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_NE(panelsFile(hub).find("\"c1\""), std::string::npos);
  // kKey was not added, since the 507 left the file without it.
  EXPECT_EQ(panelsFile(hub).find("\n \"" + kKey + "\": {"), std::string::npos);
}

// A file damaged by hand is set aside, not overwritten, by the next write.
TEST(HubPanels, ADamagedFileIsSetAsideByTheNextWrite) {
  Hub hub({.load = false});
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  ASSERT_TRUE(base::WriteFileAtomic(hub.dir.Join("panels.json"), "{\"light.a\": {\"version\": 1,").ok());
  Reply r = hub.Get("/api/v1/device-panels");
  // The damaged file reads as no panels at all rather than as an error.
  EXPECT_EQ(r.body, "{\"panels\":{}}\n");
  r = hub.Send("PUT", kPath + kKey, text(panel(kKey, 1)));
  EXPECT_EQ(r.status, 200) << r.body;
  auto entries = base::ReadDir(hub.dir.path());
  ASSERT_TRUE(entries.ok());
  std::string aside;
  for (const auto& e : *entries)
    if (e.name.rfind("panels.json.damaged-", 0) == 0) aside = e.name;
  ASSERT_FALSE(aside.empty());
  EXPECT_EQ(*base::ReadFile(hub.dir.Join(aside)), "{\"light.a\": {\"version\": 1,");
  EXPECT_EQ(hub.Get(kPath + kKey).status, 200);
}

// Without a data directory a PUT is refused.
TEST(HubPanels, WithoutADataDirectoryNothingIsStored) {
  // setupDir is cleared in setup, before any request is served.
  Hub hub({.load = false, .setup = [](Hub& h) { h.server->setupDir = ""; }});
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  Reply r = hub.Send("PUT", kPath + kKey, text(panel(kKey, 1)));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "{\"error\":{\"code\":\"unavailable\",\"message\":\"not available here\"}}\n");
  // The refused PUT created no file.
  EXPECT_EQ(panelsFile(hub), "<absent>");
}

}  // namespace
}  // namespace tarvel::hubkit
