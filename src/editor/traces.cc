/*
 * Turns Home Assistant trace JSON into the editor's TraceRun and TraceStep records and names their
 * JSON fields. traceRun reads one summary, using parseTS for its timestamps, and sortRuns orders a
 * run list newest first. traceSteps flattens every path's record list into steps, shrinking a
 * record's trigger variables through triggerInBrief and stateInBrief, then sorts by time.
 * goodRunID checks a run id before a route uses it.
 */
#include "editor/traces.h"

#include <algorithm>

namespace tarvel::editor {

// runId, domain, item, state and execution are always written, even when empty, as the test's
// "execution":"" shows; the other fields are left out when empty or absent.
void jsonFields(base::JsonRecord& r, TraceRun& t) {
  r.Name("editor.TraceRun")
      .Field("runId", t.runId)
      .Field("domain", t.domain)
      .Field("item", t.item)
      .Field("name", t.name, base::kJsonOmitEmpty)
      .Field("start", t.start, base::kJsonOmitEmpty)
      .Field("finish", t.finish, base::kJsonOmitEmpty)
      .Field("state", t.state)
      .Field("execution", t.execution)
      .Field("trigger", t.trigger, base::kJsonOmitEmpty)
      .Field("lastStep", t.lastStep, base::kJsonOmitEmpty)
      .Field("error", t.error, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, TraceStep& t) {
  r.Name("editor.TraceStep")
      .Field("path", t.path)
      .Field("time", t.time, base::kJsonOmitEmpty)
      .Field("result", t.result, base::kJsonOmitEmpty)
      .Field("error", t.error, base::kJsonOmitEmpty)
      .Field("changed", t.changed, base::kJsonOmitEmpty);
}

namespace {

// A missing key or a value of another type reads as "", so a numeric script_execution such as 7
// becomes "".
std::string textOf(const base::Json& v, std::string_view key) {
  const base::Json* m = v.Find(key);
  return m != nullptr && m->is_string() ? m->string_value() : "";
}

// A state object reduced to its state and friendly name.
base::Json stateInBrief(const base::Json& st) {
  base::Json out = base::Json::Object();
  const base::Json* state = st.Find("state");
  // A missing state is kept as a null value rather than dropped, so the brief always has both
  // keys.
  out.Set("state", state != nullptr ? *state : base::Json());
  const base::Json* name = st["attributes"].Find("friendly_name");
  // A friendly name that is absent or not text gives "", as the test's to_state with empty
  // attributes shows.
  out.Set("name", name != nullptr && name->is_string() ? name->string_value() : "");
  return out;
}

// Keeps only the listed keys, in the list's order, so keys such as "for" are dropped; from_state
// and to_state objects shrink to state and name. Nothing comes back when there is no trigger
// object or none of the keys is present, which leaves the step's "changed" out.
std::optional<base::Json> triggerInBrief(const base::Json& record) {
  const base::Json* trigger = record["changed_variables"].Find("trigger");
  if (trigger == nullptr || !trigger->is_object()) return std::nullopt;
  base::Json brief = base::Json::Object();
  for (std::string_view key : {"platform", "description", "entity_id", "from_state", "to_state", "idx", "id"}) {
    const base::Json* v = trigger->Find(key);
    if (v == nullptr) continue;
    if ((key == "from_state" || key == "to_state") && v->is_object())
      brief.Set(key, stateInBrief(*v));
    else
      brief.Set(key, *v);
  }
  if (brief.empty()) return std::nullopt;
  base::Json out = base::Json::Object();
  out.Set("trigger", std::move(brief));
  return out;
}

}  // namespace

// Non-string values, empty text and text ParseRFC3339 rejects all give no time; a null finish
// therefore reads as a run still going.
std::optional<base::Time> parseTS(const base::Json& v) {
  if (!v.is_string() || v.string_value().empty()) return std::nullopt;
  base::Result<base::Time> t = base::ParseRFC3339(v.string_value());
  if (!t.ok()) return std::nullopt;
  return *t;
}

TraceRun traceRun(const base::Json& summary) {
  TraceRun r;
  r.runId = textOf(summary, "run_id");
  r.domain = textOf(summary, "domain");
  r.item = textOf(summary, "item_id");
  const base::Json& stamps = summary["timestamp"];
  r.start = parseTS(stamps["start"]);
  r.finish = parseTS(stamps["finish"]);
  r.state = textOf(summary, "state");
  r.execution = textOf(summary, "script_execution");
  r.trigger = textOf(summary, "trigger");
  r.lastStep = textOf(summary, "last_step");
  r.error = textOf(summary, "error");
  return r;
}

// When only one run has a start, that one goes first; with two starts, the later goes first; with
// none, the comparison is false both ways, so stable_sort keeps those runs in their input order at
// the end.
void sortRuns(std::vector<TraceRun>& runs) {
  std::stable_sort(runs.begin(), runs.end(), [](const TraceRun& a, const TraceRun& b) {
    if (a.start.has_value() != b.start.has_value()) return a.start.has_value();
    return a.start.has_value() && *a.start > *b.start;
  });
}

std::vector<TraceStep> traceSteps(const base::Json& trace) {
  std::vector<TraceStep> steps;
  // The step's path is the member key, never a "path" field inside the record.
  for (const base::JsonMember& path : trace.members()) {
    for (const base::Json& record : path.value.items()) {
      TraceStep s;
      s.path = path.key;
      // A record that is not an object still yields a step carrying only its path.
      if (record.is_object()) {
        s.time = parseTS(record["timestamp"]);
        if (const base::Json* result = record.Find("result"); result != nullptr && result->is_object())
          s.result = *result;
        s.error = textOf(record, "error");
        s.changed = triggerInBrief(record);
      }
      steps.push_back(std::move(s));
    }
  }
  // Two timed steps compare by time; if either lacks a time, the path strings decide, and
  // stable_sort keeps equal steps in reading order.
  std::stable_sort(steps.begin(), steps.end(), [](const TraceStep& a, const TraceStep& b) {
    if (a.time && b.time) return *a.time < *b.time;
    return a.path < b.path;
  });
  return steps;
}

// Only ASCII letters, digits, "_" and "-" are allowed, with the length counted in bytes, from 1 up
// to 64.
bool goodRunID(std::string_view run) {
  if (run.empty() || run.size() > 64) return false;
  return std::all_of(run.begin(), run.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

}  // namespace tarvel::editor
