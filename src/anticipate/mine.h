// Anticipation mining: which earlier signal in the home reliably comes before someone
// switches a light or fan on. Mine joins a lead signal (motion in the hall), the device
// and a confirm signal in the device's own room (the room becoming occupied) into a Rule
// with its hit rate, lead, confirm gap and the hours in which it holds.
//
// Mine is pure: it reads no clock, keeps no state and does no input or output, so it may
// run in any thread. book.h keeps the mined rules.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"

namespace tarvel::anticipate {

// One observed signal; Key is opaque here ("MOTION_DETECTED:binary_sensor.hall").
struct Signal {
  base::Time At;
  std::string Key;
  std::string Room;
};

// One switching of a device; Ours when the hub made it through anticipation.
struct Change {
  base::Time At;
  std::string Device;
  std::string Room;
  bool On = false;
  bool Ours = false;
};

// One earlier firing of a rule.
struct Outcome {
  std::string Rule;
  base::Time At;
  bool Confirmed = false;
  std::int64_t GapMs = 0;
};
void jsonFields(base::JsonRecord& r, Outcome& o);

struct Rule {
  std::string ID;  // Lead + "→" + Device
  std::string Lead;
  std::string LeadRoom;
  std::string Confirm;
  std::string Device;
  std::string Room;
  std::array<bool, 24> Hours{};
  std::int64_t Chances = 0;
  std::int64_t Hits = 0;
  double Confidence = 0;
  std::int64_t LeadMs = 0;
  std::int64_t ConfirmMs = 0;
  std::int64_t ConfirmWithinMs = 0;
};
void jsonFields(base::JsonRecord& r, Rule& x);
// The members of a Rule without the object around them, for records that embed one.
void ruleMembers(base::JsonRecord& r, Rule& x);

// The rules of the history. Zero or less for window (30 s), minLead (700 ms), minChances
// (8) and minConfidence (0.8) takes the default; an absent zone is UTC. Sorted by
// Confidence × LeadMs, largest first, then by ID. Devices and keys are visited in sorted
// order, so equal inputs give equal rules.
std::vector<Rule> Mine(std::vector<Signal> signals, std::vector<Change> changes, const std::vector<Outcome>& outcomes,
                       const std::optional<base::TimeZone>& zone, base::Duration window, base::Duration minLead,
                       int minChances, double minConfidence);

// The order of rules: Confidence × LeadMs largest first, equal products by ID ascending.
bool ranksBefore(const Rule& a, const Rule& b);

// The pieces of the mining, exposed for tests. changes are one device's, sorted by time.
// The device's state just before t (changes exactly at t do not count); false when
// nothing is known.
std::pair<bool, bool> stateAt(const std::vector<Change>& changes, base::Time t);
// The first switch-on strictly after t and at most window after it.
std::optional<Change> nextOn(const std::vector<Change>& changes, base::Time t, base::Duration window);

}  // namespace tarvel::anticipate
