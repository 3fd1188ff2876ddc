// Frames of Home Assistant's WebSocket API as the client reads them (replies, events and
// the frames of the authentication exchange), and the JSON text conversions the client
// uses on the wire.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "ha/records.h"

namespace tarvel::ha {

// The error object of a refused command.
struct RemoteError {
  std::string code;
  std::string message;
};

// One frame. A command's reply carries id, success and result or error; an event frame
// carries id (its subscription) and event.
struct Message {
  std::int64_t id = 0;
  std::string type;
  std::optional<bool> success;
  std::optional<Json> result;  // kept undecoded; JSON null reads as absent
  std::optional<RemoteError> error;
  std::optional<Event> event;
  std::string ha_version;
  std::string message;
};

void jsonFields(base::JsonRecord& r, RemoteError& v);
void jsonFields(base::JsonRecord& r, Message& v);

// Reads one frame leniently.
base::Result<Message> DecodeMessage(std::string_view text);

// JSON text of a value, and a value of JSON text.
std::string EncodeJson(const Json& v);
base::Result<Json> DecodeJson(std::string_view text);

}  // namespace tarvel::ha
