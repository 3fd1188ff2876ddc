// Home pages through the hub's routes: each signed-in caller keeps its own page in
// dashboards.json, keyed by who it is, with its cards checked.
#include <gtest/gtest.h>

#include "base/files.h"
#include "hubkit.h"

namespace tarvel::hubkit {
namespace {

const std::string kPath = "/api/v1/dashboard";

// Builds the exact error body the hub sends, with its trailing newline, so replies can be compared
// byte for byte; code and message are spliced in unescaped, so neither may hold a quote.
std::string errorBody(const std::string& code, const std::string& message) {
  return "{\"error\":{\"code\":\"" + code + "\",\"message\":\"" + message + "\"}}\n";
}

// "<absent>" stands for a file that cannot be read, which lets a test assert that nothing was ever
// written.
std::string pagesFile(Hub& hub) { return base::ReadFile(hub.dir.Join("dashboards.json")).value_or("<absent>"); }

// The administrator and a member signed in.
void signInBoth(Hub& hub) {
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  // The member is created with the admin's session, so the admin has to sign in first.
  ASSERT_EQ(hub.Send("POST", "/api/v1/members", R"({"name":"kid","password":"kid-password"})").status, 201);
  ASSERT_EQ(hub.Login("kid", "kid-password").status, 200);
}

TEST(HubDashboards, EachCallerKeepsItsOwnPage) {
  Hub hub({.load = false});
  signInBoth(hub);

  // A caller with no stored page gets custom false, an empty card list and the map of card types
  // it may use.
  Reply r = hub.Get(kPath, "kid");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"custom":false,"dashboard":{"cards":[]},"cardTypes":{"activity":true,"camera":true,)"
            R"("cameras":true,"climate":true,"device":true,"devices":true,"energy":true,"greeting":true,)"
            R"("health":true,"notices":true,"people":true,"room":true,"rooms":true,"scenes":true,)"
            R"("suggestions":true}})"
            "\n");

  r = hub.Send("PUT", kPath, R"({"cards":[{"type":"greeting"},{"type":"devices","devices":["light.a","switch.b"],"title":"常用"}]})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            R"({"custom":true,"dashboard":{"cards":[{"type":"greeting"},)"
            R"({"type":"devices","devices":["light.a","switch.b"],"title":"常用"}]}})"
            "\n");
  // Keys are matched without regard to case; unknown ones are ignored.
  r = hub.Send("PUT", kPath, R"({"Cards":[{"TYPE":"rooms","size":"big"}]})", "kid");
  // The echoed page holds only known fields, so "size" is dropped and the card keeps just its
  // type.
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"custom":true,"dashboard":{"cards":[{"type":"rooms"}]}})" "\n");

  // The file puts each caller's page under "user:" plus its name, and indents by one space per
  // level.
  std::string file = pagesFile(hub);
  EXPECT_EQ(file,
            "{\n \"user:admin\": {\n  \"cards\": [\n   {\n    \"type\": \"greeting\"\n   },\n   {\n"
            "    \"type\": \"devices\",\n    \"devices\": [\n     \"light.a\",\n     \"switch.b\"\n    ],\n"
            "    \"title\": \"常用\"\n   }\n  ]\n },\n \"user:kid\": {\n  \"cards\": [\n   {\n    \"type\": \"rooms\"\n"
            "   }\n  ]\n }\n}");

  r = hub.Get(kPath, "kid");
  // rfind(prefix, 0) == 0 is a starts-with test: the stored page comes back ahead of the card type
  // map, which is left unchecked here.
  EXPECT_EQ(r.body.rfind(R"({"custom":true,"dashboard":{"cards":[{"type":"rooms"}]},"cardTypes":{)", 0), 0u) << r.body;

  // A reset removes only the caller's page; a second reset changes nothing.
  r = hub.Curl("-X DELETE '" + hub.url + kPath + "'", "kid");
  EXPECT_EQ(r.status, 200);
  // A reset reports custom false whether or not a page existed.
  EXPECT_EQ(r.body, "{\"custom\":false}\n");
  std::string after = pagesFile(hub);
  EXPECT_EQ(after.find("user:kid"), std::string::npos);
  EXPECT_NE(after.find("user:admin"), std::string::npos);
  EXPECT_EQ(hub.Curl("-X DELETE '" + hub.url + kPath + "'", "kid").body, "{\"custom\":false}\n");
  // The second reset leaves the file byte for byte as it was.
  EXPECT_EQ(pagesFile(hub), after);
  EXPECT_EQ(hub.Get(kPath, "kid").body.rfind(R"({"custom":false,)", 0), 0u);
  // An empty caller name sends no session, so the route answers 401.
  EXPECT_EQ(hub.Get(kPath, "").status, 401);
}

TEST(HubDashboards, BadPagesAreRefused) {
  Hub hub({.load = false});
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  // 61 cards, one more than the limit named in the expected message.
  std::string sixtyOne = "{\"cards\":[";
  // A comma goes before every card but the first.
  for (int i = 0; i < 61; ++i) sixtyOne += std::string(i ? "," : "") + "{\"type\":\"room\"}";
  sixtyOne += "]}";
  std::string zh21;
  // 21 copies of a three-byte UTF-8 character give a 63-byte title, which makes the card too large
  // while the card count stays well within the limit.
  for (int i = 0; i < 21; ++i) zh21 += "客";
  struct Case {
    std::string body;
    std::string reply;
  };
  // Each case pairs a body with its full 400 reply, covering the card count, an unknown type, card
  // size, a wrongly typed field and truncated JSON.
  const Case cases[] = {
      {sixtyOne, errorBody("invalid_dashboard", "at most 60 cards")},
      {R"({"cards":[{"type":"weather"}]})", errorBody("invalid_dashboard", "unknown card weather")},
      {R"({"cards":[{"type":"room","title":")" + zh21 + "\"}]}", errorBody("invalid_dashboard", "card too large")},
      {R"({"cards":[{"type":"room","devices":"light.a"}]})",
       errorBody("bad_request",
                 "json: cannot unmarshal string into Go struct field DashCard.cards.devices of type []string")},
      {R"({"cards":)", errorBody("bad_request", "unexpected EOF")},
  };
  for (const Case& c : cases) {
    Reply r = hub.Send("PUT", kPath, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
  }
  // The content type is checked apart from the body, so valid JSON sent as text/plain is still
  // refused.
  Reply r = hub.Curl("-X PUT -H 'Content-Type: text/plain' --data '{\"cards\":[]}' '" + hub.url + kPath + "'", "admin");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, errorBody("bad_request", "Content-Type must be application/json"));
  // None of the refused requests created the pages file.
  EXPECT_EQ(pagesFile(hub), "<absent>");

