// The owner's model test (Assistant::chat, one plain unaudited call) and the capability
// check-up (Assistant::runCheckup, four probes through the audited client).
#include <algorithm>

#include "ai/assistant.h"
#include "ai/text.h"
#include "base/text.h"

namespace tarvel::ai {

namespace {

// 90,000 ms is 90 s, and 1 << 20 bytes is 1 MiB for a chat reply. Probes wait 60 s. Server
// messages are cut at 300 bytes and vision errors at 120.
constexpr std::chrono::milliseconds kChatTimeout{90000};
constexpr std::size_t kChatReplyMax = 1 << 20;
constexpr std::size_t kErrorMax = 300;
constexpr std::chrono::milliseconds kProbeTimeout{60000};
constexpr std::size_t kVisionErrorMax = 120;

// A 16 x 16 PNG, 8-bit RGB, every pixel (224, 32, 32).
constexpr std::string_view kRedSquarePNG =
    "iVBORw0KGgoAAAANSUhEUgAAABAAAAAQCAIAAACQkWg2AAAAFklEQVR42mN4oKBAEmIY1TCqYfhqAADc5yAQocSb7AAAAABJRU5ErkJggg==";

// A content part with only its type; the callers add the rest.
base::Json part(std::string_view type) {
  base::Json p = base::Json::Object();
  p.Set("type", type);
  return p;
}

// A function tool with one required string parameter, room. The tools probe passes only when the
// model calls it by this exact name.
LlmTool temperatureTool() {
  base::Json room = base::Json::Object();
  room.Set("type", "string");
  base::Json props = base::Json::Object();
  props.Set("room", room);
  base::Json required = base::Json::Array();
  required.Push("room");
  base::Json params = base::Json::Object();
  params.Set("type", "object");
  params.Set("properties", props);
  params.Set("required", required);
  return LlmTool{"function", {"get_room_temperature", "Current temperature of a room in °C.", params}};
}

// A text part asking for the colour, followed by an image_url part carrying the picture as a data
// URL.
LlmMsg pictureMsg() {
  base::Json text = part("text");
  text.Set("text", "What single colour fills this picture? Answer with one English word.");
  base::Json url = base::Json::Object();
  url.Set("url", "data:image/png;base64," + std::string(kRedSquarePNG));
  base::Json image = part("image_url");
  image.Set("image_url", url);
  base::Json parts = base::Json::Array();
  parts.Push(text);
  parts.Push(image);
  LlmMsg m;
  m.Role = "user";
  m.Content = parts;
  return m;
}

// The reply must give an object whose "ok" is boolean true and whose "n" is a number equal to 3.
// So {"ok":true,"n":3.0} passes, while "n":"3" or "ok":"true" fail.
bool jsonProbePassed(std::string_view reply) {
  base::Result<base::Json> j = jsonObject(reply);
  if (!j.ok()) return false;
  const base::Json& n = (*j)["n"];
  return (*j)["ok"].is_bool() && (*j)["ok"].bool_value() && n.is_number() && n.Double() == 3.0;
}

}  // namespace

// A single call at temperature 0. Only each message's role and content are sent, so tool calls in
// messages are left out. The trimmed text of the first choice is returned.
base::Result<std::string> Assistant::chat(const base::Context& ctx, std::string_view baseURL, std::string_view model,
                                          std::string_view key, const std::vector<LlmMsg>& messages, int maxTokens) {
  base::JsonWriter w(base::JsonWriteOptions{.escape_html = true});
  w.BeginObject();
  w.Field("model", model);
  w.Field("max_tokens", maxTokens);
  w.Field("temperature", 0);
  w.Key("messages");
  w.BeginArray();
  for (const LlmMsg& m : messages) {
    w.BeginObject();
    w.Field("role", m.Role);
    w.Field("content", m.Content);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  TRY(std::string body, w.Finish());
  base::Result<base::HttpResponse> reply = post(ctx, baseURL, key, std::move(body), kChatTimeout, kChatReplyMax);
  // The key is masked in the transport error before the text leaves this method.
  if (!reply.ok()) return base::Error(hideKey(reply.error().message(), key));
  if (reply->status != 200) {
    // hideKey runs before cutText, so a key that crosses the cut point is still masked.
    return base::Error(reply->status_text + ": " + cutText(hideKey(serverMessage(reply->body), key), kErrorMax));
  }
  base::Result<base::Json> j = base::ParseJson(reply->body);
  const base::Error notCompatible("the answer is not an OpenAI-compatible chat completion");
  // An empty or missing choices array is rejected before [0] is read.
  if (!j.ok() || !j->is_object() || !(*j)["choices"].is_array() || (*j)["choices"].empty()) return notCompatible;
  const base::Json& content = (*j)["choices"][0]["message"]["content"];
  if (!content.is_string()) return notCompatible;
  return std::string(base::TrimSpace(content.string_value()));
}

// The caps carry s's model and base URL, which storeCaps later checks against the current
// settings. Only a failed reply probe ends the check-up early. The json, tools and vision probes
// each run whatever the others give, and each failure adds "prefix" plus its message to Errors.
AICaps Assistant::runCheckup(const base::Context& ctx, std::string_view user, const AISettings& s) {
  AICaps caps;
  caps.CheckedAt = now();
  caps.Model = s.Model;
  caps.BaseURL = s.BaseURL;
  std::vector<std::chrono::milliseconds> durations;

  // One probe: its reply, or its error's text after the prefix in caps.Errors.
  auto probe = [&](std::string_view prefix, std::vector<LlmMsg> messages, std::vector<LlmTool> tools, bool json,
                   int maxTokens, std::size_t errorMax) -> std::optional<LlmReply> {
    // Every probe goes through llm under the feature "checkup" and the given user.
    LlmRequest req{"checkup", std::string(user), std::move(messages), std::move(tools), json, maxTokens,
                   kProbeTimeout};
    const auto started = std::chrono::steady_clock::now();
    base::Result<LlmReply> reply = llm(ctx, req, s);
    if (!reply.ok()) {
      std::string text = reply.error().message();
      // An errorMax of 0 keeps the whole message; only the vision probe passes a limit.
      caps.Errors.push_back(std::string(prefix) + (errorMax ? cutText(text, errorMax) : text));
      return std::nullopt;
    }
    // Only successful probes are timed, so a failed one does not shift the median.
    durations.push_back(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started));
    return std::move(*reply);
  };

  std::optional<LlmReply> r =
      probe("reply: ", {textMsg("user", "Reply with the single word OK.")}, {}, false, 20, 0);
  if (!r) return caps;
  // Matching is case-insensitive and by substring, so "ok." and "Okay" both pass.
  caps.Reply = base::ToUpper(r->Text).find("OK") != std::string::npos;

  if (std::optional<LlmReply> j = probe("json: ",
                                        {textMsg("system", "Reply with a JSON object only."),
                                         textMsg("user", "Return {\"ok\": true, \"n\": 3}.")},
                                        {}, true, 40, 0))
    caps.JSON = jsonProbePassed(j->Text);

  if (std::optional<LlmReply> t = probe("tools: ", {textMsg("user", "How warm is the bedroom right now? Use the tool.")},
                                        {temperatureTool()}, false, 120, 0))
    caps.Tools = !t->ToolCalls.empty() && t->ToolCalls.front().Function.Name == "get_room_temperature";

  // Either the English word "red" or "红" counts.
  if (std::optional<LlmReply> v = probe("vision: ", {pictureMsg()}, {}, false, 20, kVisionErrorMax)) {
    std::string lower = base::ToLower(v->Text);
    caps.Vision = lower.find("red") != std::string::npos || lower.find("红") != std::string::npos;
  }

  std::sort(durations.begin(), durations.end());
  // This takes the upper middle: four durations [100, 200, 300, 400] give index 2, so 300 ms. With
  // three durations it is index 1.
  if (!durations.empty()) caps.LatencyMs = durations[durations.size() / 2].count();
  return caps;
}

}  // namespace tarvel::ai
