// Device actions: the small, fixed vocabulary people, plugins and the assistant use to
// control a device ("turnOn", "setBrightness", "open", ...), and Resolve, which turns one
// request on one built device into exactly one Home Assistant service call. Resolve sends
// nothing; the caller passes the result to Client::CallService with the entity as the only
// target.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "ha/values.h"
#include "model/device.h"

namespace tarvel::model {

// The body of a device action. params is left out of JSON when empty.
struct ActionRequest {
  std::string action;
  ha::Json params = ha::Json::Object();
};

void jsonFields(base::JsonRecord& r, ActionRequest& v);

// A refused action request. Its text is the message alone; callers answer it as an
// error reply with code and message (the device action route answers 400).
struct ActionError {
  std::string Code;  // "unsupported_action", "missing_param", "invalid_param", "out_of_range"
  std::string Message;

  const std::string& text() const { return Message; }
  base::Error ToError() const { return base::Error::Code(Code, Message); }
};

// One Home Assistant service call.
struct ServiceCall {
  std::string domain;
  std::string service;
  std::string entityID;
  std::optional<ha::Json> data;  // an object; none when the service takes no data
};

// A resolved call or the reason it was refused.
struct Resolution {
  std::optional<ServiceCall> call;
  std::optional<ActionError> error;

  bool ok() const { return call.has_value(); }
};

// Checks that the device offers the action, validates and bounds its parameters (only
// JSON numbers count as numbers), and picks the target entity from the binding. The
// checks run in that order, so an unoffered action is refused before its parameters are
// read, and bad parameters before the binding is consulted. Changes nothing.
Resolution Resolve(const Device& d, const Binding& b, std::string_view action,
                   const ha::Json& params);

}  // namespace tarvel::model
