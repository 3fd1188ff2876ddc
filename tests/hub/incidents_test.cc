// Incident records through the hub's routes: recorded by hand and by the hub's own
// record function, listed, read, noted, exported as JSON and as CSV (read back by
// python's csv module), each for the administrator only.
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "guardian/incidents.h"
#include "hubkit.h"
#include "live/test_support.h"

namespace tarvel::hubkit {
namespace {

// Every time in these tests comes from this instant: the incident's ID, the second row 70 s later
// and the capture an hour later.
const base::Time kNewYear = base::Time::Unix(1767225600);  // 2026-01-01T00:00:00Z

// Records a sealed smoke incident with two rows, as the guardian's capture would.
void sealedSmokeIncident(Hub& hub) {
  base::Logger log{base::DiscardSink()};
  // The smoke incident is opened at kNewYear, and value() must be true. An ASSERT in a void helper
  // returns only from the helper, not from the test that called it.
  ASSERT_TRUE(guardian::noteIncident(hub.dir.path(), log, "smoke", "binary_sensor.smoke", "Smoke", kNewYear).value());
  // The history source ignores the window it is asked for and always returns the same two rows, so
  // the sealed content depends only on them.
  guardian::HistorySource history = [](base::Time, base::Time) -> base::Result<guardian::IncidentHistory> {
    guardian::IncidentHistory h;
    // The comma in the first device name and the leading = in the second are checked later in the
    // CSV test. Row fields run time, entity, device, state, cause and source, which differs from
    // the CSV's column order.
    h.rows = {{kNewYear, "light.hall", "Hall, left", "on", "user:Anna Berg", "ha"},
              {kNewYear.Add(std::chrono::seconds(70)), "switch.plug", "=HYPERLINK(\"x\")", "off", "", "ha"}};
    return h;
  };
  // The capture runs an hour after the incident and must seal exactly one incident with these
  // rows.
  ASSERT_EQ(guardian::captureIncidents(hub.dir.path(), log, kNewYear.Add(std::chrono::hours(1)), history), 1);
}

TEST(HubIncidents, ManualRecordsListAndNotes) {
  Hub hub({.load = false});
  ASSERT_EQ(hub.LoginAdmin().status, 200);

  // With nothing recorded yet, the list is an empty array, not an error.
  EXPECT_EQ(hub.Get("/api/v1/incidents").body, "{\"incidents\":[]}\n");
  // A name that is blank after trimming, a non-string name and a body that is not JSON all get the
  // same 400 body.
  for (const char* body : {R"({"name":"  "})", R"({"name":5})", "not json"}) {
    Reply r = hub.Send("POST", "/api/v1/incidents", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, "{\"error\":{\"code\":\"bad_request\",\"message\":\"describe it in a few words\"}}\n");
  }
  Reply r = hub.Send("POST", "/api/v1/incidents", R"({"name":"  water under the sink "})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"recorded\":true}\n");
  // A second manual record within the hour is kept as well.
  EXPECT_EQ(hub.Send("POST", "/api/v1/incidents", R"({"name":"window cracked"})").body, "{\"recorded\":true}\n");

  base::Json list = base::ParseJson(hub.Get("/api/v1/incidents").body).value();
  ASSERT_EQ(list["incidents"].size(), 2u);
  // Index 1 holds the first record posted, so the list puts newer records first.
  const base::Json& first = list["incidents"][1];
  EXPECT_EQ(first["kind"].string_value(), "other");
  EXPECT_EQ(first["entity"].string_value(), "");
  EXPECT_EQ(first["name"].string_value(), "water under the sink");
  // A manual record has no rows: it is not ready, has kind other and has no entity.
  EXPECT_FALSE(first["ready"].bool_value());
  EXPECT_EQ(first["rows"].number_text(), "0");
  std::string id = first["id"].string_value();
  // The store must be readable by its owner only (mode 0600) and written as one line with no
  // newline.
  EXPECT_EQ(base::Stat(hub.dir.Join("incidents.json")).value().mode, 0600u);
  EXPECT_EQ(base::ReadFile(hub.dir.Join("incidents.json")).value().find('\n'), std::string::npos);

  // Notes: 1 to 1000 characters (not bytes), trimmed, by the caller.
  std::string bad = "{\"error\":{\"code\":\"bad_request\",\"message\":\"a note of 1\u20131000 characters\"}}\n";
  // A thousand copies of a three-byte character are 3000 bytes but 1000 characters. That passes,
  // which shows the limit counts characters; adding "x" makes 1001 and is refused.
  std::string long1000, long1001;
  for (int i = 0; i < 1000; ++i) long1000 += "水";
  long1001 = long1000 + "x";
  for (const std::string& body : {std::string(R"({"text":"   "})"), "{\"text\":\"" + long1001 + "\"}"}) {
    r = hub.Send("POST", "/api/v1/incidents/" + id + "/notes", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, bad);
  }
  r = hub.Send("POST", "/api/v1/incidents/" + id + "/notes", "{\"text\":\"" + long1000 + "\"}");
  ASSERT_EQ(r.status, 200) << r.body;
  r = hub.Send("POST", "/api/v1/incidents/" + id + "/notes", R"({"text":" dried by noon "})");
  // Adding a note replies with the whole record, and that record must equal what GET on the
  // incident returns.
  base::Json rec = base::ParseJson(r.body).value();
  ASSERT_EQ(rec["notes"].size(), 2u);
  EXPECT_EQ(rec["notes"][1]["text"].string_value(), "dried by noon");
  // The note's author is the signed-in user's name, here admin.
  EXPECT_EQ(rec["notes"][1]["by"].string_value(), "admin");
  EXPECT_EQ(base::ParseJson(hub.Get("/api/v1/incidents/" + id).body).value(), rec);

  const std::string none = "{\"error\":{\"code\":\"not_found\",\"message\":\"no such incident\"}}\n";
  // An unknown ID gets the same 404 body on the read, CSV and export routes, and below on adding a
  // note.
  for (std::string path : {"/api/v1/incidents/nope", "/api/v1/incidents/nope/csv",
                                  "/api/v1/incidents/nope/export"}) {
    r = hub.Get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, none) << path;
  }
  r = hub.Send("POST", "/api/v1/incidents/nope/notes", R"({"text":"x"})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, none);

  // Only the administrator.
  ASSERT_EQ(hub.Send("POST", "/api/v1/members", R"({"name":"kid","password":"kid-password"})").status, 201);
  ASSERT_EQ(hub.Login("kid", "kid-password").status, 200);
  // A signed-in member who is not the administrator gets 403. A request with no user, and so no
  // session, gets 401.
  EXPECT_EQ(hub.Get("/api/v1/incidents", "kid").status, 403);
  EXPECT_EQ(hub.Send("POST", "/api/v1/incidents", R"({"name":"x"})", "kid").status, 403);
  EXPECT_EQ(hub.Get("/api/v1/incidents", "").status, 401);
}

TEST(HubIncidents, NeverRecordedForNothing) {
  // Without a data directory nothing is recorded, and the reply says so.
  Hub bare({.load = false, .setup = [](Hub& h) { h.server->setupDir = ""; }});
  ASSERT_EQ(bare.LoginAdmin().status, 200);
  // With an empty setupDir the POST still answers, but recorded is false and the list stays empty.
  EXPECT_EQ(bare.Send("POST", "/api/v1/incidents", R"({"name":"x"})").body, "{\"recorded\":false}\n");
  EXPECT_EQ(bare.Get("/api/v1/incidents").body, "{\"incidents\":[]}\n");

  // A record that cannot be written is an error, never "recorded".
  Hub broken({.load = false, .setup = [](Hub& h) {
                // A plain file sits where a directory is needed, so nothing under plain-file/data
                // can be created.
                ASSERT_TRUE(base::WriteFileDurable(h.dir.Join("plain-file"), "x").ok());
                h.server->setupDir = h.dir.Join("plain-file/data");
              }});
  ASSERT_EQ(broken.LoginAdmin().status, 200);
  Reply r = broken.Send("POST", "/api/v1/incidents", R"({"name":"x"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("\"code\":\"save_failed\""), std::string::npos) << r.body;
}

TEST(HubIncidents, ExportAndCSV) {
  Hub hub({.load = false});
  ASSERT_EQ(hub.LoginAdmin().status, 200);
  sealedSmokeIncident(hub);
  // The ID is derived from the incident's time, the same kNewYear the helper sealed it with.
  std::string id = guardian::incidentID(kNewYear);
  ASSERT_EQ(hub.Send("POST", "/api/v1/incidents/" + id + "/notes", R"({"text":"alarm tested"})").status, 200);

  // With redact=people, the row's cause keeps only its kind, user, and the note's author admin
  // becomes owner.
  Reply r = hub.Get("/api/v1/incidents/" + id + "/export?redact=people");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename=\"tarvel-incident-mjuohs00.json\"");
  base::Json doc = base::ParseJson(r.body).value();
  // The note was added after sealing, yet intact stays true.
  EXPECT_TRUE(doc["integrity"]["intact"].bool_value());  // the note does not break the seal
  // 64 characters is the length of a SHA-256 digest written in hex.
  EXPECT_EQ(doc["integrity"]["sha256"].string_value().size(), 64u);
  EXPECT_EQ(doc["incident"]["rows"][0]["cause"].string_value(), "user");
  EXPECT_EQ(doc["incident"]["notes"][0]["by"].string_value(), "owner");

