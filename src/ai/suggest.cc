/*
 * Implements the JSON mapping of suggestion cards and the Suggestions cache and dismissal store.
 * cached and store work on the in-memory answers_ map; dismiss reads the dismissal file, adds the
 * key, trims the map to kMaxDismissed, writes it back and only then strips the card from every
 * cached answer, all under mu_. readDismissed takes no lock and relies on its callers holding mu_.
 */
#include "ai/suggest.h"

#include "base/files.h"
#include "base/json_record.h"

namespace tarvel::ai {

void jsonFields(base::JsonRecord& r, ModelAction& a) {
  r.Name("ai.modelAction").Field("device_id", a.DeviceID).Field("action", a.Action).Field("params", a.Params);
}

void jsonFields(base::JsonRecord& r, ModelCard& c) {
  r.Name("ai.modelCard")
      .Field("key", c.Key)
      .Field("title", c.Title)
      .Field("body", c.Body)
      .Field("kind", c.Kind)
      .Field("actions", c.Actions)
      .Field("automation", c.Automation);
}

void jsonFields(base::JsonRecord& r, ModelCards& c) { r.Name("ai.modelCards").Field("cards", c.Cards); }

// When writing, automation is emitted only for an automation card and tickets only when set; when
// reading, both are always accepted.
void jsonFields(base::JsonRecord& r, Card& c) {
  r.Name("ai.card").Field("key", c.Key).Field("title", c.Title).Field("body", c.Body).Field("kind", c.Kind);
  if (r.reading() || c.Kind == "automation") r.Field("automation", c.Automation);
  // An empty ticket list is still written: the caller may act, but nothing was acceptable.
  if (r.reading())
    r.Field("tickets", c.Tickets);
  else if (c.Tickets)
    r.Field("tickets", *c.Tickets);
}

void jsonFields(base::JsonRecord& r, SuggestAnswer& a) {
  r.Name("ai.suggestAnswer").Field("cards", a.Cards).Field("model", a.Model, base::kJsonOmitEmpty);
}

std::optional<SuggestAnswer> Suggestions::cached(const std::string& key, const base::Time& now) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = answers_.find(key);
  // An entry expires at exactly kSuggestionsFor: stored at 8:00, it is served at 8:29 but not at
  // 8:30.
  if (it == answers_.end() || now.Sub(it->second.at) >= kSuggestionsFor) return std::nullopt;
  return it->second.answer;
}

void Suggestions::store(const std::string& key, const base::Time& now, SuggestAnswer a) {
  std::lock_guard<std::mutex> g(mu_);
  answers_[key] = Entry{now, std::move(a)};
}

std::map<std::string, base::Time> Suggestions::readDismissed() const {
  std::map<std::string, base::Time> out;
  if (dir_.empty()) return out;
  // Reads at most 4 << 20 bytes (4 MiB); a missing or unreadable file gives an empty map.
  base::Result<std::string> text = base::ReadFileLimited(base::JoinPath(dir_, kDismissedFile), 4 << 20);
  if (!text.ok()) return out;
  base::JsonDecoder d(base::JsonDecodeOptions{.strict = false});
  // A decode failure clears out, so a half-filled map is never returned.
  if (!d.Decode(*text, out).ok()) out.clear();
  return out;
}

std::map<std::string, base::Time> Suggestions::dismissed() const {
  std::lock_guard<std::mutex> g(mu_);
  return readDismissed();
}

base::Status Suggestions::dismiss(const std::string& key, const base::Time& now) {
  // Returns before locking, so without a directory neither the file nor the cache changes.
  if (dir_.empty()) return base::Ok();
  std::lock_guard<std::mutex> g(mu_);
  std::map<std::string, base::Time> all = readDismissed();
  all[key] = now;
  // The oldest dismissals go first; the key just dismissed is never among them.
  while (all.size() > kMaxDismissed) {
    auto oldest = all.end();
    for (auto it = all.begin(); it != all.end(); ++it)
      if (it->first != key && (oldest == all.end() || it->second < oldest->second)) oldest = it;
    all.erase(oldest);
  }
  TRY(std::string text, base::ToJson(all));
  // On a write failure this returns early, so the cached answers still hold the card.
  RETURN_IF_ERROR(base::WriteFileDurable(base::JoinPath(dir_, kDismissedFile), text));
  for (auto& [_, e] : answers_)
    std::erase_if(e.answer.Cards, [&](const Card& c) { return c.Key == key; });
  return base::Ok();
}

}  // namespace tarvel::ai
