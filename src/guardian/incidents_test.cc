/*
 * Tests the incident store and its exports against real temporary directories. IncidentsTest gives
 * each test a fresh data directory and a recorded log, and its note helper checks that
 * noteIncident did not fail. CaptureTest adds a separate event-log directory, so captureIncidents
 * can run over eventLogHistory end to end. The export tests build one sealed record with tricky
 * cells and check redaction, the integrity flag and exact CSV bytes.
 */
#include "guardian/incidents.h"

#include <set>

#include <gtest/gtest.h>

#include "base/crypto.h"

#include "base/files.h"
#include "guardian/incident_export.h"
#include "guardian/test_support.h"

namespace tarvel::guardian {
namespace {

using std::chrono::minutes;

const base::Time kNewYear = base::Time::Unix(1767225600);  // 2026-01-01T00:00:00Z

class IncidentsTest : public ::testing::Test {
 protected:
  // value() on a failed TempDir stops the fixture at construction, so no test runs without a
  // directory.
  base::TempDir dir = base::TempDir::Make().value();
  testing::RecordedLog rec;

  bool note(std::string_view kind, std::string_view entity, base::Time at) {
    // Names each record after its entity with a " name" suffix, which later assertions read back.
    base::Result<bool> r = noteIncident(dir.path(), rec.log, kind, entity, std::string(entity) + " name", at);
    EXPECT_TRUE(r.ok());
    // The helper returns false both for an error, which fails the test through EXPECT_TRUE, and
    // for a record that was rejected as a duplicate.
    return r.ok() && *r;
  }
  std::vector<Incident> list() { return loadIncidents(incidentsFile(dir.path())); }
};

TEST(IncidentIDTest, Base36Milliseconds) {
  EXPECT_EQ(incidentID(kNewYear), "mjuohs00");
  // 35 is the largest single base-36 digit, and 0 checks that the do-while loop still emits one
  // digit.
  EXPECT_EQ(incidentID(base::Time::UnixMilli(35)), "z");
  EXPECT_EQ(incidentID(base::Time::UnixMilli(0)), "0");
}

TEST(IncidentWindowTest, ByKind) {
  struct Case {
    const char* kind;
    int before, after;
  } cases[] = {{"smoke", 10, 30},          {"gas", 10, 30},
               {"carbon_monoxide", 10, 30}, {"moisture", 30, 60},
               {"entry_signal_away", 10, 20}, {"critical_device_failure", 30, 10},
               {"other", 30, 30},          {"anything", 30, 30}};
  for (const Case& c : cases) {
    IncidentWindow w = incidentWindow(c.kind);
    EXPECT_EQ(w.before, c.before) << c.kind;
    EXPECT_EQ(w.after, c.after) << c.kind;
  }
}

TEST_F(IncidentsTest, OneRecordAnHourPerEntity) {
  EXPECT_TRUE(note("smoke", "binary_sensor.smoke", kNewYear));
  // 59 minutes after an existing record of the same entity is inside the hour, so it is refused.
  EXPECT_FALSE(note("smoke", "binary_sensor.smoke", kNewYear.Add(minutes(59))));
  // A record later than the new one counts too.
  EXPECT_FALSE(note("smoke", "binary_sensor.smoke", kNewYear.Add(-minutes(59))));
  // A different entity is never blocked by another entity's record, even one minute apart.
  EXPECT_TRUE(note("gas", "binary_sensor.gas", kNewYear.Add(minutes(1))));
  // Exactly sixty minutes after is no longer "less than an hour", so a second smoke record is
  // kept.
  EXPECT_TRUE(note("smoke", "binary_sensor.smoke", kNewYear.Add(minutes(60))));

  std::vector<Incident> all = list();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].At, kNewYear.Add(minutes(60)));  // newest first
  // all[2] is the first note call, since the other two kept records are later.
  EXPECT_EQ(all[2].ID, "mjuohs00");
  EXPECT_EQ(all[2].Kind, "smoke");
  EXPECT_EQ(all[2].Name, "binary_sensor.smoke name");
  EXPECT_EQ(all[2].Before, 10);
  EXPECT_EQ(all[2].After, 30);
  EXPECT_FALSE(all[2].Ready);
  // Only the three accepted records log at warning level; the refused calls return before any
  // save.
  EXPECT_EQ(rec.sink->Count("incident recorded"), 3);
}

