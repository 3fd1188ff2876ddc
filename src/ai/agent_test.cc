/*
 * Tests the agent's text helpers, its Trail, its model loop and the memo store. The loop tests run
 * runLoop against a fake chat server that answers from a script and logs each request, so a test
 * checks both the returned text and the messages each round sent. The memo tests use a clock that
 * moves one second per reading, which gives memos distinct, rising times and so an order by age.
 */
#include "ai/agent.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "ai/assistant.h"
#include "ai/memo.h"
#include "ai/tooltext.h"
#include "base/files.h"
#include "fake_llm.h"

namespace tarvel::ai {
namespace {

TEST(AgentText, LooksLikeCommand) {
  // Covers whole-word English matching, case folding, ASCII and full-width question marks with
  // their 请 and 帮我 exceptions, a leading 开 and blank input.
  struct Case {
    const char* text;
    bool command;
  } cases[] = {
      {"turn on the lamp", true},
      {"  Turn Off kitchen", true},
      {"please set the heating to 21", true},
      {"sunset is pretty", false},  // "set" only as a whole word
      {"is the door open?", false},
      {"what's on tv", false},
      {"打开客厅的灯", true},
      {"开空调", true},
      {"客厅灯打开了吗？", false},
      {"请打开客厅灯？", true},
      {"帮我关灯?", true},
      {"", false},
      {"   ", false},
  };
  for (const Case& c : cases) EXPECT_EQ(looksLikeCommand(c.text), c.command) << c.text;
}

TEST(AgentText, RecordNotes) {
  // Of the three assistant messages, the first two end in notes; the third has a bracket that does
  // not end it, so it stays whole and only counts as answer 3.
  std::vector<LlmMsg> in = {textMsg("user", "a"), textMsg("assistant", "Done. [done then: lamp\non] "),
                            textMsg("user", "b"), textMsg("assistant", "Nothing [no device was changed in this answer]"),
                            textMsg("assistant", "[x] stays")};
  HistoryRecord h = historyRecord(in);
  EXPECT_EQ(h.messages[1].Content.string_value(), "Done.");
  EXPECT_EQ(h.messages[3].Content.string_value(), "Nothing");
  EXPECT_EQ(h.messages[4].Content.string_value(), "[x] stays");
  // Answers are numbered among assistant messages only: indexes 1 and 3 are answers 1 and 2, and
  // the newline of "lamp\non" becomes a space.
  EXPECT_TRUE(h.note.ends_with("changes a device): answer 1 changed: lamp on; answer 2 changed nothing.")) << h.note;
  EXPECT_EQ(historyRecord({textMsg("assistant", "plain")}).note, "");

  // Both note kinds leave with the space before them; "[keep]" starts with neither prefix and
  // stays.
  EXPECT_EQ(stripRecordNotes(" On now. [done then: x] and [no device was changed here] [keep] "), "On now. and [keep]");
}

TEST(AgentText, F1AndTails) {
  EXPECT_EQ(f1(19.96), "20");
  EXPECT_EQ(f1(21.0), "21");
  EXPECT_EQ(f1(21.5), "21.5");
  EXPECT_EQ(f1(0.04), "0");
  EXPECT_EQ(f1(std::nullopt), "");
  EXPECT_EQ(tailText("abc€", 2), "");  // the cut would fall inside the euro sign
  // "abc€" is six bytes with the euro sign in the last three, so a tail of 3 is exactly that sign,
  // and a tail longer than the text is the whole text.
  EXPECT_EQ(tailText("abc€", 3), "€");
  EXPECT_EQ(tailText("ab", 9), "ab");
}

TEST(AgentText, Sniffer) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view data;
    const char* type;
  } cases[] = {
      {"\x89PNG\r\n\x1a\n...."sv, "image/png"},
      {"\xff\xd8\xff\xe0...."sv, "image/jpeg"},
      {"GIF89a...."sv, "image/gif"},
      {"RIFF\x10\0\0\0WEBPVP8 "sv, "image/webp"},
      {"BM......"sv, "image/bmp"},
      {"\0\0\1\0...."sv, "image/x-icon"},
      {"<html>hi</html>"sv, "text/plain; charset=utf-8"},
      {"\x01\x02\x03"sv, "application/octet-stream"},
  };
  // Known image headers map to their types; HTML is reported as plain text and unknown bytes as
  // application/octet-stream.
  for (const Case& c : cases) EXPECT_EQ(sniffMediaType(c.data), c.type) << c.data;
}

