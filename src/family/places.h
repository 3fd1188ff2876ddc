// People, places and notify targets as the family sees them. Home Assistant keeps all
// three: its person entities, its zones (named circles on the map, some kept in its zone
// collection and so changeable from here) and its notify services. This file turns their
// states and command results into the hub's records and checks a zone change before it
// is sent; the routes (api/routes_people.cc) do the calls.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"
#include "ha/records.h"

namespace tarvel::base {
class JsonRecord;
}

namespace tarvel::family {

// One Home Assistant person.
struct Person {
  std::string ID;     // "person.<object id>"
  std::string Name;   // the friendly name, else the entity id
  std::string State;  // home, not_home or a zone's name
  base::Time Since;   // last_changed; not written when zero
};
void jsonFields(base::JsonRecord& r, Person& p);
Person personOf(const ha::State& st);

// One Home Assistant zone.
struct Zone {
  std::string ID;
  std::string Name;
  double Latitude = 0;
  double Longitude = 0;
  double Radius = 0;     // metres
  bool Passive = false;  // not written when false
  std::int64_t People = 0;
  bool Editable = false;
};
void jsonFields(base::JsonRecord& r, Zone& z);
Zone zoneOf(const ha::State& st, bool editable);
// "zone.home" first, the others by name in byte order.
void sortZones(std::vector<Zone>& zones);

// The body of a zone's creation or change; absent members stay absent.
struct ZoneBody {
  std::string Name;
  std::optional<double> Latitude;
  std::optional<double> Longitude;
  std::optional<double> Radius;
  std::optional<bool> Passive;
  std::string Icon;
};
void jsonFields(base::JsonRecord& r, ZoneBody& b);
// The first rule the body breaks, as its message; none when it is fine.
std::optional<std::string> checkZone(const ZoneBody& b, bool creating);
// Writes the body's fields over the command: the trimmed name when one was sent, the
// numbers and passive when present, the icon when not empty.
void writeZone(const ZoneBody& b, base::Json& command);

// One notify target: "notify.<service>" and its display name.
struct CatalogItem {
  std::string ID;
  std::string Name;
};
void jsonFields(base::JsonRecord& r, CatalogItem& c);

// The friendly name of an entity when it has a state with a non-empty one.
using FriendlyName = std::function<std::optional<std::string>(const std::string& entityID)>;

// The display name of a notify service in a home of this language index (base/lang.h):
// Home Assistant's web notices by their place, a phone by its tracker's friendly name
// (else its device name with blanks for "_"), anything else as it is named.
std::string notifyName(std::string_view service, int langIndex, const FriendlyName& friendly);

// The notify targets in get_services' result (domain -> services): every service of
// "notify" but "send_message", sorted by id.
std::vector<CatalogItem> notifyTargets(const base::Json& services, int langIndex, const FriendlyName& friendly);

// The friendly_name attribute when it is a non-empty text.
std::optional<std::string> friendlyName(const ha::State& st);

}  // namespace tarvel::family
