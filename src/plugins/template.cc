/*
 * Turns an automation template into a spatial rule and checks the templates a plugin package
 * ships. fill walks the template's JSON and replaces the placeholders that placeholders finds with
 * slot values. Template::Fill serializes the result, requires it to read as a spatial rule, and
 * then gives it an id and an owner derived from the plugin id. Template::Validate checks the id,
 * name and slots, requires every placeholder to name a slot, and fills the rule with sampleValue
 * values so the rule's own Validate can judge it. checkTemplateFiles decodes and validates each
 * template path the manifest lists and stops at the first failure.
 */
#include "plugins/template.h"

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/gofmt.h"
#include "plugins/closest.h"
#include "plugins/settings.h"
#include "plugins/validate.h"

namespace tarvel::plugins {

using base::Error;
using base::Json;
using base::Status;

// Binds each JSON member name to a Template field; no member here is marked to be left out when
// empty.
void jsonFields(base::JsonRecord& r, Template& t) {
  r.Name("plugins.Template")
      .Field("id", t.ID)
      .Field("name", t.Name)
      .Field("description", t.Description)
      .Field("slots", t.Slots)
      .Field("requires", t.Requires)
      .Field("rule", t.Rule);
}

namespace {

// Longest rule id Fill produces; the suffix is kept whole and only the part before it is cut to
// fit.
constexpr size_t kMaxRuleID = 80;

Error fail(std::string message) { return Error(std::move(message)); }

// Slot types a template accepts; Validate refuses any other type, such as "secret" in the tests.
bool templateSlotType(std::string_view type) {
  return type == "room" || type == "number" || type == "duration" || type == "enum" ||
         type == "boolean" || type == "string" || type == "device";
}

// A placeholder name starts with an ASCII letter and goes on with letters, digits or underscores,
// so "{{1x}}" and "{{ room }}" are not placeholders.
bool nameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool nameChar(char c) { return nameStart(c) || (c >= '0' && c <= '9') || c == '_'; }

// Calls each(start, length, name) for every placeholder of text, left to right.
template <typename F>
void placeholders(std::string_view text, F each) {
  // Runs while at least four characters are left at i. A "{{" that never closes advances i by only
  // one, so a later "{{" inside it is still tried. Example: "{{room}} {{x}}" gives (0, 8, "room")
  // and then (9, 5, "x").
  for (size_t i = 0; i + 4 < text.size() + 1;) {
    if (text.substr(i, 2) == "{{" && i + 2 < text.size() && nameStart(text[i + 2])) {
      size_t j = i + 3;
      while (j < text.size() && nameChar(text[j])) j++;
      // When j equals the size, substr gives an empty view, so text that ends in the middle of a
      // name does not match.
      if (text.substr(j, 2) == "}}") {
        each(i, j + 2 - i, text.substr(i + 2, j - i - 2));
        i = j + 2;
        continue;
      }
    }
    i++;
  }
}

// Text put in place of a placeholder inside a longer string. Strings go in without quotes and
// booleans through FormatBool. Numbers go through FormatG when they convert to a double and keep
// their written digits otherwise. Anything else becomes compact JSON, and a failed write yields an
// empty string.
std::string plainText(const Json& v) {
  if (v.is_string()) return v.string_value();
  if (v.is_bool()) return std::string(base::FormatBool(v.bool_value()));
  if (v.is_number()) {
    auto d = v.Double();
    return d ? base::FormatG(*d) : v.number_text();
  }
  base::JsonWriter w(base::JsonWriteOptions{.indent = 0, .escape_html = false, .final_newline = false});
  w.Value(v);
  auto text = w.Finish();
  return text.ok() ? std::move(text).value() : std::string();
}

// Value each slot gets when Validate fills the rule: fixed names for rooms and devices, true for
// booleans, the numeric default or 1 for numbers and durations, and for other types a non-empty
// string default, else the first option, else "x".
Json sampleValue(const Setting& s) {
  if (s.Type == "room") return Json("room1");
  if (s.Type == "device") return Json("device1");
  if (s.Type == "boolean") return Json(true);
  if (s.Type == "number" || s.Type == "duration") return s.Default.is_number() ? s.Default : Json(1);
  if (s.Default.is_string() && !s.Default.string_value().empty()) return s.Default;
  if (!s.Options.empty()) return Json(s.Options.front());
  return Json("x");
}

}  // namespace

// Copies v recursively and keeps member names and their order; only string values are filled.
Json fill(const Json& v, const std::map<std::string, Json>& values) {
  if (v.is_object()) {
    Json out = Json::Object();
    for (const base::JsonMember& m : v.members()) out.members().push_back({m.key, fill(m.value, values)});
    return out;
  }
  if (v.is_array()) {
    Json out = Json::Array();
    for (const Json& e : v.items()) out.Push(fill(e, values));
    return out;
  }
  if (!v.is_string()) return v;
  const std::string& text = v.string_value();
  std::string out;
  size_t done = 0;
  // Set when the whole string is one placeholder that has a value; the result is then that value
  // itself, so a number or a boolean keeps its kind.
  bool whole = false;
  const Json* wholeValue = nullptr;
  placeholders(text, [&](size_t at, size_t len, std::string_view name) {
    auto it = values.find(std::string(name));
    // A placeholder without a value stays in place: done does not move, so the next copy takes its
    // text along.
    if (it == values.end()) return;
    if (at == 0 && len == text.size()) {
      whole = true;
      wholeValue = &it->second;
      return;
    }
    // Copies the text since the last replacement, then the value's plain text. Example: "lights in
    // {{room}} at {{level}}%" with room "kitchen" and level 25 gives "lights in kitchen at 25%".
    out += text.substr(done, at - done);
    out += plainText(it->second);
    done = at + len;
  });
  if (whole) return *wholeValue;
  out += text.substr(done);
  return Json(out);
}

base::Result<live::SpatialRule> Template::Fill(const std::map<std::string, Json>& values,
                                               std::string_view suffix,
                                               std::string_view pluginID) const {
  const Json filled = fill(Rule, values);
  base::JsonWriter w(base::JsonWriteOptions{.indent = 0, .escape_html = false, .final_newline = false});
  w.Value(filled);
  TRY(std::string text, w.Finish());
  // Checks the filled JSON's members against the rule's field names before the text is decoded;
  // both kinds of failure carry the same prefix.
  if (Status s = exactKeys(filled, live::spatialRuleFieldNames()); !s.ok())
    return s.error().Wrap("the filled template is not a rule");
  auto decoded = live::DecodeSpatialRule(text, explainDecode);
  if (!decoded.ok()) return decoded.error().Wrap("the filled template is not a rule");
  live::SpatialRule rule = std::move(decoded).value();

  // The head uses the last dot-separated part of pluginID. Ids outside com.tarvel. also get the
  // first six hex digits of the id's SHA-256. Example: com.acme.lights with template dusk gives
  // plugin-lights-<6 hex>-dusk.
  std::string_view part = pluginID;
  if (auto dot = part.rfind('.'); dot != std::string_view::npos) part = part.substr(dot + 1);
  std::string head = "plugin-" + std::string(part);
  if (!(pluginID.size() >= 11 && pluginID.starts_with("com.tarvel.")))
    head += "-" + base::Sha256Hex(pluginID).substr(0, 6);
  head += "-" + ID;
  // The suffix tells fillings of one template apart, so it is kept whole and the part
  // before it shortened instead.
  const std::string tail = "-" + std::string(suffix);
  // A tail of 80 or more characters leaves no room for the head, so head and tail are cut together
  // to their first 80 characters. Otherwise the head is cut to 80 minus the tail: a 70-letter
  // template id under com.acme.lights makes a 91-character head, cut to 74 and followed by
  // "-first" for 80.
  if (tail.size() >= kMaxRuleID) {
    rule.ID = (head + tail).substr(0, kMaxRuleID);
  } else {
    rule.ID = head.substr(0, std::min(head.size(), kMaxRuleID - tail.size())) + tail;
  }
  // The owner is always the plugin id, whatever the rule's JSON held; an empty rule name comes
  // from the template's English name through Text::In.
  rule.Owner = std::string(pluginID);
  if (rule.Name.empty()) rule.Name = Name.In("en");
  return rule;
}

Status Template::Validate(std::string_view pluginID) const {
  std::string id = ID;
  // Dashes are checked as underscores, so "room-light" passes while "Room-light" does not.
  std::replace(id.begin(), id.end(), '-', '_');
  if (!camelCaseKey(id)) return fail(fmt::format("id {} must be a short name", base::Quote(ID)));
  if (!Name.Has("en")) return fail("name.en is required");
  // Maps slot keys to their settings for the placeholder check; a repeated key replaces the
  // earlier entry and is not an error.
  std::map<std::string, const Setting*> slots;
  for (const Setting& s : Slots) {
    if (!camelCaseKey(s.Key)) return fail(fmt::format("slot {} must be camelCase", base::Quote(s.Key)));
    if (!templateSlotType(s.Type))
      return fail(fmt::format("slot {}: type {} cannot be used in a template", s.Key, base::Quote(s.Type)));
    // checkSettingValue skips room and device defaults; any other default must be a value the slot
    // itself accepts, within a number slot's max for instance.
    if (s.HasDefault() && s.Type != "room" && s.Type != "device") {
      if (Status st = checkSettingValue(s, s.Default, false); !st.ok())
        return fail(fmt::format("slot {}: default: {}", s.Key, st.error().message()));
    }
    slots[s.Key] = &s;
  }
  base::JsonWriter w(base::JsonWriteOptions{.indent = 0, .escape_html = false, .final_newline = false});
  w.Value(Rule);
  TRY(std::string text, w.Finish());
  // Placeholders are looked for in the serialized rule, member names included, and only the first
  // unknown name is kept; the doubled braces in the format string print it as {{name}}.
  std::string missing;
  placeholders(text, [&](size_t, size_t, std::string_view name) {
    if (missing.empty() && !slots.count(std::string(name))) missing = std::string(name);
  });
  if (!missing.empty()) return fail(fmt::format("placeholder {{{{{}}}}} has no slot", missing));
  // Gives every slot a sample value so the filled rule can reach SpatialRule::Validate, which Fill
  // itself never calls.
  std::map<std::string, Json> samples;
  for (const Setting& s : Slots) samples[s.Key] = sampleValue(s);
  TRY(live::SpatialRule rule, Fill(samples, "sample", pluginID));
  return rule.Validate();
}

Status checkTemplateFiles(const Manifest& m, const std::map<std::string, std::string, std::less<>>& files) {
  // Every error here has the code bad_manifest, and the first failing template ends the check.
  auto bad = [](std::string message) { return Error::Code("bad_manifest", std::move(message)); };
  for (const std::string& path : m.Templates) {
    auto it = files.find(path);
    // The path must be present in files and lie under automations/; either failure gives the same
    // message.
    if (it == files.end() || !path.starts_with("automations/"))
      return bad(fmt::format("template {} is missing (templates live under automations/)", path));
    Template t;
    base::JsonDecoder d;
    // A decoding error skips Validate; either error is reported with the template's path.
    Status s = d.Decode(it->second, t);
    if (s.ok()) s = t.Validate(m.ID);
    if (!s.ok()) return bad(fmt::format("template {}: {}", path, s.error().message()));
  }
  return base::Ok();
}

}  // namespace tarvel::plugins
