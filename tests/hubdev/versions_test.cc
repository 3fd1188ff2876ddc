// The change history and its take-back on hubdev, against a python3 fake of Home
// Assistant (tests/fakeha/fakeconfig.py) behind --ha-ws and --ha-rest: it keeps the
// stored configurations and the registries in memory and records every raw request
// path and command. The tests seed versions.jsonl in the data directory the way the
// hub's writers leave it.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "config_fake.h"
#include "hubdev_client.h"

namespace tarvel {
namespace {

using namespace hubdevtest;

constexpr const char kToken[] = "config-token";
// An automation id with a slash, a space, a semicolon and several URL-reserved signs. The
// expectations below show the hub percent-encoding the slash, space and semicolon in the REST path
// while $&+:=@ pass through as they are.
constexpr const char kOddID[] = "a/b c;x$&+:=@";

// The fake's home: the kitchen with one lamp, and the stored configurations.
constexpr const char kHome[] = R"({
  "areas": [{"area_id": "kitchen", "name": "New kitchen", "floor_id": null, "icon": null}],
  "devices": [{"id": "dev-lamp", "name": "Lamp", "name_by_user": null, "area_id": "kitchen",
               "manufacturer": "Signify", "model": "LCT015", "sw_version": "1.0", "entry_type": null,
               "config_entries": ["e1"], "disabled_by": null, "via_device_id": null, "labels": [],
               "connections": [], "identifiers": [["hue", "lamp-1"]]}],
  "entities": [{"entity_id": "light.lamp", "device_id": "dev-lamp", "area_id": null, "platform": "hue",
                "unique_id": "lamp-1", "name": null, "original_name": "Lamp", "disabled_by": null,
                "hidden_by": null, "entity_category": null, "has_entity_name": true, "icon": null,
                "labels": []}],
  "states": [{"entity_id": "light.lamp", "state": "off", "attributes": {"friendly_name": "Lamp"},
              "last_changed": "2024-05-01T08:00:00+00:00", "last_updated": "2024-05-01T08:00:00+00:00",
              "context": {"id": "c", "parent_id": null, "user_id": null}}],
  "configs": {"automation": {"a/b c;x$&+:=@": {"id": "a/b c;x$&+:=@", "alias": "New", "mode": "queued"},
                             "c1": {"id": "c1", "alias": "Created"}}}
})";

// Fixture over ConfigHubTest, built from kHome and kToken. It adds helpers that seed the journal
// and call the revert and list routes with curl; each reply ends in a space and the HTTP status.
class HubdevVersions : public ConfigHubTest {
 protected:
  HubdevVersions() : ConfigHubTest(kHome, kToken) {}

  // Replaces the whole journal with the given lines, each ending in a newline. An ASSERT in a void
  // helper only returns from the helper, so a failed write records a fatal failure but the calling
  // test keeps running.
  void seed(const std::vector<std::string>& entries) {
    std::string all;
    for (const std::string& e : entries) all += e + "\n";
    ASSERT_TRUE(base::WriteFileDurable(journal(), all).ok());
  }
  // A journal line with id "v" + n (an id the hub never makes) at second n of 2025.
  static std::string entry(int n, const std::string& kind, const std::string& target, const std::string& action,
                           const std::string& rest = "") {
    // The time is n split into hours, minutes and seconds. For example, n=150 gives
    // 2025-01-01T00:02:30Z, and the largest n used here (200) fits easily in 32 bytes.
    char at[32];
    std::snprintf(at, sizeof at, "2025-01-01T%02d:%02d:%02dZ", n / 3600, n / 60 % 60, n % 60);
    // rest is spliced in raw after the action, so it must start with a comma, as every caller's
    // does. kind, target and action are not escaped and must hold no quotes.
    return R"({"id":"v)" + std::to_string(n) + R"(","kind":")" + kind + R"(","target":")" + target +
           R"(","name":"seeded","action":")" + action + "\"" + rest + R"(,"by":"owner","at":")" + at + "\"}";
  }
  // The id is appended unescaped. -w adds a space and the status code after the body, which
  // kReverted and the error strings below expect.
  std::string revert(const std::string& id) {
    return hub_->Curl("-X POST -w ' %{http_code}' " + shellQuote(hub_->url + "/api/v1/versions/" + id + "/revert"));
  }
  // query is appended as given, leading question mark included.
  std::string list(const std::string& query) {
    return hub_->Curl("-w ' %{http_code}' " + shellQuote(hub_->url + "/api/v1/versions" + query));
  }

};

// A successful revert's body, its trailing newline, then curl's space-and-status suffix.
constexpr const char kReverted[] = "{\"reverted\":true}\n 200";

