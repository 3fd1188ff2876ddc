// The rule book of anticipation: every mined Rule (mine.h) as an Entry with the status the
// owner gave it, the firing counters and the recorded outcomes of its firings. A Runner
// holds the book in memory; BookFile is the form of "anticipate.json".
//
// A new rule is "suggested"; the owner sets "on", "declined" or "suggested". A declined
// entry stays in the book across learnings so it is not suggested again; a suggested one
// that a later learning does not mine again is removed. "paused" is set by the side that
// fires rules, which also keeps the counters, the outcomes and the firing maps.
//
// Thread-safe: every method of Runner takes its mutex and returns copies.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "anticipate/mine.h"
#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"

namespace tarvel::anticipate {

inline constexpr const char kStatusSuggested[] = "suggested";
inline constexpr const char kStatusOn[] = "on";
inline constexpr const char kStatusDeclined[] = "declined";
inline constexpr const char kStatusPaused[] = "paused";

// The firing counters of one rule.
struct Stats {
  std::int64_t Fired = 0, Confirmed = 0, Undone = 0, Overridden = 0, SavedMs = 0;
  std::vector<bool> Recent;  // true for a good outcome
  std::vector<std::int64_t> HourFired = std::vector<std::int64_t>(24, 0);
  std::vector<std::int64_t> HourMissed = std::vector<std::int64_t>(24, 0);
  base::Time LastFired;  // the zero time when never; written as null then
};
void jsonFields(base::JsonRecord& r, Stats& s);

struct Entry {
  anticipate::Rule Rule;
  std::string Status;
  std::string Reason;  // why it was paused
  base::Time Updated;
  anticipate::Stats Stats;
  std::vector<Outcome> Outcomes;
};
// The rule's members at the top level, then status, reason, updated, stats, outcomes.
void jsonFields(base::JsonRecord& r, Entry& e);

// One firing awaiting its confirm signal; kept by the firing side.
struct Firing {
  std::string Rule, Device, Confirm;
  base::Time At, Deadline;
};

// "anticipate.json": the entries in Entries order and the time of the last learning.
struct BookFile {
  std::vector<Entry> Entries;
  base::Time LearnedAt;
};
void jsonFields(base::JsonRecord& r, BookFile& f);
// The file's compact text.
base::Result<std::string> EncodeBook(const BookFile& f);
base::Result<BookFile> DecodeBook(std::string_view bytes);

class Runner {
 public:
  // The entries under their ids; a later one replaces an earlier one with the same id.
  explicit Runner(const std::vector<Entry>& stored = {});

  // Copies of all entries, by Confidence × LeadMs largest first, equal products by id.
  std::vector<Entry> Entries() const;
  // The outcomes of all entries in one list.
  std::vector<Outcome> Outcomes() const;
  // Merges a mining result: a known rule takes the mined figures but keeps the longer
  // ConfirmWithinMs and its status, reason, updated, stats and outcomes; a new one is
  // suggested at `at`. Suggested entries not mined again are removed.
  void Learned(const std::vector<Rule>& rules, base::Time at);
  // Sets an entry's status; from "paused" to "on" also empties Stats.Recent, and every
  // status but "paused" clears the reason. nullopt when the id is not in the book.
  std::optional<Entry> SetStatus(const std::string& id, const std::string& status, base::Time at);

 private:
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;     // guarded by mu_
  std::map<std::string, Firing> pending_;    // guarded by mu_; the firing side's
  std::map<std::string, Firing> undone_;     // guarded by mu_; the firing side's
  std::map<std::string, base::Time> last_;   // guarded by mu_; the firing side's
};

}  // namespace tarvel::anticipate