// Builds n points of [milliseconds, value], five minutes apart, the value rising 0.01 each: point
// 24 is 02:00 with 20.24, point 287 is 23:55 with 22.87.
base::Json points(int n) {
  base::Json list = base::Json::Array();
  for (int i = 0; i < n; ++i) {
    base::Json p = base::Json::Array();
    p.Push(static_cast<std::int64_t>(1741305600000LL + i * 300000LL));  // every 5 minutes from 2025-03-07 00:00 UTC
    p.Push(20.0 + i * 0.01);
    list.Push(std::move(p));
  }
  return list;
}

TEST(AgentText, SummarizeHistory) {
  struct Case {
    int n;
    std::size_t samples;
    const char* first;
    const char* last;
  } cases[] = {
      {5, 5, "03-07 00:00=20.0", "03-07 00:20=20.0"},
      {25, 13, "03-07 00:00=20.0", "03-07 02:00=20.2"},
      {288, 13, "03-07 00:00=20.0", "03-07 23:55=22.9"},
  };
  // At most 13 samples per series with the first and last points among them: 5 points keep all
  // five, 25 and 288 are thinned to 13, and values show one decimal, 20.24 as 20.2 and 22.87 as
  // 22.9.
  for (const Case& c : cases) {
    base::Json series = base::Json::Object();
    series.Set("entity", "sensor.t");
    series.Set("name", "T");
    series.Set("unit", "°C");
    series.Set("points", points(c.n));
    base::Json reply = base::Json::Object();
    reply.Set("series", base::Json::Array().Push(series));
    base::Json out = summarizeHistory(reply, base::TimeZone::UTC());
    const base::Json& e = out["numbers"][0];
    ASSERT_EQ(e["samples"].size(), c.samples) << c.n;
    EXPECT_EQ(e["samples"][0].string_value(), c.first) << c.n;
    EXPECT_EQ(e["samples"][c.samples - 1].string_value(), c.last) << c.n;
    EXPECT_EQ(e["min"].Double(), 20.0);
    // A reply without timelines gives a summary with no "states" key.
    EXPECT_EQ(out.Find("states"), nullptr);
  }
  // 25 points: stride 2, samples at 0, 2, ..., 24.
  base::Json timeline = base::Json::Object();
  timeline.Set("entity", "light.a");
  base::Json changes = base::Json::Array();
  // Fifty changes one minute apart, even indexes off and odd ones on.
  for (int i = 0; i < 50; ++i) {
    base::Json p = base::Json::Array();
    p.Push(static_cast<std::int64_t>(1741305600000LL + i * 60000LL));
    p.Push(i % 2 ? "on" : "off");
    changes.Push(std::move(p));
  }
  timeline.Set("changes", std::move(changes));
  base::Json empty = base::Json::Object();
  empty.Set("entity", "light.b");
  base::Json reply = base::Json::Object();
  reply.Set("timelines", base::Json::Array().Push(timeline).Push(empty));
  base::Json out = summarizeHistory(reply, base::TimeZone::UTC());
  const base::Json& t = out["states"][0];
  // Only the latest 20 changes stay, indexes 30 to 49 (00:30 off to 00:49 on), while total still
  // counts all 50.
  ASSERT_EQ(t["changes"].size(), 20u);
  EXPECT_EQ(t["changes"][0].string_value(), "03-07 00:30 off");
  EXPECT_EQ(t["changes"][19].string_value(), "03-07 00:49 on");
  EXPECT_EQ(t["total"].Int64(), 50);
  // A timeline with no changes gets a null changes field.
  EXPECT_TRUE(out["states"][1]["changes"].is_null());
  base::Json other = base::Json::Object();
  other.Set("x", 1);
  // A reply with neither series nor timelines comes back unchanged.
  EXPECT_EQ(summarizeHistory(other, base::TimeZone::UTC()), other);
}

TEST(AgentText, ModelJSONIsCompactSortedAndEscaped) {
  base::Json v = base::Json::Object();
  v.Set("b", "<a&b>");
  v.Set("a", std::string("x\xff"));
  EXPECT_EQ(modelJSON(v), R"({"a":"x\ufffd","b":"\u003ca\u0026b\u003e"})");
}

