// The Plugin API, version "0.1": the loopback gateway through which running plugins
// reach the hub. POST /plugin-api/v1/call authenticates the caller as a plugin session,
// reads one operation request {op, args, correlation} and hands it to pluginCall, the
// one dispatcher of operations, which checks the operation against the catalog, the
// plugin's tier, its call budget and its permissions, runs the operation's handler,
// counts it and logs failures in the plugin's own log. GET /plugin-api/v1/info tells a
// plugin who it is. The WebAssembly host (plugin_wasm.h) reads the same requests from
// its module's memory and runs them through the same answerCall as the HTTP route;
// plugin skills and plugin views call pluginCall too.
//
// Operations come from registrars that each add theirs to the handler table, which the
// server builds once, on first use, by calling them in a fixed order (kRegistrars in
// routes_pluginapi.cc). A new family of operations is a registrar function in its own
// plugin_ops_*.cc, added to that list.
//
// What a handler may do, and which operations are reads answered on the network thread,
// is handler.h's contract. Over HTTP a read is answered on the network thread that read
// the request; every other operation runs on the server's worker pool. A WebAssembly
// instance, a skill and a plugin view run every operation on their own thread.
// inbox.poll's wait for a process plugin's messages is the HTTP route's
// (waitForMessages), and holds no thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/pluginapi/handler.h"
#include "base/context.h"
#include "base/http.h"
#include "base/json.h"
#include "base/result.h"
#include "plugins/manager.h"

namespace tarvel::api {

class Server;

inline constexpr std::string_view kPluginAPIVersion = "0.1";

// The error of an operation: a code that picks the HTTP status (opErrorStatus) and one
// English sentence. Its text is "<code>: <message>"; wrapping it keeps it findable.
base::Error opErr(std::string_view code, std::string message);
struct OpError {
  std::string Code;
  std::string Message;
};
// The operation error inside e, under any wrapping; none for any other error.
std::optional<OpError> asOpError(const base::Error& e);
// The status of an operation error code by the Plugin API's table of twelve; 500 for any
// other code.
int opErrorStatus(std::string_view code);

// The registrars, in the order the handler table calls them.
void worldOps(Server& s, OpTable& t);     // reading the home (plugin_ops_world.cc)
void platformOps(Server& s, OpTable& t);  // the platform's services (plugin_ops_platform.cc)
void contextOps(Server& s, OpTable& t);   // context values, overviews, debug (plugin_ops_context.cc)

// The server's handler table, built on the first call.
const OpTable& handlers(Server& s);

// One operation request as both transports carry it: the body of POST
// /plugin-api/v1/call, and the bytes a WebAssembly plugin hands to its `call` host
// function.
struct CallRequest {
  std::string Op;
  base::Json Args;          // an object; absent or null means no arguments
  std::string Correlation;  // the plugin's own text, copied into its log lines
};

// What a request that cannot be read answers, with the code bad_request and status 400.
inline constexpr std::string_view kBadCallRequest = "body must be {op, args}";

// Reads a request from the first JSON value of bytes (what follows it is ignored; keys
// match without regard to case, unknown ones are skipped): an object whose op is a
// non-empty text, whose args is an object or null and whose correlation is a text. Any
// other bytes give the operation error bad_request kBadCallRequest.
base::Result<CallRequest> decodeCallRequest(std::string_view bytes);

// The answer to one call, whichever transport carries it: the result with status 200,
// or an error's code and message with the status the transport reports.
struct CallAnswer {
  int Status = 200;
  base::Json Result;  // when ok()
  std::string Code;     // otherwise
  std::string Message;  // otherwise
  bool ok() const { return Status == 200; }
};

// The one dispatch of both transports: runs the request through pluginCall. A
// blocking operation (handler.h) runs under a child of ctx that ends at the call's
// deadline, 30 s from its start (inbox.poll under ctx alone, so that a long poll waits as
// long as the operation allows); a read runs under ctx itself, as it never waits. An
// operation error answers its code and message with opErrorStatus; any other error 500
// "failed" with its text. Blocks the calling thread for the whole operation.
CallAnswer answerCall(Server& s, const base::Context& ctx, const plugins::SessionPtr& session, CallRequest call);

// Runs one operation for a plugin after the gateway's checks, in this order: the
// operation exists (a first-party one only for OFFICIAL plugins), the call budget (not
// for inbox.poll, inbox.reply and health.report), net.fetch's network permission, the
// catalog's permission; then the handler, whose crash becomes "failed" "the operation
// failed inside Tarvel". Refusals are operation errors. Counts calls, errors, denials
// and refusals in the plugin's metrics and writes failures (but inbox.poll's) to its log.
base::Result<base::Json> pluginCall(Server& s, const base::Context& ctx, const plugins::SessionPtr& session,
                                    std::string_view op, base::Json args, std::string_view correlation);

// The latency of Plugin API operations: per operation the last 512 samples in
// milliseconds (microsecond resolution). One per process; thread-safe.
struct LatencyRow {
  std::string Op;
  std::int64_t Count = 0;
  double P50Ms = 0;
  double P95Ms = 0;
  std::optional<double> P99Ms;  // only from 100 samples on
};
void jsonFields(base::JsonRecord& r, LatencyRow& x);
// The newest kSlots samples of one operation, written without a lock: a slot is claimed
// by counting.
struct OpSamples {
  static constexpr std::size_t kSlots = 512;
  std::atomic<double> samples[kSlots] = {};
  std::atomic<std::uint64_t> count{0};
  void Record(std::chrono::nanoseconds took);
};
class PerfRing {
 public:
  static constexpr std::size_t kSlots = OpSamples::kSlots;
  void Record(std::string_view op, std::chrono::nanoseconds took) { Of(op).Record(took); }
  // The samples of an operation, made on first use and kept as long as the ring, so that
  // a caller may keep them and record without looking the operation up (the handler
  // table does).
  OpSamples& Of(std::string_view op);
  // One row per operation with samples, by name; percentile p of n sorted samples is
  // s[min(⌊p·n⌋, n−1)].
  std::vector<LatencyRow> Summary() const;

 private:
  OpSamples* find(std::string_view op) const;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::unique_ptr<OpSamples>, std::less<>> rings_;  // guarded by mu_; rings never go
};
PerfRing& perfRing();

// Writes the answer to an error of a request to a plugin (a plugin command, a view
// action): "did not answer in time" is 504 timed_out; a text that begins with codes of
// the table ("unavailable: refused: ...") answers with the last of them and the rest as
// message; any other text is 502 failed.
void writePluginAnswerError(base::ResponseWriter& w, const base::Error& e);

// inbox.poll of a process plugin whose inbox is empty waits up to 25 s for a message.
// waitForMessages says whether this call waits (false: answer it at once) and, when it
// does, suspends the reply and returns at once. Once a message arrives, the wait passes or
// the client goes away, answer runs on a network thread with a writer for the reply
// (but not once the client has gone, so that no message is taken for no one), and the
// reply ends. No thread is held meanwhile.
bool waitForMessages(const plugins::SessionPtr& session, base::ResponseWriter& w, const base::Request& req,
                     std::function<void(base::ResponseWriter&)> answer);

// Arguments, read leniently: a text counts only when it is a JSON string, and is trimmed
// of white space ("" otherwise); a number is a JSON number or a text that begins with
// one (none otherwise).
std::string textArg(const base::Json& args, std::string_view key);
std::optional<double> numberArg(const base::Json& args, std::string_view key);

}  // namespace tarvel::api