TEST_F(IncidentsTest, RepeatedFailureWithTheSameStartIsRecordedOnce) {
  // The same entity and the same start on every tick: the first call records, and the next four
  // fall within the hour.
  for (int tick = 0; tick < 5; ++tick) note(kKindDeviceFailure, "light.hall", kNewYear);
  EXPECT_EQ(list().size(), 1u);
}

TEST_F(IncidentsTest, ManualRecordsAreAllKeptWithDistinctIDs) {
  // An empty entity skips the hour check, so identical calls all record and differ only in the id
  // suffix.
  for (int n = 0; n < 3; ++n) EXPECT_TRUE(note(kKindOther, "", kNewYear));
  std::vector<Incident> all = list();
  ASSERT_EQ(all.size(), 3u);
  std::set<std::string> ids;
  for (const Incident& i : all) ids.insert(i.ID);
  EXPECT_EQ(ids, (std::set<std::string>{"mjuohs00", "mjuohs00-2", "mjuohs00-3"}));
  // Each suffixed id must also be found by incident, not only listed.
  for (const std::string& id : ids) EXPECT_TRUE(incident(incidentsFile(dir.path()), id)) << id;
}

TEST_F(IncidentsTest, RetentionKeepsTheNewestFifty) {
  // Fifty distinct entities one minute apart fill the list exactly to kMaxIncidents with no
  // retention log.
  for (int n = 0; n < 50; ++n) note("moisture", "sensor.w" + std::to_string(n), kNewYear.Add(minutes(n)));
  EXPECT_EQ(rec.sink->Count("incident retention: oldest incident removed"), 0);
  // The new record is older than every kept one but one: the oldest of all goes.
  note("moisture", "sensor.late", kNewYear.Add(minutes(1)).Add(std::chrono::seconds(30)));
  std::vector<Incident> all = list();
  ASSERT_EQ(all.size(), 50u);
  // sensor.w0, at minute 0, is the oldest and is dropped; sensor.w1 becomes the oldest kept, and
  // the new record at 1.5 minutes sits just above it.
  EXPECT_EQ(all.back().Entity, "sensor.w1");
  EXPECT_EQ(all[48].Entity, "sensor.late");
  EXPECT_EQ(rec.sink->Count("incident retention: oldest incident removed"), 1);
}

TEST_F(IncidentsTest, FileIsCompactAndPrivate) {
  note("smoke", "binary_sensor.smoke", kNewYear);
  std::string path = incidentsFile(dir.path());
  // Fields that are zero, false or empty (rows, attempts, partial, hash, notes) are left out of
  // the compact file.
  EXPECT_EQ(base::ReadFile(path).value(),
            R"([{"id":"mjuohs00","kind":"smoke","entity":"binary_sensor.smoke","name":"binary_sensor.smoke name",)"
            R"("at":"2026-01-01T00:00:00Z","beforeMin":10,"afterMin":30,"ready":false}])");
  // The permission check assumes WriteFileDurable creates the file readable by its owner only.
  EXPECT_EQ(base::Stat(path).value().mode, 0600u);
}

TEST_F(IncidentsTest, DamagedFileReadsEmptyAndIsSetAsideBeforeTheNextWrite) {
  std::string path = incidentsFile(dir.path());
  // The bad bytes are written as a real file, so loadChecked reaches the decode step and marks the
  // list damaged.
  ASSERT_TRUE(base::WriteFileDurable(path, "{not json").ok());
  EXPECT_TRUE(list().empty());
  EXPECT_TRUE(note("smoke", "binary_sensor.smoke", kNewYear));
  EXPECT_EQ(list().size(), 1u);
  int damaged = 0;
  for (const base::DirEntry& e : base::ReadDir(dir.path()).value())
    if (e.name.starts_with("incidents.json.damaged-")) damaged++;
  EXPECT_EQ(damaged, 1);
}