TEST(AgentTrail, Acted) {
  Trail t;
  EXPECT_FALSE(t.acted());
  // find_devices only reads, so using it is not acting; run_scene is in the acting list.
  t.add([](TrailLists& l) { l.used.push_back("find_devices"); });
  EXPECT_FALSE(t.acted());
  t.add([](TrailLists& l) { l.used.push_back("run_scene"); });
  EXPECT_TRUE(t.acted());
  Trail p;
  // A proposal waiting for confirmation counts as acting with no tool recorded at all.
  p.add([](TrailLists& l) { l.pending.push_back({"id1", "lamp"}); });
  EXPECT_TRUE(p.acted());
}

struct LoopFixture : ::testing::Test {
  // Each test gets its own fake server and an Assistant over the fixture's temporary directory,
  // which is made when the fixture is built, before SetUp reads it.
  void SetUp() override {
    auto f = fakellm::FakeLlm::Start();
    ASSERT_TRUE(f.ok()) << f.error().message();
    fake = std::move(*f);
    AssistantOptions o;
    o.dir = dir.path();
    assistant = std::make_unique<Assistant>(std::move(o));
    settings.Enabled = true;
    settings.BaseURL = fake->URL() + "/v1";
    settings.Model = "m1";
  }
  base::TempDir dir = *base::TempDir::Make("ai-agent-");
  std::unique_ptr<fakellm::FakeLlm> fake;
  std::unique_ptr<Assistant> assistant;
  AISettings settings;
};

TEST_F(LoopFixture, ACommandAnsweredInWordsIsNudgedTwice) {
  // The first two replies claim success with no tool call and an empty trail, so each draws a
  // nudge; the third is returned with its note stripped, since two nudges are the limit.
  ASSERT_TRUE(fake->Script(R"([{"text":"Done!"},{"text":"Done!"},{"text":"Done! [done then: lamp]"}])").ok());
  LoopInput in;
  in.feature = "ask";
  in.conversation = {textMsg("system", "sys"), textMsg("user", "turn on the lamp")};
  in.tools = {LlmTool{"function", {"control_device", "Do something.", base::Json::Object()}}};
  in.commandMode = true;
  Trail trail;
  base::Result<std::string> r = runLoop(base::Context::Background(), *assistant, settings, in, trail,
                                        [](const base::Context&, std::string_view, std::string_view) { return ""; });
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "Done!");
  base::Result<base::Json> log = fake->Log();
  ASSERT_TRUE(log.ok());
  // Three requests; the third holds system, user, then twice the claimed answer followed by a
  // nudge: six messages, nudges at 3 and 5.
  ASSERT_EQ(log->size(), 3u);
  const base::Json& msgs = (*log)[2]["json"]["messages"];
  ASSERT_EQ(msgs.size(), 6u);
  EXPECT_EQ(msgs[3]["content"].string_value(), kNudgeNothingChanged);
  EXPECT_EQ(msgs[5]["content"].string_value(), kNudgeNothingChanged);
}

TEST_F(LoopFixture, AnEmptyAnswerIsAskedForWords) {
  // commandMode is off, so a whitespace-only reply draws only the nudge for words.
  ASSERT_TRUE(fake->Script(R"([{"text":"  "},{"text":"Fine."}])").ok());
  LoopInput in;
  in.conversation = {textMsg("system", "sys"), textMsg("user", "how are you?")};
  Trail trail;
  base::Result<std::string> r = runLoop(base::Context::Background(), *assistant, settings, in, trail,
                                        [](const base::Context&, std::string_view, std::string_view) { return ""; });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "Fine.");
  base::Result<base::Json> log = fake->Log();
  ASSERT_TRUE(log.ok());
  // The second request is system, user, nudge: the blank reply itself was not kept.
  EXPECT_EQ((*log)[1]["json"]["messages"][2]["content"].string_value(), kNudgeNoText);
}

struct MemoFixture : ::testing::Test {
  base::TempDir dir = *base::TempDir::Make("ai-memo-");
  int tick = 0;
  Memos memos{dir.path(), [this] { return base::Time::Unix(1741305600 + tick++); }};
};

