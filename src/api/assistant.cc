#include "api/assistant.h"

#include "ai/assistant.h"
#include "api/server.h"

namespace tarvel::api {

ai::Assistant& Server::assistant() {
  std::call_once(assistantOnce_, [this] {
    base::Result<base::TimeZone> zone = base::TimeZone::Load("Local");
    base::TimeZone tz = zone.ok() ? *zone : base::TimeZone::UTC();
    ai::AssistantOptions o;
    o.dir = setupDir;
    o.now = [this, tz] { return tz.In(wallNow()); };
    // In a Home of several nodes a chat with the local model service runs as the task
    // "ai.chat" where the model is. Only a task's own refusal keeps its code.
    o.dispatchLocal = [this](std::string_view baseURL) { return dispatchLocalAI(*this, baseURL); };
    o.runTask = [this](const base::Context& ctx, std::string_view task,
                       const base::Json& input) -> base::Result<base::Json> {
      base::JsonWriter w;
      w.Value(input);
      TRY(std::string payload, w.Finish());
      TaskRun run = runTaskJSON(*this, ctx, task, payload);
      if (!run.result.ok()) {
        const base::Error& e = run.result.error();
        return isTaskError(e) ? e : base::Error(e.message());
      }
      if (run.result->empty()) return base::Json();
      return base::ParseJson(*run.result);
    };
    assistant_ = std::make_shared<ai::Assistant>(std::move(o));
  });
  return *assistant_;
}

}  // namespace tarvel::api
