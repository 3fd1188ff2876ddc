#include "api/names.h"

namespace tarvel::api {

std::string stateName(const ha::State& st) {
  const base::Json* v = st.attributes.Find("friendly_name");
  if (v == nullptr || !v->is_string()) return base::StateName(st.entity_id, std::nullopt);
  return base::StateName(st.entity_id, v->string_value());
}

}  // namespace tarvel::api
