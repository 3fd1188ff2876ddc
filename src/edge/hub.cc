/*
 * Gives the base Hub its agent-less behaviour: sending fails with kNoAgent, and control and stream
 * sessions are refused with 404.
 */
#include "edge/hub.h"

namespace tarvel::edge {

base::Status Hub::Send(const base::Context&, std::string_view) { return base::Error(kNoAgent); }

void Hub::ServeControl(base::ResponseWriter& w, base::Request&, const std::string&, const std::string&,
                       const std::string&) {
  // No body is written, unlike ServeStream's refusal.
  w.WriteHeader(404);
}

void Hub::ServeStream(base::ResponseWriter& w, base::Request&, const std::string&) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(404);
  (void)w.Write("unknown stream\n");
}

}  // namespace tarvel::edge