TEST_F(IncidentsTest, WriteFailureIsAnError) {
  // A data directory below a plain file cannot be made.
  ASSERT_TRUE(base::WriteFileDurable(dir.Join("file"), "x").ok());
  base::Result<bool> r = noteIncident(dir.Join("file/data"), rec.log, "smoke", "binary_sensor.smoke", "Smoke", kNewYear);
  // The save error comes back through RETURN_IF_ERROR, so the warning after a successful save is
  // never logged.
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(rec.sink->Count("incident recorded"), 0);
}

TEST_F(IncidentsTest, NoDataDirectoryRecordsNothing) {
  base::Result<bool> r = noteIncident("", rec.log, "smoke", "binary_sensor.smoke", "Smoke", kNewYear);
  ASSERT_TRUE(r.ok());
  // An empty data directory is a success that records nothing, and the matching empty path loads
  // as an empty list.
  EXPECT_FALSE(*r);
  EXPECT_TRUE(loadIncidents(incidentsFile("")).empty());
}

TEST_F(IncidentsTest, NotesAreTrimmedAndKeepTheSeal) {
  note("smoke", "binary_sensor.smoke", kNewYear);
  // A default IncidentHistory has covered set to true and no rows, so the seal is complete rather
  // than partial.
  HistorySource none = [](base::Time, base::Time) -> base::Result<IncidentHistory> { return IncidentHistory{}; };
  // Thirty minutes after the smoke record is exactly the end of its 10/30 window, which is already
  // due.
  ASSERT_EQ(captureIncidents(dir.path(), rec.log, kNewYear.Add(minutes(30)), none), 1);

  base::Result<std::optional<Incident>> got =
      addIncidentNote(dir.path(), rec.log, "mjuohs00", "admin", "  kitchen was smoky \n", kNewYear);
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(*got);
  ASSERT_EQ((*got)->Notes.size(), 1u);
  EXPECT_EQ((*got)->Notes[0].Text, "kitchen was smoky");
  EXPECT_EQ((*got)->Notes[0].By, "admin");
  // The note was added after sealing, yet the stored hash still matches a fresh one because notes
  // are outside the digest.
  EXPECT_EQ(incidentHash(**got), (*got)->Hash);

  got = addIncidentNote(dir.path(), rec.log, "nope", "admin", "x", kNewYear);
  ASSERT_TRUE(got.ok());
  // An unknown id is not an error: the result is ok and holds no record.
  EXPECT_FALSE(*got);
}

TEST(IncidentHashTest, CoversTheRecordButNotItsNotes) {
  Incident i;
  i.ID = "mjuohs00";
  i.Kind = "smoke";
  i.Entity = "binary_sensor.smoke";
  i.At = kNewYear;
  i.Before = 10;
  i.After = 30;
  // SHA-256 of {"ID":"mjuohs00","Kind":"smoke","Entity":"binary_sensor.smoke",
  // "At":"2026-01-01T00:00:00Z","Before":10,"After":30,"Partial":false,"Rows":[]}.
  EXPECT_EQ(incidentHash(i), base::Sha256Hex(R"({"ID":"mjuohs00","Kind":"smoke","Entity":"binary_sensor.smoke",)"
                                             R"("At":"2026-01-01T00:00:00Z","Before":10,"After":30,)"
                                             R"("Partial":false,"Rows":[]})"));
  std::string sealed = incidentHash(i);
  i.Name = "renamed";
  i.Notes.push_back({kNewYear, "admin", "a note"});
  i.Attempts = 3;
  EXPECT_EQ(incidentHash(i), sealed);
  // Rows are inside the digest, so one added row changes the hash while name, notes and attempts
  // did not.
  i.Rows.push_back({kNewYear, "light.a", "A", "on", "", ""});
  EXPECT_NE(incidentHash(i), sealed);
}

