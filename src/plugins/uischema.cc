// ValidateUISchema and the bindings of the view records.
#include "plugins/uischema.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/gofmt.h"
#include "base/text.h"
#include "plugins/closest.h"
#include "plugins/ops.h"
#include "plugins/permissions.h"

namespace tarvel::plugins {

using base::Error;
using base::JsonDecoder;
using base::Quote;
using base::Status;

// source is always written; op and args only when non-empty.
void jsonFields(base::JsonRecord& r, UIData& v) {
  r.Name("plugins.UIData")
      .Field("source", v.Source)
      .Field("op", v.Op, base::kJsonOmitEmpty)
      .Field("args", v.Args, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, UIOption& v) {
  r.Name("plugins.UIOption").Field("value", v.Value).Field("label", v.Label);
}

void jsonFields(base::JsonRecord& r, UIListItem& v) {
  r.Name("plugins.UIListItem")
      .Field("title", v.Title)
      .Field("subtitle", v.Subtitle)
      .Field("badge", v.Badge)
      .Field("level", v.Level)
      .Field("value", v.Value);
}

void jsonFields(base::JsonRecord& r, UIAction& v) {
  r.Name("plugins.UIAction")
      .Field("type", v.Type)
      .Field("op", v.Op, base::kJsonOmitEmpty)
      .Field("command", v.Command, base::kJsonOmitEmpty)
      .Field("view", v.View, base::kJsonOmitEmpty)
      .Field("args", v.Args, base::kJsonOmitEmpty)
      .Field("confirm", v.Confirm, base::kJsonOmitEmpty);
}

// Every key of a component or an action but its type is left out when empty, as view
// files write them.
void jsonFields(base::JsonRecord& r, UIComponent& v) {
  r.Name("plugins.UIComponent")
      .Field("type", v.Type)
      .Field("id", v.ID, base::kJsonOmitEmpty)
      .Field("label", v.Label, base::kJsonOmitEmpty)
      .Field("text", v.Text, base::kJsonOmitEmpty)
      .Field("a11y", v.A11y, base::kJsonOmitEmpty)
      .Field("bind", v.Bind, base::kJsonOmitEmpty)
      .Field("value", v.Value, base::kJsonOmitEmpty)
      .Field("unit", v.Unit, base::kJsonOmitEmpty)
      .Field("level", v.Level, base::kJsonOmitEmpty)
      .Field("capability", v.Capability, base::kJsonOmitEmpty)
      .Field("device", v.Device, base::kJsonOmitEmpty)
      .Field("min", v.Min, base::kJsonOmitEmpty)
      .Field("max", v.Max, base::kJsonOmitEmpty)
      .Field("step", v.Step, base::kJsonOmitEmpty)
      .Field("options", v.Options, base::kJsonOmitEmpty)
      .Field("setting", v.Setting, base::kJsonOmitEmpty)
      .Field("permission", v.Permission, base::kJsonOmitEmpty)
      .Field("action", v.Action, base::kJsonOmitEmpty)
      .Field("item", v.Item, base::kJsonOmitEmpty)
      .Field("empty", v.Empty, base::kJsonOmitEmpty)
      .Field("children", v.Children, base::kJsonOmitEmpty);
}

// schema, title and components are always written; data only when present.
void jsonFields(base::JsonRecord& r, UIView& v) {
  r.Name("plugins.UIView")
      .Field("schema", v.Schema)
      .Field("title", v.Title)
      .Field("data", v.Data, base::kJsonOmitEmpty)
      .Field("components", v.Components);
}

// Component types walk accepts; the list is built once, on the first call.
const std::vector<std::string>& uiComponentTypes() {
  static const std::vector<std::string> v = {
      "text",     "status",         "badge",          "toggle",        "slider", "button",
      "segmented", "list",          "deviceSelector", "roomSelector",  "entitySelector",
      "metric",   "chart",          "notice",         "permission",    "actionPreview",
      "section",  "progress",       "table",          "timeline",      "grid",   "picker"};
  return v;
}

// Field names of UIView, passed to explainDecode when a view does not decode.
const std::vector<std::string>& uiViewFieldNames() {
  static const std::vector<std::string> names = base::JsonFieldNames<UIView>();
  return names;
}

// Matches $ or @ followed by any number of segments, each .name, .{device}, .{room} or
// .{automation}, optionally followed by one [n] index; a bare $ or @ also matches. Example:
// "$.rooms[0].name" matches, but "$rooms" and "$.rooms[-1]" do not.
bool isBindingPath(std::string_view path) {
  static const RE2 re(
      R"(^[$@](\.([a-zA-Z_][a-zA-Z0-9_]*|\{(device|room|automation)\})(\[\d+\])?)*$)");
  return RE2::FullMatch(path, re);
}

namespace {

// Sections nest at most this deep below the top level (depth 0).
constexpr int kMaxSectionDepth = 3;
// Counts only top-level components; children of sections are not counted.
constexpr size_t kMaxTopComponents = 60;

// Operations a button may not trigger: they reach outside the home, ask for device
// actions or read the plugin's own inbox.
bool unwirable(std::string_view op) {
  return op == "actions.request" || op == "net.fetch" || op == "network.publish" ||
         op.starts_with("inbox.");
}

// Types that take input; the selectors match by suffix, so deviceSelector, roomSelector and
// entitySelector all count.
bool interactive(std::string_view type) {
  return type == "toggle" || type == "slider" || type == "button" || type == "segmented" ||
         type == "picker" || type.ends_with("Selector");
}

bool knownLevel(std::string_view level) {
  return level == "info" || level == "ok" || level == "warn" || level == "bad";
}

// Paths into the current row or option; tables use them for columns and pickers for item.title and
// item.value.
bool rowPath(std::string_view path) { return path.starts_with('@') && isBindingPath(path); }

// Unlike Text::Has, an empty en entry does not count.
bool hasEn(const Text& t) {
  auto it = t.entries.find("en");
  return it != t.entries.end() && !it->second.empty();
}

// What the walk checks components against.
struct ViewContext {
  const Manifest& m;
  std::vector<std::string> declared;
  std::vector<std::string> settingKeys;
  std::vector<std::string> viewIDs;

  bool Declares(std::string_view p) const { return contains(declared, p); }
};

Error fail(std::string message) { return Error(std::move(message)); }

// Checks the rules of each type. The groups are independent, so one component can meet several of
// them, and the first failure is returned.
Status checkTypeRule(const UIComponent& c, const std::string& name, const ViewContext& ctx) {
  const std::string& t = c.Type;
  if (t == "badge" || t == "notice") {
    if (!c.Level.empty() && !knownLevel(c.Level))
      return fail(fmt::format("{}: level must be info, ok, warn or bad", name));
  } else if (t == "list" || t == "timeline" || t == "grid") {
    if (c.Bind.empty() || !c.Item || c.Item->Title.empty())
      return fail(fmt::format("{}: a {} needs bind and item.title", name, t));
  } else if (t == "table") {
    // A table's options are its columns: one to six, each a row path such as "@.name".
    if (c.Bind.empty() || c.Options.empty() || c.Options.size() > 6)
      return fail(fmt::format("{}: a table needs bind and 1–6 columns (options)", name));
    for (const UIOption& o : c.Options)
      if (!rowPath(o.Value))
        return fail(fmt::format("{}: column {} must be a binding into the row (@.path)", name,
                                Quote(o.Value)));
  } else if (t == "picker") {
    if (c.Bind.empty() || !c.Item || c.Item->Title.empty() || c.Item->Value.empty())
      return fail(fmt::format("{}: a picker needs bind, item.title and item.value", name));
    // Both item.title and item.value must be row paths into the option.
    for (const std::string* p : {&c.Item->Title, &c.Item->Value})
      if (!rowPath(*p))
        return fail(fmt::format("{}: {} must be a binding into the option (@.path)", name,
                                Quote(*p)));
  }
  // Pickers and selectors write a setting, so their setting must be one of the manifest's setting
  // keys.
  if (t == "picker" || t.ends_with("Selector")) {
    if (!contains(ctx.settingKeys, c.Setting))
      return fail(fmt::format("{}: writes setting {} which the manifest does not declare", name,
                              Quote(c.Setting)));
  }
  // Toggles and sliders control a device and need, checked in this order, a known capability, a
  // device and the device.control permission.
  if (t == "toggle" || t == "slider") {
    if (!contains(DeviceCapabilities(), c.Capability))
      return fail(fmt::format("{}: needs a known capability", name));
    if (c.Device.empty())
      return fail(fmt::format("{}: needs a device (binding or setting:<key>)", name));
    if (!ctx.Declares("device.control"))
      return fail(fmt::format("{}: controls need the device.control permission", name));
    // Both bounds must be present and min strictly below max, so equal bounds fail.
    if (t == "slider" && (!c.Min || !c.Max || !(*c.Min < *c.Max)))
      return fail(fmt::format("{}: a slider needs min < max", name));
  }
  if (t == "segmented" && (c.Options.size() < 2 || c.Options.size() > 6))
    return fail(fmt::format("{}: 2–6 options", name));
  if (t == "progress" && c.Value.empty())
    return fail(fmt::format("{}: progress needs value (0–max, max default 100)", name));
  if (t == "permission" && !permissionCatalog().Contains(c.Permission))
    return fail(fmt::format("{}: unknown permission", name));
  return base::Ok();
}

// The action's type picks one rule. An op must be in the catalog with its permission declared
// before the unwirable list is consulted, so an unknown op is reported as unknown rather than as
// unwirable.
Status checkAction(const UIAction& a, const std::string& name, const ViewContext& ctx) {
  if (a.Type == "op") {
    const OpSpec* op = opCatalog().Find(a.Op);
    if (op == nullptr || (!op->Permission.empty() && !ctx.Declares(op->Permission)))
      return fail(fmt::format("{}: op {} is unknown or not permitted", name, Quote(a.Op)));
    if (unwirable(a.Op)) return fail(fmt::format("{}: op {} cannot be wired to a button", name, a.Op));
  } else if (a.Type == "view") {
    if (!contains(ctx.viewIDs, a.View))
      return fail(fmt::format("{}: view {} does not exist", name, Quote(a.View)));
  } else if (a.Type == "intent") {
    if (!ctx.Declares("device.control"))
      return fail(fmt::format("{}: an intent needs device.control", name));
  } else if (a.Type == "command") {
    // Commands need a runtime that runs code and a non-empty command.
    if (!ctx.m.Runtime.RunsCode() || a.Command.empty())
      return fail(fmt::format("{}: commands go to the inbox of a plugin with code", name));
  } else if (a.Type == "storage.set") {
    if (!ctx.Declares("storage.private"))
      return fail(fmt::format("{}: storage.set needs storage.private", name));
  } else {
    return fail(fmt::format("{}: action type {} is unknown", name, Quote(a.Type)));
  }
  return base::Ok();
}

// Checks the components of list in order and stops at the first problem; names use the index
// within the current list, so nested components count from 0 again. Depth is checked on entry, so
// a section at depth 3 is refused even with no children, and sections can sit only at depths 0 to
// 2.
Status walk(const std::vector<UIComponent>& list, int depth, const ViewContext& ctx) {
  if (depth > kMaxSectionDepth) return fail("sections nest at most 3 deep");
  for (size_t i = 0; i < list.size(); i++) {
    const UIComponent& c = list[i];
    const std::string name = fmt::format("component {} ({})", i, c.Type);
    if (!contains(uiComponentTypes(), c.Type)) return fail(name + ": unknown component");
    // bind and value must be binding paths when they are set; empty means unbound.
    for (const std::string* path : {&c.Bind, &c.Value})
      if (!path->empty() && !isBindingPath(*path))
        return fail(fmt::format("{}: {} is not a binding ($.path)", name, Quote(*path)));
    // Either an English label or an English a11y text is enough.
    if (interactive(c.Type) && !hasEn(c.Label) && !hasEn(c.A11y))
      return fail(name + ": interactive components need a label (read by VoiceOver)");
    RETURN_IF_ERROR(checkTypeRule(c, name, ctx));
    if (c.Action) RETURN_IF_ERROR(checkAction(*c.Action, name, ctx));
    if (c.Type == "section") RETURN_IF_ERROR(walk(c.Children, depth + 1, ctx));
  }
  return base::Ok();
}

// Views nest far less than this; deeper documents are refused before they are read, so
// that reading them cannot exhaust the stack.
constexpr int kMaxNesting = 128;

// The deepest nesting of arrays and objects in the bytes, strings skipped.
int nesting(std::string_view bytes) {
  // Example: {"a":[1,"]"]} gives 2, because the bracket inside the string is skipped. A backslash
  // inside a string skips the next byte, so an escaped quote does not end the string; closing
  // brackets only lower the running count.
  int depth = 0, deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < bytes.size(); i++) {
    char ch = bytes[i];
    if (inString) {
      if (ch == '\\') i++;
      else if (ch == '"') inString = false;
    } else if (ch == '"') {
      inString = true;
    } else if (ch == '[' || ch == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (ch == ']' || ch == '}') {
      depth--;
    }
  }
  return deepest;
}

// Markers of code, markup and addresses, in the order they are looked for.
constexpr std::array<std::string_view, 9> kMarkers = {
    "<script", "javascript:", "http://", "https://", "file:",
    "data:text", "<iframe", "onerror", "onclick"};

}  // namespace

// Runs its checks in this order and returns the first failure: nesting depth before any decoding,
// strict decoding of the first value, schema 1, title.en, the markers, the data source, the
// component count, and then the walk.
Status ValidateUISchema(std::string_view bytes, const Manifest& m) {
  if (nesting(bytes) > kMaxNesting)
    return fail(fmt::format("not a valid view: it nests deeper than {} levels", kMaxNesting));
  JsonDecoder d(base::JsonDecodeOptions{.strict = true, .first_value_only = true});
  UIView view;
  Status decoded = d.Decode(bytes, view);
  if (!decoded.ok()) {
    // The decoder's problem, when it has one, is handed to explainDecode with the view's field
    // names; otherwise it gets null.
    const base::JsonProblem* facts = d.problem() ? &*d.problem() : nullptr;
    return explainDecode(decoded.error(), uiViewFieldNames(), facts).Wrap("not a valid view");
  }
  if (view.Schema != 1)
    return fail(fmt::format("schema {} is not supported (this Tarvel renders {})", view.Schema, 1));
  if (!hasEn(view.Title)) return fail("title.en is required");

  const std::string lower = base::ToLower(bytes);
  for (std::string_view marker : kMarkers)
    if (lower.find(marker) != std::string::npos)
      return fail(fmt::format("views cannot contain URLs or markup ({})", Quote(marker)));

  ViewContext ctx{m, m.Permissions.All(), {}, {}};
  if (view.Data) {
    const UIData& data = *view.Data;
    if (data.Source == "op") {
      // The op must be a read op; its permission is checked only when the catalog knows the op.
      if (!isReadOp(data.Op))
        return fail(fmt::format("data op {} is not a read operation", Quote(data.Op)));
      const OpSpec* op = opCatalog().Find(data.Op);
      if (op != nullptr && !op->Permission.empty() && !ctx.Declares(op->Permission))
        return fail(fmt::format("data op {} needs the {} permission", data.Op, op->Permission));
    } else if (data.Source == "published") {
      // Published data needs a runtime that runs code.
      if (!m.Runtime.RunsCode())
        return fail("published data needs a plugin with code (process or wasm)");
    } else {
      return fail("data.source must be op or published");
    }
  }
  // A view needs one to sixty top-level components.
  if (view.Components.empty() || view.Components.size() > kMaxTopComponents)
    return fail("a view has 1–60 components");

  for (const Setting& s : m.Settings) ctx.settingKeys.push_back(s.Key);
  for (const View& v : m.UI) ctx.viewIDs.push_back(v.ID);
  return walk(view.Components, 0, ctx);
}

// Checks each view the manifest lists, in order; a missing file or a failing ValidateUISchema
// stops the check with the code bad_manifest and the view id in the message.
Status checkViewFiles(const Manifest& m, const std::map<std::string, std::string, std::less<>>& files) {
  for (const View& v : m.UI) {
    auto it = files.find(v.File);
    if (it == files.end())
      return Error::Code("bad_manifest", fmt::format("ui view {}: {} is missing", v.ID, v.File));
    Status s = ValidateUISchema(it->second, m);
    if (!s.ok())
      return Error::Code("bad_manifest", fmt::format("ui view {}: {}", v.ID, s.error().message()));
  }
  return base::Ok();
}

}  // namespace tarvel::plugins
