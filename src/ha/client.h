// The one client that talks to Home Assistant. It has two channels:
//
//  - the WebSocket API over one long-lived connection, for commands with numbered
//    replies (Command, CallService, CallServiceData) and for the stream of events that
//    keeps the store current. Run holds the connection: it dials, authenticates, calls
//    OnConnect, subscribes to the events the hub handles, delivers replies and events,
//    keeps the connection alive and reconnects after a delay when it ends.
//  - the REST API for one-off requests (REST) and a reachability probe (Ping); these
//    work whenever Home Assistant's HTTP side answers, connected or not.
//
// Client is the seam that tests and the lab fake; New gives the real one. The hooks are
// plain fields set by their owners while the hub is assembled, before Run starts; a hook
// that is not set is skipped.
//
// Thread-safe: any thread may call any operation at any time. The lock over the
// connection and the pending calls is never held while writing, waiting or calling a hook.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "ha/records.h"

namespace tarvel::ha {

// The error of a REST reply with status 300 or more: "home assistant answered %d: %s".
// Callers pass status on to their own callers, and a body that is a JSON object with
// "message" supplies the message to show.
struct RESTError {
  int Status = 0;
  std::string Body;  // the reply text, white space trimmed at both ends

  std::string Text() const;
  // The error REST returns for this reply (code kRESTErrorCode, the status, Text()).
  base::Error ToError() const;
};

// The error code of every REST failure with a status; RESTErrorOf recovers the fields.
inline constexpr const char* kRESTErrorCode = "ha_rest";
std::optional<RESTError> RESTErrorOf(const base::Error& e);

// The text of every command that finds no connection.
inline constexpr const char* kNotConnected = "home assistant is not connected";

using TokenFunc = std::function<base::Result<std::string>()>;

class Client {
 public:
  virtual ~Client() = default;

  // Called after a connection is authenticated, on a task of its own, with a context
  // that ends when this connection ends. Commands work while it runs.
  std::function<void(const base::Context&)> OnConnect;
  // Called for each event that arrives, in arrival order, off the reading task.
  std::function<void(const Event&)> OnEvent;
  // Called when a connection ends, with the reason.
  std::function<void(const base::Error&)> OnDisconnect;
  // Called by CallService, on the caller's task, before a command with targets is sent.
  std::function<void(std::string_view domain, std::string_view service,
                     const std::vector<std::string>& entityIDs)>
      BeforeCall;

  // Home Assistant's address without trailing "/".
  virtual std::string BaseURL() const = 0;
  // A fresh token from the token function.
  virtual base::Result<std::string> Token() const = 0;
  // The WebSocket address: the base URL with http(s) turned into ws(s), then WSPath or
  // "/api/websocket".
  virtual std::string WebSocketURL() const = 0;
  virtual bool Connected() const = 0;
  // Home Assistant's version on the current connection; "" before the first.
  virtual std::string Version() const = 0;
  // The text of the last connection error; "" before any.
  virtual std::string LastError() const = 0;

  // Wakes the connection loop from its reconnect delay; never blocks.
  virtual void Kick() = 0;
  // The connection loop; returns when ctx ends.
  virtual void Run(const base::Context& ctx) = 0;

  // Sends one command (an object with at least "type"; the client adds "id") and gives
  // the reply's "result" (null when it has none). Errors: kNotConnected without a
  // connection or when it closes while waiting; the write error; the context's error
  // after the reply time-out or when ctx ends; "code: message" for a refusal with an
  // error object (the error's code is Home Assistant's); "home assistant returned an
  // error" for one without.
  virtual base::Result<Json> Command(const base::Context& ctx, Json command) = 0;
  // Calls a service on target entities, with optional service data (an object; sent
  // only when it has members).
  virtual base::Status CallService(const base::Context& ctx, std::string_view domain,
                                   std::string_view service,
                                   const std::vector<std::string>& entityIDs,
                                   const Json& data) = 0;
  // Calls a service with service data and no target.
  virtual base::Status CallServiceData(const base::Context& ctx, std::string_view domain,
                                       std::string_view service, const Json& data) = 0;

  // One REST request. path begins with "/" and is appended to the base URL as it is; body,
  // when given, is sent as JSON; out, when given, receives the decoded reply (left as it
  // is for an empty reply). Errors: the token function's, the transport's, a decoding
  // error, or a RESTError (code kRESTErrorCode) for status 300 or more.
  virtual base::Status REST(const base::Context& ctx, std::string_view method,
                            std::string_view path, const Json* body, Json* out) = 0;
  // Succeeds when Home Assistant answers over HTTP: "/manifest.json" with 200, or with
  // 401/404 and then "/api/" with the token. Else "home assistant answered %d".
  virtual base::Status Ping(const base::Context& ctx) = 0;
};
using ClientPtr = std::unique_ptr<Client>;

// Time-outs and delays of the real client; the defaults are those of the hub.
struct ClientOptions {
  std::string WSPath;  // empty means "/api/websocket"
  std::chrono::milliseconds write_timeout{10000};   // one command frame
  std::chrono::milliseconds reply_timeout{30000};   // one command's reply
  std::chrono::milliseconds rest_timeout{60000};    // one REST request
  std::chrono::milliseconds ping_timeout{10000};    // the shared REST client (Ping)
  std::chrono::milliseconds keepalive_every{30000};
  std::chrono::milliseconds keepalive_timeout{10000};  // a keep-alive probe's answer
  std::chrono::milliseconds handshake_timeout{10000};  // dial and authentication
  std::chrono::milliseconds reconnect_min{1000};
  std::chrono::milliseconds reconnect_max{30000};
  std::size_t rest_reply_limit = 16 << 20;  // bytes of a REST reply that are read
  std::size_t message_limit = 64 << 20;     // the largest WebSocket message
  // The event types subscribed to on every connection.
  std::vector<std::string> event_types = {"state_changed", "core_config_updated",
                                          "area_registry_updated", "device_registry_updated",
                                          "entity_registry_updated"};
};

// The real client for baseURL (trailing "/" removed). token is called afresh for every
// REST request and every connection. Starts disconnected; nothing runs until Run.
ClientPtr New(std::string_view baseURL, TokenFunc token, base::Logger log,
              ClientOptions options = {});

// The WebSocket address rule, shared with the hub's pass-through route.
std::string WebSocketURLFor(std::string_view baseURL, std::string_view wsPath);

}  // namespace tarvel::ha
