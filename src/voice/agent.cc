/*
 * Moves the agent record in and out of JSON and keeps the setup's small rules: tidying the address
 * given to Home Assistant, turning a flow step's abort or errors into an error, and choosing the
 * engine to put back.
 */
#include "voice/agent.h"

#include <fmt/format.h>

#include "base/text.h"
#include "voice/pipeline.h"

namespace tarvel::voice {

void jsonFields(base::JsonRecord& r, AgentState& s) {
  r.Name("voice.agentState")
      .Field("entryId", s.EntryID)
      .Field("entity", s.Entity)
      .Field("pipeline", s.Pipeline)
      .Field("prevEngine", s.PrevEngine)
      .Field("clientId", s.ClientID)
      .Field("url", s.URL);
}

std::optional<AgentState> ReadAgentState(std::string_view bytes) {
  AgentState s;
  base::JsonDecoder d(base::JsonDecodeOptions{.strict = false});
  // Decoding is not strict. A record with an empty EntryID counts as none, so "{}" or one naming
  // only an entity reads as none.
  if (!d.Decode(bytes, s).ok() || s.EntryID.empty()) return std::nullopt;
  return s;
}

std::string AgentStateFile(const AgentState& s) {
  return base::ToJson(s, base::JsonWriteOptions{.indent = 2, .escape_html = true}).value_or("{}");
}

base::Result<std::string> AgentAddress(std::string_view given, std::string_view suggested) {
  std::string_view url = base::TrimSpace(given);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  if (url.empty()) url = suggested;
  // suggested passes through the same scheme check.
  if (!url.starts_with("http://") && !url.starts_with("https://"))
    return base::Error::Code("bad_url", "the address must start with http:// or https://");
  return std::string(url);
}

base::Result<base::Json> FlowStep(base::Json result) {
  if (result["type"].is_string() && result["type"].string_value() == "abort")
    return base::Error(fmt::format("Home Assistant stopped the setup: {}", base::FormatV(result["reason"])));
  const base::Json& errors = result["errors"];
  if (errors.is_object() && !errors.empty())
    return base::Error(
        fmt::format("Home Assistant refused it: {} (can Home Assistant reach this address?)", base::FormatV(errors)));
  return result;
}

std::string RestoredEngine(std::string_view prev) {
  // "<nil>" is treated exactly like an empty record.
  if (prev.empty() || prev == "<nil>") return std::string(kDefaultEngine);
  return std::string(prev);
}

}  // namespace tarvel::voice
