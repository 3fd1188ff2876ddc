#include "live/spatial_rule.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace tarvel::live {
namespace {

constexpr std::array<std::string_view, 6> kHomeModes = {"home", "away", "sleep",
                                                        "guest", "vacation", "custom"};
constexpr std::array<std::string_view, 3> kNeverActions = {"unlock", "disarm", "open_garage"};

// Quotes a text the way messages quote values: in double quotes with backslash escapes.
std::string quoteText(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// True when the text is empty or holds only white space (Unicode White_Space).
bool blank(std::string_view s) {
  int32_t i = 0;
  const int32_t n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    if (c < 0 || !u_isUWhiteSpace(c)) return false;
  }
  return true;
}

// Device types are matched ignoring case when a target is resolved, so the refusal of
// locks and alarms folds case as well: "Lock" would otherwise reach the locks.
bool isLockOrAlarm(std::string_view deviceType) {
  icu::UnicodeString folded = icu::UnicodeString::fromUTF8(
      icu::StringPiece(deviceType.data(), static_cast<int32_t>(deviceType.size())));
  folded.foldCase();
  return folded == icu::UnicodeString(u"lock") || folded == icu::UnicodeString(u"alarm");
}

template <size_t N>
bool oneOf(std::string_view s, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

}  // namespace

base::Result<int> clockMin(std::string_view text) {
  auto bad = [&] { return base::Error(fmt::format("time {} must be HH:MM", quoteText(text))); };
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon < 1 || colon > 2 || text.size() != colon + 3)
    return bad();
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (size_t i = 0; i < text.size(); ++i)
    if (i != colon && !digit(text[i])) return bad();
  int hours = 0;
  for (size_t i = 0; i < colon; ++i) hours = hours * 10 + (text[i] - '0');
  int minutes = (text[colon + 1] - '0') * 10 + (text[colon + 2] - '0');
  if (hours > 23 || minutes > 59) return bad();
  return hours * 60 + minutes;
}

namespace {

base::Status validateTrigger(const RuleTrigger& t) {
  const std::string& k = t.Kind;
  if (k == "env_above" || k == "env_below") {
    if (t.RoomID.empty() ||
        (t.Metric != "temperature" && t.Metric != "humidity" && t.Metric != "illuminance"))
      return base::Error(fmt::format("{} needs roomId and metric temperature|humidity|illuminance", k));
  } else if (k == "door_opened" || k == "room_occupied") {
    if (t.RoomID.empty()) return base::Error(fmt::format("{} needs roomId", k));
  } else if (k == "object_state") {
    if (t.WorldEntityID.empty() || (t.State != "on" && t.State != "off"))
      return base::Error("object_state needs worldEntityId and state on|off");
  } else if (k == "room_empty_for") {
    if (t.RoomID.empty() || !(t.ForSec == 0 || (t.ForSec >= 10 && t.ForSec <= 86400)))
      return base::Error(
          "room_empty_for needs roomId and forSec 0 (the room's policy) or between 10 and 86400");
  } else {
    return base::Error(fmt::format("unknown trigger {}", quoteText(k)));
  }
  return base::Ok();
}

base::Status validateCondition(const RuleCondition& c) {
  const std::string& k = c.Kind;
  if (k == "mode_is" || k == "mode_not") {
    if (c.States.empty()) return base::Error(fmt::format("{} needs states", k));
    for (const std::string& s : c.States)
      if (!oneOf(s, kHomeModes)) return base::Error(fmt::format("unknown mode {}", quoteText(s)));
  } else if (k == "object_is") {
    if (c.WorldEntityID.empty() || c.State.empty())
      return base::Error("object_is needs worldEntityId and state");
  } else if (k == "occupancy_is") {
    if (c.RoomID.empty() || c.States.empty())
      return base::Error("occupancy_is needs roomId and states");
  } else if (k == "time_between") {
    RETURN_IF_ERROR(clockMin(c.From));
    RETURN_IF_ERROR(clockMin(c.To));
  } else if (k == "plugin_condition") {
    if (c.Plugin.empty() || c.Condition.empty() ||
        (!c.State.empty() && c.State != "true" && c.State != "false"))
      return base::Error("plugin_condition needs plugin, condition and state true|false");
  } else if (k == "illuminance_below") {
    if (c.RoomID.empty()) return base::Error("illuminance_below needs roomId");
  } else {
    return base::Error(fmt::format("unknown condition {}", quoteText(k)));
  }
  return base::Ok();
}

base::Status validateAction(const RuleAction& a) {
  if (!a.Plugin.empty()) {
    if (a.PluginAction.empty()) return base::Error("a plugin action needs plugin and pluginAction");
    if (!a.Target.empty() || !a.Action.empty())
      return base::Error("a plugin action has no device target or device action");
    return base::Ok();
  }
  if (!a.PluginAction.empty()) return base::Error("a plugin action needs plugin and pluginAction");
  if (oneOf(a.Action, kNeverActions))
    return base::Error(fmt::format("automations never {}; the person does it in the app", a.Action));
  if (a.Action.empty()) return base::Error("every action needs an action name");
  const RuleTarget& t = a.Target;
  if (t.RoomID.empty() == t.WorldEntityID.empty() || (!t.RoomID.empty() && t.DeviceType.empty()))
    return base::Error("a target is either {roomId, deviceType} or {worldEntityId}");
  if (isLockOrAlarm(t.DeviceType)) return base::Error("automations do not control locks or alarms");
  return base::Ok();
}

}  // namespace

base::Status SpatialRule::Validate() const {
  if (blank(ID) || ID.size() > 80 || ID.find_first_of("/\\ ") != std::string::npos)
    return base::Error("id must be a short name without spaces or slashes");
  RETURN_IF_ERROR(validateTrigger(Trigger));
  for (const RuleCondition& c : Conditions) RETURN_IF_ERROR(validateCondition(c));
  if (Actions.empty() || Actions.size() > 20) return base::Error("a rule needs 1\u201320 actions");
  for (const RuleAction& a : Actions) RETURN_IF_ERROR(validateAction(a));
  return base::Ok();
}

const std::vector<std::string>& spatialRuleFieldNames() {
  static const std::vector<std::string>* names = [] {
    auto* v = new std::vector<std::string>{
        // SpatialRule
        "id", "name", "enabled", "trigger", "conditions", "actions", "cooldownSec", "owner",
        "revision", "updatedAt",
        // RuleTrigger
        "kind", "roomId", "worldEntityId", "forSec", "metric", "value", "state", "hysteresis",
        // RuleCondition
        "from", "to", "states", "plugin", "condition",
        // RuleAction
        "target", "action", "params", "pluginAction",
        // RuleTarget
        "deviceType"};
    std::sort(v->begin(), v->end());
    return v;
  }();
  return *names;
}

}  // namespace tarvel::live