// The capture over a real event log.
class CaptureTest : public IncidentsTest {
 protected:
  base::TempDir logDir = base::TempDir::Make().value();

  static live::HomeEvent event(std::string type, std::string entity, base::Time at,
                               std::map<std::string, base::Json> payload = {}) {
    live::HomeEvent e;
    // The id joins type, entity and time, so each appended event in a test gets a different id.
    e.ID = "ev_" + type + entity + base::FormatRFC3339Nano(at);
    e.Type = std::move(type);
    e.At = at;
    e.EntityIDs = {std::move(entity)};
    e.Source = "ha";
    e.Payload = std::move(payload);
    return e;
  }
};

TEST_F(CaptureTest, SealsTheWindowFromTheEventLog) {
  live::EventStore events(logDir.path());
  // At 30 minutes before, the kettle event precedes the entry record's 10-minute lead, so it adds
  // no row but proves the log reaches back before the window.
  events.Append(event("DEVICE_STATE_CHANGED", "switch.kettle", kNewYear.Add(-minutes(30))));  // before the log window
  events.Append(event("DOOR_OPENED", "binary_sensor.entrance_door", kNewYear));
  events.Append(event("LIGHT_TURNED_ON", "light.hall", kNewYear.Add(minutes(2)), {{"cause", base::Json("ha_user")}}));
  events.Append(event("DEVICE_STATE_CHANGED", "switch.fan", kNewYear.Add(minutes(25)), {{"on", base::Json(false)}}));
  note(kKindEntryAway, "binary_sensor.entrance_door", kNewYear);
  HistorySource history = eventLogHistory(events, [](const std::string& id) { return "name of " + id; });

  // An entry-away record ends 20 minutes after its time, so at 19 minutes nothing is due.
  EXPECT_EQ(captureIncidents(dir.path(), rec.log, kNewYear.Add(minutes(19)), history), 0);  // window still open
  ASSERT_EQ(captureIncidents(dir.path(), rec.log, kNewYear.Add(minutes(20)), history), 1);
  Incident i = list().at(0);
  EXPECT_TRUE(i.Ready);
  EXPECT_FALSE(i.Partial);
  EXPECT_EQ(i.Attempts, 1);
  ASSERT_EQ(i.Rows.size(), 2u);  // the fan changed after the window
  // The door row takes its state from the event-type word table and its source from the event, and
  // has no cause.
  EXPECT_EQ(i.Rows[0], (IncidentRow{kNewYear, "binary_sensor.entrance_door", "name of binary_sensor.entrance_door",
                                    "open", "", "ha"}));
  EXPECT_EQ(i.Rows[1].State, "on");
  EXPECT_EQ(i.Rows[1].Cause, "ha_user");
  EXPECT_EQ(i.Hash, incidentHash(i));
  // A record that is ready is skipped on every later call, so a later capture seals nothing.
  EXPECT_EQ(captureIncidents(dir.path(), rec.log, kNewYear.Add(minutes(90)), history), 0);  // sealed once
}

TEST_F(CaptureTest, PartialWhenTheLogStartsAfterTheWindow) {
  live::EventStore events(logDir.path());
  events.Append(event("DOOR_OPENED", "binary_sensor.entrance_door", kNewYear));
  note(kKindEntryAway, "binary_sensor.entrance_door", kNewYear);
  // Nothing in the log precedes the window, so covered stays false and the one row that was
  // captured is marked partial. A null nameOf makes each row's name its entity id.
  ASSERT_EQ(captureIncidents(dir.path(), rec.log, kNewYear.Add(minutes(20)), eventLogHistory(events, nullptr)), 1);
  Incident i = list().at(0);
  EXPECT_TRUE(i.Partial);
  EXPECT_EQ(i.Rows.size(), 1u);
}

