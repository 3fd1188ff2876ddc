// The incident routes under /api/v1/incidents, all for the administrator: list, read,
// export as JSON or CSV, add a note, and record an incident by hand. The records, the
// file and its lock are in guardian/incidents.h; the exports in guardian/incident_export.h.
#include <optional>
#include <string>

#include "api/guard.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/text.h"
#include "guardian/incident_export.h"
#include "guardian/incidents.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

constexpr const char* kNoSuchIncident = "no such incident";
// The note limit counts characters (runes), not bytes, so 1000 non-Latin characters are still
// accepted.
constexpr std::size_t kNoteMaxChars = 1000;

// Incident data lives under the setup directory.
std::string dataDir(const Server& s) { return s.setupDir; }

// Supplies the zone that the CSV name and contents are rendered in. It is UTC when there is no
// store.
base::TimeZone homeZone(const Server& s) { return s.store ? s.store->TimeZone() : base::TimeZone::UTC(); }

// The record of the path's id, or none after answering 404.
std::optional<guardian::Incident> found(Server& s, base::ResponseWriter& w, base::Request& req) {
  // Each lookup reads the incidents file afresh and takes the id from the {id} path segment.
  std::optional<guardian::Incident> rec =
      guardian::incident(guardian::incidentsFile(dataDir(s)), req.PathValue("id"));
  if (!rec) writeError(w, 404, "not_found", kNoSuchIncident);
  return rec;
}

// Only the exact value "people" turns redaction on. Any other value, or no value, exports names as
// recorded.
bool redactPeople(const base::Request& req) { return req.Query("redact") == "people"; }

// Lists each incident as a summary. Rows are reported only as a count, and the full record is left
// to the single-incident routes.
void incidentsList(Server& s, base::ResponseWriter& w, base::Request&) {
  std::vector<guardian::Incident> list = guardian::loadIncidents(guardian::incidentsFile(dataDir(s)));
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Key("incidents");
    jw.BeginArray();
    for (const guardian::Incident& i : list) {
      jw.BeginObject();
      jw.Field("id", i.ID);
      jw.Field("kind", i.Kind);
      jw.Field("entity", i.Entity);
      jw.Field("name", i.Name);
      jw.Field("at", i.At);
      jw.Field("ready", i.Ready);
      jw.Field("rows", i.Rows.size());
      jw.EndObject();
    }
    jw.EndArray();
    jw.EndObject();
  });
}

void incidentGet(Server& s, base::ResponseWriter& w, base::Request& req) {
  // Writes the whole stored record, rows included.
  if (std::optional<guardian::Incident> rec = found(s, w, req)) writeJSON(w, 200, *rec);
}

// Sends the CSV as a download. The headers are set first, then status 200, then the body. Write
// and flush errors are ignored because the status has already gone out.
void incidentCSV(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::optional<guardian::Incident> rec = found(s, w, req);
  if (!rec) return;
  base::TimeZone zone = homeZone(s);
  w.header().Set("Content-Type", "text/csv; charset=utf-8");
  // The download name comes from incidentCSVName for the same zone as the contents.
  w.header().Set("Content-Disposition", "attachment; filename=\"" + guardian::incidentCSVName(*rec, zone) + "\"");
  w.WriteHeader(200);
  (void)w.Write(guardian::incidentCSV(*rec, zone, redactPeople(req)));
  (void)w.Flush();
}

void incidentExport(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::optional<guardian::Incident> rec = found(s, w, req);
  if (!rec) return;
  // The download name embeds the incident id. The JSON body itself is written by
  // writeIncidentExport, with the same redaction switch as the CSV.
  w.header().Set("Content-Disposition", "attachment; filename=\"tarvel-incident-" + rec->ID + ".json\"");
  bool redact = redactPeople(req);
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) { guardian::writeIncidentExport(jw, *rec, redact); });
}

struct NoteBody {
  std::string Text;
};
void jsonFields(base::JsonRecord& r, NoteBody& b) { r.Name("api.incidentNoteBody").Field("text", b.Text); }

struct ManualBody {
  std::string Name;
};
void jsonFields(base::JsonRecord& r, ManualBody& b) { r.Name("api.incidentManualBody").Field("name", b.Name); }

// Adds a note to one incident. The body is limited to kBodyLimit, and a blank text or more than
// 1000 characters is a 400. The text is stored as sent, without trimming.
void incidentNote(Server& s, base::ResponseWriter& w, base::Request& req) {
  NoteBody body;
  if (!readBodyN(req, body, kBodyLimit).ok() || base::TrimSpace(body.Text).empty() ||
      base::RuneCount(body.Text) > kNoteMaxChars) {
    writeError(w, 400, "bad_request", "a note of 1\u20131000 characters");
    return;
  }
  // The author is the caller's principal name, or an empty string when there is no principal.
  const auth::Principal* p = principal(req);
  // addIncidentNote separates a save failure (an error, answered 500) from a missing incident (an
  // empty optional, answered 404). Only a present record is echoed back with 200.
  base::Result<std::optional<guardian::Incident>> rec = guardian::addIncidentNote(
      dataDir(s), s.log, req.PathValue("id"), p ? p->Name : "", body.Text, s.wallNow());
  if (!rec.ok()) {
    writeError(w, 500, "save_failed", rec.error().message());
    return;
  }
  if (!*rec) {
    writeError(w, 404, "not_found", kNoSuchIncident);
    return;
  }
  writeJSON(w, 200, **rec);
}

// Records an incident by hand as kind "other" with no entity, using the trimmed description as its
// name.
void incidentManual(Server& s, base::ResponseWriter& w, base::Request& req) {
  ManualBody body;
  if (!readBodyN(req, body, kBodyLimit).ok() || base::TrimSpace(body.Name).empty()) {
    writeError(w, 400, "bad_request", "describe it in a few words");
    return;
  }
  base::Result<bool> recorded = guardian::noteIncident(dataDir(s), s.log, guardian::kKindOther, "",
                                                       base::TrimSpace(body.Name), s.wallNow());
  if (!recorded.ok()) {
    writeError(w, 500, "save_failed", recorded.error().message());
    return;
  }
  // A save that succeeded but recorded nothing still answers 200, with recorded set to false.
  writeJSONText(w, 200, *recorded ? "{\"recorded\":true}" : "{\"recorded\":false}");
}

}  // namespace

void routeIncidents(Router& r, Server& s) {
  // Wraps each handler so it runs only for callers with the admin scope, passing the server
  // through.
  auto admin = [&s](void (*h)(Server&, base::ResponseWriter&, base::Request&)) {
    return s.need(auth::kScopeAdmin, [&s, h](base::ResponseWriter& w, base::Request& req) { h(s, w, req); });
  };
  r.Handle("GET /api/v1/incidents", admin(incidentsList));
  r.Handle("GET /api/v1/incidents/{id}", admin(incidentGet));
  r.Handle("GET /api/v1/incidents/{id}/csv", admin(incidentCSV));
  r.Handle("GET /api/v1/incidents/{id}/export", admin(incidentExport));
  r.Handle("POST /api/v1/incidents/{id}/notes", admin(incidentNote));
  r.Handle("POST /api/v1/incidents", admin(incidentManual));
}

}  // namespace tarvel::api
