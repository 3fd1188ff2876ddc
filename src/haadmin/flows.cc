/*
 * Turns the raw steps of Home Assistant's config and options flows into one JSON shape for the
 * owner's pages. Every title, label and error text is looked up under "component.<domain>.<kind>."
 * in a flat translation object, with its {placeholders} filled from the step. NormalizeFlow
 * handles each step type, and schemaFields, choices and numberBound turn a data_schema into a list
 * of typed fields with sections nested inside. OptionsFlows separately remembers, under a mutex,
 * which domain an open options flow belongs to, dropping the oldest flows once kMax are held.
 */
#include "haadmin/flows.h"

#include <algorithm>
#include <vector>

#include "base/text.h"
#include "haadmin/json_read.h"

namespace tarvel::haadmin {

namespace {


// Only ASCII letters, digits and underscore count, so "{a-b}" is no placeholder.
bool wordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Every "{word}" whose word names a placeholder becomes its text; others stay.
std::string fill(std::string_view text, const std::map<std::string, std::string>& placeholders) {
  // Example: "Open {url} or {x}" with url = "u" gives "Open u or {x}". "{}", "{a b}" and an
  // unclosed "{url" at the end are copied byte by byte.
  if (placeholders.empty()) return std::string(text);
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '{') {
      std::size_t j = i + 1;
      while (j < text.size() && wordChar(text[j])) j++;
      // j stops at the first non-word byte; a placeholder needs at least one word byte and a
      // closing brace at that point.
      if (j > i + 1 && j < text.size() && text[j] == '}') {
        auto it = placeholders.find(std::string(text.substr(i + 1, j - i - 1)));
        if (it != placeholders.end()) {
          out += it->second;
          i = j + 1;
          continue;
        }
      }
    }
    out += text[i++];
  }
  return out;
}

// The texts of one step: "component.<tdomain>.<kind>." + suffix, placeholders filled.
struct Texts {
  const base::Json& texts;
  std::string prefix;
  std::map<std::string, std::string> placeholders;

  std::string get(const std::string& suffix) const {
    return fill(TextOf(Member(texts, prefix + suffix)), placeholders);
  }
};

// An object maps values to labels and is ordered by label, with ties keeping member order:
// {"b":"Zeta","a":"Alpha"} gives a, then b. An array keeps its order. Each entry is an object with
// value and label, a pair [value, label], or a scalar used for both; arrays of any other length
// are skipped. Anything else gives an empty list.
base::Json choices(const base::Json& options) {
  base::Json out = base::Json::Array();
  if (options.is_object()) {
    std::vector<std::pair<std::string, std::string>> byLabel;
    for (const base::JsonMember& m : options.members()) byLabel.emplace_back(TextForm(m.value), m.key);
    std::stable_sort(byLabel.begin(), byLabel.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [label, value] : byLabel) {
      base::Json o = base::Json::Object();
      o.Set("value", value);
      o.Set("label", label);
      out.Push(std::move(o));
    }
  } else if (options.is_array()) {
    for (const base::Json& e : options.items()) {
      base::Json o = base::Json::Object();
      if (e.is_object()) {
        o.Set("value", Member(e, "value"));
        o.Set("label", TextForm(Member(e, "label")));
      } else if (e.is_array()) {
        if (e.items().size() != 2) continue;
        o.Set("value", e.items()[0]);
        o.Set("label", TextForm(e.items()[1]));
      } else {
        o.Set("value", e);
        o.Set("label", TextForm(e));
      }
      out.Push(std::move(o));
    }
  }
  return out;
}

// Only numbers are copied; a string or null bound is dropped rather than passed on.
void numberBound(base::Json& field, const char* key, const base::Json& v) {
  if (v.is_number()) field.Set(key, v);
}

