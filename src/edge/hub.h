// The edge link as the rest of the hub sees it: the hub's side of the connection to a
// Tarvel Edge agent, a small device at home paired like an app. The agent keeps one
// control WebSocket open (ServeControl); over it the hub sends requests and waits for
// their results, pushes the local fallback's sync (Send) and learns the edge's state
// from its hello (Status). For connections the hub makes through the edge (Dial), the
// agent opens reverse streams (ServeStream).
//
// Hub is the interface; Link (edge/link.h) is the real one. The shipped program makes
// none (the server's Edge stays null); hubdev's --with-edge makes a Link, and tests of
// single features put a fake in its place that overrides what it needs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/http.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/netconn.h"
#include "base/result.h"
#include "base/timefmt.h"

namespace tarvel::edge {

// The error of a request while no agent is connected.
inline constexpr const char* kNoAgent = "no Tarvel Edge is connected";

// The state of the link, also a JSON reply.
struct Status {
  bool Connected = false;
  std::string ClientID;
  std::string Name;
  std::string Version;
  std::string HomeAssistantTarget;
  std::string RemoteAddr;
  base::Time ConnectedAt;  // UTC; the zero time without a session
  int OpenStreams = 0;
  std::string LastError;
  bool LocalFallback = false;
  bool BackupHA = false;
  // Up to 4 "http://IP:PORT" addresses of the local fallback on the home network.
  std::vector<std::string> LocalAddresses;
};
void jsonFields(base::JsonRecord& r, Status& s);

class Hub {
 public:
  virtual ~Hub() = default;
  // Sends {"type", "rid", "plugin"} to the connected agent and waits for its result
  // with that rid or for ctx to end. The result is the agent's JSON object with "ok",
  // "data" and "error". Errors: kNoAgent at once without an agent, the write error,
  // or ctx's error.
  virtual base::Result<std::string> Request(const base::Context& ctx, std::string_view type,
                                            std::string_view plugin) = 0;

  // A copy of the link's state. This base form knows no agent.
  virtual edge::Status Status() const { return {}; }
  // Sends one JSON text as one message on the control channel. Errors: kNoAgent, the
  // write error.
  virtual base::Status Send(const base::Context& ctx, std::string_view json);
  // Ends the current session when it belongs to clientID.
  virtual void Disconnect(std::string_view clientID) { (void)clientID; }
  // Serves one control session of the agent clientID (named name, from remoteAddr) on
  // the exchange until it ends. This base form accepts none (404).
  virtual void ServeControl(base::ResponseWriter& w, base::Request& req, const std::string& clientID,
                            const std::string& name, const std::string& remoteAddr);
  // Takes the reverse stream of the query's id for a waiting dial and keeps it until it
  // closes; 404 "unknown stream" for an unknown id or another agent's call.
  virtual void ServeStream(base::ResponseWriter& w, base::Request& req, const std::string& clientID);
};

}  // namespace tarvel::edge
