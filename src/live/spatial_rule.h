// Spatial rules: the hub's own room-level automations. A rule has one trigger (something
// happening in a room or to a modelled object), conditions that must all hold and the
// device or plugin actions it runs, in order. This file holds the rule record with its
// parts, the strict JSON reading used for rules that come from outside (owners' requests,
// filled plugin templates), the key list that explains a refused member, and `Validate`,
// the check every stored rule passes first.
//
// A SpatialRule is a plain value; the rule store hands out copies.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace tarvel::live {

// What starts a rule. Which fields a kind needs is checked by Validate.
struct RuleTrigger {
  std::string Kind;           // room_occupied, room_empty_for, door_opened, object_state,
                              // env_above or env_below
  std::string RoomID;         // the room watched
  std::string WorldEntityID;  // object_state: the modelled object watched
  int64_t ForSec = 0;         // room_empty_for: 0 (the room policy's delay) or 10..86400
  std::string Metric;         // env_*: temperature, humidity or illuminance
  double Value = 0;           // env_*: the threshold
  std::string State;          // object_state: on or off
  double Hysteresis = 0;      // env_*: distance back before re-arming; <= 0 is the default
};

// A condition that must hold when the rule fires.
struct RuleCondition {
  std::string Kind;  // mode_is, mode_not, object_is, occupancy_is, time_between,
                     // plugin_condition or illuminance_below
  std::string RoomID;
  std::string WorldEntityID;
  double Value = 0;                 // illuminance_below: lux
  std::string From;                 // time_between: H:MM or HH:MM
  std::string To;                   // time_between: H:MM or HH:MM
  std::vector<std::string> States;  // home modes, or occupancy states
  std::string State;                // object_is: wanted state; plugin_condition: true/false/""
  std::string Plugin;               // plugin_condition: plugin id
  std::string Condition;            // plugin_condition: the plugin's condition id
};

// The devices an action is for: {RoomID, DeviceType} or {WorldEntityID}; empty for a
// plugin action.
struct RuleTarget {
  std::string RoomID;
  std::string DeviceType;  // compared ignoring case when resolved
  std::string WorldEntityID;

  bool empty() const { return RoomID.empty() && DeviceType.empty() && WorldEntityID.empty(); }
};

// One step of a rule: a device action on a target, or a plugin-provided action.
struct RuleAction {
  RuleTarget Target;
  std::string Action;  // device action name (turnOn, setBrightness, ...); empty for a plugin action
  std::map<std::string, base::Json> Params;  // the action's parameters, passed through as they are
  std::string Plugin;        // plugin id of a plugin-provided action
  std::string PluginAction;  // that plugin's action id
};

// A point in time as an RFC 3339 text with up to nine fractional digits and the zone
// offset ("2026-03-01T07:30:00.25+08:00"), kept as written so that the offset survives a
// round trip. Empty is the zero time, written "0001-01-01T00:00:00Z". Reading refuses a
// text that is not RFC 3339.
struct RuleTime {
  std::string Text;

  friend bool operator==(const RuleTime&, const RuleTime&) = default;
};

struct SpatialRule {
  std::string ID;    // key of the rule store
  std::string Name;  // display name
  bool Enabled = false;
  RuleTrigger Trigger;
  std::vector<RuleCondition> Conditions;
  std::vector<RuleAction> Actions;
  int64_t CooldownSec = 0;  // minimum time between two firings; <= 0 means 60 seconds
  std::string Owner;        // plugin that made the rule from one of its templates; empty for people
  int64_t Revision = 0;     // store revision at the rule's last write
  RuleTime UpdatedAt;       // time of the last write, from the live engine's clock

  // The first problem of the rule as an error whose text people read, or OK.
  base::Status Validate() const;
};

// Whether automations must leave a device type alone: lock, alarm, securitySystem or
// garageDoor, ignoring case. Targets of these types are refused by Validate and skipped
// when a rule reaches them through a modelled object.
bool lockOrAlarmType(std::string_view deviceType);

// Minutes since midnight of a time of day written as H:MM or HH:MM (hours 0 to 23,
// minutes 00 to 59, nothing before or after); else the error "time %q must be HH:MM".
base::Result<int> clockMin(std::string_view text);

// The JSON keys of SpatialRule and of every record nested in it, sorted in byte order:
// the candidates for "did you mean" and for the letter-case check of filled templates.
// Computed once; safe to call from any thread.
const std::vector<std::string>& spatialRuleFieldNames();

// Turns a strict decoder's refusal into the message people read, given the known keys
// and the decoder's structured facts of the refusal (nullptr for a syntax error). The
// package format's explainDecode has this shape and gives the "did you mean" text.
using DecodeExplainer = std::function<base::Error(
    const base::Error& error, const std::vector<std::string>& known, const base::JsonProblem* facts)>;

// Reads one rule strictly: member names match their keys regardless of letter case, a
// member that matches no key is refused, only the first JSON value is read. The refusal
// (json_syntax, json_unknown_field or json_wrong_kind) is passed through `explain` with
// spatialRuleFieldNames() when one is given, else returned as the JSON layer words it.
// The rule is not validated.
base::Result<SpatialRule> DecodeSpatialRule(std::string_view bytes,
                                            const DecodeExplainer& explain = {});

// JSON binding (strict or lenient, as the decoder says) and writing. Members are written
// in declaration order; those marked omitted when empty are left out, and an empty
// action list is written as null.
base::Status fromJson(const base::Json& j, RuleTime& t, base::JsonDecoder& d);
void toJson(const RuleTime& t, base::JsonWriter& w);
void jsonFields(base::JsonRecord& r, RuleTrigger& t);
void jsonFields(base::JsonRecord& r, RuleCondition& c);
void jsonFields(base::JsonRecord& r, RuleTarget& t);
void jsonFields(base::JsonRecord& r, RuleAction& a);
void jsonFields(base::JsonRecord& r, SpatialRule& x);

}  // namespace tarvel::live
