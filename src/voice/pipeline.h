// Home Assistant's voice assistants (its assist pipelines) as the Voice page changes
// them. Home Assistant keeps every assistant; these functions only build the commands
// that save one and read what its conversation processing answered, so that a refused
// save sends nothing at all.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace tarvel::voice {

// The fields of an assist pipeline, in the order every save sends them.
inline constexpr std::array<std::string_view, 12> kAssistantFields = {
    "name",         "language",   "conversation_engine", "conversation_language",
    "stt_engine",   "stt_language", "tts_engine",        "tts_language",
    "tts_voice",    "wake_word_entity", "wake_word_id",  "prefer_local_intents"};

// Home Assistant's own conversation agent, the engine of an assistant that names none.
inline constexpr std::string_view kDefaultEngine = "conversation.home_assistant";

// The command that creates an assistant (id empty) or updates the one with that id,
// from a save's body: "type", "pipeline_id" for an update, then the twelve fields. The
// name is cleaned with the rooms' name rule; a missing field or an empty text is sent as
// null, every other value as given, and prefer_local_intents is true only for true. No
// conversation engine means Home Assistant's own, no conversation language the
// assistant's. Errors: code "bad_name" "a name needs 1 to 60 characters" (checked
// first), code "bad_language" "choose a language".
base::Result<base::Json> SaveCommand(const std::map<std::string, base::Json>& body, std::string_view id);

// The update that makes engine the conversation engine of a pipeline as Home Assistant
// listed it: its id, the twelve fields as they are (null where absent), then the engine
// and, when language is not empty, the conversation language.
base::Json EngineCommand(const base::Json& pipeline, std::string_view engine, std::string_view language);

// A sentence to try: trimmed, none when blank or longer than 300 code points (counted
// before trimming).
std::optional<std::string> TrySentence(std::string_view text);

// What Home Assistant's conversation processing answered for a sentence (its
// "response" member): the speech ("" when missing), the response type as given (null
// when absent) and the names of what it acted on, successes first.
struct TryAnswer {
  std::string speech;
  base::Json type;
  std::vector<std::string> targets;
};
TryAnswer ReadTryAnswer(const base::Json& response);

}  // namespace tarvel::voice
