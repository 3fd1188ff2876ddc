// Home Assistant's run traces of automations and scripts as the editor shows them: one
// run (TraceRun) read from a trace summary, the steps of one run (TraceStep) with the
// trigger in brief, the order of a run list and the forms the trace routes accept
// (api/routes_traces.cc). parseTS reads Home Assistant's timestamps for other features
// too.
//
// Thread-safe: nothing here keeps state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"
#include "base/timefmt.h"

namespace tarvel::editor {

// The most runs a run list answers.
inline constexpr std::size_t kMaxRuns = 200;
// The longest trace item id a run request may name, in bytes.
inline constexpr std::size_t kMaxTraceItem = 200;

struct TraceRun {
  std::string runId;
  std::string domain;
  std::string item;
  std::string name;  // run lists only
  std::optional<base::Time> start;
  std::optional<base::Time> finish;  // none while the run is still going
  std::string state;
  std::string execution;
  std::string trigger;
  std::string lastStep;
  std::string error;
};
void jsonFields(base::JsonRecord& r, TraceRun& t);

struct TraceStep {
  std::string path;
  std::optional<base::Time> time;
  std::optional<base::Json> result;
  std::string error;
  std::optional<base::Json> changed;  // {"trigger": the trigger in brief}
};
void jsonFields(base::JsonRecord& r, TraceStep& t);

// A time when v is non-empty RFC 3339 text (fractions optional, "Z" or an offset).
std::optional<base::Time> parseTS(const base::Json& v);

// One run from a trace summary (or the whole answer of trace/get); values of other types
// than expected read as absent.
TraceRun traceRun(const base::Json& summary);

// Newest first: runs with a start before those without, later starts first.
void sortRuns(std::vector<TraceRun>& runs);

// Every record of every path of a trace/get answer's "trace" object, one step each, in
// time order (by path where a time is missing).
std::vector<TraceStep> traceSteps(const base::Json& trace);

// Whether run is 1 to 64 letters A-Z or a-z, digits, "_" or "-".
bool goodRunID(std::string_view run);

}  // namespace tarvel::editor
