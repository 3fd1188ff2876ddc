// The chat-completion client: Assistant::llm, llmWith and llmDirect, and the records of
// the task "ai.chat".
#include "ai/llm.h"

#include "ai/assistant.h"
#include "ai/markup.h"
#include "ai/text.h"
#include "base/text.h"

namespace tarvel::ai {

namespace {

// Used when the request's MaxTokens is not positive.
constexpr int kDefaultMaxTokens = 1200;
// 120 s, used when the request's Timeout is not positive.
constexpr std::chrono::milliseconds kDefaultTimeout{120000};
// 4 MiB, passed to the HTTP client as a read limit rather than treated as an error, so a longer
// body is read cut short and then usually fails to parse as a completion.
constexpr std::size_t kReplyMax = 4 << 20;
// Characters of a server's error message kept by cutText in a non-200 failure.
constexpr std::size_t kErrorMax = 300;
constexpr std::string_view kNotCompatible = "not an OpenAI-compatible chat completion";

std::string_view withoutTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The text of a choice's content: a text, or the text members of a part list joined;
// trimmed.
std::string contentText(const base::Json& content) {
  // A plain string is trimmed; any other non-array value gives an empty text.
  if (content.is_string()) return std::string(base::TrimSpace(content.string_value()));
  std::string out;
  // Only object parts with a string text member contribute, and the join is trimmed once: parts "
  // a", an image part, "b " and 3 give "ab".
  if (content.is_array())
    for (const base::Json& part : content.items())
      if (const base::Json* t = part.is_object() ? part.Find("text") : nullptr; t != nullptr && t->is_string())
        out += t->string_value();
  return std::string(base::TrimSpace(out));
}

// The parsed parts of a reply, before the think cut and text tool-call markup are applied.
struct Completion {
  std::string text;
  std::vector<LlmToolCall> calls;
  std::int64_t tokens = 0;
};

// {"choices":[{"message":{"content","tool_calls"}}],"usage":{"total_tokens"}}; none when
// the body is not such a reply or has no choices.
std::optional<Completion> readCompletion(std::string_view body) {
  base::Result<base::Json> j = base::ParseJson(body);
  if (!j.ok() || !j->is_object()) return std::nullopt;
  const base::Json& choices = (*j)["choices"];
  // An empty choices list is treated as not a completion; only the first choice is read.
  if (!choices.is_array() || choices.empty()) return std::nullopt;
  const base::Json& message = choices[0]["message"];
  if (!choices[0].is_object() || !(message.is_object() || message.is_null())) return std::nullopt;
  Completion c;
  c.text = contentText(message["content"]);
  const base::Json& calls = message["tool_calls"];
  // tool_calls of any type other than array or null rejects the whole reply.
  if (!calls.is_array() && !calls.is_null()) return std::nullopt;
  for (const base::Json& call : calls.items()) {
    LlmToolCall tc;
    base::JsonDecoder d;
    // The call is copied so function.arguments can be rewritten without touching the parsed reply;
    // an object there is replaced by its JSON text before binding.
    base::Json fixed = call;
    // Some servers send the arguments as an object instead of its text.
    if (const base::Json& args = call["function"]["arguments"]; args.is_object())
      if (base::Json* fn = fixed.Find("function"); fn != nullptr) fn->Set("arguments", base::Json(*base::ToJson(args)));
    // One call that does not bind rejects the whole reply rather than just that call.
    if (!d.Bind(fixed, tc).ok()) return std::nullopt;
    c.calls.push_back(std::move(tc));
  }
  const base::Json& usage = (*j)["usage"];
  // Usage is optional: a missing usage object, a non-number, or a value Int64 cannot give leaves
  // 0.
  if (const base::Json* total = usage.is_object() ? usage.Find("total_tokens") : nullptr; total && total->is_number())
    c.tokens = total->Int64().value_or(0);
  return c;
}

}  // namespace

base::Error llmError(std::string_view code, std::string message) {
  // The code travels with the 502, so a task's own codes survive the wrapping.
  return base::Error::Http(502, std::string(code), std::move(message));
}

// Any 502 error with a non-empty code counts, including one passed on from a task with a code of
// its own.
bool isLlmError(const base::Error& e) { return e.status() == 502 && !e.code().empty(); }

// Zero and empty members are left out, so a request with no tools, no JSON and default limits
// encodes only model, feature, user, messages and any timeoutMs.
void jsonFields(base::JsonRecord& r, ChatTask& t) {
  r.Name("ai.aiChatTask")
      .Field("model", t.Model)
      .Field("feature", t.Feature, base::kJsonOmitEmpty)
      .Field("user", t.User, base::kJsonOmitEmpty)
      .Field("messages", t.Messages)
      .Field("tools", t.Tools, base::kJsonOmitEmpty)
      .Field("json", t.JSON, base::kJsonOmitEmpty)
      .Field("maxTokens", t.MaxTokens, base::kJsonOmitEmpty)
      .Field("timeoutMs", t.TimeoutMs, base::kJsonOmitEmpty);
}

// ToolCalls and Tokens may be absent; Content is always written.
void jsonFields(base::JsonRecord& r, ChatResult& c) {
  r.Name("ai.aiChatResult")
      .Field("content", c.Content)
      .Field("toolCalls", c.ToolCalls, base::kJsonOmitEmpty)
      .Field("tokens", c.Tokens, base::kJsonOmitEmpty);
}

base::Result<base::Json> jsonObject(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  // The outermost braces are taken so a nested object stays whole; "} then {" fails because its
  // first "{" comes after its last "}".
  std::size_t first = t.find('{'), last = t.rfind('}');
  if (first == std::string_view::npos || last == std::string_view::npos || first >= last)
    return base::Error("the model did not answer with JSON");
  base::Result<base::Json> j = base::ParseJson(t.substr(first, last - first + 1));
  // A parse that yields an array or a scalar is rejected as well.
  if (!j.ok() || !j->is_object()) return base::Error("the model's JSON is not valid");
  return *j;
}

base::Result<base::HttpResponse> Assistant::post(const base::Context& ctx, std::string_view baseURL,
                                                 std::string_view key, std::string body,
                                                 std::chrono::milliseconds timeout, std::size_t limit) {
  base::HttpRequest req;
  req.method = "POST";
  req.url = std::string(withoutTrailingSlashes(baseURL)) + "/chat/completions";
  req.headers.Set("Content-Type", "application/json");
  // No Authorization header at all when the key is empty.
  if (!key.empty()) req.headers.Set("Authorization", "Bearer " + std::string(key));
  req.body = std::move(body);
  req.timeout = timeout;
  // The timeout is set both on the request and as a deadline on a child context; cancel releases
  // that context as soon as the call returns.
  auto [callCtx, cancel] = base::Context::WithTimeout(ctx, timeout);
  base::Result<base::HttpResponse> reply = base::DoLimited(*opts_.http, callCtx, req, limit);
  cancel();
  return reply;
}

base::Result<LlmReply> Assistant::llm(const base::Context& ctx, const LlmRequest& req, const AISettings& s) {
  // Uses the saved endpoint and model with the assistant's stored key.
  return llmWith(ctx, s.BaseURL, s.Model, key(), req);
}

base::Result<LlmReply> Assistant::llmWith(const base::Context& ctx, std::string_view baseURL, std::string_view model,
                                          std::string_view key, const LlmRequest& req) {
  // Goes direct unless both hooks are set and dispatchLocal accepts this URL.
  if (!opts_.dispatchLocal || !opts_.runTask || !opts_.dispatchLocal(baseURL))
    return llmDirect(ctx, baseURL, model, key, req);
  // The key is not handed on: the task carries only the model, the request's parts and its raw
  // limits, with 0 left as 0.
  ChatTask task{std::string(model), req.Feature, req.User, req.Messages, req.Tools, req.JSON, req.MaxTokens,
                req.Timeout.count()};
  auto failed = [](const base::Error& e) {
    return llmError(kModelError, "the model did not answer: " + e.message());
  };
  // The task is encoded and parsed back to get the Json value runTask takes; a failure in either
  // step is reported as a model error.
  base::Result<std::string> input = base::ToJson(task);
  if (!input.ok()) return failed(input.error());
  base::Result<base::Json> in = base::ParseJson(*input);
  if (!in.ok()) return failed(in.error());
  base::Result<base::Json> out = opts_.runTask(ctx, "ai.chat", *in);
  if (!out.ok()) {
    const base::Error& e = out.error();
    // An error that already passes isLlmError is returned unchanged; another coded error keeps its
    // code and message but gets status 502; an uncoded one becomes model_error with a prefix, so
    // "node gone" becomes "the model did not answer: node gone".
    if (isLlmError(e)) return e;
    if (!e.code().empty()) return llmError(e.code(), e.message());
    return failed(e);
  }
  ChatResult result;
  base::JsonDecoder d;
  // A result that does not bind to ChatResult is a model error too.
  if (base::Status st = d.Bind(*out, result); !st.ok()) return failed(st.error());
  return LlmReply{std::move(result.Content), std::move(result.ToolCalls), result.Tokens};
}

base::Result<LlmReply> Assistant::llmDirect(const base::Context& ctx, std::string_view baseURL,
                                            std::string_view model, std::string_view key, const LlmRequest& req) {
  const int maxTokens = req.MaxTokens > 0 ? req.MaxTokens : kDefaultMaxTokens;
  const std::chrono::milliseconds timeout = req.Timeout.count() > 0 ? req.Timeout : kDefaultTimeout;

  base::JsonWriter w(base::JsonWriteOptions{.escape_html = true});
  w.BeginObject();
  w.Field("model", model);
  w.Field("max_tokens", maxTokens);
  w.Key("temperature");
  // Written as a literal so the body carries exactly 0.2 rather than a formatted double.
  w.NumberLiteral("0.2");
  w.Field("messages", req.Messages);
  if (!req.Tools.empty()) w.Field("tools", req.Tools);
  if (req.JSON) {
    w.Key("response_format");
    w.BeginObject();
    w.Field("type", "json_object");
    w.EndObject();
  }
  w.EndObject();
  base::Result<std::string> body = w.Finish();
  // A body that cannot be built fails before the audit entry exists, so that failure records
  // nothing.
  if (!body.ok()) return llmError(kModelError, "the model did not answer: " + body.error().message());

  AuditEntry entry;
  entry.At = now();
  entry.Feature = req.Feature;
  entry.User = req.User;
  entry.Model = std::string(model);
  entry.Sent = auditText(req.Messages);
  // Chars is the byte size of the whole request body, not of the messages alone.
  entry.Chars = static_cast<std::int64_t>(body->size());
  const auto started = std::chrono::steady_clock::now();
  // Each failure after this point records the entry with its elapsed time and error text, then
  // returns model_error with the message for the person.
  auto fail = [&](std::string auditError, std::string message) -> base::Error {
    entry.Error = std::move(auditError);
    audit_.Record(std::chrono::steady_clock::now() - started, entry);
    return llmError(kModelError, std::move(message));
  };

  base::Result<base::HttpResponse> reply = post(ctx, baseURL, key, std::move(*body), timeout, kReplyMax);
  if (!reply.ok()) {
    // The key is masked in the transport message before it reaches the audit or the caller.
    std::string text = hideKey(reply.error().message(), key);
    return fail(text, "the model did not answer: " + text);
  }
  if (reply->status != 200) {
    // A non-200 reply gives its status text, then the server's message with the key masked and cut
    // to kErrorMax.
    std::string text = reply->status_text + ": " + cutText(hideKey(serverMessage(reply->body), key), kErrorMax);
    return fail(text, text);
  }
  std::optional<Completion> c = readCompletion(reply->body);
  // A 200 reply that is not a completion, or was cut at kReplyMax inside its JSON, ends here.
  if (!c) return fail(std::string(kNotCompatible), "the answer is " + std::string(kNotCompatible));

  std::string text = std::move(c->text);
  // A reasoning block is dropped only when the text begins with "<think>" and a closing tag
  // follows; 8 is the length of "</think>", so "a</think>b" stays as it is.
  if (text.starts_with("<think>"))
    if (std::size_t end = text.find("</think>"); end != std::string::npos)
      text = std::string(base::TrimSpace(std::string_view(text).substr(end + 8)));
  std::vector<LlmToolCall> calls = std::move(c->calls);
  // Text tool-call markup is always removed from the text, but its calls are used only when the
  // server sent no native calls and the request offered tools.
  if (Markup m = textToolCalls(text); m.Found) {
    text = std::move(m.Text);
    if (calls.empty() && !req.Tools.empty()) calls = std::move(m.Calls);
  }

  entry.Reply = auditReply(text);
  for (const LlmToolCall& call : calls) entry.Tools.push_back(call.Function.Name);
  entry.Tokens = c->tokens;
  // A successful call records its reply, tool names and tokens in the same audit as the failures.
  audit_.Record(std::chrono::steady_clock::now() - started, entry);
  return LlmReply{std::move(text), std::move(calls), c->tokens};
}

}  // namespace tarvel::ai
