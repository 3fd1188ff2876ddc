// What a chat-completion call is made of: the request (LlmRequest) and its reply
// (LlmReply), the error of a failed call (llmError), the payload and result of the task
// "ai.chat" that hands a call to the node serving the local model service, and the
// reader of a JSON object in a model's reply (jsonObject). The client itself is
// Assistant::llm, llmWith and llmDirect (assistant.h; the code is in llm.cc).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ai/wire.h"
#include "base/json.h"
#include "base/result.h"

namespace tarvel::ai {

// The code of every model failure made here; a task may pass on codes of its own.
inline constexpr std::string_view kModelError = "model_error";

struct LlmRequest {
  std::string Feature;  // for the audit ("ask", "checkup", ...)
  std::string User;     // for the audit
  std::vector<LlmMsg> Messages;
  std::vector<LlmTool> Tools;  // may be empty
  bool JSON = false;           // ask for a JSON object reply
  int MaxTokens = 0;           // 0: 1200
  std::chrono::milliseconds Timeout{0};  // 0: 120 s
};

struct LlmReply {
  std::string Text;
  std::vector<LlmToolCall> ToolCalls;
  std::int64_t Tokens = 0;  // the model's total token count; 0 when not reported
};

// A failed model call: an Error with the code, the message shown to the person and HTTP
// status 502, which routes answer with aiFail.
base::Error llmError(std::string_view code, std::string message);
// Whether e was made by llmError.
bool isLlmError(const base::Error& e);

// The payload of the task "ai.chat"; the key is never part of it.
struct ChatTask {
  std::string Model;
  std::string Feature;
  std::string User;
  std::vector<LlmMsg> Messages;
  std::vector<LlmTool> Tools;
  bool JSON = false;
  std::int64_t MaxTokens = 0;
  std::int64_t TimeoutMs = 0;
};
void jsonFields(base::JsonRecord& r, ChatTask& t);

struct ChatResult {
  std::string Content;
  std::vector<LlmToolCall> ToolCalls;
  std::int64_t Tokens = 0;
};
void jsonFields(base::JsonRecord& r, ChatResult& c);

// The JSON object in a model's reply, from its first "{" to its last "}" (a code fence
// or a sentence around it is ignored). Errors: "the model did not answer with JSON",
// "the model's JSON is not valid".
base::Result<base::Json> jsonObject(std::string_view text);

}  // namespace tarvel::ai
