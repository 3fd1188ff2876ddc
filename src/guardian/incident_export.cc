/*
 * Builds the two exports of an incident record. writeIncidentExport emits a JSON document whose
 * integrity block compares the stored hash with a fresh incidentHash of the record as passed in,
 * taken before any redaction. incidentCSV builds a spreadsheet table row by row through csvLine
 * and csvCell. Both paths share redactCause, and incidentCSVName builds the file name from the
 * record's own time in the given zone.
 */
#include "guardian/incident_export.h"

#include <fmt/format.h>

#include "base/text.h"

namespace tarvel::guardian {

std::string redactCause(std::string_view cause) {
  std::size_t colon = cause.find(':');
  // Only a cause that starts with "user" is cut: "user_id:abc:def" becomes "user_id", while
  // "ha_user" and a colon-less "user" come back unchanged.
  if (cause.starts_with("user") && colon != std::string_view::npos) return std::string(cause.substr(0, colon));
  return std::string(cause);
}

void writeIncidentExport(base::JsonWriter& w, Incident rec, bool redact) {
  // The seal is checked on the unchanged copy, because redaction below rewrites causes and authors
  // and would make a sealed record look broken. An empty stored hash is never intact.
  bool intact = !rec.Hash.empty() && incidentHash(rec) == rec.Hash;
  std::string hash = rec.Hash;
  if (redact) {
    for (IncidentRow& row : rec.Rows) row.Cause = redactCause(row.Cause);
    for (IncidentNote& n : rec.Notes) n.By = "owner";
  }
  w.BeginObject();
  w.Field("incident", rec);
  w.Key("integrity");
  w.BeginObject();
  w.Field("sha256", hash);
  w.Field("intact", intact);
  w.EndObject();
  w.Field("note", kIncidentExportNote);
  w.EndObject();
}

namespace {

// An optional sign, digits, and an optional fraction of digits: text a spreadsheet
// reads as a number, never as a formula.
bool plainNumber(std::string_view s) {
  // A lone sign leaves s empty, so digits stays 0 and the short-circuit keeps front() and back()
  // from being read.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  std::size_t digits = 0, dots = 0;
  for (char c : s) {
    if (c >= '0' && c <= '9')
      digits++;
    else if (c == '.' && dots == 0)
      dots++;
    else
      return false;
  }
  // The dot may neither open nor close the number: "-1." and ".5" are rejected, while "-12.5" and
  // "+3" pass.
  return digits > 0 && s.front() != '.' && s.back() != '.';
}

std::string csvLine(std::initializer_list<std::string_view> cells) {
  std::string line;
  bool first = true;
  for (std::string_view c : cells) {
    if (!first) line += ',';
    first = false;
    line += csvCell(c);
  }
  line += '\n';
  return line;
}

}  // namespace

std::string csvCell(std::string_view field) {
  std::string cell(field);
  // A leading carriage return gets the apostrophe here and is then also quoted below because it
  // holds "\r": "\rCR" becomes "'\rCR" inside double quotes.
  if (!cell.empty() && std::string_view("=+-@\t\r").find(cell[0]) != std::string_view::npos && !plainNumber(cell))
    cell.insert(cell.begin(), '\'');
  // Quoted as the usual CSV writers quote: for a comma, a quote, a line break, a leading
  // space, or the lone "\.".
  bool quote = cell == "\\." || cell.find_first_of(",\"\r\n") != std::string::npos ||
               (!cell.empty() && base::IsSpace(base::DecodeRune(cell).rune));
  if (!quote) return cell;
  std::string out = "\"";
  for (char c : cell) {
    // Each double quote is doubled inside the quoted cell, so say "hi" is written as "say ""hi"""
    // in quotes.
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string incidentCSV(const Incident& rec, const base::TimeZone& zone, bool redact) {
  std::string out = "\xEF\xBB\xBF";
  out += csvLine({"time", "device", "entity", "state", "caused by"});
  for (const IncidentRow& row : rec.Rows) {
    base::Time::Civil c = zone.In(row.At).ToCivil();
    std::string when =
        fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour, c.minute, c.second);
    std::string cause = redact ? redactCause(row.Cause) : row.Cause;
    out += csvLine({when, row.Name, row.Entity, row.State, cause});
  }
  // Only a sealed record gets the blank separator row and the sha256 row; an unsealed one ends
  // after its data rows.
  if (!rec.Hash.empty()) {
    out += csvLine({"", "", "", "", ""});
    out += csvLine({"sha256", rec.Hash, "", "", "a record kept by Tarvel; not a legal document"});
  }
  return out;
}

std::string incidentCSVName(const Incident& rec, const base::TimeZone& zone) {
  base::Time::Civil c = zone.In(rec.At).ToCivil();
  return fmt::format("tarvel-incident-{:04d}{:02d}{:02d}-{:02d}{:02d}.csv", c.year, c.month, c.day, c.hour, c.minute);
}

}  // namespace tarvel::guardian
