// The local AI component's model server, as the hub uses it directly: the model name
// form, the suggested models, and the table of model downloads with the task that runs
// one. The model server speaks Ollama's HTTP API; a download ("POST /api/pull") streams
// one JSON progress line after another, and the table keeps only the latest counters of
// each download.
//
// Thread-safe: the table guards itself; Run changes a record only under its lock and is
// called on a thread of its own, one per download.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "modules/catalog.h"

namespace tarvel::modules {

// A model name as the model server takes it: a lower-case name of 1 to 64 characters,
// optionally "/" and a second such name, optionally ":" and a tag ("qwen2.5:3b").
bool ValidModelName(std::string_view name);

// One download as replies carry it.
struct PullState {
  std::string Model;
  std::string Status;         // "starting", then the server's last status line
  std::int64_t Completed = 0;  // of the current part, as last reported with a positive total
  std::int64_t Total = 0;
  bool Done = false;
  std::string Error;  // omitted when empty
  base::Time StartedAt;
};
void jsonFields(base::JsonRecord& r, PullState& p);

// One progress line of the stream applied to st; a line that is not a JSON object
// changes nothing.
void ApplyPullLine(PullState& st, std::string_view line);
// The stream's end: a download not yet done is done, with "the download stopped before
// it finished" unless its last status was "success".
void FinishPull(PullState& st);

// A model the owner is offered.
struct SuggestedModel {
  std::string Name;
  double SizeGB = 0;
  std::int64_t RamGB = 0;
  Text Note;
};
void jsonFields(base::JsonRecord& r, SuggestedModel& m);
const std::vector<SuggestedModel>& SuggestedModels();

// The downloads of this process, by model name. Nothing is stored: a download that a
// restart interrupts is simply gone.
class Pulls {
 public:
  // The record of a download of name that is still running (second: false), or a new
  // record "starting" at now that replaces a finished one (second: true); the caller
  // then runs it.
  std::pair<PullState, bool> Begin(const std::string& name, base::Time now);
  // Copies of every record, in no fixed order.
  std::vector<PullState> List() const;
  // Downloads name from the model server at base through http (a client without an
  // overall time-out: the limit is ctx's) and keeps its record current until the stream
  // ends; every failure ends up in the record.
  void Run(const base::Context& ctx, base::HttpClient& http, const std::string& base, const std::string& name);

 private:
  template <typename Fn>
  void update(const std::string& name, Fn&& fn);

  mutable std::mutex mu_;
  std::map<std::string, PullState> table_;  // guarded by mu_
};

}  // namespace tarvel::modules
