/*
 * Checks spatial rules and maps them to and from JSON. SpatialRule::Validate checks the id, the
 * trigger, each condition, the action count and each action, and returns the first error; each
 * per-kind check looks only at the fields that kind uses. clockMin parses the H:MM or HH:MM times
 * used by time_between, while kNeverActions and lockOrAlarmType keep actions away from locks,
 * alarms and garage doors. The jsonFields functions set each record's JSON names and omission
 * flags, a RuleTime is read and written as a checked RFC 3339 text, and DecodeSpatialRule decodes
 * in strict mode and can hand a failure to a caller's explainer.
 */
#include "live/spatial_rule.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/text.h"

namespace tarvel::live {
namespace {

// The only modes that mode_is and mode_not accept; names are compared exactly, so case matters.
constexpr std::array<std::string_view, 6> kHomeModes = {"home", "away", "sleep",
                                                        "guest", "vacation", "custom"};
// These action names are refused for any target, room or object.
constexpr std::array<std::string_view, 3> kNeverActions = {"unlock", "disarm", "open_garage"};

// An exact, case-sensitive comparison of the text against each entry of the set.
template <size_t N>
bool oneOf(std::string_view s, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

}  // namespace

// Device types are matched ignoring case when a target is resolved, so the refusal ignores
// case as well: "Lock" would otherwise reach the locks. The device model calls alarm
// panels "securitySystem" and garage doors "garageDoor"; both open the home to whoever
// stands outside, so they are refused like locks.
bool lockOrAlarmType(std::string_view deviceType) {
  // Each listed name is compared against the whole device type ignoring case, so "LOCK" and
  // "GarageDoor" are both refused.
  for (std::string_view t : {"lock", "alarm", "securitySystem", "garageDoor"})
    if (base::EqualFold(deviceType, t)) return true;
  return false;
}

// Returns the minutes after midnight: "7:05" gives 425 and "23:59" gives 1439.
base::Result<int> clockMin(std::string_view text) {
  auto bad = [&] { return base::Error(fmt::format("time {} must be HH:MM", base::QuoteCut(text))); };
  auto colon = text.find(':');
  // The colon must sit at index 1 or 2 and be followed by exactly two characters, so "123:00",
  // ":30" and "12:5" are all rejected.
  if (colon == std::string_view::npos || colon < 1 || colon > 2 || text.size() != colon + 3)
    return bad();
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // Every character other than the colon must be a digit, which rules out signs, spaces and a
  // second colon.
  for (size_t i = 0; i < text.size(); ++i)
    if (i != colon && !digit(text[i])) return bad();
  int hours = 0;
  for (size_t i = 0; i < colon; ++i) hours = hours * 10 + (text[i] - '0');
  int minutes = (text[colon + 1] - '0') * 10 + (text[colon + 2] - '0');
  // Rejects out-of-range values that still have the right shape, such as "24:00" or "9:60".
  if (hours > 23 || minutes > 59) return bad();
  return hours * 60 + minutes;
}

namespace {

base::Status validateTrigger(const RuleTrigger& t) {
  const std::string& k = t.Kind;
  if (k == "env_above" || k == "env_below") {
    // Every env trigger needs a room, and the metric must be one of the three sensor kinds listed.
    if (t.RoomID.empty() ||
        (t.Metric != "temperature" && t.Metric != "humidity" && t.Metric != "illuminance"))
      return base::Error(fmt::format("{} needs roomId and metric temperature|humidity|illuminance", k));
  } else if (k == "door_opened" || k == "room_occupied") {
    if (t.RoomID.empty()) return base::Error(fmt::format("{} needs roomId", k));
  } else if (k == "object_state") {
    // The state is restricted to on or off here, even though the object_is condition accepts any
    // non-empty state.
    if (t.WorldEntityID.empty() || (t.State != "on" && t.State != "off"))
      return base::Error("object_state needs worldEntityId and state on|off");
  } else if (k == "room_empty_for") {
    // A ForSec of 0 stands for the room's policy; values from 1 to 9 and above one day are
    // rejected.
    if (t.RoomID.empty() || !(t.ForSec == 0 || (t.ForSec >= 10 && t.ForSec <= 86400)))
      return base::Error(
          "room_empty_for needs roomId and forSec 0 (the room's policy) or between 10 and 86400");
  } else {
    // The unknown kind is quoted with QuoteCut, which keeps long or odd kind texts readable in the
    // error message.
    return base::Error(fmt::format("unknown trigger {}", base::QuoteCut(k)));
  }
  return base::Ok();
}

base::Status validateCondition(const RuleCondition& c) {
  const std::string& k = c.Kind;
  if (k == "mode_is" || k == "mode_not") {
    if (c.States.empty()) return base::Error(fmt::format("{} needs states", k));
    // Every listed state must be a known mode; the first unknown one is named in the error.
    for (const std::string& s : c.States)
      if (!oneOf(s, kHomeModes)) return base::Error(fmt::format("unknown mode {}", base::QuoteCut(s)));
  } else if (k == "object_is") {
    if (c.WorldEntityID.empty() || c.State.empty())
      return base::Error("object_is needs worldEntityId and state");
  } else if (k == "occupancy_is") {
    if (c.RoomID.empty() || c.States.empty())
      return base::Error("occupancy_is needs roomId and states");
  } else if (k == "time_between") {
    // Both times are only shape-checked. From later than To is accepted, which allows windows that
    // cross midnight.
    RETURN_IF_ERROR(clockMin(c.From));
    RETURN_IF_ERROR(clockMin(c.To));
  } else if (k == "plugin_condition") {
    // The state may be left empty; if it is set, it must be exactly "true" or "false".
    if (c.Plugin.empty() || c.Condition.empty() ||
        (!c.State.empty() && c.State != "true" && c.State != "false"))
      return base::Error("plugin_condition needs plugin, condition and state true|false");
  } else if (k == "illuminance_below") {
    if (c.RoomID.empty()) return base::Error("illuminance_below needs roomId");
  } else {
    return base::Error(fmt::format("unknown condition {}", base::QuoteCut(k)));
  }
  return base::Ok();
}

base::Status validateAction(const RuleAction& a) {
  // A plugin action must not also carry a device target or a device action name.
  if (!a.Plugin.empty()) {
    if (a.PluginAction.empty()) return base::Error("a plugin action needs plugin and pluginAction");
    if (!a.Target.empty() || !a.Action.empty())
      return base::Error("a plugin action has no device target or device action");
    return base::Ok();
  }
  // A PluginAction without a Plugin is reported with the same message as a plugin action that
  // lacks its action.
  if (!a.PluginAction.empty()) return base::Error("a plugin action needs plugin and pluginAction");
  // The refused names are checked before the empty-name check, and the message tells the person to
  // use the app.
  if (oneOf(a.Action, kNeverActions))
    return base::Error(fmt::format("automations never {}; the person does it in the app", a.Action));
  if (a.Action.empty()) return base::Error("every action needs an action name");
  const RuleTarget& t = a.Target;
  // Exactly one of roomId and worldEntityId must be set, and a room target also needs a
  // deviceType. A worldEntityId target that also carries a deviceType passes this check.
  if (t.RoomID.empty() == t.WorldEntityID.empty() || (!t.RoomID.empty() && t.DeviceType.empty()))
    return base::Error("a target is either {roomId, deviceType} or {worldEntityId}");
  if (lockOrAlarmType(t.DeviceType)) return base::Error("automations do not control locks or alarms");
  return base::Ok();
}

}  // namespace

base::Status SpatialRule::Validate() const {
  // The id must not be blank after trimming, must be at most 80 bytes, and must contain no slash,
  // backslash or space.
  if (base::TrimSpace(ID).empty() || ID.size() > 80 || ID.find_first_of("/\\ ") != std::string::npos)
    return base::Error("id must be a short name without spaces or slashes");
  // Checks run in a fixed order (id, trigger, conditions, action count, actions), so a rule with
  // several problems reports only the first one.
  RETURN_IF_ERROR(validateTrigger(Trigger));
  for (const RuleCondition& c : Conditions) RETURN_IF_ERROR(validateCondition(c));
  if (Actions.empty() || Actions.size() > 20) return base::Error("a rule needs 1\u201320 actions");
  for (const RuleAction& a : Actions) RETURN_IF_ERROR(validateAction(a));
  return base::Ok();
}

const std::vector<std::string>& spatialRuleFieldNames() {
  // Built once on first use and never freed, so the returned reference stays valid even while
  // statics are being destroyed at exit.
  static const std::vector<std::string>* names =
      new std::vector<std::string>(base::JsonFieldNames<SpatialRule>());
  return *names;
}

namespace {

// Written in place of an empty time, so an unset UpdatedAt serialises as a valid RFC 3339 text.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// Reads n digits starting at position at. It returns false if they would run past the end or if
// any character is not a digit, in which case value may hold a partial number.
bool digits(std::string_view s, size_t at, size_t n, int& value) {
  if (at + n > s.size()) return false;
  value = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

// RFC 3339 as the rules document writes it: date, "T", time with optional fractional
// seconds, and "Z" or a numeric offset.
bool isRFC3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The first digits call checks the length on its own; the size check of at least 20 then keeps
  // the fixed-index reads up to index 19 in bounds.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) ||
      s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
    return false;
  // February allows 29 here; the leap-year check below then rejects the 29th in common years.
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || hour > 23 || minute > 59 ||
      second > 59)
    return false;
  // Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return false;
  size_t i = 19;
  // An optional fraction must have between 1 and 9 digits; "12:00:00.Z" and ten digits are both
  // rejected.
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start || i - start > 9) return false;
  }
  // A "Z" must be the last character; nothing may follow it.
  if (i < s.size() && s[i] == 'Z') return i + 1 == s.size();
  int oh, om;
  // Otherwise exactly six characters must remain, in the form ±HH:MM with hours below 24 and
  // minutes below 60.
  return i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && digits(s, i + 1, 2, oh) &&
         s[i + 3] == ':' && digits(s, i + 4, 2, om) && oh < 24 && om < 60;
}

}  // namespace

