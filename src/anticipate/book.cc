/*
 * Gives the rule book its JSON form and its in-memory Runner. Stats, Entry and BookFile bind
 * through jsonFields, with hand-written bindings for a bool vector and for a zero time written as
 * null. Runner keeps entries in a map keyed by rule id under one mutex: Learned merges each mining
 * result, SetStatus applies the owner's choice and Entries returns a ranked copy.
 */
#include "anticipate/book.h"

#include <algorithm>
#include <set>

namespace tarvel::anticipate {

void jsonFields(base::JsonRecord& r, Stats& s) {
  r.Name("anticipate.Stats")
      .Field("fired", s.Fired)
      .Field("confirmed", s.Confirmed)
      .Field("undone", s.Undone)
      .Field("overridden", s.Overridden)
      .Field("savedMs", s.SavedMs);
  // std::vector<bool> holds no addressable elements, so its list is bound by hand.
  if (r.reading() || !s.Recent.empty())
    r.Custom(
        "recent",
        [&s](const base::Json& j, base::JsonDecoder&) -> base::Status {
          s.Recent.clear();
          if (j.is_null()) return base::Ok();
          if (!j.is_array()) return base::Error("recent must be a list of booleans");
          for (const base::Json& x : j.items()) {
            if (!x.is_bool()) return base::Error("recent must be a list of booleans");
            s.Recent.push_back(x.bool_value());
          }
          return base::Ok();
        },
        [&s](base::JsonWriter& w) {
          w.BeginArray();
          for (bool b : s.Recent) w.Bool(b);
          w.EndArray();
        });
  r.Field("hourFired", s.HourFired)
      .Field("hourMissed", s.HourMissed)
      // null for the zero time both ways.
      .Custom(
          "lastFired",
          [&s](const base::Json& j, base::JsonDecoder& d) -> base::Status {
            s.LastFired = base::Time{};
            if (j.is_null()) return base::Ok();
            return fromJson(j, s.LastFired, d);
          },
          [&s](base::JsonWriter& w) {
            // The zero time goes out as null, and the reader turns null back into the zero time.
            if (s.LastFired.IsZero()) {
              w.Null();
            } else {
              toJson(s.LastFired, w);
            }
          });
}

void jsonFields(base::JsonRecord& r, Entry& e) {
  r.Name("anticipate.Entry");
  ruleMembers(r, e.Rule);
  r.Field("status", e.Status)
      .Field("reason", e.Reason, base::kJsonOmitEmpty)
      .Field("updated", e.Updated)
      .Field("stats", e.Stats)
      .Field("outcomes", e.Outcomes, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, BookFile& f) {
  r.Name("anticipate.BookFile").Field("entries", f.Entries).Field("learnedAt", f.LearnedAt);
}

base::Result<std::string> EncodeBook(const BookFile& f) {
  base::JsonWriteOptions opts;
  TRY(std::string text, base::ToJson(f, opts));
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

base::Result<BookFile> DecodeBook(std::string_view bytes) { return base::DecodeJsonAs<BookFile>(bytes); }

Runner::Runner(const std::vector<Entry>& stored) {
  // Each assignment overwrites, so for a duplicated id the last stored entry wins.
  for (const Entry& e : stored) entries_[e.Rule.ID] = e;
}

std::vector<Entry> Runner::Entries() const {
  std::vector<Entry> out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& kv : entries_) out.push_back(kv.second);
  }
  std::stable_sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return ranksBefore(a.Rule, b.Rule); });
  return out;
}

std::vector<Outcome> Runner::Outcomes() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Outcome> out;
  for (const auto& kv : entries_) out.insert(out.end(), kv.second.Outcomes.begin(), kv.second.Outcomes.end());
  return out;
}

void Runner::Learned(const std::vector<Rule>& rules, base::Time at) {
  std::lock_guard<std::mutex> lock(mu_);
  std::set<std::string> mined;
  for (const Rule& r : rules) {
    mined.insert(r.ID);
    auto it = entries_.find(r.ID);
    if (it != entries_.end()) {
      // Keeps the longer confirm window: a stored 20000 and a mined 9000 stay 20000, so a later
      // mining never narrows it.
      const std::int64_t within = std::max(it->second.Rule.ConfirmWithinMs, r.ConfirmWithinMs);
      it->second.Rule = r;
      it->second.Rule.ConfirmWithinMs = within;
      continue;
    }
    Entry e;
    e.Rule = r;
    e.Status = kStatusSuggested;
    e.Updated = at;
    entries_[r.ID] = std::move(e);
  }
  // Runs after the merge, so entries just added are in mined and stay; only suggested entries
  // absent from this result go, while on, declined and paused ones remain.
  std::erase_if(entries_, [&mined](const auto& kv) {
    return kv.second.Status == kStatusSuggested && !mined.contains(kv.first);
  });
}

std::optional<Entry> Runner::SetStatus(const std::string& id, const std::string& status, base::Time at) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  Entry& e = it->second;
  // Re-enabling a paused rule starts its recent outcome list afresh; any other move keeps it.
  if (status == kStatusOn && e.Status == kStatusPaused) e.Stats.Recent.clear();
  e.Status = status;
  e.Updated = at;
  if (status != kStatusPaused) e.Reason.clear();
  return e;
}

}  // namespace tarvel::anticipate
