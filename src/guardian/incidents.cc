/*
 * Keeps the incident records file and moves each record from noted to sealed. noteIncident and
 * addIncidentNote each load the whole list through loadChecked under one process-wide mutex,
 * change a copy, and hand it to saveLocked, which sorts, trims to kMaxIncidents and rewrites the
 * file. captureIncidents reads each due record's history window through a caller-supplied
 * HistorySource outside the lock, then reloads under the lock before sealing, so the file is never
 * held while history is read. eventLogHistory and rowOfEvent turn event-log entries into the rows
 * that a seal covers, and incidentHash defines what the seal protects.
 */
#include "guardian/incidents.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json_record.h"
#include "base/text.h"

namespace tarvel::guardian {

void jsonFields(base::JsonRecord& r, IncidentRow& row) {
  r.Name("guardian.incidentRow")
      .Field("at", row.At)
      .Field("entity", row.Entity)
      .Field("name", row.Name)
      .Field("state", row.State)
      .Field("cause", row.Cause, base::kJsonOmitEmpty)
      .Field("source", row.Source, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, IncidentNote& n) {
  r.Name("guardian.IncidentNote").Field("at", n.At).Field("by", n.By).Field("text", n.Text);
}

void jsonFields(base::JsonRecord& r, Incident& i) {
  r.Name("guardian.Incident")
      .Field("id", i.ID)
      .Field("kind", i.Kind)
      .Field("entity", i.Entity)
      .Field("name", i.Name)
      .Field("at", i.At)
      .Field("beforeMin", i.Before, base::kJsonOmitEmpty)
      .Field("afterMin", i.After, base::kJsonOmitEmpty)
      .Field("ready", i.Ready)
      .Field("rows", i.Rows, base::kJsonOmitEmpty)
      .Field("attempts", i.Attempts, base::kJsonOmitEmpty)
      .Field("partial", i.Partial, base::kJsonOmitEmpty)
      .Field("hash", i.Hash, base::kJsonOmitEmpty)
      .Field("notes", i.Notes, base::kJsonOmitEmpty);
}

namespace {

// Serialises every change of the file in this process.
std::mutex& incidentLock() {
  // A function-local static, so the mutex is built on first use and every caller in the process
  // shares the same one.
  static std::mutex mu;
  return mu;
}

// The file's records, and whether an existing file could not be read as records.
struct Loaded {
  std::vector<Incident> list;
  // Set only when a file exists but could not be read or decoded; a missing file or an empty path
  // leaves it false.
  bool damaged = false;
};

Loaded loadChecked(const std::string& path) {
  Loaded out;
  if (path.empty()) return out;
  base::Result<std::string> bytes = base::ReadFileLimited(path, base::kStateFileMax);
  if (!bytes.ok()) {
    // A missing file is simply an empty list; any other read error counts as damage so that the
    // next save sets the file aside.
    out.damaged = !base::IsNotExist(bytes.error());
    return out;
  }
  if (!base::DecodeJson(*bytes, out.list).ok()) {
    // A half-decoded list is thrown away, so a damaged file always reads as empty rather than as a
    // partial list.
    out.list.clear();
    out.damaged = true;
  }
  return out;
}

// Sorts newest first, keeps the newest kMaxIncidents and writes the file; the lock is
// held. A damaged file is set aside first so that replacing it loses nothing.
base::Status saveLocked(const std::string& path, const Loaded& loaded, std::vector<Incident> list,
                        const base::Logger& log) {
  // The sort is stable, so records with equal times keep their order in the input; noteIncident
  // relies on this to put the newest of equal times first.
  std::stable_sort(list.begin(), list.end(), [](const Incident& a, const Incident& b) { return a.At > b.At; });
  // Each record past the limit is logged before resize drops it. With 51 records, only index 50 is
  // logged and removed.
  for (std::size_t i = kMaxIncidents; i < list.size(); ++i)
    log.Info("incident retention: oldest incident removed",
             {{"id", list[i].ID}, {"at", base::FormatRFC3339Nano(list[i].At)}});
  if (list.size() > kMaxIncidents) list.resize(kMaxIncidents);
  TRY(std::string text, base::ToJson(list));
  // The damaged file is set aside before the write replaces it, so its bytes survive the
  // overwrite.
  if (loaded.damaged) base::KeepDamaged(path);
  base::Status st = base::WriteFileDurable(path, text);
  if (!st.ok()) log.Error("incident file not written", {{"path", path}, {"err", st.error()}});
  return st;
}

std::string base36(std::int64_t v) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  bool negative = v < 0;
  // Work on the magnitude as unsigned so that the smallest int64 has one too.
  std::uint64_t u = negative ? ~static_cast<std::uint64_t>(v) + 1 : static_cast<std::uint64_t>(v);
  std::string out;
  // A do-while loop, so zero still yields one digit "0". Digits are prepended, so 36 becomes "10"
  // and 35 becomes "z".
  do {
    out.insert(out.begin(), kDigits[u % 36]);
    u /= 36;
  } while (u != 0);
  if (negative) out.insert(out.begin(), '-');
  return out;
}

bool hasID(const std::vector<Incident>& list, const std::string& id) {
  return std::any_of(list.begin(), list.end(), [&](const Incident& i) { return i.ID == id; });
}

}  // namespace

IncidentWindow incidentWindow(std::string_view kind) {
  if (kind == "smoke" || kind == "gas" || kind == "carbon_monoxide") return {10, 30};
  if (kind == "moisture") return {30, 60};
  if (kind == kKindEntryAway) return {10, 20};
  // A device failure looks further back than forward (30 before, 10 after); every kind not named
  // here gets 30 and 30.
  if (kind == kKindDeviceFailure) return {30, 10};
  return {30, 30};
}

std::string incidentsFile(std::string_view dataDir) {
  // An empty data directory yields an empty path, which every caller treats as "no file": loads
  // return nothing and changes do nothing.
  return dataDir.empty() ? std::string() : base::JoinPath(dataDir, kIncidentsFile);
}

std::vector<Incident> loadIncidents(const std::string& path) { return loadChecked(path).list; }

std::optional<Incident> incident(const std::string& path, std::string_view id) {
  for (Incident& i : loadIncidents(path))
    if (i.ID == id) return std::move(i);
  return std::nullopt;
}

std::string incidentID(base::Time t) { return base36(t.UnixMilliseconds()); }

std::string incidentHash(const Incident& i) {
  base::JsonWriter w;
  w.BeginObject();
  w.Field("ID", i.ID);
  w.Field("Kind", i.Kind);
  w.Field("Entity", i.Entity);
  w.Field("At", i.At);
  w.Field("Before", i.Before);
  w.Field("After", i.After);
  w.Field("Partial", i.Partial);
  w.Field("Rows", i.Rows);
  w.EndObject();
  base::Result<std::string> text = w.Finish();
  // If the writer fails, the digest is taken over an empty string, so a hash is always returned.
  return base::Sha256Hex(text.ok() ? *text : std::string());
}

bool forgetIncidents(std::string_view dataDir) {
  if (dataDir.empty()) return false;
  std::string path = incidentsFile(dataDir);
  std::lock_guard<std::mutex> lock(incidentLock());
  // The lock is held so that no save in flight can write the forgotten records back after the
  // deletion.
  return ::unlink(path.c_str()) == 0;
}

base::Result<bool> noteIncident(std::string_view dataDir, const base::Logger& log, std::string_view kind,
                                std::string_view entity, std::string_view name, base::Time at) {
  if (dataDir.empty()) return false;
  std::string path = incidentsFile(dataDir);
  std::lock_guard<std::mutex> lock(incidentLock());
  Loaded loaded = loadChecked(path);
  if (!entity.empty())
    for (const Incident& i : loaded.list)
      if (i.Entity == entity && at.Sub(i.At) < std::chrono::hours(1)) return false;
  IncidentWindow w = incidentWindow(kind);
  Incident rec;
  rec.ID = incidentID(at);
  // Suffixes start at 2 and grow until unused: three manual records at the same millisecond get
  // the bare id, then "-2", then "-3".
  for (int n = 2; hasID(loaded.list, rec.ID); ++n) rec.ID = incidentID(at) + "-" + std::to_string(n);
  rec.Kind = std::string(kind);
  rec.Entity = std::string(entity);
  rec.Name = std::string(name);
  rec.At = at.UTC();
  rec.Before = w.before;
  rec.After = w.after;
  std::vector<Incident> list = loaded.list;
  list.insert(list.begin(), std::move(rec));  // the newest of equal times comes first
  RETURN_IF_ERROR(saveLocked(path, loaded, std::move(list), log));
  log.Warn("incident recorded", {{"kind", kind}, {"entity", entity}});
  return true;
}

base::Result<std::optional<Incident>> addIncidentNote(std::string_view dataDir, const base::Logger& log,
                                                      std::string_view id, std::string_view by,
                                                      std::string_view text, base::Time at) {
  std::string path = incidentsFile(dataDir);
  if (path.empty()) return std::optional<Incident>();
  std::lock_guard<std::mutex> lock(incidentLock());
  Loaded loaded = loadChecked(path);
  std::vector<Incident> list = loaded.list;
  auto it = std::find_if(list.begin(), list.end(), [&](const Incident& i) { return i.ID == id; });
  if (it == list.end()) return std::optional<Incident>();
  // Notes are outside incidentHash, so appending one leaves a sealed record's hash valid.
  it->Notes.push_back({at.UTC(), std::string(by), std::string(base::TrimSpace(text))});
  Incident updated = *it;
  RETURN_IF_ERROR(saveLocked(path, loaded, std::move(list), log));
  return std::optional<Incident>(std::move(updated));
}

int captureIncidents(std::string_view dataDir, const base::Logger& log, base::Time now, const HistorySource& history) {
  std::string path = incidentsFile(dataDir);
  if (path.empty() || !history) return 0;
  int sealed = 0;
  // Each due record is read without the lock and sealed under it, one at a time; a
  // record that changed meanwhile (sealed or dropped by another caller) is left alone.
  for (const Incident& due : loadIncidents(path)) {
    base::Time end = due.At.Add(std::chrono::minutes(due.After));
    // A window ends at At plus After minutes, and capture is allowed from that exact moment on: a
    // smoke record at T is due at T+30 minutes, not before.
    if (due.Ready || now < end) continue;
    // The history read happens before the lock is taken, since it may be slow; the record is
    // therefore looked up again below from a fresh load.
    base::Result<IncidentHistory> got = history(due.At.Add(-std::chrono::minutes(due.Before)), end);
    std::lock_guard<std::mutex> lock(incidentLock());
    Loaded loaded = loadChecked(path);
    std::vector<Incident> list = loaded.list;
    auto it = std::find_if(list.begin(), list.end(), [&](const Incident& i) { return i.ID == due.ID; });
    // Another caller may have sealed or dropped the record since the unlocked snapshot was read;
    // either way it is skipped.
    if (it == list.end() || it->Ready) continue;
    it->Attempts++;
    // Failures below the limit only store the raised count. With kMaxCaptureAttempts at 3, the
    // first two failures are saved and retried; the third falls through and seals an empty,
    // partial record.
    if (!got.ok() && it->Attempts < kMaxCaptureAttempts) {
      log.Warn("incident history not read", {{"id", it->ID}, {"err", got.error()}});
      (void)saveLocked(path, loaded, std::move(list), log);
      continue;
    }
    if (got.ok()) {
      it->Rows = std::move(got->rows);
      // Partial is decided before the truncation: a window of 1001 rows is marked partial and
      // keeps only the first 1000.
      it->Partial = !got->covered || it->Rows.size() > kMaxIncidentRows;
      if (it->Rows.size() > kMaxIncidentRows) it->Rows.resize(kMaxIncidentRows);
    } else {
      it->Rows.clear();
      it->Partial = true;
    }
    // The hash is taken while Ready is still false, but Ready is outside the digest, so the order
    // has no effect on the seal.
    it->Hash = incidentHash(*it);
    it->Ready = true;
    if (saveLocked(path, loaded, std::move(list), log).ok()) sealed++;
  }
  return sealed;
}

IncidentRow rowOfEvent(const live::HomeEvent& e, const std::string& entity, const std::string& name) {
  IncidentRow row;
  row.At = e.At.UTC();
  row.Entity = entity;
  row.Name = name;
  row.Source = e.Source;
  auto text = [](const base::Json& v) -> std::string {
    if (v.is_string()) return v.string_value();
    if (v.is_bool()) return v.bool_value() ? "on" : "off";
    // A number is written through JsonNumberText when it has a double value, and otherwise as its
    // original text: 40.5 becomes "40.5".
    if (v.is_number()) return v.Double() ? base::JsonNumberText(*v.Double()) : v.number_text();
    return "";
  };
  // Keys are tried in order and the first one that gives non-empty text wins, so "value" beats
  // "on". A false bool becomes "off", which is non-empty and stops the search.
  for (const char* key : {"value", "after", "on"}) {
    auto it = e.Payload.find(key);
    if (it != e.Payload.end()) row.State = text(it->second);
    if (!row.State.empty()) break;
  }
  if (row.State.empty()) {
    static const std::pair<std::string_view, const char*> kWords[] = {
        {live::kDoorOpened, "open"},        {live::kWindowOpened, "open"},
        {live::kDoorClosed, "closed"},      {live::kWindowClosed, "closed"},
        {live::kLightTurnedOn, "on"},       {live::kLightTurnedOff, "off"},
        {live::kPresenceDetected, "detected"}, {live::kMotionDetected, "detected"},
        {live::kPresenceCleared, "clear"},  {live::kDeviceUnavailable, "unavailable"},
        {live::kDeviceAvailable, "available"},
    };
    for (const auto& [type, word] : kWords)
      if (e.Type == type) row.State = word;
    // Types missing from the table fall back to their lower-cased name: "SOMETHING_NEW" becomes
    // "something_new".
    if (row.State.empty()) row.State = base::ToLower(e.Type);
  }
  // A non-string cause is ignored and leaves Cause empty, which the file then omits.
  if (auto it = e.Payload.find("cause"); it != e.Payload.end() && it->second.is_string())
    row.Cause = it->second.string_value();
  return row;
}

HistorySource eventLogHistory(live::EventStore& events, std::function<std::string(const std::string&)> nameOf) {
  // The lambda captures events by reference, so the store must outlive every copy of the returned
  // source.
  return [&events, nameOf = std::move(nameOf)](base::Time from, base::Time to) -> base::Result<IncidentHistory> {
    IncidentHistory h;
    h.covered = false;
    // Reading starts a day before the window so that an earlier event can prove the log reaches
    // back to `from`. Such events only set covered and add no rows.
    for (const live::HomeEvent& e : events.History(from.Add(-std::chrono::hours(24)))) {
      if (e.At < from) {
        h.covered = true;
        continue;
      }
      // The loop stops at the first event past `to`, which relies on History returning events in
      // time order.
      if (e.At > to) break;
      for (const std::string& id : e.EntityIDs) h.rows.push_back(rowOfEvent(e, id, nameOf ? nameOf(id) : id));
    }
    // When no earlier event was seen, the log still counts as covering the window if the file for
    // the day before `from` exists.
    if (!h.covered && !events.dir().empty())
      h.covered = base::Exists(events.file(from.Add(-std::chrono::hours(24))));
    return h;
  };
}

}  // namespace tarvel::guardian