TEST_F(CaptureTest, UnreadableHistoryIsRetriedThenSealedEmpty) {
  note("smoke", "binary_sensor.smoke", kNewYear);
  int calls = 0;
  HistorySource broken = [&](base::Time, base::Time) -> base::Result<IncidentHistory> {
    calls++;
    return base::Error("log unreadable");
  };
  base::Time later = kNewYear.Add(minutes(40));
  // Forty minutes after the record is past its 30-minute window, so each call reads the history
  // and fails.
  EXPECT_EQ(captureIncidents(dir.path(), rec.log, later, broken), 0);
  EXPECT_EQ(list().at(0).Attempts, 1);
  EXPECT_FALSE(list().at(0).Ready);
  EXPECT_EQ(captureIncidents(dir.path(), rec.log, later, broken), 0);
  // The third failure reaches kMaxCaptureAttempts, so the record is sealed instead of saved for
  // another retry.
  EXPECT_EQ(captureIncidents(dir.path(), rec.log, later, broken), 1);
  Incident i = list().at(0);
  // Each call read the history once; the failures were not retried within a single call.
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(i.Attempts, kMaxCaptureAttempts);
  EXPECT_TRUE(i.Ready);
  EXPECT_TRUE(i.Partial);
  EXPECT_EQ(i.Hash, incidentHash(i));
}

TEST(RowOfEventTest, StateWords) {
  struct Case {
    const char* type;
    std::map<std::string, base::Json> payload;
    const char* state;
  } cases[] = {
      {"DOOR_OPENED", {}, "open"},
      {"WINDOW_CLOSED", {}, "closed"},
      {"LIGHT_TURNED_OFF", {}, "off"},
      {"DEVICE_STATE_CHANGED", {{"on", base::Json(true)}}, "on"},
      {"DEVICE_STATE_CHANGED", {{"value", base::Json("heat")}, {"hvac", base::Json("heat")}}, "heat"},
      {"DEVICE_STATE_CHANGED", {{"value", base::Json(40.5)}}, "40.5"},
      {"ACTION_RESULT", {{"after", base::Json("off")}, {"outcome", base::Json("success_verified")}}, "off"},
      {"DEVICE_UNAVAILABLE", {}, "unavailable"},
      {"SOMETHING_NEW", {}, "something_new"},
  };
  for (const Case& c : cases) {
    live::HomeEvent e;
    e.Type = c.type;
    e.Payload = c.payload;
    EXPECT_EQ(rowOfEvent(e, "x.y", "X").State, c.state) << c.type;
  }
}

// The exports.

Incident sealedRecord() {
  Incident i;
  i.ID = "mjuohs00";
  i.Kind = "smoke";
  i.Entity = "binary_sensor.smoke";
  i.Name = "Smoke";
  i.At = kNewYear;
  // A device name with a comma and another that looks like a formula exercise CSV quoting; the
  // first cause names a user so that redaction has something to cut.
  i.Rows = {{kNewYear.Add(std::chrono::seconds(5)), "light.hall", "Hall, left", "on", "user:Anna Berg", "ha"},
            {kNewYear.Add(minutes(3)), "switch.plug", "=SUM(A1)", "off", "automation:night", "ha"}};
  // The hash is taken before Ready and Notes are set, which the test relies on being outside the
  // digest.
  i.Hash = incidentHash(i);
  i.Ready = true;
  i.Notes = {{kNewYear, "admin", "checked"}};
  return i;
}

TEST(RedactCauseTest, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"user:Anna Berg", "user"},     {"user_id:abc:def", "user_id"}, {"user", "user"},
               {"automation:night", "automation:night"}, {"ha_user", "ha_user"}, {"", ""}};
  for (const Case& c : cases) EXPECT_EQ(redactCause(c.in), c.out) << c.in;
}