// The fields of a data_schema (or of an expandable's schema). section is the path of
// section names under the step ("" at the top level).
base::Json schemaFields(const base::Json& schema, const Texts& t, const std::string& step,
                        const std::string& section) {
  base::Json fields = base::Json::Array();
  if (!schema.is_array()) return fields;
  for (const base::Json& item : schema.items()) {
    if (!item.is_object()) continue;
    const std::string name = TextOf(Member(item, "name"));
    std::string type = "text";
    base::Json def;
    bool hasDefault = false;
    if (const base::Json* d = item.Find("default")) {
      def = *d;
      hasDefault = true;
    }
    const base::Json& desc = Member(item, "description");
    // suggested_value fills in only where no default is given or the default is null; a real
    // default wins.
    if (desc.is_object() && (!hasDefault || def.is_null()))
      if (const base::Json* s = desc.Find("suggested_value")) {
        def = *s;
        hasDefault = true;
      }
    // Texts for a field inside a section sit under "step.<step>.sections.<section>.", e.g.
    // "step.user.sections.advanced.data.port".
    const std::string base = section.empty() ? "step." + step + "." : "step." + step + ".sections." + section + ".";
    std::string label = t.get(base + "data." + name);
    std::string help = t.get(base + "data_description." + name);
    base::Json options;
    base::Json bounds = base::Json::Object();
    base::Json inner;

    const base::Json& selector = Member(item, "selector");
    // A selector decides the type and takes precedence over the older "type" form. Its keys are
    // tried in the order text, number, select, boolean, constant, and any other selector leaves
    // the field plain text.
    if (selector.is_object()) {
      if (const base::Json* s = selector.Find("text")) {
        if (TextOf(Member(*s, "type")) == "password")
          type = "password";
        else if (Member(*s, "multiline").bool_value())
          type = "multiline";
      } else if (const base::Json* s = selector.Find("number")) {
        type = "number";
        numberBound(bounds, "min", Member(*s, "min"));
        numberBound(bounds, "max", Member(*s, "max"));
        numberBound(bounds, "step", Member(*s, "step"));
      } else if (const base::Json* s = selector.Find("select")) {
        type = Member(*s, "multiple").bool_value() ? "multiselect" : "select";
        options = choices(Member(*s, "options"));
      } else if (selector.Find("boolean") != nullptr) {
        type = "boolean";
      } else if (const base::Json* s = selector.Find("constant")) {
        type = "constant";
        def = Member(*s, "value");
        hasDefault = true;
      }
    } else {
      const std::string kind = TextOf(Member(item, "type"));
      if (kind == "string") {
        // Without a selector, a string field whose name contains "password" or "token", in any
        // case, is shown masked.
        const std::string lower = base::ToLower(name);
        if (lower.find("password") != std::string::npos || lower.find("token") != std::string::npos)
          type = "password";
      } else if (kind == "integer" || kind == "float") {
        type = "number";
        numberBound(bounds, "min", Member(item, "valueMin"));
        numberBound(bounds, "max", Member(item, "valueMax"));
      } else if (kind == "boolean") {
        type = "boolean";
      } else if (kind == "select") {
        type = "select";
        options = choices(Member(item, "options"));
      } else if (kind == "multi_select") {
        type = "multiselect";
        options = choices(Member(item, "options"));
      } else if (kind == "constant") {
        type = "constant";
        def = Member(item, "value");
        hasDefault = true;
      } else if (kind == "expandable") {
        // An expandable becomes a section whose label and help come from its own sections entry.
        // Its schema is read again with its name as the section path.
        type = "section";
        const std::string sbase = "step." + step + ".sections." + name + ".";
        label = t.get(sbase + "name");
        help = t.get(sbase + "description");
        inner = schemaFields(Member(item, "schema"), t, step, name);
      }
    }
    // A field with no translated label shows its schema name.
    if (label.empty()) label = name;

    base::Json f = base::Json::Object();
    f.Set("name", name);
    f.Set("label", label);
    if (!help.empty()) f.Set("description", help);
    f.Set("type", type);
    f.Set("required", Member(item, "required").bool_value());
    if (hasDefault) f.Set("default", def);
    // options, bounds and nested fields appear only when present, and bounds keep the order min,
    // max, step.
    if (options.is_array() && !options.empty()) f.Set("options", std::move(options));
    for (const char* k : {"min", "max", "step"})
      if (const base::Json* b = bounds.Find(k)) f.Set(k, *b);
    if (inner.is_array() && !inner.empty()) f.Set("fields", std::move(inner));
    fields.Push(std::move(f));
  }
  return fields;
}

}  // namespace

std::string TextForm(const base::Json& v) { return base::FormatV(v); }

// The step's translation_domain wins, then the given domain, and, when that is empty, the step's
// handler.
std::string FlowTranslationDomain(const base::Json& step, const std::string& domain) {
  if (std::string td = TextOf(Member(step, "translation_domain")); !td.empty()) return td;
  return domain.empty() ? TextOf(Member(step, "handler")) : domain;
}

