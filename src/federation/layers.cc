// Home layers' records and entity marks (layers.h).
#include "federation/layers.h"

#include <cmath>

#include "base/json_record.h"

namespace tarvel::federation {

// The keys are the Home Assistant state keys, and Attributes and LastChanged are always written,
// empty or zero included.
void jsonFields(base::JsonRecord& r, LayerEntity& v) {
  r.Name("federation.LayerEntity")
      .Field("entity_id", v.EntityID)
      .Field("state", v.State)
      .Field("attributes", v.Attributes)
      .Field("last_changed", v.LastChanged);
}

// Area, manufacturer and model are left out when empty; entities is written even when the list is
// empty.
void jsonFields(base::JsonRecord& r, LayerDevice& v) {
  r.Name("federation.LayerDevice")
      .Field("id", v.ID)
      .Field("name", v.Name)
      .Field("area", v.Area, base::kJsonOmitEmpty)
      .Field("manufacturer", v.Manufacturer, base::kJsonOmitEmpty)
      .Field("model", v.Model, base::kJsonOmitEmpty)
      .Field("entities", v.Entities);
}

void jsonFields(base::JsonRecord& r, DeviceLayer& v) {
  r.Name("federation.DeviceLayer")
      .Field("node", v.Node)
      .Field("name", v.Name)
      .Field("online", v.Online)
      .Field("devices", v.Devices);
}

void jsonFields(base::JsonRecord& r, LayerResult& v) { r.Name("federation.LayerResult").Field("devices", v.Devices); }

// An empty Data, a null Json included, and an empty Caller are left out of the wire form.
void jsonFields(base::JsonRecord& r, CallTask& v) {
  r.Name("federation.CallTask")
      .Field("entity", v.Entity)
      .Field("domain", v.Domain)
      .Field("service", v.Service)
      .Field("data", v.Data, base::kJsonOmitEmpty)
      .Field("caller", v.Caller, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, EntityPath& v) {
  r.Name("federation.EntityPath")
      .Field("entity", v.Entity)
      .Field("node", v.Node)
      .Field("latencyMs", v.LatencyMs)
      .Field("online", v.Online);
}

// Trace for "n_5be07d1f93": the prefix goes, leaving "5be07d1f93"; the last 6 characters "7d1f93"
// remain, giving "n7d1f93".
std::string nodeMark(std::string_view node) {
  if (node.starts_with("n_")) node.remove_prefix(2);
  if (node.size() > 6) node = node.substr(node.size() - 6);
  std::string out = "n";
  // Only ASCII capitals are lowered; every other character, "_" included, is copied as is.
  for (char c : node) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

bool entityForm(std::string_view entity) {
  const std::size_t dot = entity.find('.');
  // The dot found is the first one, so a second dot later fails the character check below.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == entity.size()) return false;
  for (std::size_t i = 0; i < entity.size(); ++i) {
    const char c = entity[i];
    if (i == dot) continue;
    const bool lower = (c >= 'a' && c <= 'z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    // Digits are allowed only after the dot, so "light2.kitchen" fails; the dot itself is the only
    // exception skipped.
    if (!(lower || (i > dot && digit))) return false;
  }
  return true;
}

std::string markEntity(std::string_view node, std::string_view entity) {
  if (!entityForm(entity)) return "";
  const std::size_t dot = entity.find('.');
  return std::string(entity.substr(0, dot + 1)) + nodeMark(node) + "_" + std::string(entity.substr(dot + 1));
}

// The mark's shape is not checked: any entity-form id whose object has a "_" splits, so
// "sensor.living_room" gives mark "living" and entity "sensor.room".
std::optional<MarkedParts> splitMarked(std::string_view entity) {
  if (!entityForm(entity)) return std::nullopt;
  const std::size_t dot = entity.find('.');
  std::string_view object = entity.substr(dot + 1);
  const std::size_t cut = object.find('_');
  if (cut == std::string_view::npos) return std::nullopt;
  return MarkedParts{std::string(object.substr(0, cut)),
                     std::string(entity.substr(0, dot + 1)) + std::string(object.substr(cut + 1))};
}

// 12.96 becomes 129.6, truncates to 129 and gives 12.9; truncation goes towards zero for negative
// values too.
double tenths(double ms) { return std::trunc(ms * 10) / 10; }

}  // namespace tarvel::federation