TEST(IncidentExportTest, IntegrityAndRedaction) {
  auto exportOf = [](const Incident& i, bool redact) {
    base::JsonWriter w;
    writeIncidentExport(w, i, redact);
    return base::ParseJson(w.Finish().value()).value();
  };
  Incident sealed = sealedRecord();
  base::Json plain = exportOf(sealed, false);
  EXPECT_EQ(plain["integrity"]["sha256"].string_value(), sealed.Hash);
  EXPECT_TRUE(plain["integrity"]["intact"].bool_value());
  EXPECT_EQ(plain["incident"]["rows"][0]["cause"].string_value(), "user:Anna Berg");
  EXPECT_EQ(plain["incident"]["notes"][0]["by"].string_value(), "admin");
  EXPECT_EQ(plain["note"].string_value(), kIncidentExportNote);

  base::Json redacted = exportOf(sealed, true);
  // Redaction happens after the seal check, so a redacted export of a sealed record still reports
  // it intact.
  EXPECT_TRUE(redacted["integrity"]["intact"].bool_value());
  EXPECT_EQ(redacted["incident"]["rows"][0]["cause"].string_value(), "user");
  EXPECT_EQ(redacted["incident"]["rows"][1]["cause"].string_value(), "automation:night");
  EXPECT_EQ(redacted["incident"]["notes"][0]["by"].string_value(), "owner");

  Incident tampered = sealed;
  tampered.Rows[0].State = "off";
  // Changing one row's state after sealing makes the fresh digest differ from the stored one.
  EXPECT_FALSE(exportOf(tampered, false)["integrity"]["intact"].bool_value());

  Incident open;
  open.ID = "x";
  base::Json unsealed = exportOf(open, false);
  EXPECT_EQ(unsealed["integrity"]["sha256"].string_value(), "");
  // An unsealed record exports an empty hash and is never reported as intact.
  EXPECT_FALSE(unsealed["integrity"]["intact"].bool_value());
}

TEST(IncidentCSVTest, WithoutRowsOnlyTheHeader) {
  Incident i;
  i.At = kNewYear;
  // With no rows and no hash, the output is just the byte-order mark and the header line.
  EXPECT_EQ(incidentCSV(i, base::TimeZone::UTC(), false), "\xEF\xBB\xBFtime,device,entity,state,caused by\n");
}

TEST(IncidentCSVTest, RowsInTheHomeZoneAndTheSeal) {
  base::TimeZone shanghai = base::TimeZone::Load("Asia/Shanghai").value();
  Incident i = sealedRecord();
  // The expected times are the stored times shown in the given zone, eight hours ahead; the
  // comma-bearing name is quoted and the formula-like name gets an apostrophe.
  EXPECT_EQ(incidentCSV(i, shanghai, true),
            "\xEF\xBB\xBFtime,device,entity,state,caused by\n"
            "2026-01-01 08:00:05,\"Hall, left\",light.hall,on,user\n"
            "2026-01-01 08:03:00,'=SUM(A1),switch.plug,off,automation:night\n"
            ",,,,\n"
            "sha256," +
                i.Hash + ",,,a record kept by Tarvel; not a legal document\n");
  // The name uses the record's own time in the zone, down to the minute.
  EXPECT_EQ(incidentCSVName(i, shanghai), "tarvel-incident-20260101-0800.csv");
}

TEST(IncidentCSVTest, Cells) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain", "plain"},         {"", ""},
      {"=1+2", "'=1+2"},          {"+cmd", "'+cmd"},
      {"-x", "'-x"},              {"@SUM(A1)", "'@SUM(A1)"},
      {"\tTab", "'\tTab"},        {"\rCR", "\"'\rCR\""},
      {"-12.5", "-12.5"},         {"+3", "+3"},
      {"-", "'-"},                {"-1.", "'-1."},
      {"a,b", "\"a,b\""},         {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {" lead", "\" lead\""},     {"two\nlines", "\"two\nlines\""},
  };
  for (const Case& c : cases) EXPECT_EQ(csvCell(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tarvel::guardian
