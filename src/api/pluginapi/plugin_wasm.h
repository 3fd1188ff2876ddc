// The WebAssembly plugin host. A "wasm" plugin's module runs inside the hub's process on
// the project's interpreter (base/wasm), one store per running instance, with WASI
// preview 1 (wasi.h) and nothing of the host: no file system, no network, no arguments,
// no token. Its one way to the hub is the host module "tarvel":
//
//   call(ptr i32, len i32) -> i32   runs the request {op, args, correlation} at
//                                   [ptr, ptr+len) of the module's memory and keeps
//                                   its reply; returns the reply's length
//   take(ptr i32)                   writes the kept reply at ptr (nothing when it does
//                                   not fit in memory) and forgets it
//
// Requests go through answerCall (pluginapi.h), the very dispatch that serves process
// plugins on the loopback route, so a module sees the same operations, permissions,
// budgets and error codes. A reply is one JSON object with its keys in byte order at
// every depth: {"result": VALUE}, or {"error": {"code", "message", "status"}} with the
// HTTP status the route would have answered. call itself never fails; what it refuses
// comes back as an error reply: a request over 262144 bytes (413 "a call is at most
// 256 KB"), a range outside memory (400 "the call is outside the module's memory"), a
// request that is not {op, args} (400 "body must be {op, args}"), a reply over 4194304
// bytes (500 "failed" "the result is too large for a wasm plugin"). Every operation but
// inbox.poll has 30 s.
//
// An instance gets the plugin's id and version as TARVEL_PLUGIN_ID and
// TARVEL_PLUGIN_VERSION (its whole environment), an empty standard input, the real clocks
// and sleep, and random bytes from the system's secure source. Its memory may grow to
// MemoryMB × 16 pages of 64 KiB (128 MB when MemoryMB is 0). Both output streams go
// through one pipe to drainPluginOutput, into the plugin's log at level "info" with op
// "stdout". Modules are compiled once per program run, in wasm::ModuleCache::Shared()
// by the SHA-256 of their bytes, however often the plugin restarts.
//
// Threads: each instance has a run thread ("wasm-run") that instantiates the module and
// runs its "_start", and on which every operation the module calls runs, and an output
// reader ("wasm-out"). Both end with the instance.
#pragma once

#include <string>

#include "base/context.h"
#include "base/result.h"
#include "plugins/manager.h"

namespace tarvel::api {

class Server;

// Starts the module at modulePath for the session under a child of ctx. Errors: the
// module file's read error; "not a WebAssembly module Core can run: " with the
// decoder's text. Everything later (an import other than WASI's and "tarvel", a memory
// over the limit, a data segment outside memory, a trap) ends the instance and is what
// Wait returns.
//
// The returned Process: Kill cancels the instance's context, which stops running code at
// its next loop iteration or call and wakes a sleep. Wait gives the run's end: "the
// module exited" for exit code 0, "exit status N" for another, the trap's or the
// instantiation's error, "context canceled" once killed, OK when "_start" returned.
// s must outlive the Process.
base::Result<plugins::ProcessPtr> launchWasmPlugin(Server& s, const base::Context& ctx,
                                                   const plugins::SessionPtr& session, const std::string& modulePath,
                                                   const plugins::Limits& limits);

}  // namespace tarvel::api
