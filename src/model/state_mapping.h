// How one backing entity's state and attributes become a device's capabilities, state
// fields and readings, and which entity serves which capability (the Binding).
//
// BuildDevice applies a device's entities one at a time in group order to a fresh device
// and an empty binding. Every binding key can be claimed once per device: the first entity
// that claims a key sets the capability and the state fields tied to it; later claims of
// the same key change nothing. Nothing here fails: a missing or ill-typed attribute counts
// as absent.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ha/records.h"
#include "model/device.h"

namespace tarvel::model {

// Applies one entity to the device and the binding.
void applyEntity(Device& d, Binding& b, std::string_view entityID, const ha::State& st);

using ClaimFn = std::function<bool(std::string_view key)>;
void applySensor(Device& d, std::string_view entityID, const ClaimFn& claim, const ha::State& st);
void applyBinarySensor(Device& d, std::string_view entityID, const ClaimFn& claim,
                       const ha::State& st);

// The actions a device offers, from its capabilities and binding, in a fixed order.
std::vector<std::string> actionsFor(const Binding& b, const Capabilities& c);

// A number attribute of an attributes object: a JSON number, or a text holding a finite decimal number. Anything
// else (absent, null, another kind, "NaN", "Inf", unparsable text) is absent.
std::optional<double> attrFloat(const ha::Json& attrs, std::string_view key);
// A list attribute, each element as text (a non-text element in its printed form); any
// other value gives an empty list.
std::vector<std::string> attrStrings(const ha::Json& attrs, std::string_view key);
// A text attribute, or none when absent or not a text.
std::optional<std::string> attrText(const ha::Json& attrs, std::string_view key);

// Parses a finite decimal floating-point number ("21.5", "-3", "1e3", ".5"); gives none
// for anything else, including "NaN", "Inf", hexadecimal forms and values out of range.
std::optional<double> parseDecimal(std::string_view text);

// Rounds to the nearest whole number, halves away from zero.
double roundHalfAway(double v);

}  // namespace tarvel::model
