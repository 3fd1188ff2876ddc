// The records of the OpenAI-compatible chat-completion protocol as the hub speaks it: a
// message of the conversation (LlmMsg), a tool declaration (LlmTool) and a tool call of
// the model (LlmToolCall). The same shapes travel in the task "ai.chat" (llm.h).
//
// Plain records with their JSON members declared once; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"

namespace tarvel::ai {

// The function of a tool call: its name and its arguments, a JSON object written as text.
struct LlmFunctionCall {
  std::string Name;
  std::string Arguments;
};
void jsonFields(base::JsonRecord& r, LlmFunctionCall& f);

struct LlmToolCall {
  std::string ID;
  std::string Type = "function";
  LlmFunctionCall Function;
};
void jsonFields(base::JsonRecord& r, LlmToolCall& c);

// One message: role system, user, assistant or tool; content a text or a list of parts
// ({"type":"text","text"} or {"type":"image_url","image_url":{"url": a data URL}}).
struct LlmMsg {
  std::string Role;
  base::Json Content;
  std::vector<LlmToolCall> ToolCalls;  // an assistant message's calls; left out when empty
  std::string ToolCallID;              // a tool message's call; left out when empty
  std::string Name;                    // a tool message's tool; left out when empty
};
void jsonFields(base::JsonRecord& r, LlmMsg& m);

// The function a tool declaration names: its JSON Schema object as parameters.
struct LlmFunction {
  std::string Name;
  std::string Description;
  base::Json Parameters;
};
void jsonFields(base::JsonRecord& r, LlmFunction& f);

struct LlmTool {
  std::string Type = "function";
  LlmFunction Function;
};
void jsonFields(base::JsonRecord& r, LlmTool& t);

// A message with a plain text content.
LlmMsg textMsg(std::string role, std::string text);

}  // namespace tarvel::ai
