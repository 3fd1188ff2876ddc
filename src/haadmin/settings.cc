/*
 * Shapes Home Assistant's core configuration for the settings page and filters a settings change
 * into the members of a core update. WriteSettings walks kSettingsKeys in order and adds
 * `editable`. SettingsUpdate reads the three key tables and drops values it will not send, but
 * fails outright on a bad address. ReloadCalls looks a name up in kReloads and expands the helper
 * row over kHelperDomains.
 */
#include "haadmin/settings.h"

#include <map>
#include <string>

#include "base/text.h"
#include "haadmin/address.h"
#include "haadmin/helpers.h"

namespace tarvel::haadmin {

namespace {

constexpr std::string_view kTextKeys[] = {"location_name", "time_zone", "currency",
                                          "country",       "language",  "unit_system"};
constexpr std::string_view kNumberKeys[] = {"latitude", "longitude", "elevation", "radius"};
constexpr std::string_view kAddressKeys[] = {"external_url", "internal_url"};

// One reload by name. An empty domain makes ReloadCalls issue the row's service once for each
// entry of kHelperDomains instead of making a single call.
struct ReloadRow {
  std::string_view what;
  std::string_view domain;  // "" for the helper domains
  std::string_view service;
};
constexpr ReloadRow kReloads[] = {
    {"all", "homeassistant", "reload_all"},
    {"core", "homeassistant", "reload_core_config"},
    {"automations", "automation", "reload"},
    {"scripts", "script", "reload"},
    {"scenes", "scene", "reload"},
    {"groups", "group", "reload"},
    {"templates", "template", "reload"},
    {"helpers", "", "reload"},
    {"zones", "zone", "reload"},
    {"persons", "person", "reload"},
    {"themes", "frontend", "reload_themes"},
    {"custom_templates", "homeassistant", "reload_custom_templates"},
};

bool httpAddress(std::string_view text) {
  base::Result<Address> a = ParseAddress(text);
  return a.ok() && (a->scheme == "http" || a->scheme == "https") && !a->host.empty();
}

}  // namespace

void WriteSettings(const base::Json& config, base::JsonWriter& jw) {
  jw.BeginObject();
  for (std::string_view key : kSettingsKeys) {
    jw.Key(key);
    const base::Json* v = config.Find(key);
    if (v == nullptr) {
      jw.Null();
    } else if (key == "unit_system" && v->is_object()) {
      const base::Json* t = v->Find("temperature");
      jw.String(t != nullptr && t->is_string() && t->string_value() == "°F" ? "us_customary" : "metric");
    } else {
      // Any other value is written unchanged, including a unit_system given as text such as
      // "imperial".
      jw.Value(*v, base::JsonStyle::kGeneric);
    }
  }
  const base::Json* source = config.Find("config_source");
  // A missing source, a non-text source or any text but "yaml" leaves the settings editable.
  jw.Field("editable", !(source != nullptr && source->is_string() && source->string_value() == "yaml"));
  jw.EndObject();
}

base::Result<base::Json> SettingsUpdate(const std::map<std::string, base::Json>& body) {
  base::Json out = base::Json::Object();
  for (std::string_view key : kTextKeys) {
    auto it = body.find(std::string(key));
    if (it == body.end() || !it->second.is_string()) continue;
    const std::string& v = it->second.string_value();
    // Empty or over-long text is dropped silently rather than refused: 99 bytes are kept and 100
    // are left out.
    if (v.empty() || v.size() > 99) continue;
    out.Set(key, v);
  }
  for (std::string_view key : kNumberKeys) {
    auto it = body.find(std::string(key));
    if (it == body.end() || !it->second.is_number()) continue;
    std::optional<double> v = it->second.Double();
    if (v) out.Set(key, *v);
  }
  for (std::string_view key : kAddressKeys) {
    auto it = body.find(std::string(key));
    if (it == body.end()) continue;
    // A non-text value and a value of only spaces both end up empty here, which clears the address
    // to null; otherwise the trimmed text is checked and sent.
    std::string text = it->second.is_string() ? std::string(base::TrimSpace(it->second.string_value())) : "";
    if (text.empty()) {
      out.Set(key, base::Json());
      continue;
    }
    // Returning here discards everything gathered so far, so one bad address refuses the whole
    // change.
    if (!httpAddress(text)) return base::Error::Code("bad_url", std::string(key) + " must be an http(s) address");
    out.Set(key, text);
  }
  // Only text from kTextKeys can put unit_system into out, so string_value reads a string. Any
  // value but the two unit names is removed after the loop.
  if (const base::Json* units = out.Find("unit_system")) {
    const std::string& u = units->string_value();
    if (u != "metric" && u != "us_customary") out.Erase("unit_system");
  }
  return out;
}

// Names match exactly and case-sensitively.
std::optional<std::vector<ReloadCall>> ReloadCalls(std::string_view what) {
  for (const ReloadRow& row : kReloads) {
    if (row.what != what) continue;
    std::vector<ReloadCall> calls;
    if (row.domain.empty()) {
      for (std::string_view d : kHelperDomains) calls.push_back({d, row.service});
    } else {
      calls.push_back({row.domain, row.service});
    }
    return calls;
  }
  return std::nullopt;
}

bool ReloadIgnoresFailures(std::string_view what) { return what == "helpers"; }

}  // namespace tarvel::haadmin
