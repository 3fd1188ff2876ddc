/*
 * Binds each chat-protocol record to its JSON member names; one jsonFields serves both reading and
 * writing through the record binder. A message's tool calls, call id and name are left out when
 * empty, while role and content are always written. textMsg builds a message whose content is one
 * text.
 */
#include "ai/wire.h"

namespace tarvel::ai {

void jsonFields(base::JsonRecord& r, LlmFunctionCall& f) {
  r.Name("ai.llmFunctionCall").Field("name", f.Name).Field("arguments", f.Arguments);
}

void jsonFields(base::JsonRecord& r, LlmToolCall& c) {
  r.Name("ai.llmToolCall").Field("id", c.ID).Field("type", c.Type).Field("function", c.Function);
}

void jsonFields(base::JsonRecord& r, LlmMsg& m) {
  r.Name("ai.llmMsg")
      .Field("role", m.Role)
      .Field("content", m.Content)
      .Field("tool_calls", m.ToolCalls, base::kJsonOmitEmpty)
      .Field("tool_call_id", m.ToolCallID, base::kJsonOmitEmpty)
      .Field("name", m.Name, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, LlmFunction& f) {
  r.Name("ai.llmFunction").Field("name", f.Name).Field("description", f.Description).Field("parameters", f.Parameters);
}

void jsonFields(base::JsonRecord& r, LlmTool& t) { r.Name("ai.llmTool").Field("type", t.Type).Field("function", t.Function); }

LlmMsg textMsg(std::string role, std::string text) {
  LlmMsg m;
  m.Role = std::move(role);
  // Stored as a JSON string, the simple form of content, rather than a list of parts.
  m.Content = base::Json(std::move(text));
  return m;
}

}  // namespace tarvel::ai
