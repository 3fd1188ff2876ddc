/*
 * Checks the settings sent for Home Assistant helpers and maps helper actions to service calls; it
 * does no I/O itself. HelperSettings keeps only the body fields of one domain and applies the
 * name, timer and create rules. HelperUpdate lays that result over a stored collection item to
 * build an update command. HelperService picks a service and its data, or gives none.
 * HelperDomain, HelperAttributes and StoredIDs read entity ids, state attributes and collection
 * lists for the helper listing.
 */
#include "haadmin/helpers.h"

#include <algorithm>

#include "base/text.h"

namespace tarvel::haadmin {

namespace {

// Keys that HelperAttributes copies, in this order; any other key of a state is dropped.
constexpr std::string_view kHelperAttributes[] = {
    "min",     "max",     "step",    "mode",     "unit_of_measurement", "options",     "has_date", "has_time",
    "initial", "minimum", "maximum", "duration", "remaining",           "finishes_at", "icon",     "editable"};

// The fields each domain accepts. HelperSettings copies only these from a body, so a stray domain
// key or another domain's pattern is ignored.
struct FieldsRow {
  std::string_view domain;
  std::vector<std::string_view> fields;
};
const std::vector<FieldsRow>& helperFields() {
  static const std::vector<FieldsRow> rows = {
      {"input_boolean", {"icon", "initial"}},
      {"input_number", {"icon", "min", "max", "step", "mode", "unit_of_measurement", "initial"}},
      {"input_select", {"icon", "options", "initial"}},
      {"input_text", {"icon", "min", "max", "mode", "pattern", "initial"}},
      {"input_datetime", {"icon", "has_date", "has_time", "initial"}},
      {"input_button", {"icon"}},
      {"counter", {"icon", "initial", "step", "minimum", "maximum", "restore"}},
      {"timer", {"icon", "duration", "restore"}},
  };
  return rows;
}

// Counted with base::RuneCount, so sixty three-byte UTF-8 characters pass, while 61 ASCII letters
// fail.
constexpr std::size_t kHelperNameMax = 60;  // code points

base::Error fault(std::string message) { return base::Error::Code("invalid_config", std::move(message)); }

bool has(std::initializer_list<std::string_view> set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

}  // namespace

void jsonFields(base::JsonRecord& r, Helper& h) {
  r.Name("haadmin.Helper")
      .Field("id", h.ID)
      .Field("domain", h.Domain)
      .Field("name", h.Name)
      .Field("state", h.State)
      .Field("editable", h.Editable)
      .Field("attributes", h.Attributes);
}

// Only the text before the first dot counts, and it must equal an entry of kHelperDomains:
// "counter.cups" gives "counter", while "light.desk" and a string with no dot give "". The view
// returned points into entityID.
std::string_view HelperDomain(std::string_view entityID) {
  std::size_t dot = entityID.find('.');
  if (dot == std::string_view::npos) return "";
  std::string_view domain = entityID.substr(0, dot);
  return std::find(kHelperDomains.begin(), kHelperDomains.end(), domain) != kHelperDomains.end() ? domain : "";
}

base::Json HelperAttributes(const base::Json& attributes) {
  base::Json out = base::Json::Object();
  for (std::string_view key : kHelperAttributes)
    if (const base::Json* v = attributes.Find(key)) out.Set(key, *v);
  return out;
}

// A non-array gives an empty set. Items without a string id are skipped, and repeated ids collapse
// into one.
std::set<std::string> StoredIDs(const base::Json& list) {
  std::set<std::string> ids;
  if (!list.is_array()) return ids;
  for (const base::Json& item : list.items())
    if (const base::Json* id = item.Find("id"); id != nullptr && id->is_string()) ids.insert(id->string_value());
  return ids;
}

base::Result<base::Json> HelperSettings(std::string_view domain, const std::map<std::string, base::Json>& body,
                                        bool creating) {
  base::Json out = base::Json::Object();
  auto name = body.find("name");
  const bool named = name != body.end() && name->second.is_string();
  // A change with no name, or a non-string one, leaves the name alone. A create needs a name, so a
  // missing one becomes "" and fails. Spaces are trimmed before the length check, so " Level " is
  // stored as "Level".
  if (named || creating) {
    std::string_view text = named ? base::TrimSpace(name->second.string_value()) : "";
    if (text.empty() || base::RuneCount(text) > kHelperNameMax) return fault("a name needs 1 to 60 characters");
    out.Set("name", text);
  }
  for (const FieldsRow& row : helperFields()) {
    if (row.domain != domain) continue;
    for (std::string_view field : row.fields) {
      auto it = body.find(std::string(field));
      // Null and "" count as absent and are not passed on, so they never overwrite a stored value
      // in HelperUpdate.
      if (it == body.end() || it->second.is_null()) continue;
      if (it->second.is_string() && it->second.string_value().empty()) continue;
      out.Set(field, it->second);
    }
  }
  // Only a string duration is checked, and only by counting colons: "10:00" fails, "1:2:3" passes,
  // and the number 90 is kept unchecked.
  if (domain == "timer") {
    if (const base::Json* d = out.Find("duration"); d != nullptr && d->is_string() &&
                                                     std::count(d->string_value().begin(), d->string_value().end(), ':') != 2)
      return fault("a timer's duration is HH:MM:SS");
  }
  // The defaults apply after the copy, so a sent min of 5 stays and only max becomes 100.
  if (creating && domain == "input_number") {
    if (out.Find("min") == nullptr) out.Set("min", 0);
    if (out.Find("max") == nullptr) out.Set("max", 100);
  }
  if (creating && domain == "input_select") {
    const base::Json* options = out.Find("options");
    if (options == nullptr || !options->is_array() || options->items().empty())
      return fault("a list needs at least one option");
  }
  return out;
}

// Stored members go in first and settings after, so a key in both takes the settings value. The
// stored id is skipped because the unique id travels as <domain>_id.
base::Json HelperUpdate(std::string_view domain, std::string_view uniqueID, const base::Json& stored,
                        const base::Json& settings) {
  base::Json cmd = base::Json::Object();
  cmd.Set("type", std::string(domain) + "/update");
  cmd.Set(std::string(domain) + "_id", uniqueID);
  if (stored.is_object())
    for (const base::JsonMember& m : stored.members())
      if (m.key != "id") cmd.Set(m.key, m.value);
  for (const base::JsonMember& m : settings.members()) cmd.Set(m.key, m.value);
  return cmd;
}

// present means non-null JSON, text means a string, and filled means a non-empty string. Each
// branch demands the one its data needs, and the action must match exactly.
std::optional<HelperCall> HelperService(std::string_view domain, std::string_view action, const base::Json* value) {
  const bool present = value != nullptr && !value->is_null();
  const bool text = value != nullptr && value->is_string();
  const bool filled = text && !value->string_value().empty();
  HelperCall call;
  call.service = std::string(action);
  if (domain == "input_boolean" && has({"toggle", "turn_on", "turn_off"}, action)) return call;
  if (domain == "input_button" && action == "press") return call;
  if ((domain == "input_number" || domain == "input_text") && action == "set_value" && present) {
    call.data.Set("value", *value);
    return call;
  }
  if (domain == "input_select" && action == "select_option" && text) {
    call.data.Set("option", *value);
    return call;
  }
  if (domain == "input_datetime" && action == "set_datetime" && filled) {
    const std::string& v = value->string_value();
    // A space or a T means date and time, else a dash means a date, else the value is a time:
    // "2026-03-07" sets date and "08:00" sets time.
    const char* key = v.find_first_of(" T") != std::string::npos ? "datetime"
                      : v.find('-') != std::string::npos         ? "date"
                                                                  : "time";
    call.data.Set(key, v);
    return call;
  }
  if (domain == "counter" && has({"increment", "decrement", "reset"}, action)) return call;
  if (domain == "timer" && action == "start") {
    // A missing, empty or non-string value still starts the timer, just without a duration.
    if (filled) call.data.Set("duration", *value);
    return call;
  }
  if (domain == "timer" && has({"pause", "cancel", "finish"}, action)) return call;
  return std::nullopt;
}

}  // namespace tarvel::haadmin