  // An empty page is a page.
  r = hub.Send("PUT", kPath, R"({"cards":[]})");
  // An empty card list is stored as a custom page, unlike a reset, which reports custom false.
  EXPECT_EQ(r.body, "{\"custom\":true,\"dashboard\":{\"cards\":[]}}\n");
}

// 200 pages stored: a caller without a page is refused, one with a page may change it.
TEST(HubDashboards, AtMost200Pages) {
  Hub hub({.load = false});
  signInBoth(hub);
  // Seeds exactly 200 entries: the admin's page and 199 client keys, app1 through app199.
  std::string file = "{\"user:admin\":{\"cards\":[]}";
  for (int i = 1; i < 200; ++i) file += ",\"client:app" + std::to_string(i) + ":Tablet\":{\"cards\":[]}";
  ASSERT_TRUE(base::WriteFileAtomic(hub.dir.Join("dashboards.json"), file + "}").ok());
  // kid has no page yet, so storing one would make 201 pages, and the hub answers 409.
  Reply r = hub.Send("PUT", kPath, R"({"cards":[{"type":"people"}]})", "kid");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, errorBody("too_many", "too many home pages"));
  // The admin already holds one of the 200 pages, so replacing it keeps the count at 200 and
  // succeeds.
  r = hub.Send("PUT", kPath, R"({"cards":[{"type":"people"}]})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_NE(pagesFile(hub).find("\"user:admin\": {\n  \"cards\": [\n   {\n    \"type\": \"people\""), std::string::npos);
}

// A damaged file is set aside before the next write replaces it.
TEST(HubDashboards, ADamagedFileIsSetAsideByTheNextWrite) {
  Hub hub({.load = false});
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  // "cards" holds a string rather than a list, so the file cannot be loaded.
  ASSERT_TRUE(base::WriteFileAtomic(hub.dir.Join("dashboards.json"), R"({"user:kid":{"cards":"x"}})").ok());
  // While the file cannot be loaded, a caller sees the default page.
  EXPECT_EQ(hub.Get(kPath).body.rfind(R"({"custom":false,)", 0), 0u);
  Reply r = hub.Send("PUT", kPath, R"({"cards":[{"type":"energy"}]})");
  EXPECT_EQ(r.status, 200) << r.body;
  // The new file holds only the new page, so kid's damaged entry is not carried over.
  EXPECT_EQ(pagesFile(hub), "{\n \"user:admin\": {\n  \"cards\": [\n   {\n    \"type\": \"energy\"\n   }\n  ]\n }\n}");
  auto entries = base::ReadDir(hub.dir.path());
  ASSERT_TRUE(entries.ok());
  std::string aside;
  // The set-aside copy has a known prefix but a suffix not known in advance, so the directory is
  // scanned for it.
  for (const auto& e : *entries)
    if (e.name.rfind("dashboards.json.damaged-", 0) == 0) aside = e.name;
  ASSERT_FALSE(aside.empty());
  // The set-aside copy holds the damaged bytes unchanged.
  EXPECT_EQ(*base::ReadFile(hub.dir.Join(aside)), R"({"user:kid":{"cards":"x"}})");
}

// A hub with neither a setup directory nor a sync directory keeps no pages.
TEST(HubDashboards, WithoutADirectoryPagesAreArrangedOnTheServer) {
  // Emptying the server's setupDir during set-up leaves it nowhere to keep pages.
  Hub hub({.load = false, .setup = [](Hub& h) { h.server->setupDir = ""; }});
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  Reply r = hub.Send("PUT", kPath, R"({"cards":[]})");
  // Writes are refused with 409, while reads and resets still answer with the defaults.
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, errorBody("unsupported", "home pages are arranged on the server"));
  EXPECT_EQ(hub.Get(kPath).body.rfind(R"({"custom":false,"dashboard":{"cards":[]},"cardTypes":{)", 0), 0u);
  EXPECT_EQ(hub.Curl("-X DELETE '" + hub.url + kPath + "'").body, "{\"custom\":false}\n");
}

}  // namespace
}  // namespace tarvel::hubkit
