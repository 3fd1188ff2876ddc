// The one-switch voice agent: what the hub remembers of the setup that made its
// assistant answer Home Assistant's voice (voice_agent.json in the data directory), and
// the small rules the setup and its undoing follow. The agent counts as on exactly while
// that file reads with an entry id.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/json_record.h"
#include "base/result.h"

namespace tarvel::voice {

inline constexpr std::string_view kAgentFile = "voice_agent.json";
// The paired client that Home Assistant's Ollama integration signs in as.
inline constexpr std::string_view kClientName = "Home Assistant 语音 / voice";
inline constexpr std::string_view kClientPlatform = "ha-voice";
// The only routes that client may call.
inline constexpr std::string_view kClientPaths = "/api/v1/ollama/";
inline constexpr std::string_view kAgentName = "塔维 AI";

struct AgentState {
  std::string EntryID;     // Home Assistant's config entry of the Ollama integration
  std::string Entity;      // the agent's conversation entity
  std::string Pipeline;    // the voice assistant whose engine was changed
  std::string PrevEngine;  // that assistant's engine before, as text
  std::string ClientID;    // the paired client made for Home Assistant
  std::string URL;         // the address given to Home Assistant
};
void jsonFields(base::JsonRecord& r, AgentState& s);

// The state in the file's bytes; none when they do not decode or name no entry.
std::optional<AgentState> ReadAgentState(std::string_view bytes);
// The file's bytes: the state indented by two spaces.
std::string AgentStateFile(const AgentState& s);

// The address for Home Assistant: the given one trimmed, without trailing slashes, or
// the suggested one when that leaves nothing. Code "bad_url" "the address must start
// with http:// or https://" for any other scheme.
base::Result<std::string> AgentAddress(std::string_view given, std::string_view suggested);

// The result of one configuration flow step: an abort is the error "Home Assistant
// stopped the setup: <reason>", a non-empty errors object "Home Assistant refused it:
// <errors> (can Home Assistant reach this address?)", each written with %v; otherwise
// the result itself.
base::Result<base::Json> FlowStep(base::Json result);

// The engine that undoing puts back: the recorded one, or Home Assistant's own when
// none was recorded.
std::string RestoredEngine(std::string_view prev);

}  // namespace tarvel::voice
