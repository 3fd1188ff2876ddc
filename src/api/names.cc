/*
 * Derives display text for Home Assistant entities: a state's name comes from base::StateName with
 * the friendly name, and an entity's area comes from the registry.
 */
#include "api/names.h"

#include "store/store.h"

namespace tarvel::api {

std::string stateName(const ha::State& st) {
  const base::Json* v = st.attributes.Find("friendly_name");
  if (v == nullptr || !v->is_string()) return base::StateName(st.entity_id, std::nullopt);
  return base::StateName(st.entity_id, v->string_value());
}

std::string entityRoom(const store::Store& home, std::string_view entityID) {
  std::optional<ha::Entity> e = home.EntityReg(entityID);
  if (!e) return {};
  // An empty own area counts as unset, so the device's area is tried next.
  if (e->area_id && !e->area_id->empty()) return *e->area_id;
  if (e->device_id) {
    std::optional<ha::Device> d = home.HADevice(*e->device_id);
    if (d && d->area_id) return *d->area_id;
  }
  return {};
}

}  // namespace tarvel::api