// A time is a checked text, not a record: its reader refuses what is not RFC 3339 and its
// writer gives the zero time for empty.
base::Status fromJson(const base::Json& j, RuleTime& t, base::JsonDecoder& d) {
  // In keys mode, a time contributes no field names of its own.
  if (d.mode() == base::JsonDecoder::Mode::kKeys) return base::Ok();
  if (d.mode() == base::JsonDecoder::Mode::kTypeName) return d.Name("time.Time");
  // A null leaves the time unchanged, so its text stays empty and is later written as the zero
  // time.
  if (j.is_null()) return base::Ok();
  if (!j.is_string()) return d.WrongKind(base::JsonKindName(j.kind()), "time.Time");
  if (!isRFC3339(j.string_value()))
    return base::Error(fmt::format("parsing time {} as \"2006-01-02T15:04:05Z07:00\": not an RFC 3339 time",
                                   base::QuoteCut(j.string_value())));
  // The text is stored exactly as given; offsets and fractions are not normalised.
  t.Text = j.string_value();
  return base::Ok();
}

void jsonFields(base::JsonRecord& r, RuleTrigger& t) {
  r.Name("live.RuleTrigger")
      .Field("kind", t.Kind)
      .Field("roomId", t.RoomID, base::kJsonOmitEmpty)
      .Field("worldEntityId", t.WorldEntityID, base::kJsonOmitEmpty)
      .Field("forSec", t.ForSec, base::kJsonOmitEmpty)
      .Field("metric", t.Metric, base::kJsonOmitEmpty)
      .Field("value", t.Value, base::kJsonOmitEmpty)
      .Field("state", t.State, base::kJsonOmitEmpty)
      .Field("hysteresis", t.Hysteresis, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, RuleCondition& c) {
  r.Name("live.RuleCondition")
      .Field("kind", c.Kind)
      .Field("roomId", c.RoomID, base::kJsonOmitEmpty)
      .Field("worldEntityId", c.WorldEntityID, base::kJsonOmitEmpty)
      .Field("value", c.Value, base::kJsonOmitEmpty)
      .Field("from", c.From, base::kJsonOmitEmpty)
      .Field("to", c.To, base::kJsonOmitEmpty)
      .Field("states", c.States, base::kJsonOmitEmpty)
      .Field("state", c.State, base::kJsonOmitEmpty)
      .Field("plugin", c.Plugin, base::kJsonOmitEmpty)
      .Field("condition", c.Condition, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, RuleTarget& t) {
  r.Name("live.RuleTarget")
      .Field("roomId", t.RoomID, base::kJsonOmitEmpty)
      .Field("deviceType", t.DeviceType, base::kJsonOmitEmpty)
      .Field("worldEntityId", t.WorldEntityID, base::kJsonOmitEmpty);
}

// Parameters are any JSON values, written as a generic value is: keys in byte order,
// numbers in their float text.
void jsonFields(base::JsonRecord& r, RuleAction& a) {
  r.Name("live.RuleAction")
      .Field("target", a.Target)
      .Field("action", a.Action)
      .Field("params", a.Params, base::kJsonOmitEmpty | base::kJsonGeneric)
      .Field("plugin", a.Plugin, base::kJsonOmitEmpty)
      .Field("pluginAction", a.PluginAction, base::kJsonOmitEmpty);
}

// Actions are written as null when empty rather than left out. Revision and updatedAt are always
// written.
void jsonFields(base::JsonRecord& r, SpatialRule& x) {
  r.Name("live.SpatialRule")
      .Field("id", x.ID)
      .Field("name", x.Name)
      .Field("enabled", x.Enabled)
      .Field("trigger", x.Trigger)
      .Field("conditions", x.Conditions, base::kJsonOmitEmpty)
      .Field("actions", x.Actions, base::kJsonNullIfEmpty)
      .Field("cooldownSec", x.CooldownSec, base::kJsonOmitEmpty)
      .Field("owner", x.Owner, base::kJsonOmitEmpty)
      .Field("revision", x.Revision)
      .Field("updatedAt", x.UpdatedAt);
}

void toJson(const RuleTime& t, base::JsonWriter& w) {
  // An empty text is written as kZeroTime, so reading back what was written never hits the RFC
  // 3339 error.
  w.String(t.Text.empty() ? kZeroTime : std::string_view(t.Text));
}

base::Result<SpatialRule> DecodeSpatialRule(std::string_view bytes, const DecodeExplainer& explain) {
  SpatialRule rule;
  base::JsonDecodeOptions options;
  // Decoding is strict, so problems in the input fail the decode instead of being skipped.
  options.strict = true;
  base::JsonDecoder decoder(options);
  base::Status s = decoder.Decode(bytes, rule);
  if (!s.ok()) {
    // Without an explainer, the decoder's error is returned unchanged.
    if (!explain) return s.error();
    // The explainer receives a null pointer for the facts when the decoder recorded no problem
    // details.
    const base::JsonProblem* facts = decoder.problem() ? &*decoder.problem() : nullptr;
    return explain(s.error(), spatialRuleFieldNames(), facts);
  }
  return rule;
}

}  // namespace tarvel::live
