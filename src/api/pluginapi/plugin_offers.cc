/*
 * Implements the two-language text helpers and the two in-memory tables. Each table method holds
 * that table's lock for its whole read or write and returns values rather than references, so no
 * caller reaches into a table after the lock is released.
 */
#include "api/pluginapi/plugin_offers.h"

#include "base/json_record.h"
#include "base/text.h"

namespace tarvel::api {

void jsonFields(base::JsonRecord& r, EnZh& t) { r.Name("api.EnZh").Field("en", t.EN).Field("zh", t.ZH); }

std::string firstChars(std::string_view s, std::size_t n) {
  std::size_t at = 0;
  // Advances by the byte length DecodeRune reports, so a multi-byte character is never split: for
  // "éab" with n 2, at ends at byte 3, giving "éa".
  for (std::size_t i = 0; i < n && at < s.size(); ++i) at += base::DecodeRune(s.substr(at)).size;
  return std::string(s.substr(0, at));
}

std::optional<EnZh> enZhArg(const base::Json* v, std::size_t max) {
  // The test is on the object, not its texts, so {"en": 1} still yields an EnZh with both texts
  // empty.
  if (v == nullptr || !v->is_object() || v->empty()) return std::nullopt;
  auto text = [&](std::string_view key) {
    const base::Json& m = (*v)[key];
    // Trimmed before cutting, so leading spaces never use up max.
    return m.is_string() ? firstChars(base::TrimSpace(m.string_value()), max) : std::string();
  };
  return EnZh{text("en"), text("zh")};
}

void OfferedActions::Replace(const std::string& plugin, std::vector<PublishedAction> actions) {
  std::lock_guard<std::mutex> lock(mu_);
  // An empty list keeps the plugin's entry with no actions rather than removing it.
  byPlugin_[plugin] = std::move(actions);
}

std::optional<PublishedAction> OfferedActions::Find(std::string_view plugin, std::string_view id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto list = byPlugin_.find(plugin);
  if (list == byPlugin_.end()) return std::nullopt;
  for (const PublishedAction& a : list->second)
    if (a.ID == id) return a;
  return std::nullopt;
}

std::map<std::string, std::vector<PublishedAction>> OfferedActions::Copy() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {byPlugin_.begin(), byPlugin_.end()};
}

void ConditionReports::Merge(const std::string& plugin, std::map<std::string, ConditionReport> reports) {
  std::lock_guard<std::mutex> lock(mu_);
  auto& mine = byPlugin_[plugin];
  // insert_or_assign overwrites a condition already reported and adds a new one, leaving the
  // plugin's other conditions alone.
  for (auto& [id, report] : reports) mine.insert_or_assign(id, std::move(report));
}

std::optional<ConditionReport> ConditionReports::Find(std::string_view plugin, std::string_view condition) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto mine = byPlugin_.find(plugin);
  if (mine == byPlugin_.end()) return std::nullopt;
  auto it = mine->second.find(condition);
  if (it == mine->second.end()) return std::nullopt;
  return it->second;
}

}  // namespace tarvel::api
