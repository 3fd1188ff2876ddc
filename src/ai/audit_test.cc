/*
 * Tests Audit's log trimming, its view, its usage counting with pruning, and the byte cuts of
 * auditText and auditReply. It also tests readOffer and Offers. The fixture fixes the clock at
 * 2025-03-07 12:00 at +08:00, writes into a fresh temporary directory, and entry() builds an "ask"
 * entry for m1 with an optional error and token count.
 */
#include "ai/audit.h"

#include <gtest/gtest.h>

#include "ai/offers.h"
#include "base/files.h"

namespace tarvel::ai {
namespace {

struct AuditFixture : ::testing::Test {
  // 2025-03-07 12:00 at +08:00.
  base::Time now = base::Time::Unix(1741320000).WithOffset(8 * 3600);
  base::TempDir dir = *base::TempDir::Make("ai-audit-");
  // The clock lambda reads now at each call, so a test can move the clock by assigning now.
  Audit audit{dir.path(), [this] { return now; }};

  AuditEntry entry(std::string error = "", std::int64_t tokens = 0) {
    AuditEntry e;
    e.At = now;
    e.Feature = "ask";
    e.Model = "m1";
    e.Error = std::move(error);
    e.Tokens = tokens;
    return e;
  }
  base::Json usage() { return *base::ParseJson(*base::ReadFile(dir.Join("ai_usage.json"))); }
};

TEST_F(AuditFixture, KeepsTheLast200LinesAndShowsTheNewest50) {
  // 201 records with elapsed times of 1 to 201 ms; the 201st push trims u1, so the log starts at
  // u2.
  for (int i = 1; i <= 201; ++i) {
    AuditEntry e = entry();
    e.User = "u" + std::to_string(i);
    audit.Record(std::chrono::milliseconds(i), e);
  }
  std::vector<std::string> lines = readLines(dir.Join("ai_audit.jsonl"));
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_NE(lines.front().find(R"("user":"u2")"), std::string::npos);
  // A damaged line is skipped.
  std::string text = *base::ReadFile(dir.Join("ai_audit.jsonl"));
  // A damaged line after the newest entry must be skipped without costing one of the 50 slots.
  ASSERT_TRUE(base::WriteFileDurable(dir.Join("ai_audit.jsonl"), text + "{damaged\n").ok());
  AuditView v = audit.View();
  ASSERT_EQ(v.Entries.size(), 50u);
  EXPECT_EQ(v.Entries.front().User, "u201");
  EXPECT_EQ(v.Entries.front().Ms, 201);
  // Newest first, 50 entries: u201 down to u152.
  EXPECT_EQ(v.Entries.back().User, "u152");
  // No entry had an error, so today has no "errors" member.
  EXPECT_EQ(*base::ToJson(v.Today), R"({"requests":201,"tokens":0})");
}

TEST_F(AuditFixture, CountsTheLocalDayAndPrunesOldDays) {
  // The seeded file holds two January days, a March day and the non-date key "notes".
  ASSERT_TRUE(base::WriteFileDurable(dir.Join("ai_usage.json"),
                                     R"({"2025-01-04":{"requests":1,"tokens":5},"2025-01-06":{"requests":2,"tokens":1},)"
                                     R"("2025-03-01":{"requests":4,"tokens":10,"errors":1},"notes":{"requests":9}})")
                  .ok());
  audit.Record({}, entry("401 Unauthorized: bad key"));
  audit.Record({}, entry("the model did not answer: x"));
  audit.Record({}, entry("", 120));
  // 2025-01-04 is 62 days and 12 hours before now (dropped); 2025-01-06 60 days (kept).
  EXPECT_EQ(*base::ToJson(usage()), R"({"2025-01-06":{"requests":2,"tokens":1},)"
                                    R"("2025-03-01":{"requests":4,"tokens":10,"errors":1},)"
                                    R"("2025-03-07":{"requests":3,"tokens":120,"errors":2},"notes":{"requests":9}})");
  AuditView v = audit.View();
  EXPECT_EQ(*base::ToJson(v.Today), R"({"requests":3,"tokens":120,"errors":2})");
  // 2025-03-01 {4,10,1} plus today {3,120,2} gives {7,130,3}; the January days and "notes" lack
  // the "2025-03" prefix.
  EXPECT_EQ(*base::ToJson(v.Month), R"({"requests":7,"tokens":130,"errors":3})");
}

TEST(Audit, WithoutADataDirectoryNothingIsKept) {
  Audit a("", [] { return base::Time::Now(); });
  a.Record({}, AuditEntry{});
  AuditView v = a.View();
  EXPECT_TRUE(v.Entries.empty());
  // Without a directory Record writes nothing, and the view serialises with empty objects.
  EXPECT_EQ(*base::ToJson(v), R"({"entries":[],"today":{},"month":{}})");
}

TEST(AuditText, Messages) {
  LlmMsg user;
  user.Role = "user";
  user.Content = *base::ParseJson(R"([{"type":"text","text":"What is this?"},{"type":"image_url","image_url":{"url":"data:x"}}])");
  LlmMsg assistant = textMsg("assistant", "");
  assistant.ToolCalls = {LlmToolCall{"c1", "function", {"find_devices", R"({"room":"hall"})"}}};
  EXPECT_EQ(auditText({textMsg("system", "Be brief."), user, assistant}),
            "[system] Be brief.\n[user] What is this?[picture]\n[assistant]  → find_devices{\"room\":\"hall\"}\n");
  // "[user] " is 7 bytes and the a's bring it to 11,996. Each é is 2 bytes, so two fit in 12,000;
  // the third would reach 12,002, so it is dropped and "…" appended.
  std::string cut = auditText({textMsg("user", std::string(11989, 'a') + "ééé")});
  EXPECT_EQ(cut, "[user] " + std::string(11989, 'a') + "éé…");
  // 599 bytes plus a 2-byte é is 601 > 600, so the é is dropped.
  EXPECT_EQ(auditReply(std::string(599, 'r') + "é"), std::string(599, 'r') + "…");
}

TEST(ReadOffer, Providers) {
  const base::Time now = base::Time::Unix(1741320000).WithOffset(3600);
  auto read = [&](const std::string& args) { return readOffer(*base::ParseJson(args), "com.x.gpu", now); };

  // The name is trimmed and the context truncated to 8192. Empty capabilities are dropped, and
  // only the first 8 of the remaining 9 are kept. Models with a blank or missing name, and
  // non-objects, are skipped. 1e12 is capped at 2147483647 and a negative context is left out. at
  // is written in UTC although now carries +01:00.
  base::Result<std::vector<OfferedProvider>> one = read(
      R"({"providers":[{"name":" GPU box ","kind":"ollama","url":"http://gpu-box:11434","models":[)"
      R"({"name":"qwen","context":8192.7,"capabilities":["a","","b","c","d","e","f","g","h","i"]},)"
      R"({"name":"  "},{"context":5},3,{"name":"big","context":1e12},{"name":"neg","context":-4}]}]})");
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(*base::ToJson((*one)[0]),
            R"({"plugin":"com.x.gpu","name":"GPU box","kind":"ollama","url":"http://gpu-box:11434","models":[)"
            R"({"name":"qwen","capabilities":["a","b","c","d","e","f","g","h"],"context":8192},)"
            R"({"name":"big","context":2147483647},{"name":"neg"}],"at":"2025-03-07T04:00:00Z"})");

  std::string twelve;
  for (int i = 0; i < 12; ++i) twelve += std::string(i ? "," : "") + R"({"name":"p)" + std::to_string(i) +
                                         R"(","kind":"openai","url":"http://192.168.1.)" + std::to_string(i + 1) + R"("})";
  // Twelve valid providers yield only the first 10.
  base::Result<std::vector<OfferedProvider>> many = read(R"({"providers":[)" + twelve + "]}");
  ASSERT_TRUE(many.ok());
  EXPECT_EQ(many->size(), 10u);
  // A non-array "providers" gives an empty list, not an error.
  EXPECT_TRUE(read(R"({"providers":"x"})")->empty());

  for (const std::string& bad : std::vector<std::string>{R"({"name":"a","kind":"Ollama","url":"http://gpu-box:11434"})",
                          R"({"name":"a","kind":"ollama","url":"http://203.0.113.5:11434"})",
                          R"({"name":"a","kind":"ollama","url":""})",
                          R"({"name":"a","kind":"ollama","url":"file://gpu-box/x"})",
                          R"x({"name":"a","kind":"ollama","url":"javascript:alert(1)"})x",
                          R"({"name":"a","kind":"ollama","url":"http://user@gpu-box"})", std::string("7")}) {
    // One bad provider fails the whole call, even after ten valid ones.
    base::Result<std::vector<OfferedProvider>> r = read(R"({"providers":[)" + twelve + "," + bad + "]}");
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), "providers are ollama or openai servers on the home network");
  }
}

TEST(Offers, ListsRunningPluginsByName) {
  Offers o;
  auto named = [](std::string plugin, std::string name) {
    OfferedProvider p;
    p.Plugin = std::move(plugin);
    p.Name = std::move(name);
    return p;
  };
  o.Set("p.one", {named("p.one", "zeta"), named("p.one", "alpha")});
  o.Set("p.two", {named("p.two", "mid")});
  // List merges every accepted plugin's offers and sorts them by Name across plugins.
  std::vector<OfferedProvider> all = o.List([](const std::string&) { return true; });
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].Name, "alpha");
  EXPECT_EQ(all[1].Name, "mid");
  EXPECT_EQ(all[2].Name, "zeta");
  EXPECT_EQ(o.List([](const std::string& p) { return p == "p.two"; }).size(), 1u);
  // Setting an empty list clears that plugin's offers.
  o.Set("p.two", {});
  EXPECT_EQ(o.List([](const std::string& p) { return p == "p.two"; }).size(), 0u);
}

}  // namespace
}  // namespace tarvel::ai