TEST_F(HubdevVersions, AConfigurationChangeIsTakenBackAndJournalled) {
  // v1 edits the odd-id automation from a single-mode form, whose alias holds markup characters,
  // to the form kHome stores. v2 creates c1.
  seed({entry(1, "automation", kOddID, "edit",
              R"(,"before":{"alias":"<b>&","id":"a/b c;x$&+:=@","mode":"single"},"after":{"alias":"New","id":"a/b c;x$&+:=@","mode":"queued"})"),
        entry(2, "automation", "c1", "create", R"(,"after":{"alias":"Created","id":"c1"})")});

  ASSERT_EQ(revert("v1"), kReverted);
  // Reverting an edit takes exactly two REST calls. First a GET of the current configuration, then
  // a POST writing v1's before form back under the encoded id.
  std::vector<base::Json> sent = fake_.log("rest");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["rest"].string_value(), "GET /api/config/automation/config/a%2Fb%20c%3Bx$&+:=@");
  EXPECT_EQ(sent[1]["rest"].string_value(), "POST /api/config/automation/config/a%2Fb%20c%3Bx$&+:=@");
  EXPECT_EQ(base::FormatV(sent[1]["body"]), "map[alias:<b>& id:a/b c;x$&+:=@ mode:single]");

  // The revert is appended as a third journal line.
  std::vector<std::string> now = lines();
  ASSERT_EQ(now.size(), 3u);
  const std::string& last = now.back();
  EXPECT_NE(last.find(R"("name":"\u003cb\u003e\u0026")"), std::string::npos) << last;
  EXPECT_NE(last.find(R"("after":{"alias":"\u003cb\u003e\u0026","id":"a/b c;x$\u0026+:=@","mode":"single"})"),
            std::string::npos)
      << last;
  // Key order is fixed with revertOf last. by is the caller (admin), not the seeded owner. before
  // is what the GET just read. The id must equal the at timestamp in nanoseconds written in base
  // 36, so parsing at back reproduces it exactly.
  EXPECT_EQ(pyCheck(last, R"PY(
import calendar, time
assert list(d) == ["id", "kind", "target", "name", "action", "before", "after", "by", "at", "revertOf"], list(d)
assert d["action"] == "revert" and d["revertOf"] == "v1" and d["by"] == "admin", d
assert d["before"] == {"alias": "New", "id": "a/b c;x$&+:=@", "mode": "queued"}, d["before"]
assert d["at"].endswith("Z"), d["at"]
whole, _, frac = d["at"][:-1].partition(".")
nanos = calendar.timegm(time.strptime(whole, "%Y-%m-%dT%H:%M:%S")) * 10**9 + int(frac.ljust(9, "0"))
assert int(d["id"], 36) == nanos, (d["id"], d["at"])
)PY"),
            "ok\n");

  // Taking back a create deletes what it created; the journal keeps the deleted form.
  ASSERT_EQ(revert("v2"), kReverted);
  // The create's revert brings the REST log to four calls, the last of them the DELETE.
  sent = fake_.log("rest");
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[3]["rest"].string_value(), "DELETE /api/config/automation/config/c1");
  EXPECT_EQ(fake_.get("/fake/configs")["automation"].Find("c1"), nullptr);
  // A create's revert has no after; its before keeps the created form.
  EXPECT_EQ(pyCheck(lines().back(), R"PY(
assert d["action"] == "revert" and d["revertOf"] == "v2" and "after" not in d, d
assert d["before"] == {"alias": "Created", "id": "c1"}, d
)PY"),
            "ok\n");

  // Home Assistant refusing the write: its status and message, nothing journalled.
  fake_.refuse(R"({"status": 400, "body": {"message": "Message malformed"}})");
  // Snapshot of the journal, so the refused write below can be shown to leave it byte-for-byte
  // unchanged.
  const std::string before = base::ReadFile(journal()).value_or("");
  // v1 is reverted again, now against a refusing fake. Home Assistant's status and message come
  // back under the code home_assistant.
  EXPECT_EQ(revert("v1"), "{\"error\":{\"code\":\"home_assistant\",\"message\":\"Message malformed\"}}\n 400");
  EXPECT_EQ(base::ReadFile(journal()).value_or(""), before);
}

