// The two exports of an incident record: a JSON document with the record and whether
// its seal is intact, and a CSV table of its rows for spreadsheets. Both can leave out
// the people named in the rows' causes (and, in the document, the notes' authors).
//
// Pure functions over copies; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/timefmt.h"
#include "guardian/incidents.h"

namespace tarvel::guardian {

// The export document's note.
inline constexpr const char kIncidentExportNote[] =
    "a record kept by Tarvel from Home Assistant's logbook and Tarvel's own observations; not a legal document";

// A cause with a person's identity removed: one that begins with "user" and holds a
// colon is cut before its first colon; any other stays as it is.
std::string redactCause(std::string_view cause);

// Writes the export document: "incident" (redacted when asked: every row's cause, and
// every note's author as "owner"), "integrity" {"sha256": the stored hash, "intact":
// whether the stored record still has that digest, judged before redaction}, "note".
void writeIncidentExport(base::JsonWriter& w, Incident rec, bool redact);

// The CSV body: the UTF-8 byte-order mark, the header row, one row per captured row
// (its time in the zone as "2026-01-31 08:05:09", name, entity, state, cause), and for a
// sealed record an empty row and the "sha256" row. Line feeds end the lines; a cell is
// quoted only when it needs it, and a cell that a spreadsheet would take for a formula
// (beginning with "=", "+", "-", "@", a tab or a carriage return, and not a plain
// number) starts with "'".
std::string incidentCSV(const Incident& rec, const base::TimeZone& zone, bool redact);

// "tarvel-incident-20260131-0805.csv": the record's time in the zone.
std::string incidentCSVName(const Incident& rec, const base::TimeZone& zone);

// One CSV cell as incidentCSV writes it.
std::string csvCell(std::string_view field);

}  // namespace tarvel::guardian
