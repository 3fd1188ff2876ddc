#include "api/panels.h"

#include <re2/re2.h>

#include <set>
#include <string_view>

#include "api/server.h"
#include "api/statefile.h"
#include "base/files.h"
#include "base/text.h"

namespace tarvel::api {

namespace {

// 500 panels of at most 64 KiB each.
constexpr std::size_t kPanelsFileLimit = 64u << 20;

const std::set<std::string_view> kControlKinds = {"power", "light",  "climate", "curtain", "ring",
                                                  "figure", "slider", "modes",   "toggle",  "button"};
const std::set<std::string_view> kHeroKinds = {"power", "light", "climate", "curtain", "ring", "figure"};
// Services that would open the home; a panel may never name them.
const std::set<std::string_view> kRefusedServices = {"lock.unlock", "lock.open", "alarm_control_panel.alarm_disarm"};

bool entityID(const std::string& s) {
  static const RE2 re(R"(^[a-z_]+\.[a-z0-9_]{1,120}$)");
  return RE2::FullMatch(s, re);
}
bool serviceName(const std::string& s) {
  static const RE2 re(R"(^[a-z_]+\.[a-z0-9_]{1,60}$)");
  return RE2::FullMatch(s, re);
}
bool fieldName(const std::string& s) {
  static const RE2 re(R"(^[a-z_][a-z0-9_]{0,40}$)");
  return RE2::FullMatch(s, re);
}

bool chars(const std::string& s, std::size_t most) { return base::RuneCount(s) <= most; }

}  // namespace

void jsonFields(base::JsonRecord& r, PanelControl& c) {
  r.Name("api.PanelControl")
      .Field("id", c.ID)
      .Field("kind", c.Kind)
      .Field("entity", c.Entity)
      .Field("title", c.Title, base::kJsonOmitEmpty)
      .Field("attribute", c.Attribute, base::kJsonOmitEmpty)
      .Field("service", c.Service, base::kJsonOmitEmpty)
      .Field("field", c.Field, base::kJsonOmitEmpty)
      .Field("min", c.Min, base::kJsonOmitEmpty)
      .Field("max", c.Max, base::kJsonOmitEmpty)
      .Field("step", c.Step, base::kJsonOmitEmpty)
      .Field("unit", c.Unit, base::kJsonOmitEmpty)
      .Field("options", c.Options, base::kJsonOmitEmpty)
      .Field("optionsAttribute", c.OptionsAttribute, base::kJsonOmitEmpty)
      .Field("labels", c.Labels, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, DevicePanel& p) {
  r.Name("api.DevicePanel")
      .Field("version", p.Version)
      .Field("device", p.Device)
      .Field("hero", p.Hero, base::kJsonOmitEmpty)
      .Field("controls", p.Controls);
}

bool validPanelControl(const PanelControl& c, bool hero) {
  if (!kControlKinds.contains(c.Kind) || (hero && !kHeroKinds.contains(c.Kind))) return false;
  if (!entityID(c.Entity)) return false;
  if (c.ID.empty() || c.ID.size() > 40) return false;
  if (!chars(c.Title, 40) || c.Attribute.size() > 60 || c.Unit.size() > 12 || c.OptionsAttribute.size() > 60)
    return false;
  if (!c.Service.empty() && (!serviceName(c.Service) || kRefusedServices.contains(c.Service))) return false;
  if (!c.Field.empty() && !fieldName(c.Field)) return false;
  if (c.Min && c.Max && !(*c.Min < *c.Max)) return false;
  if (c.Options.size() > 40) return false;
  for (const std::string& o : c.Options)
    if (!chars(o, 60)) return false;
  if (c.Labels.size() > 40) return false;
  for (const auto& [k, v] : c.Labels)
    if (!chars(k, 60) || !chars(v, 40)) return false;
  return true;
}

bool validPanel(const DevicePanel& p, const std::string& key) {
  if (p.Version != 1 || p.Device != key || !entityID(key)) return false;
  if (p.Controls.size() > kMaxPanelControls) return false;
  if (p.Hero && !validPanelControl(*p.Hero, true)) return false;
  std::set<std::string_view> ids;
  for (const PanelControl& c : p.Controls)
    if (!validPanelControl(c, false) || !ids.insert(c.ID).second) return false;
  return true;
}

std::string panelsFile(const Server& s) { return s.setupDir.empty() ? "" : base::JoinPath(s.setupDir, "panels.json"); }

Panels loadPanels(const std::string& path) {
  ObjectFile f = readObjectFile(path, kPanelsFileLimit);
  Panels out;
  out.damaged = f.damaged;
  // Each entry on its own, so that one that does not decode costs only itself; a later
  // member of the same key wins.
  for (const base::JsonMember& m : f.object.members()) {
    DevicePanel p;
    base::JsonDecoder d(base::JsonDecodeOptions{.strict = false, .first_value_only = false});
    if (d.Bind(m.value, p).ok()) {
      out.byKey[m.key] = std::move(p);
    } else {
      out.byKey.erase(m.key);
      out.damaged = true;
    }
  }
  return out;
}

base::Status savePanels(const std::string& path, const Panels& panels) {
  TRY(std::string text, stateFileText([&](base::JsonWriter& w) { toJson(panels.byKey, w); }));
  return writeStateFile(path, text, panels.damaged);
}

}  // namespace tarvel::api