TEST_F(HubdevVersions, TheRevertAppendsWithinTheLimitAndTrimsAtIt) {
  // Each seeded rename carries one undo command, so every entry is revertable.
  const std::string rename =
      R"(,"before":{"name":"Old kitchen"},"after":{"name":"New kitchen"},)"
      R"("undo":[{"type":"config/area_registry/update","area_id":"kitchen","name":"Old kitchen"}])";
  std::vector<std::string> entries;
  for (int i = 1; i <= 150; ++i) entries.push_back(entry(i, "room", "kitchen", "rename", rename));
  seed(entries);
  // The inode before the revert; an unchanged inode afterwards shows the file was appended to in
  // place, not rewritten and renamed over.
  struct stat was {};
  ASSERT_EQ(::stat(journal().c_str(), &was), 0);
  ASSERT_EQ(revert("v150"), kReverted);
  struct stat now {};
  ASSERT_EQ(::stat(journal().c_str(), &now), 0);
  EXPECT_EQ(now.st_ino, was.st_ino) << "appended in place";
  std::vector<std::string> appended = lines();
  // Below the limit, all 150 seeded lines stay exactly as written and the revert follows them.
  ASSERT_EQ(appended.size(), 151u);
  EXPECT_EQ(std::vector<std::string>(appended.begin(), appended.end() - 1), entries);
  EXPECT_NE(appended.back().find(R"("revertOf":"v150")"), std::string::npos);

  entries.clear();
  // An unparseable first line plus 200 entries makes 201 lines before the revert.
  entries.push_back(R"({"id":"garbage)");
  for (int i = 1; i <= 200; ++i) entries.push_back(entry(i, "room", "kitchen", "rename", rename));
  seed(entries);
  ASSERT_EQ(revert("v200"), kReverted);
  std::vector<std::string> trimmed = lines();
  // 201 lines plus the revert make 202, trimmed to 200 by dropping the two oldest: the garbage
  // line and v1. The file then starts at v2, which is entries[2].
  ASSERT_EQ(trimmed.size(), 200u);
  EXPECT_EQ(trimmed.front(), entries[2]) << "the oldest and the garbage line are gone";
  EXPECT_NE(trimmed.back().find(R"("revertOf":"v200")"), std::string::npos);
}

TEST_F(HubdevVersions, TheListShowsTheNewestHundredWithTheirChanges) {
  std::vector<std::string> entries;
  // Odd i are scenes and even i automations, so v1 to v149 hold 75 scenes. None of these entries
  // has before or after.
  for (int i = 1; i <= 149; ++i) entries.push_back(entry(i, i % 2 ? "scene" : "automation", "t" + std::to_string(i), "edit"));
  // before and after differ in id and alias. gone is only in before and new: null only in after. x
  // is equal but with its keys in another order.
  entries.push_back(entry(150, "automation", "t150", "edit",
                          R"(,"before":{"id":"1","alias":"A","x":{"a":1,"b":[2]},"gone":true},)"
                          R"("after":{"id":"2","x":{"b":[2],"a":1},"alias":"B","new":null})"));
  seed(entries);

  // Newest first and capped at 100: v150 down to v51. Keys come in sorted order and the plain list
  // carries no before or after. Only v150, which has both forms, is revertable. Its changes name
  // just alias and gone: x counts as equal despite its key order, and id and the null-valued new
  // are left out. The last four characters, the status suffix, are cut before parsing.
  std::string plain = list("");
  ASSERT_TRUE(plain.ends_with(" 200")) << plain;
  EXPECT_EQ(pyCheck(plain.substr(0, plain.size() - 4), R"PY(
v = d["versions"]
assert len(v) == 100 and v[0]["id"] == "v150" and v[99]["id"] == "v51", [x["id"] for x in v]
first = v[0]
assert list(first) == ["action", "at", "by", "changes", "id", "kind", "name", "revertable", "target"], list(first)
assert first["changes"] == ["alias", "gone"], first["changes"]
assert first["revertable"] is True and v[1]["revertable"] is False and v[1]["changes"] == [], v[1]
)PY"),
            "ok\n");
  // The value true does not turn on the full form; the next query shows that 1 does.
  std::string notFull = list("?full=true");
  EXPECT_EQ(pyCheck(notFull.substr(0, notFull.size() - 4), R"PY(
assert all("before" not in x and "after" not in x for x in d["versions"])
)PY"),
            "ok\n");
  // The kind filter returns all 75 scenes. In the full form before and after sit among the sorted
  // keys, and are null where the entry has none.
  std::string full = list("?full=1&kind=scene");
  EXPECT_EQ(pyCheck(full.substr(0, full.size() - 4), R"PY(
v = d["versions"]
assert len(v) == 75 and all(x["kind"] == "scene" for x in v), len(v)
assert list(v[0])[:4] == ["action", "after", "at", "before"] and v[0]["before"] is None and v[0]["after"] is None, v[0]
)PY"),
            "ok\n");
  // A target filter narrows the list to v150, shown with both of its forms.
  std::string one = list("?target=t150&full=1");
  EXPECT_EQ(pyCheck(one.substr(0, one.size() - 4), R"PY(
v = d["versions"]
assert len(v) == 1 and v[0]["after"]["alias"] == "B" and v[0]["before"]["gone"] is True, v
)PY"),
            "ok\n");
}

