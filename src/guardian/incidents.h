// Incident records: the lasting record that something safety-relevant happened in the
// home (a smoke, gas, water or carbon-monoxide alarm, a door opened while the home was
// away, an important device that failed, or something the owner noted by hand).
//
// The records live in "incidents.json" at the top of the data directory: one compact
// JSON array, newest first by "at", at most 50. Each record carries the window of
// history that belongs to it; once the window has passed, captureIncidents fills in the
// history rows from the event log and seals the record with an integrity digest over
// everything but its name, notes and bookkeeping, so notes can be added without breaking
// the seal. The exports (incident_export.h) show whether a record is still intact.
//
// One process-wide lock serialises every change of the file (recording, notes, the
// capture); each change loads the file, changes it and writes it whole through
// base::WriteFileDurable, so readers, which take no lock, see the old list or the new
// one. A file that cannot be read as a list of records reads as empty and is set aside
// with base::KeepDamaged before the next change replaces it.
//
// Every function is safe to call from any thread: the live engine's event path, the
// guardian's loop, request handlers.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "live/event_store.h"

namespace tarvel::guardian {

inline constexpr const char kIncidentsFile[] = "incidents.json";
inline constexpr std::size_t kMaxIncidents = 50;
// The most rows one record keeps; a busier window is marked partial.
inline constexpr std::size_t kMaxIncidentRows = 1000;
// Tries of the capture before a record whose history cannot be read is sealed empty.
inline constexpr int kMaxCaptureAttempts = 3;

// Incident kinds.
inline constexpr const char kKindEntryAway[] = "entry_signal_away";
inline constexpr const char kKindDeviceFailure[] = "critical_device_failure";
inline constexpr const char kKindOther[] = "other";

// One captured history row.
struct IncidentRow {
  base::Time At;       // "at": time of the change
  std::string Entity;  // "entity"
  std::string Name;    // "name": the device's display name
  std::string State;   // "state": the state it changed to
  std::string Cause;   // "cause", left out when empty
  std::string Source;  // "source", left out when empty

  friend bool operator==(const IncidentRow&, const IncidentRow&) = default;
};
void jsonFields(base::JsonRecord& r, IncidentRow& row);

struct IncidentNote {
  base::Time At;     // "at", UTC
  std::string By;    // "by": the principal's name
  std::string Text;  // "text", trimmed
};
void jsonFields(base::JsonRecord& r, IncidentNote& n);

struct Incident {
  std::string ID;      // "id": Unix milliseconds of At in base 36 (a suffix keeps it unique)
  std::string Kind;    // "kind"
  std::string Entity;  // "entity": "" for a manual record
  std::string Name;    // "name"
  base::Time At;       // "at", UTC
  int Before = 0;      // "beforeMin", left out when 0
  int After = 0;       // "afterMin", left out when 0
  bool Ready = false;  // "ready": the rows have been captured
  std::vector<IncidentRow> Rows;    // "rows", left out when empty
  int Attempts = 0;                 // "attempts", left out when 0
  bool Partial = false;             // "partial", left out when false
  std::string Hash;                 // "hash", left out when empty
  std::vector<IncidentNote> Notes;  // "notes", left out when empty; oldest first
};
void jsonFields(base::JsonRecord& r, Incident& i);

// Minutes of history before and after the moment that belong to a record of the kind.
struct IncidentWindow {
  int before = 0;
  int after = 0;
};
IncidentWindow incidentWindow(std::string_view kind);

// "incidents.json" in the data directory; "" when there is none.
std::string incidentsFile(std::string_view dataDir);
// The records of the file, newest first; empty for a missing or unreadable file (or an
// empty path). Takes no lock.
std::vector<Incident> loadIncidents(const std::string& path);
// The record with that id, or none.
std::optional<Incident> incident(const std::string& path, std::string_view id);

// The Unix milliseconds of t in base 36 (digits 0-9, a-z).
std::string incidentID(base::Time t);
// The integrity digest: SHA-256 over the compact JSON of {"ID", "Kind", "Entity", "At",
// "Before", "After", "Partial", "Rows"} as 64 lower-case hex digits.
std::string incidentHash(const Incident& i);

// Records an incident of the kind about the entity at the time: true when recorded,
// false when the data directory is empty or when the entity already has a record less
// than an hour from at (either side; manual records, without an entity, are always
// kept); an error when the file could not be written (logged as well). Logs "incident
// recorded" at warning level and each record that retention drops at info level.
base::Result<bool> noteIncident(std::string_view dataDir, const base::Logger& log, std::string_view kind,
                                std::string_view entity, std::string_view name, base::Time at);

// Deletes the incidents file under the records' lock, so no change in flight writes the
// forgotten records back: true when a file was deleted, false when there was none, the
// data directory is empty or the deletion failed.
bool forgetIncidents(std::string_view dataDir);

// Appends a note by the principal to the record: the updated record, none when there is
// no such record, or the write's error.
base::Result<std::optional<Incident>> addIncidentNote(std::string_view dataDir, const base::Logger& log,
                                                      std::string_view id, std::string_view by,
                                                      std::string_view text, base::Time at);

// What the history holds over a window: its rows, oldest first, and whether the history
// reaches back to the window's start.
struct IncidentHistory {
  std::vector<IncidentRow> rows;
  bool covered = true;
};
// Reads the history from `from` to `to`, both included. Called without the incident lock.
using HistorySource = std::function<base::Result<IncidentHistory>(base::Time from, base::Time to)>;

// Captures the rows of every record that is not ready and whose window has ended by now:
// counts the try, reads the history without the lock, then seals the record (rows,
// partial when the history does not cover the window or holds more than
// kMaxIncidentRows rows, hash, ready) under the lock. A record whose history cannot be
// read is tried again on a later call and sealed without rows, partial, after
// kMaxCaptureAttempts tries. Returns how many records were sealed.
int captureIncidents(std::string_view dataDir, const base::Logger& log, base::Time now, const HistorySource& history);

// The history source over an event log: the events with entities between from and to,
// one row per entity of each (its display name from nameOf), covered when the log holds
// an event from before `from` (its day files are read from the day before). *events
// must outlive the source.
HistorySource eventLogHistory(live::EventStore& events, std::function<std::string(const std::string&)> nameOf);

// The row of one event about one entity: the state it changed to (the payload's "value"
// or "on", else a word for the event type), its "cause" and its source.
IncidentRow rowOfEvent(const live::HomeEvent& e, const std::string& entity, const std::string& name);

}  // namespace tarvel::guardian
