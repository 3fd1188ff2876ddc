// The intelligence tool set of the assistant.
#include "api/ai_agent.h"

namespace tarvel::api {

std::vector<AiTool> intelTools(Server&) { return {}; }

}  // namespace tarvel::api
