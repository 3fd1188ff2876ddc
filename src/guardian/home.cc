/*
 * Shared helpers for the guardian's components: JSON field maps for texts and restore items, the
 * verdict on an executor result, and small readers of entity ids and state attributes.
 */
#include "guardian/home.h"

#include "base/json_record.h"

namespace tarvel::guardian {

void jsonFields(base::JsonRecord& r, Text& t) { r.Name("guardian.Text").Field("zh", t.Zh).Field("en", t.En); }

void jsonFields(base::JsonRecord& r, RestoreItem& i) {
  r.Name("guardian.RestoreItem")
      .Field("entity", i.Entity)
      .Field("name", i.Name, base::kJsonOmitEmpty)
      .Field("before", i.Before)
      .Field("after", i.After)
      .Field("decision", i.Decision)
      .Field("outcome", i.Outcome, base::kJsonOmitEmpty)
      .Field("reason", i.Reason, base::kJsonOmitEmpty);
}

ExecVerdict judge(const ExecResult& r) {
  if (!r.status.ok()) return {false, "failed", r.status.error().message()};
  // No error and no result counts as success with an empty outcome.
  if (!r.result) return {true, "", ""};
  const std::string& o = r.result->Outcome;
  if (o == "success_verified" || o == "success_unverified") return {true, o, ""};
  // Any other outcome, such as "failed" from the executor, is a failure carrying the result's
  // reason.
  return {false, o, r.result->Reason};
}

std::string domainOf(std::string_view entityID) {
  // find gives npos when there is no dot, and substr then takes the whole id; "light.a" gives
  // "light".
  return std::string(entityID.substr(0, entityID.find('.')));
}

bool oneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words)
    if (s == w) return true;
  return false;
}

std::string textAttr(const ha::State& s, std::string_view key) {
  const base::Json* v = s.attributes.Find(key);
  // A missing or non-text attribute gives "", so nameOf falls back to the entity id.
  return v != nullptr && v->is_string() ? v->string_value() : std::string();
}

std::string nameOf(const ha::State& s) {
  std::string name = textAttr(s, "friendly_name");
  return name.empty() ? s.entity_id : name;
}

}  // namespace tarvel::guardian