base::Json NormalizeFlow(const base::Json& step, const std::string& kind, const std::string& domain,
                         const base::Json& texts) {
  const std::string handler = TextOf(Member(step, "handler"));
  const std::string tdomain = FlowTranslationDomain(step, domain);
  // kind is part of every text key, so config and options steps of one integration read different
  // texts.
  Texts t{texts, "component." + tdomain + "." + kind + ".", {}};
  base::Json placeholders = base::Json::Object();
  if (const base::Json& p = Member(step, "description_placeholders"); p.is_object())
    for (const base::JsonMember& m : p.members()) {
      t.placeholders[m.key] = TextForm(m.value);
      placeholders.Set(m.key, TextForm(m.value));
    }

  const std::string type = TextOf(Member(step, "type"));
  const std::string stepID = TextOf(Member(step, "step_id"));
  base::Json out = base::Json::Object();
  out.Set("flowId", TextOf(Member(step, "flow_id")));
  // Config steps name their handler; other kinds name the translation domain.
  out.Set("domain", kind == "config" ? handler : tdomain);
  out.Set("type", type);
  out.Set("stepId", stepID);
  out.Set("kind", kind);
  if (!placeholders.empty()) out.Set("placeholders", std::move(placeholders));

  const std::string title = t.get("step." + stepID + ".title");
  const std::string description = t.get("step." + stepID + ".description");
  if (type == "form") {
    out.Set("title", title);
    out.Set("description", description);
    out.Set("fields", schemaFields(Member(step, "data_schema"), t, stepID, ""));
    base::Json errors = base::Json::Object();
    // Each error code is shown translated from "error.<code>", or as the bare code when there is
    // no text. errors is set even when it is empty.
    if (const base::Json& e = Member(step, "errors"); e.is_object())
      for (const base::JsonMember& m : e.members()) {
        const std::string code = TextForm(m.value);
        std::string text = t.get("error." + code);
        errors.Set(m.key, text.empty() ? code : text);
      }
    out.Set("errors", std::move(errors));
    out.Set("lastStep", Member(step, "last_step"));
  } else if (type == "menu") {
    out.Set("title", title);
    out.Set("description", description);
    base::Json menu = base::Json::Array();
    auto choice = [&](const std::string& value, const std::string& fallback) {
      std::string label = t.get("step." + stepID + ".menu_options." + value);
      base::Json o = base::Json::Object();
      o.Set("value", value);
      o.Set("label", label.empty() ? fallback : label);
      menu.Push(std::move(o));
    };
    // Object menu options use their member value as the fallback label; in an array each item
    // serves as both value and fallback.
    const base::Json& options = Member(step, "menu_options");
    if (options.is_object())
      for (const base::JsonMember& m : options.members()) choice(m.key, TextForm(m.value));
    else if (options.is_array())
      for (const base::Json& e : options.items()) choice(TextForm(e), TextForm(e));
    out.Set("menu", std::move(menu));
  } else if (type == "abort") {
    const std::string reason = TextOf(Member(step, "reason"));
    out.Set("reason", reason);
    std::string text = t.get("abort." + reason);
    out.Set("description", text.empty() ? reason : text);
  } else if (type == "external") {
    out.Set("title", title);
    out.Set("description", description);
    out.Set("url", TextOf(Member(step, "url")));
  } else if (type == "progress") {
    out.Set("title", title);
    // A progress step prefers the text of its progress_action over the step description.
    std::string text = t.get("progress." + TextOf(Member(step, "progress_action")));
    out.Set("description", text.empty() ? description : text);
  } else if (type == "create_entry") {
    std::string entryTitle = TextOf(Member(step, "title"));
    const base::Json& result = Member(step, "result");
    if (result.is_object()) {
      // A non-empty title in the result replaces the step's own title.
      if (std::string rt = TextOf(Member(result, "title")); !rt.empty()) entryTitle = rt;
    }
    out.Set("title", entryTitle);
    out.Set("description", t.get("create_entry.default"));
    if (result.is_object()) out.Set("entryId", Member(result, "entry_id"));
  }
  return out;
}

// Remembering a known flow moves it to the newest place with the new domain. The oldest flows are
// dropped until fewer than kMax remain before the insert. Each entry stores its position in
// order_, so removal needs no search.
void OptionsFlows::Remember(const std::string& flowID, const std::string& domain) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = domains_.find(flowID); it != domains_.end()) {
    order_.erase(it->second.at);
    domains_.erase(it);
  }
  while (domains_.size() >= kMax) {
    domains_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(flowID);
  domains_[flowID] = Entry{domain, std::prev(order_.end())};
}

// Unknown, forgotten and evicted flows all give "", as does a flow remembered with an empty
// domain.
std::string OptionsFlows::DomainOf(const std::string& flowID) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = domains_.find(flowID);
  return it != domains_.end() ? it->second.domain : "";
}

// Forgetting an unknown flow does nothing.
void OptionsFlows::Forget(const std::string& flowID) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = domains_.find(flowID); it != domains_.end()) {
    order_.erase(it->second.at);
    domains_.erase(it);
  }
}

std::size_t OptionsFlows::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return domains_.size();
}

}  // namespace tarvel::haadmin
