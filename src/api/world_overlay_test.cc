/*
 * Checks overlay reading by comparing the written JSON, then character clipping, the per-plugin
 * cap with full checking, and table replacement. Every read goes through read with a fixed plugin
 * id, room map and time, and results are compared as the text base::ToJson writes.
 */
#include "api/world_overlay.h"

#include <gtest/gtest.h>

#include "api/pluginapi/pluginapi.h"

namespace tarvel::api {
namespace {

// attic has an empty name, so markings for it are dropped like markings for rooms that do not
// exist.
const std::map<std::string, std::string> kRooms = {{"kitchen", "Kitchen"}, {"hall", "Hall"}, {"attic", ""}};
// The +01:00 offset makes every written at field show the time one hour earlier in Z form, so At
// is stored as UTC.
const base::Time kNow = *base::ParseRFC3339("2026-03-01T10:00:00+01:00");

base::Result<std::vector<WorldOverlay>> read(std::string_view args) {
  return readOverlays(*base::ParseJson(args), "demo.p", kRooms, kNow);
}

std::string written(const std::vector<WorldOverlay>& overlays) { return *base::ToJson(overlays); }

TEST(WorldOverlay, ClipStrCountsCharacters) {
  EXPECT_EQ(clipStr("abcdef", 4), "abcd");
  EXPECT_EQ(clipStr("ab", 4), "ab");
  // Each Chinese character takes several bytes in UTF-8 but counts as one, so four characters are
  // kept.
  EXPECT_EQ(clipStr("厨房温度过高", 4), "厨房温度");
  EXPECT_EQ(clipStr("a😀b", 2), "a😀");
  EXPECT_EQ(clipStr("", 3), "");
}

// The expected text also fixes member order: rooms come out sorted by key, hall before kitchen, as
// the map orders them, and labelZh appears only when it is not empty.
TEST(WorldOverlay, EntriesAreReadAsTheyArePublished) {
  struct Case {
    std::string name, args, want;
  } cases[] = {
      {"no overlays", R"({})", "[]"},
      {"overlays not a list", R"({"overlays": {"id": "x"}})", "[]"},
      {"an overlay with its rooms",
       R"({"overlays": [{"id": " heat ", "title": {"en": " Heat ", "zh": "热"},
            "rooms": {"kitchen": {"level": "bad", "label": "31°"}, "hall": {"level": "ok"}}}]})",
       R"([{"id":"heat","plugin":"demo.p","title":{"zh":"热","en":"Heat"},)"
       R"("rooms":{"hall":{"level":"ok","label":""},"kitchen":{"level":"bad","label":"31°"}},)"
       R"("at":"2026-03-01T09:00:00Z"}])"},
      {"rooms that are no named rooms dropped",
       R"({"overlays": [{"id": "a", "title": {"en": "A"},
            "rooms": {"kitchen2": {"level": "ok"}, "attic": {"level": "ok"}, "hall": 7}}]})",
       R"([{"id":"a","plugin":"demo.p","title":{"zh":"","en":"A"},"rooms":{"hall":{"level":"info","label":""}},)"
       R"("at":"2026-03-01T09:00:00Z"}])"},
      {"levels outside the five and labels by language",
       R"({"overlays": [{"id": "a", "title": {"en": "A"}, "rooms": {
            "kitchen": {"level": "critical", "label": {"en": "hot", "zh": ""}},
            "hall": {"level": "", "label": {"en": "cold", "zh": "冷"}}}}]})",
       R"([{"id":"a","plugin":"demo.p","title":{"zh":"","en":"A"},"rooms":{"hall":{"level":"info","label":"cold",)"
       R"("labelZh":"冷"},"kitchen":{"level":"info","label":"hot"}},"at":"2026-03-01T09:00:00Z"}])"},
      {"an empty label object is no label",
       R"({"overlays": [{"id": "a", "title": {"en": "A"}, "rooms": {"hall": {"level": "warn", "label": {}}}}]})",
       R"([{"id":"a","plugin":"demo.p","title":{"zh":"","en":"A"},"rooms":{"hall":{"level":"warn","label":""}},)"
       R"("at":"2026-03-01T09:00:00Z"}])"},
      {"texts cut in characters",
       R"({"overlays": [{"id": ")" + std::string(50, 'i') + R"(", "title": {"en": ")" + std::string(45, 'e') +
           R"(", "zh": ")" + std::string(41, 'z') + R"("}, "rooms": {"hall": {"label": "标签标签标签标签标签标签标签标签标签标签标签标签标签"}}}]})",
       R"([{"id":")" + std::string(40, 'i') + R"(","plugin":"demo.p","title":{"zh":")" + std::string(40, 'z') +
           R"(","en":")" + std::string(40, 'e') +
           R"("},"rooms":{"hall":{"level":"info","label":"标签标签标签标签标签标签标签标签标签标签标签标签"}},"at":"2026-03-01T09:00:00Z"}])"},
  };
  // In the cut case, 50, 45 and 41 ASCII characters fall to 40, and a 26-character label falls to
  // 24. A room value of 7 is not an object, so it reads as level info with no label.
  for (const Case& c : cases) {
    auto got = read(c.args);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(written(*got), c.want) << c.name;
  }
}

// Ten valid entries o0 to o9 keep only o0 to o7, in publish order.
TEST(WorldOverlay, OnlyTheFirstEightAreKeptButEveryEntryIsChecked) {
  std::string entries;
  for (int i = 0; i < 10; i++)
    entries += (i > 0 ? "," : "") + std::string(R"({"id":"o)") + std::to_string(i) + R"(","title":{"en":"T"}})";
  auto got = read(R"({"overlays":[)" + entries + "]}");
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 8u);
  EXPECT_EQ((*got)[7].ID, "o7");

  // Ids that agree in their first 40 characters are both kept.
  const std::string longID(40, 'x');
  got = read(R"({"overlays":[{"id":")" + longID + R"(1","title":{"en":"T"}},{"id":")" + longID +
             R"(2","title":{"en":"T"}}]})");
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].ID, longID);
  EXPECT_EQ((*got)[1].ID, longID);

  // Each bad entry comes after the ten good ones, past the cap: an empty id, a title with only zh,
  // a title that is plain text, an en of spaces that trims to empty, and an entry that is not an
  // object.
  for (const std::string bad : {R"({"id":"","title":{"en":"T"}})", R"({"id":"x","title":{"zh":"标题"}})",
                                R"({"id":"x","title":"T"})", R"({"id":"x","title":{"en":"  "}})", R"("x")"}) {
    got = read(R"({"overlays":[)" + entries + "," + bad + "]}");
    ASSERT_FALSE(got.ok()) << bad;
    auto e = asOpError(got.error());
    ASSERT_TRUE(e.has_value()) << bad;
    EXPECT_EQ(e->Code, "bad_request");
    EXPECT_EQ(e->Message, "each overlay needs an id and title.en");
  }
}

// The empty replace removes demo.p entirely and leaves only demo.q. The same vector can be stored
// for two plugins because Replace takes it by value.
TEST(WorldOverlay, EachPublishReplacesThePluginsOverlays) {
  OverlayTable table;
  auto two = read(R"({"overlays":[{"id":"a","title":{"en":"A"}},{"id":"b","title":{"en":"B"}}]})");
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(table.Replace("demo.p", *two), 2u);
  EXPECT_EQ(table.Replace("demo.q", *two), 2u);
  EXPECT_EQ(table.Replace("demo.p", {}), 0u);
  auto all = table.All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all.begin()->first, "demo.q");
  EXPECT_EQ(all.begin()->second.size(), 2u);
}

}  // namespace
}  // namespace tarvel::api
