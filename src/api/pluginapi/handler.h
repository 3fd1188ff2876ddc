// The contract of a Plugin API operation handler, and the handler table that carries it.
//
// A handler gets the call's context, the calling plugin's session and its argument
// object (never null) and answers with its result value or an error. Refusals are
// operation errors (opErr in pluginapi.h: a code of the status table and one sentence);
// any other error answers 500 "failed" with its text; an exception is caught by the
// dispatcher and answers "failed" "the operation failed inside Tarvel". The dispatcher has
// checked the operation's existence, the plugin's tier, its call budget and its
// permission before the handler runs, and counts and logs the call after it; a handler
// never does either itself.
//
// Every operation is one of two kinds, and its entry in the table says which:
//
// - A read (OpKind::kRead) only reads memory: the home-state store, the live engine, the
//   plugin runtime's records and a session's loaded storage. It is answered on the
//   network thread that read the request, so it must never wait: no file, no outgoing
//   call, no Context wait, no sleep, and no lock that anyone holds over such work. It may
//   take the short locks of the in-memory readers (the store's, the live engine's, the
//   plugin manager's), which are never held while their owner waits. Where a read cannot
//   be answered from memory at this moment (a plugin's storage not loaded yet, or its lock
//   held by a write that is being saved), its writer answers kWouldBlock before writing
//   anything, and the dispatcher runs the handler on the worker pool instead. A read may
//   have a writer (OpWriter) that writes the result value straight into the reply; its
//   bytes are exactly those of the handler's value. The reads are: home.get, rooms.list,
//   room.get, entities.list, relations.list, scenes.list, devices.list, device.get,
//   state.get, capabilities.match, presence.rooms (the world), settings.get,
//   storage.get and storage.list (the platform; storage.get, storage.list, rooms.list and
//   devices.list with writers).
//
// - Everything else may block (OpKind::kBlocking) and runs on the HTTP server's worker
//   pool, or on the caller's own thread for the other callers (a WebAssembly instance's
//   run thread, a skill, a plugin view): net.fetch, device actions, backups, fp.wait and
//   every operation that writes a file or calls out, and history.daily (the
//   intelligence's daily summaries). Such a handler may wait, but only under its context: the call's deadline (30 s after it started, but for inbox.poll)
//   stands in that context, made only for operations of this kind. It takes whatever
//   locks it needs itself and never calls out while holding one.
//
// Handlers run on any thread, several at once, for the same plugin too.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "plugins/manager.h"

namespace tarvel::plugins {
struct OpSpec;
}

namespace tarvel::api {

struct OpSamples;

// One operation: (context, the calling plugin's session, its argument object, never
// null) to its result value or an error.
using OpHandler =
    std::function<base::Result<base::Json>(const base::Context& ctx, plugins::Session& session, const base::Json& args)>;

// Writes a read's result value straight into w, byte for byte what the handler's value
// would be. An error (a refusal, or kWouldBlock) only before anything is written.
using OpWriter = std::function<base::Status(plugins::Session& session, const base::Json& args, base::JsonWriter& w)>;

enum class OpKind { kBlocking, kRead };

// The code of the error by which a read's writer says it cannot answer without waiting.
inline constexpr std::string_view kWouldBlock = "would_block";
base::Error wouldBlock();

// An entry of the handler table. Made from a handler it is a blocking operation; readOp
// makes a read.
struct Op {
  Op() = default;
  template <typename F>
    requires(!std::is_same_v<std::decay_t<F>, Op> &&
             std::is_invocable_r_v<base::Result<base::Json>, F&, const base::Context&, plugins::Session&,
                                   const base::Json&>)
  Op(F handler) : handler(std::move(handler)) {}  // NOLINT: a handler is a blocking Op

  OpHandler handler;
  OpKind kind = OpKind::kBlocking;
  OpWriter write;  // reads only; may be empty
  // Set when the server's table is built, so that a call looks nothing else up: the
  // operation's catalog entry and its latency samples. The gateway asks the catalog and
  // the latency ring itself while they are null.
  const plugins::OpSpec* spec = nullptr;
  OpSamples* timing = nullptr;

  bool read() const { return kind == OpKind::kRead; }
  base::Result<base::Json> operator()(const base::Context& ctx, plugins::Session& session,
                                      const base::Json& args) const {
    return handler(ctx, session, args);
  }
};

// A read, with its straight writer when it has one.
inline Op readOp(OpHandler handler, OpWriter write = nullptr) {
  Op op;
  op.handler = std::move(handler);
  op.kind = OpKind::kRead;
  op.write = std::move(write);
  return op;
}

using OpTable = std::map<std::string, Op, std::less<>>;

}  // namespace tarvel::api