  r = hub.Get("/api/v1/incidents/" + id + "/csv");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "text/csv; charset=utf-8");
  // The CSV file name carries the incident's time to the minute, while the export's name uses the
  // ID.
  EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename=\"tarvel-incident-20260101-0000.csv\"");
  ASSERT_GE(r.body.size(), 3u);
  // The body starts with the UTF-8 byte order mark, which is why the reader below opens it as
  // utf-8-sig.
  EXPECT_EQ(r.body.substr(0, 3), "\xEF\xBB\xBF");

  // Python's csv module reads it as the table it is.
  std::string file = hub.dir.Join("incident.csv");
  ASSERT_TRUE(base::WriteFileDurable(file, r.body).ok());
  std::string rows = live::testing::Python(
      "import csv, json, sys\n"
      "with open(sys.argv[1], newline='', encoding='utf-8-sig') as f:\n"
      "    print(json.dumps(list(csv.reader(f))))\n",
      file);
  // If Python's output is not JSON, value_or gives a non-array Json, so the next assert fails and
  // prints the output.
  base::Json table = base::ParseJson(rows).value_or(base::Json());
  ASSERT_TRUE(table.is_array()) << rows;
  // There are five rows: the header, the two history rows, an empty separator row and the sha256
  // row.
  ASSERT_EQ(table.size(), 5u) << rows;
  EXPECT_EQ(*base::ToJson(table[0]), R"(["time","device","entity","state","caused by"])");
  // The device name containing a comma comes back whole, so the writer quoted it.
  EXPECT_EQ(*base::ToJson(table[1]), R"(["2026-01-01 00:00:00","Hall, left","light.hall","on","user:Anna Berg"])");
  // The value starting with = comes back with a leading apostrophe. The j raw-string delimiter
  // lets the escaped quotes stand as written.
  EXPECT_EQ(*base::ToJson(table[2]), R"j(["2026-01-01 00:01:10","'=HYPERLINK(\"x\")","switch.plug","off",""])j");
  EXPECT_EQ(*base::ToJson(table[3]), R"(["","","","",""])");
  EXPECT_EQ(table[4][0].string_value(), "sha256");
  // The digest in the CSV equals the one in the JSON export.
  EXPECT_EQ(table[4][1].string_value(), doc["integrity"]["sha256"].string_value());
}

}  // namespace
}  // namespace tarvel::hubkit
