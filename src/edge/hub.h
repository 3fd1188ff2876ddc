// The edge link as the rest of the hub sees it: the hub's side of the connection to a
// Tarvel Edge agent, which carries out work where Home Assistant runs when the hub
// reaches Home Assistant through the edge. This program never makes one (the server's
// Edge stays null); tests put a fake in its place.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace tarvel::edge {

// The error of a request while no agent is connected.
inline constexpr const char* kNoAgent = "no Tarvel Edge is connected";

class Hub {
 public:
  virtual ~Hub() = default;
  // Sends {"type", "rid", "plugin"} to the connected agent and waits for its result
  // with that rid or for ctx to end. The result is the agent's JSON object with "ok",
  // "data" and "error". Errors: kNoAgent at once without an agent, the write error,
  // or ctx's error.
  virtual base::Result<std::string> Request(const base::Context& ctx, std::string_view type,
                                            std::string_view plugin) = 0;
};

}  // namespace tarvel::edge
