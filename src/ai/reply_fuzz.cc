// Fuzz target: a model server's reply body through the chat client (the completion
// reader, the reasoning cut and the tool-call markup reader) and the JSON object reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ai/assistant.h"
#include "ai/markup.h"

namespace {

class OneReply : public tarvel::base::HttpClient {
 public:
  std::string_view body;
  tarvel::base::Result<tarvel::base::HttpResponse> Do(const tarvel::base::Context&,
                                                      const tarvel::base::HttpRequest&) override {
    tarvel::base::HttpResponse r;
    r.status = 200;
    r.status_text = "200 OK";
    r.body = std::string(body);
    return r;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  static auto http = std::make_shared<OneReply>();
  static ai::Assistant* assistant = [] {
    ai::AssistantOptions o;
    o.http = http;
    o.now = [] { return base::Time::Unix(0); };
    return new ai::Assistant(std::move(o));
  }();
  http->body = bytes;
  ai::LlmRequest req;
  req.Messages = {ai::textMsg("user", "hi")};
  req.Tools = {ai::LlmTool{"function", {"find_devices", "", base::Json::Object()}}};
  (void)assistant->llmDirect(base::Context::Background(), "http://model", "m", "", req);
  (void)ai::textToolCalls(bytes);
  (void)ai::jsonObject(bytes);
  return 0;
}
