// The editor drafts written by the language model (routes_draft.cc, registered by
// routeDraft) and what the plain-language import shares with them: the device classes
// the safety check of a draft reads.
#pragma once

#include "editor/draft.h"

namespace tarvel::api {

class Server;

// The device_class attribute of an entity's current state ("" without one); the
// function reads the home's store when called and must not outlive s.
editor::DeviceClassFn draftDeviceClass(Server& s);

}  // namespace tarvel::api
