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
    assistant_ = std::make_shared<ai::Assistant>(std::move(o));
  });
  return *assistant_;
}

}  // namespace tarvel::api
