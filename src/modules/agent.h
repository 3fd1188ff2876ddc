// The client of the host agent, the separate program on the home computer that installs
// and runs components and add-ons and reports on the machine. The hub reaches it over
// HTTP under its configured address; each endpoint here has its own time-out within the
// caller's context. An agent that is not configured or does not answer never fails a hub
// request by itself: callers read the error as "unknown".
//
// The agent's other contacts are files: its reports in the setup store's "apply"
// directory (host.h, setup/store.h) and the host actions queued as request files
// (setup::Store::Request*).
//
// Thread-safe: an Agent is a small value over the hub's shared HTTP client.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/result.h"

namespace tarvel::modules {

// Refuses what no request can be made to, as the client would word it: no client
// ("Get \"x\": no outgoing HTTP client"), or an address without a scheme (an unset base
// address leaves only the path: "unsupported protocol scheme \"\"").
base::Status CheckAddress(const base::HttpClient* http, std::string_view method, std::string_view address);

// GET of address, answered by a JSON object: another status than 200 fails with the
// status text ("503 Service Unavailable"), a body that is not one JSON object fails as
// the reader words it (at most 4 MiB of it is read, and only its first value). Within
// limit of ctx (zero: no limit of its own); an address CheckAddress refuses fails at once.
base::Result<base::Json> FetchObject(base::HttpClient* http, const base::Context& ctx, const std::string& address,
                                     std::chrono::milliseconds limit);

// What an endpoint that passes the agent's answer on returns: its status and body.
struct AgentReply {
  int Status = 0;
  std::string Body;
  base::Json Object;  // the body as a JSON object; {} when it is not one
};

class Agent {
 public:
  // url is the agent's base address ("" when there is none); http may be null, and then
  // every call fails as unreachable.
  Agent(base::HttpClientPtr http, std::string url) : http_(std::move(http)), url_(std::move(url)) {}

  bool Configured() const { return !url_.empty(); }
  const std::string& URL() const { return url_; }

  // GET /api/v1/system/status within 5 s: host, memory, storage, CPU, interfaces,
  // disks, features, containers.
  base::Result<base::Json> Status(const base::Context& ctx) const;
  // GET /api/v1/hardware within 10 s: Bluetooth adapters, USB devices, interfaces.
  base::Result<base::Json> Hardware(const base::Context& ctx) const;
  // GET /api/v1/tailscale/status within 5 s.
  base::Result<base::Json> TailscaleStatus(const base::Context& ctx) const;
  // POST /api/v1/tailscale/<action> ("login" or "logout") without a body, within 25 s;
  // an error only when no answer came. The answer's body is read up to 1 MiB.
  base::Result<AgentReply> Tailscale(const base::Context& ctx, std::string_view action) const;
  // GET /api/v1/apps/<slug>/logs within 10 s: an add-on's log as plain text, its first
  // 1 MiB; an error only when no answer came.
  base::Result<AgentReply> AppLogs(const base::Context& ctx, std::string_view slug) const;

 private:
  base::Result<AgentReply> send(const base::Context& ctx, std::string method, const std::string& path,
                                std::chrono::milliseconds limit) const;

  base::HttpClientPtr http_;
  std::string url_;
};

}  // namespace tarvel::modules
