/*
 * Formats the brief records as JSON, picks the time-of-day slot and key for a brief, and keeps the
 * day's briefs in a map under one mutex. briefKey and Briefs::put both take their date from
 * dateOf, so each key begins with the exact string put compares against. put removes every key of
 * another date before storing.
 */
#include "ai/brief.h"

#include <fmt/format.h>

#include "ai/explain.h"
#include "base/json_record.h"

namespace tarvel::ai {

namespace {

// The civil fields follow the time's own offset: 2026-03-07 00:10 at UTC+8 is still the 6th in
// UTC, yet gives "2026-03-07".
std::string dateOf(const base::Time& local) {
  base::Time::Civil c = local.ToCivil();
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

}  // namespace

void jsonFields(base::JsonRecord& r, Highlight& h) {
  r.Name("ai.highlight").Field("icon", h.Icon).Field("text", h.Text).Field("href", h.Href, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, Brief& b) {
  r.Name("ai.brief")
      .Field("text", b.Text)
      .Field("highlights", b.Highlights)
      .Field("slot", b.Slot)
      .Field("at", b.At)
      .Field("model", b.Model);
}

// Ranges are inclusive. Hours 23 and 0–4, and any value outside 0–23, fall to "night".
std::string_view daySlot(int hour) {
  if (hour >= 5 && hour <= 10) return "morning";
  if (hour >= 11 && hour <= 13) return "noon";
  if (hour >= 14 && hour <= 17) return "afternoon";
  if (hour >= 18 && hour <= 22) return "evening";
  return "night";
}

// No separator sits between date and slot, e.g. "2026-03-07morning|en|admin"; "en-US" reduces to
// "en" through langKey.
std::string briefKey(const base::Time& local, std::string_view lang, bool admin) {
  return fmt::format("{}{}|{}|{}", dateOf(local), daySlot(local.ToCivil().hour), langKey(lang),
                     admin ? "admin" : "family");
}

std::optional<Brief> Briefs::get(const std::string& key) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = briefs_.find(key);
  if (it == briefs_.end()) return std::nullopt;
  // A copy is returned, so the caller holds no reference into the map once the lock is released.
  return it->second;
}

void Briefs::put(const std::string& key, const base::Time& local, Brief b) {
  const std::string today = dateOf(local);
  std::lock_guard<std::mutex> g(mu_);
  // The prefix test removes every date other than local's, whether earlier or later.
  std::erase_if(briefs_, [&](const auto& e) { return !e.first.starts_with(today); });
  briefs_[key] = std::move(b);
}

std::size_t Briefs::size() const {
  std::lock_guard<std::mutex> g(mu_);
  return briefs_.size();
}

}  // namespace tarvel::ai
