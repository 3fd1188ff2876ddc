// The Ollama API as Home Assistant's Ollama integration speaks it, for the hub's
// assistant: the one announced model, the conversation a chat turn hands to the
// assistant, and the replies of a chat turn, whole or as two JSON lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"
#include "base/timefmt.h"

namespace tarvel::voice {

// The one model the hub announces; every reply names it.
inline constexpr std::string_view kModelName = "tarvel:latest";
// The Ollama version the hub answers.
inline constexpr std::string_view kOllamaVersion = "0.12.0";
// Added after the assistant's system text, on a line of its own.
extern const std::string_view kVoiceInstruction;

struct ChatMessage {
  std::string Role;
  std::string Content;
};
void jsonFields(base::JsonRecord& r, ChatMessage& m);

// A chat request; the model asked for has no effect, and no stream means streaming.
struct ChatRequest {
  std::string Model;
  std::vector<ChatMessage> Messages;
  std::optional<bool> Stream;
};
void jsonFields(base::JsonRecord& r, ChatRequest& c);

// What the assistant hears of a conversation: the user and assistant messages that are
// not blank, in order, each cut to 2000 bytes at a character boundary with "…", the last
// 16 of them. Empty when nothing is left or the last one is not the user's.
std::vector<ChatMessage> ChatWindow(const std::vector<ChatMessage>& messages);

// GET api/tags: the one model, modified now.
void WriteTags(base::JsonWriter& jw, const base::Time& now);
// POST api/show.
void WriteShow(base::JsonWriter& jw);

// The answer of a chat turn, taken once the assistant has finished at `at` (written in
// UTC with up to nine fraction digits) after `took` nanoseconds.
struct ChatAnswer {
  std::string text;
  base::Time at;
  std::int64_t took = 0;
};
// The whole reply of a turn that does not stream, without a final line break.
std::string ChatReply(const ChatAnswer& a);
// The two lines of a streamed turn, each ending in a line break: the answer with done
// false, then an empty message with done true; both carry the same created_at.
std::string ChatStream(const ChatAnswer& a);

// An error text as a chat turn answers it: at most 300 bytes, cut at a character
// boundary, with "…" when it was cut.
std::string ChatErrorText(std::string_view text);

}  // namespace tarvel::voice