TEST_F(MemoFixture, AddDedupeVisibilityAndDelete) {
  // Text is trimmed and the memo gets an 8-character id.
  base::Result<Memo> a = memos.add("ann", "  Likes tea ", false);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->ID.size(), 8u);
  EXPECT_EQ(a->Text, "Likes tea");
  // A case-insensitive duplicate of a memo the adder can see returns that memo, keeping it private
  // though shared was asked.
  base::Result<Memo> again = memos.add("ann", "LIKES TEA", true);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->ID, a->ID);
  EXPECT_FALSE(again->Shared);
  // Bob cannot see Ann's private memo, so his is new.
  base::Result<Memo> bob = memos.add("bob", "likes tea", false);
  ASSERT_TRUE(bob.ok());
  EXPECT_NE(bob->ID, a->ID);
  base::Result<Memo> home = memos.add("bob", "The cat is Tom", true);
  ASSERT_TRUE(home.ok());

  // Empty, blank and 301-character texts fail alike with bad_memory; 300 characters pass, and a
  // trailing space is trimmed before both the length check and the duplicate test.
  for (const std::string& text : {std::string(), std::string("   "), std::string(301, 'x')}) {
    base::Result<Memo> bad = memos.add("ann", text, false);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().code(), "bad_memory");
    EXPECT_EQ(bad.error().message(), "a memory is 1 to 300 characters");
  }
  EXPECT_TRUE(memos.add("ann", std::string(300, 'x'), false).ok());
  EXPECT_TRUE(memos.add("ann", std::string(300, 'x') + " ", false).ok());  // the same memo again

  // An administrator may remove a shared memo but never another person's private one.
  EXPECT_FALSE(memos.remove("ann", true, bob->ID).value().has_value());
  EXPECT_TRUE(memos.remove("ann", true, home->ID).value().has_value());
  EXPECT_FALSE(memos.remove("ann", false, a->ID + "0").value().has_value());
  EXPECT_TRUE(memos.remove("ann", false, a->ID).value().has_value());
  // Left for Ann is only the 300-character memo: her tea memo is gone and Bob's private one is
  // hidden.
  EXPECT_EQ(memos.visibleTo("ann").size(), 1u);
}

TEST_F(MemoFixture, TheLimitDropsTheAddersOwnOldestFirst) {
  ASSERT_TRUE(memos.add("bob", "bob's first", false).ok());
  // Bob's one memo and Ann's 199 fill the limit of 200, so Ann's next add drops her own oldest,
  // "note 0", not Bob's older memo.
  for (int i = 0; i < 199; ++i) ASSERT_TRUE(memos.add("ann", "note " + std::to_string(i), false).ok());
  ASSERT_TRUE(memos.add("ann", "note 199", false).ok());
  std::vector<Memo> all = memos.all();
  ASSERT_EQ(all.size(), 200u);
  EXPECT_EQ(all[0].Text, "bob's first");
  EXPECT_EQ(all[1].Text, "note 1");
  EXPECT_EQ(all.back().Text, "note 199");
}

TEST_F(MemoFixture, ThePromptListsTheNewest60) {
  AISettings on;
  on.Enabled = true;
  // From 75 memos m0 to m74 the prompt keeps the newest 60, m15 to m74, oldest first, each line
  // ending ", ann] " before the text.
  for (int i = 0; i < 75; ++i) ASSERT_TRUE(memos.add("ann", "m" + std::to_string(i), false).ok());
  std::string p = memos.prompt("ann", on);
  EXPECT_TRUE(p.starts_with("\nWhat you remember from earlier conversations (use it; the person can ask you to "
                            "forget):\n- ["));
  EXPECT_NE(p.find(", ann] m15\n"), std::string::npos);
  EXPECT_EQ(p.find("] m14\n"), std::string::npos);
  EXPECT_TRUE(p.ends_with(", ann] m74"));
  // Bob has no memos and gets no prompt; turning off the feature "memory" empties Ann's too.
  EXPECT_EQ(memos.prompt("bob", on), "");
  on.Off = {"memory"};
  EXPECT_EQ(memos.prompt("ann", on), "");
}

TEST_F(MemoFixture, ADamagedFileIsSetAsideBeforeTheNextWrite) {
  std::string path = base::JoinPath(dir.path(), kMemoFile);
  // A file that is not valid JSON reads as no memos; the next add moves it aside once under a
  // "damaged-" name and writes a fresh file with only the new memo.
  ASSERT_TRUE(base::WriteFileAtomic(path, "[{broken").ok());
  EXPECT_TRUE(memos.all().empty());
  ASSERT_TRUE(memos.add("ann", "fresh", false).ok());
  EXPECT_EQ(memos.all().size(), 1u);
  int aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.path().filename().string().starts_with("ai_memory.json.damaged-")) ++aside;
  EXPECT_EQ(aside, 1);
}

}  // namespace
}  // namespace tarvel::ai
