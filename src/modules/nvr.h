// The video-recording component's recorder (a Frigate NVR), as the hub relays it: the
// form of an event id and the hub's shape of the recorder's latest events.
//
// Pure functions over values; thread-safe.
#pragma once

#include <string_view>

#include "base/json.h"

namespace tarvel::modules {

// Digits, ".", digits, "-", then lower-case letters and digits ("1718000000.5-abc123").
bool ValidEventID(std::string_view id);

// The recorder's event list (GET /api/events) as the hub answers it: in the recorder's
// order, only events whose id has the event form, each with "id", "camera", "label",
// "start" (the whole UTC seconds of start_time as an RFC 3339 time), "snapshot",
// "zones" ([] when none) and, only while end_time is present, "end". Anything but a list
// gives [].
base::Json NvrEvents(const base::Json& events);

}  // namespace tarvel::modules
