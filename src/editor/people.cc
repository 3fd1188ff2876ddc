/*
 * Maps each linked user id to a person's name, skipping person states without non-empty text
 * user_id; a later person with the same user id overwrites the earlier one.
 */
#include "editor/people.h"

namespace tarvel::editor {

std::map<std::string, std::string> PeopleByUser(const std::vector<ha::State>& states) {
  std::map<std::string, std::string> out;
  for (const ha::State& st : states) {
    if (!st.entity_id.starts_with("person.")) continue;
    const base::Json* user = st.attributes.Find("user_id");
    if (user == nullptr || !user->is_string() || user->string_value().empty()) continue;
    const base::Json* name = st.attributes.Find("friendly_name");
    // Falls back to the entity id when friendly_name is missing, not text, or empty.
    out[user->string_value()] =
        name != nullptr && name->is_string() && !name->string_value().empty() ? name->string_value() : st.entity_id;
  }
  return out;
}

}  // namespace tarvel::editor