TEST_F(HubdevVersions, ARoomChangeIsTakenBackWithItsUndoCommands) {
  // Undo restores the old name and redo repeats the new one; the revert entry is expected to hold
  // them swapped.
  const std::string rename =
      R"(,"before":{"name":"Old kitchen"},"after":{"name":"New kitchen"},)"
      R"("undo":[{"type":"config/area_registry/update","area_id":"kitchen","name":"Old kitchen"}],)"
      R"("redo":[{"type":"config/area_registry/update","area_id":"kitchen","name":"New kitchen"}])";
  // The middle command targets a device the fake does not have, so it fails after the first
  // command has been applied.
  const std::string threeUndo =
      R"(,"undo":[{"type":"config/area_registry/update","area_id":"kitchen","name":"First"},)"
      R"({"type":"config/device_registry/update","device_id":"missing-lamp","area_id":null},)"
      R"({"type":"config/entity_registry/update","entity_id":"light.lamp","name":"Third"}])";
  // v3 has no undo, v4 is a zone change, and v5's undo is a command type other than a registry
  // update.
  seed({entry(1, "room", "kitchen", "rename", rename), entry(2, "device", "dev-lamp", "move", threeUndo),
        entry(3, "room", "kitchen", "rename"), entry(4, "zone", "home", "edit", R"(,"before":{"a":1})"),
        entry(5, "device", "dev-lamp", "rename",
              R"(,"undo":[{"type":"call_service","domain":"homeassistant","service":"restart"}])")});

  ASSERT_EQ(revert("v1"), kReverted);
  // The stored undo command reaches the fake once, unchanged.
  std::vector<base::Json> updates = fake_.log("config/area_registry/update");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0]["name"].string_value(), "Old kitchen");
  EXPECT_EQ(updates[0]["area_id"].string_value(), "kitchen");
  std::string last = lines().back();
  // The revert entry swaps before/after and undo/redo, which is what lets it be reverted in turn.
  EXPECT_EQ(pyCheck(last, R"PY(
assert d["kind"] == "room" and d["target"] == "kitchen" and d["action"] == "revert" and d["revertOf"] == "v1", d
assert d["name"] == "Old kitchen" and d["by"] == "admin", d
assert d["before"] == {"name": "New kitchen"} and d["after"] == {"name": "Old kitchen"}, d
assert d["undo"][0]["name"] == "New kitchen" and d["redo"][0]["name"] == "Old kitchen", d
)PY"),
            "ok\n");

  // Taking the take-back back renames the area again.
  base::Result<base::Json> back = base::ParseJson(last);
  ASSERT_TRUE(back.ok());
  // Reverting the revert runs its undo, which is v1's redo, and renames the area back.
  ASSERT_EQ(revert((*back)["id"].string_value()), kReverted);
  updates = fake_.log("config/area_registry/update");
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[1]["name"].string_value(), "New kitchen");

  // The second of three commands fails: the first stays applied, the third is never
  // sent and the journal is unchanged.
  const std::string journalBefore = base::ReadFile(journal()).value_or("");
  // The failing second command surfaces as 502 backend_error. The first command's rename stays in
  // the fake, the third is never sent, and nothing is journalled.
  std::string failed = revert("v2");
  EXPECT_TRUE(failed.ends_with(" 502")) << failed;
  EXPECT_NE(failed.find(R"("code":"backend_error")"), std::string::npos) << failed;
  EXPECT_EQ(fake_.log("config/area_registry/update").back()["name"].string_value(), "First");
  EXPECT_EQ(fake_.log("config/device_registry/update").size(), 1u);
  EXPECT_TRUE(fake_.log("config/entity_registry/update").empty());
  EXPECT_EQ(fake_.get("/fake/areas")[0]["name"].string_value(), "First");
  EXPECT_EQ(base::ReadFile(journal()).value_or(""), journalBefore);

  // An entry without undo commands cannot be reverted.
  EXPECT_EQ(revert("v3"), "{\"error\":{\"code\":\"not_revertable\",\"message\":\"this change cannot be taken back\"}}\n 409");
  // A zone change is refused by kind even though it has a before form.
  EXPECT_EQ(revert("v4"), "{\"error\":{\"code\":\"not_revertable\",\"message\":\"cannot take back a zone change\"}}\n 409");
  // An undo list holding a command of another type is refused as a whole, before anything is sent.
  EXPECT_EQ(revert("v5"), "{\"error\":{\"code\":\"not_revertable\",\"message\":\"this change cannot be taken back\"}}\n 409");
  EXPECT_TRUE(fake_.log("call_service").empty()) << "a command of another type is never sent";
  // An unknown id answers 404, and the journal is still as it was before the failed revert.
  EXPECT_EQ(revert("nope"), "{\"error\":{\"code\":\"not_found\",\"message\":\"no such version\"}}\n 404");
  EXPECT_EQ(base::ReadFile(journal()).value_or(""), journalBefore);
}

}  // namespace
}  // namespace tarvel
