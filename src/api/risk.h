// How risky an action on a device is when the hub acts without a person at the app:
// "high" for opening what keeps people out or a security system, "medium" for cutting
// the power of a switch, outlet or plug, "low" otherwise. The hub leaves "high" actions
// of its plans and its assistant to the person.
#pragma once

#include <string>
#include <string_view>

#include "model/device.h"

namespace tarvel::api {

// "high" for unlock, for open on a garage door or a lock, for any action on a security
// system, for any action but lock on a lock and for any action but close on a garage
// door; "medium" for turnOff or toggle on a
// switch, outlet or plug; otherwise "low". Types and actions compare without case.
std::string aiRisk(const model::Device& device, std::string_view action);

}  // namespace tarvel::api
