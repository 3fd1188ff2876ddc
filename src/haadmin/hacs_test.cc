/*
 * Checks the HACS reading rules, the filter and its ordering, the ten-minute list cache, the
 * repository details, the name and id checks, and the panel list. Each case states its input and
 * its full expected output. Records are encoded through their jsonFields, so key order and
 * left-out empty fields are checked too.
 */
#include "haadmin/hacs.h"

#include <gtest/gtest.h>

#include "ha/wire.h"

namespace tarvel::haadmin {
namespace {

// The text must be valid JSON, because the parse result is dereferenced without a check.
base::Json parse(const std::string& text) { return *base::ParseJson(text); }

// The record is encoded with the key order and omit-empty rules of jsonFields.
std::string encode(const HACSRepo& h) {
  base::JsonWriter jw(base::JsonWriteOptions{0, false, false});
  toJson(h, jw);
  return *jw.Finish();
}

// First case: stars 12.9 gives 12, downloads "7" (text) gives 0, and custom 1 is not true, so it
// is left out. Of the nine topics only eight are kept, so "ninth" is lost, and the number 3 and
// the bare "home-assistant" become "". Second case: the empty id gives "0" and empty fields are
// left out. Third case: a numeric text id is kept as it is.
TEST(HACS, RepositoryReadingRules) {
  struct Case {
    std::string entry;
    std::string want;
  } cases[] = {
      {R"({"id":42,"name":"","full_name":"o/card","category":"plugin","stars":12.9,"downloads":"7","installed":true,)"
       R"("installed_version":"1.0","pending_upgrade":true,"new":true,"custom":1,"last_updated":"2024-01-01T00:00:00Z",)"
       R"("topics":["home-assistant","home-assistant-card"," lovelace ",3,"e","f","g","h","ninth"]})",
       R"({"id":"42","name":"o/card","fullName":"o/card","category":"plugin","stars":12,"downloads":0,"installed":true,)"
       R"("installedVersion":"1.0","pendingUpgrade":true,"new":true,)"
       R"("topics":["","-card","lovelace","","e","f","g","h"],"lastUpdated":"2024-01-01T00:00:00Z"})"},
      {R"({"name":"Plain","description":"d","domain":"plain","id":""})",
       R"({"id":"0","name":"Plain","fullName":"","description":"d","category":"","stars":0,"downloads":0,)"
       R"("installed":false,"domain":"plain"})"},
      {R"({"id":"172733314","name":"HACS","custom":true,"available_version":"2.0"})",
       R"({"id":"172733314","name":"HACS","fullName":"","category":"","stars":0,"downloads":0,"installed":false,)"
       R"("availableVersion":"2.0","custom":true})"},
  };
  for (const Case& c : cases) EXPECT_EQ(encode(ReadHACSRepo(parse(c.entry))), c.want) << c.entry;
}

// Ids are single characters, so a result's order can be written as one joined string such as
// "32514".
TEST(HACS, FilterAndOrder) {
  std::vector<HACSRepo> list;
  auto add = [&](std::string id, std::string name, std::string cat, bool installed, int stars, int downloads,
                 std::string updated, bool upgrade = false) {
    HACSRepo h;
    h.ID = id;
    h.Name = name;
    h.FullName = "owner/" + id;
    h.Category = cat;
    h.Installed = installed;
    h.Stars = stars;
    h.Downloads = downloads;
    h.LastUpdated = updated;
    h.PendingUpgrade = upgrade;
    h.Topics = {"lights"};
    list.push_back(h);
  };
  // Only 2 and 3 are installed, and only 3 has an upgrade pending. Every entry has the topic
  // "lights".
  add("1", "beta", "integration", false, 5, 100, "2024-02");
  add("2", "Alpha", "plugin", true, 1, 5, "");
  add("3", "gamma", "integration", true, 9, 50, "2024-03", true);
  add("4", "Delta", "theme", false, 5, 900, "");
  add("5", "epsilon", "integration", false, 7, 1, "2024-01");
  auto ids = [](const std::vector<HACSRepo>& got) {
    std::string out;
    for (const HACSRepo& h : got) out += h.ID;
    return out;
  };
  // For the default order, installed 3 (9 stars) and 2 (1 star) come first, then 5 (7 stars), then
  // 1 and 4 (5 stars each) in input order. For downloads, 3 (50) and 2 (5) come first, then 4
  // (900), 1 (100) and 5 (1). For name, lower-cased names give Alpha, gamma, then beta, Delta,
  // epsilon.
  struct Case {
    std::string category, q, show, sort, want;
  } cases[] = {
      {"", "", "", "", "32514"},          // installed first, then stars; ties keep HACS's order
      {"", "", "", "stars", "32514"},
      {"", "", "", "name", "23145"},
      {"", "", "installed", "name", "23"},
      {"", "", "updates", "", "3"},
      {"", "", "updated", "updated", "32154"},  // an unknown show filters nothing
      {"", "", "", "updated", "32154"},         // no lastUpdated after those with one
      {"", "", "", "downloads", "32415"},
      {"integration", "", "", "", "351"},
      {"Integration", "", "", "", ""},
      {"", "  ALPHA ", "", "", "2"},
      {"", "owner/4", "", "", "4"},
      {"", "LIGHTS", "", "name", "23145"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ids(HACSFilter(list, c.category, c.q, c.show, c.sort)), c.want)
        << c.category << "|" << c.q << "|" << c.show << "|" << c.sort;
}

// With reads counted: the first call reads (1), and at 599 s the list is still cached. A forced
// call reads at 599 s (2). After 600 more seconds the list is expired, and the failing read (3)
// returns an error. The next call reads again (4), and after Forget one more read happens (5).
TEST(HACS, CacheHoldsTenMinutesAndDropsHiddenEntries) {
  base::ManualClock clock;
  HACSCache cache(&clock);
  int reads = 0;
  bool fail = false;
  CommandFn fn = [&](const base::Context&, base::Json cmd) -> base::Result<base::Json> {
    EXPECT_EQ(cmd["type"].string_value(), "hacs/repositories/list");
    reads++;
    if (fail) return base::Error("unknown_command: Unknown command.");
    return parse(R"([{"id":1,"name":"a"},{"id":2,"name":"hidden","hide":true},{"id":3,"name":"c","hide":"yes"}])");
  };
  const base::Context ctx = base::Context::Background();
  base::Result<std::vector<HACSRepo>> got = cache.Repos(ctx, fn, false);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 2u);
  // hide "yes" is not true, so entry 3 is kept and lands second.
  EXPECT_EQ((*got)[1].ID, "3");
  clock.Advance(std::chrono::seconds(599));
  ASSERT_TRUE(cache.Repos(ctx, fn, false).ok());
  EXPECT_EQ(reads, 1);
  ASSERT_TRUE(cache.Repos(ctx, fn, true).ok());
  EXPECT_EQ(reads, 2);
  clock.Advance(std::chrono::seconds(600));
  fail = true;
  EXPECT_FALSE(cache.Repos(ctx, fn, false).ok());
  EXPECT_EQ(reads, 3);
  fail = false;
  ASSERT_TRUE(cache.Repos(ctx, fn, false).ok());
  cache.Forget();
  ASSERT_TRUE(cache.Repos(ctx, fn, false).ok());
  EXPECT_EQ(reads, 5);
}

TEST(HACS, RepositoryDetails) {
  // 199,999 bytes plus the two-byte "é" is 200,001 bytes, past the limit.
  std::string readme = std::string(199999, 'r') + "é" + "tail";
  base::Json result = base::Json::Object();
  result.Set("full_name", "o/n");
  result.Set("additional_info", readme);
  result.Set("authors", parse(R"(["@a",1,"@b","@c","@d","@e","@f","@g","@h","@i","@j","@k"])"));
  result.Set("topics", parse(R"(["home-assistant","x"])"));
  result.Set("stars", parse("3.7"));
  result.Set("pending_upgrade", true);
  base::Json got = HACSInfo("9", result);
  EXPECT_EQ(got["name"].string_value(), "o/n");
  // The read-me ends before the two-byte character that would pass 200,000 bytes.
  EXPECT_EQ(got["readme"].string_value().size(), 199999u);
  // The number 1 is skipped without using a place, and ten strings fill the cap, so "@k" is
  // dropped.
  EXPECT_EQ(ha::EncodeJson(got["authors"]), R"(["@a","@b","@c","@d","@e","@f","@g","@h","@i","@j"])");
  // The details reply keeps "home-assistant", which ReadHACSRepo would remove from a list entry.
  EXPECT_EQ(ha::EncodeJson(got["topics"]), R"(["home-assistant","x"])");
  EXPECT_EQ(ha::EncodeJson(got["releases"]), "[]");
  // 3.7 is cut toward zero to 3.
  EXPECT_EQ(got["stars"].Int64(), 3);
  EXPECT_TRUE(got["pendingUpgrade"].bool_value());
  EXPECT_EQ(got["homeassistant"].string_value(), "");
}

// Only the exact https GitHub prefix is accepted, only one trailing slash is removed, and each
// part may be at most 100 characters.
TEST(HACS, CustomRepositoriesAndIDs) {
  struct Case {
    std::string text;
    std::string want;  // "" for refused
  } cases[] = {
      {"owner/name", "owner/name"},
      {"  owner/name/ ", "owner/name"},
      {"https://github.com/o.w-n_er/re.po/", "o.w-n_er/re.po"},
      {"http://github.com/o/n", ""},
      {"https://gitlab.com/o/n", ""},
      {"owner", ""},
      {"a/b/c", ""},
      {std::string(101, 'o') + "/n", ""},
      {std::string(100, 'o') + "/n", std::string(100, 'o') + "/n"},
      {"o/n//", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(HACSCustomRepository(c.text).value_or(""), c.want) << c.text;
  for (std::string ok : {"integration", "plugin", "theme", "template"}) EXPECT_TRUE(HACSCategoryOK(ok));
  EXPECT_FALSE(HACSCategoryOK("python_script"));
  EXPECT_TRUE(HACSIDOK("42"));
  EXPECT_TRUE(HACSIDOK(std::string(20, '9')));
  // "-1" fails because '-' is not a digit, and 21 digits is one past the limit.
  for (std::string bad : std::vector<std::string>{"", "12a", std::string(21, '1'), "-1"}) EXPECT_FALSE(HACSIDOK(bad)) << bad;
}

// lovelace and dashboard-extra are hidden by their component, map by its key and _hidden by its
// leading underscore. grafana takes its path from url_path. relative loses its non-http URL and
// uses its key as path. zigbee's null title becomes the key and its null icon is left out.
// Byte-wise order then gives Grafana, Relative, zigbee.
TEST(HACS, PanelsLeaveHomeAssistantsOwnOut) {
  base::Json result = parse(R"({
    "lovelace": {"component_name": "lovelace", "title": null, "url_path": "lovelace"},
    "dashboard-extra": {"component_name": "lovelace", "title": "Extra", "url_path": "dashboard-extra"},
    "map": {"component_name": "custom", "title": "Map"},
    "_hidden": {"component_name": "custom", "title": "Hidden"},
    "grafana": {"component_name": "iframe", "title": "Grafana", "icon": "mdi:chart", "url_path": "graphs",
                "config": {"url": "https://grafana.local/"}},
    "relative": {"component_name": "iframe", "title": "Relative", "config": {"url": "/local/page.html"}},
    "zigbee": {"component_name": "custom", "title": null, "icon": null, "url_path": ""}})");
  EXPECT_EQ(ha::EncodeJson(ListPanels(result)),
            R"([{"path":"graphs","title":"Grafana","icon":"mdi:chart","kind":"iframe","url":"https://grafana.local/"},)"
            R"({"path":"relative","title":"Relative","kind":"iframe"},)"
            R"({"path":"zigbee","title":"zigbee","kind":"custom"}])");
}

}  // namespace
}  // namespace tarvel::haadmin
