/*
 * Speaks the Ollama JSON the hub sends to Home Assistant and trims the conversation it receives.
 * writeReply writes one reply object. ChatReply gives it once with done true, while ChatStream
 * builds two lines from the same ChatAnswer, so both lines carry the same created_at. WriteTags
 * and WriteShow describe the one model with fixed values.
 */
#include "voice/ollama.h"

#include "ai/text.h"
#include "base/text.h"

namespace tarvel::voice {

const std::string_view kVoiceInstruction =
    "You are heard through a voice assistant (a speaker, a phone's Assist), not read on a screen.\n"
    "Always answer in one or two short spoken sentences, with no lists, no markdown, no emoji.\n"
    "Nothing can be tapped here: when a tool reports that a change waits for a confirmation, say that it has "
    "to be done in the Tarvel app.";

namespace {

void writeReply(base::JsonWriter& jw, const ChatAnswer& a, std::string_view content, bool done) {
  jw.BeginObject();
  jw.Field("model", kModelName);
  jw.Field("created_at", base::FormatRFC3339Nano(a.at.UTC()));
  jw.Key("message");
  jw.BeginObject();
  jw.Field("role", "assistant");
  jw.Field("content", content);
  jw.EndObject();
  jw.Field("done", done);
  // done_reason and total_duration, in nanoseconds, appear only on the object that ends the turn.
  if (done) {
    jw.Field("done_reason", "stop");
    jw.Field("total_duration", a.took);
  }
  jw.EndObject();
}

std::string line(const ChatAnswer& a, std::string_view content, bool done) {
  base::JsonWriter jw;
  writeReply(jw, a, content, done);
  return jw.text();
}

}  // namespace

void jsonFields(base::JsonRecord& r, ChatMessage& m) {
  r.Name("voice.chatMessage").Field("role", m.Role).Field("content", m.Content);
}

void jsonFields(base::JsonRecord& r, ChatRequest& c) {
  r.Name("voice.chatRequest").Field("model", c.Model).Field("messages", c.Messages).Field("stream", c.Stream);
}

std::vector<ChatMessage> ChatWindow(const std::vector<ChatMessage>& messages) {
  std::vector<ChatMessage> kept;
  for (const ChatMessage& m : messages) {
    // Filtering comes before counting, so system and blank messages never use one of the 16
    // places.
    if ((m.Role != "user" && m.Role != "assistant") || base::TrimSpace(m.Content).empty()) continue;
    kept.push_back({m.Role, ai::cutText(m.Content, 2000)});
  }
  // For example, 20 usable messages keep the last 16.
  if (kept.size() > 16) kept.erase(kept.begin(), kept.end() - 16);
  // A window ending in an assistant message is empty, even when earlier user messages remain.
  if (kept.empty() || kept.back().Role != "user") return {};
  return kept;
}

void WriteTags(base::JsonWriter& jw, const base::Time& now) {
  jw.BeginObject();
  jw.Key("models");
  jw.BeginArray();
  jw.BeginObject();
  jw.Field("name", kModelName);
  jw.Field("model", kModelName);
  // Only modified_at follows now; size, digest and details are fixed.
  jw.Field("modified_at", base::FormatRFC3339(now.UTC()));
  jw.Field("size", 0);
  jw.Field("digest", "tarvel");
  jw.Key("details");
  jw.BeginObject();
  jw.Field("format", "gguf");
  jw.Field("family", "tarvel");
  jw.Key("families");
  jw.BeginArray();
  jw.String("tarvel");
  jw.EndArray();
  jw.Field("parameter_size", "");
  jw.Field("quantization_level", "");
  jw.EndObject();
  jw.EndObject();
  jw.EndArray();
  jw.EndObject();
}

void WriteShow(base::JsonWriter& jw) {
  jw.BeginObject();
  jw.Field("modelfile", "");
  jw.Field("parameters", "");
  jw.Field("template", "");
  jw.Key("details");
  jw.BeginObject();
  jw.Field("format", "gguf");
  jw.Field("family", "tarvel");
  jw.EndObject();
  jw.Key("model_info");
  jw.BeginObject();
  jw.EndObject();
  jw.Key("capabilities");
  jw.BeginArray();
  jw.String("completion");
  jw.EndArray();
  jw.EndObject();
}

std::string ChatReply(const ChatAnswer& a) { return line(a, a.text, true); }

// The answer goes out with done false, then a closing line with empty content, done true and the
// duration.
std::string ChatStream(const ChatAnswer& a) { return line(a, a.text, false) + "\n" + line(a, "", true) + "\n"; }

// Error text gets a shorter 300-byte cut than a message's 2000.
std::string ChatErrorText(std::string_view text) { return ai::cutText(text, 300); }

}  // namespace tarvel::voice
