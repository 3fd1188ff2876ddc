/*
 * Maps Home Assistant states onto the hub's people, zones and notify-target records. It also gives
 * the JSON field lists each record is read and written with. A zone change body is validated by
 * checkZone and then copied into a Home Assistant command by writeZone. Notify targets come from a
 * get_services result, with display names resolved through a caller-supplied friendly-name lookup.
 */
#include "family/places.h"

#include <algorithm>
#include <charconv>

#include "base/json_record.h"
#include "base/lang.h"
#include "base/text.h"

namespace tarvel::family {

namespace {

constexpr std::string_view kMobileApp = "mobile_app_";

double numberAttr(const ha::State& st, std::string_view key) {
  const base::Json* v = st.attributes.Find(key);
  // A missing or non-number attribute reads as 0; a radius sent as the text "5" gives 0.
  if (v == nullptr || !v->is_number()) return 0;
  return v->Double().value_or(0);
}

}  // namespace

std::optional<std::string> friendlyName(const ha::State& st) {
  const base::Json* v = st.attributes.Find("friendly_name");
  if (v == nullptr || !v->is_string() || v->string_value().empty()) return std::nullopt;
  return v->string_value();
}

void jsonFields(base::JsonRecord& r, Person& p) {
  r.Name("family.Person").Field("id", p.ID).Field("name", p.Name).Field("state", p.State);
  // Since is always read, but written only when it is not the zero time.
  if (r.reading() || !p.Since.IsZero()) r.Field("since", p.Since);
}

Person personOf(const ha::State& st) {
  return Person{st.entity_id, friendlyName(st).value_or(st.entity_id), st.state, st.last_changed};
}

void jsonFields(base::JsonRecord& r, Zone& z) {
  r.Name("family.Zone")
      .Field("id", z.ID)
      .Field("name", z.Name)
      .Field("latitude", z.Latitude)
      .Field("longitude", z.Longitude)
      .Field("radius", z.Radius)
      .Field("passive", z.Passive, base::kJsonOmitEmpty)
      .Field("people", z.People)
      .Field("editable", z.Editable);
}

Zone zoneOf(const ha::State& st, bool editable) {
  Zone z;
  z.ID = st.entity_id;
  z.Name = friendlyName(st).value_or(st.entity_id);
  z.Latitude = numberAttr(st, "latitude");
  z.Longitude = numberAttr(st, "longitude");
  z.Radius = numberAttr(st, "radius");
  const base::Json* passive = st.attributes.Find("passive");
  // Only a JSON true counts; the number 1 leaves Passive false.
  z.Passive = passive != nullptr && passive->is_bool() && passive->bool_value();
  std::int64_t n = 0;
  const char* end = st.state.data() + st.state.size();
  // People is set only when the whole state is integer text: "2" gives 2 and "-1" gives -1, while
  // "x" keeps 0.
  if (auto [at, ec] = std::from_chars(st.state.data(), end, n); ec == std::errc() && at == end && !st.state.empty())
    z.People = n;
  z.Editable = editable;
  return z;
}

void sortZones(std::vector<Zone>& zones) {
  std::stable_sort(zones.begin(), zones.end(), [](const Zone& a, const Zone& b) {
    const bool ha = a.ID == "zone.home", hb = b.ID == "zone.home";
    // zone.home goes first; the rest are ordered by Name in byte order, and the stable sort keeps
    // equal names in order.
    if (ha != hb) return ha;
    return a.Name < b.Name;
  });
}

void jsonFields(base::JsonRecord& r, ZoneBody& b) {
  r.Name("family.zoneBody")
      .Field("name", b.Name)
      .Field("latitude", b.Latitude)
      .Field("longitude", b.Longitude)
      .Field("radius", b.Radius)
      .Field("passive", b.Passive)
      .Field("icon", b.Icon);
}

std::optional<std::string> checkZone(const ZoneBody& b, bool creating) {
  // On creation the name is always checked; on a change only when one was sent. It is trimmed and
  // then counted in characters, so "  " fails.
  if (creating || !b.Name.empty()) {
    std::size_t n = base::RuneCount(base::TrimSpace(b.Name));
    if (n < 1 || n > 60) return "a name needs 1 to 60 characters";
  }
  // A new zone needs both coordinates; a change may send either alone.
  if (creating && (!b.Latitude || !b.Longitude)) return "a place needs a latitude and a longitude";
  // The bounds are inclusive: -90 and 180 pass, while -90.5 and 180.01 fail.
  if ((b.Latitude && (*b.Latitude < -90 || *b.Latitude > 90)) ||
      (b.Longitude && (*b.Longitude < -180 || *b.Longitude > 180)))
    return "latitude is \u221290\u202690 and longitude \u2212180\u2026180";
  // The radius is in metres, 10 to 100000 inclusive, and is checked only when sent.
  if (b.Radius && (*b.Radius < 10 || *b.Radius > 100000)) return "the radius is 10 m to 100 km";
  return std::nullopt;
}

void writeZone(const ZoneBody& b, base::Json& command) {
  // An empty name is not written, so a change without one keeps the zone's name.
  if (!b.Name.empty()) command.Set("name", std::string(base::TrimSpace(b.Name)));
  if (b.Latitude) command.Set("latitude", *b.Latitude);
  if (b.Longitude) command.Set("longitude", *b.Longitude);
  if (b.Radius) command.Set("radius", *b.Radius);
  if (b.Passive) command.Set("passive", *b.Passive);
  if (!b.Icon.empty()) command.Set("icon", b.Icon);
}

void jsonFields(base::JsonRecord& r, CatalogItem& c) { r.Name("family.CatalogItem").Field("id", c.ID).Field("name", c.Name); }

std::string notifyName(std::string_view service, int langIndex, const FriendlyName& friendly) {
  // Only the Chinese index gets the Chinese text; every other index, Korean included, gets the
  // English one.
  if (service == "persistent_notification")
    return langIndex == base::kLangZh ? "Home Assistant 网页里的通知" : "Notification in Home Assistant's web page";
  if (service.starts_with(kMobileApp)) {
    std::string device(service.substr(kMobileApp.size()));
    // friendly may be an empty function and is tested before it is called.
    if (friendly)
      if (std::optional<std::string> name = friendly("device_tracker." + device)) return *name;
    // Without a friendly name, "mobile_app_bo_s_phone" becomes "bo s phone".
    std::replace(device.begin(), device.end(), '_', ' ');
    return device;
  }
  return std::string(service);
}

std::vector<CatalogItem> notifyTargets(const base::Json& services, int langIndex, const FriendlyName& friendly) {
  std::vector<CatalogItem> out;
  const base::Json* notify = services.Find("notify");
  if (notify == nullptr) return out;
  for (const base::JsonMember& m : notify->members()) {
    if (m.key == "send_message") continue;
    // A repeated service is skipped, so each id appears once.
    if (std::any_of(out.begin(), out.end(), [&](const CatalogItem& c) { return c.ID == "notify." + m.key; })) continue;
    out.push_back({"notify." + m.key, notifyName(m.key, langIndex, friendly)});
  }
  // Sorting by id makes the order independent of the service order; b and a come out as notify.a,
  // notify.b.
  std::sort(out.begin(), out.end(), [](const CatalogItem& a, const CatalogItem& b) { return a.ID < b.ID; });
  return out;
}

}  // namespace tarvel::family
