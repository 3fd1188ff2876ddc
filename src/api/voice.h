// Home Assistant's voice on the hub: the Voice page's assistants (its assist pipelines),
// exposed devices and trial sentences (routeVoice, routes_voice.cc); the Ollama-compatible
// chat API through which Home Assistant's voice talks to the hub's assistant, and the one
// switch that sets the hub up as Home Assistant's voice agent and takes it down again
// (routeVoiceAgent, routes_voice_agent.cc).
//
// The switch pairs a client for Home Assistant in the hub's pairing store (control
// scope, confined to the Ollama routes), adds Home Assistant's Ollama integration
// pointed at the hub with that client's token, and makes its conversation agent the
// engine of Home Assistant's preferred voice assistant. What it did is kept in
// voice_agent.json (voice/agent.h), so that switching off undoes exactly that.
#pragma once

#include <mutex>

namespace tarvel::api {

class Router;
class Server;

// The switch's own state on the Server: setup and teardown run one at a time, so two
// overlapping switch-on requests can never both add an integration.
struct VoiceAgentSwitch {
  std::mutex mu;  // held for a whole setup or teardown, Home Assistant's calls included
};

void routeVoice(Router& r, Server& s);
void routeVoiceAgent(Router& r, Server& s);

}  // namespace tarvel::api
