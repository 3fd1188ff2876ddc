// Marks where a thread may wait, so that code which must never wait can be checked.
//
// Code that may hold its thread for a while (a call of the outgoing HTTP client, a file
// read or write, a wait on a Context, a lock that is held over such work) calls MayBlock
// with a short name of what it does. Normally that is a check of one thread-local flag.
// Inside a NonBlockingScope (the Plugin API runs its read operations in one) MayBlock
// reports to the hook that SetBlockingHook installed, for tests that prove a path never
// waits; without a hook it does nothing, so production never pays more than the flag.
//
// Thread-safe: the scope is per thread; the hook is set once, before the code under test
// runs, and stays until it is replaced.
#pragma once

#include <functional>
#include <string_view>

namespace tarvel::base {

// Called where the current thread may wait; what names it ("http client", "file read").
void MayBlock(std::string_view what);

// While one lives on this thread, MayBlock reports to the hook. Scopes nest.
class NonBlockingScope {
 public:
  NonBlockingScope();
  ~NonBlockingScope();
  NonBlockingScope(const NonBlockingScope&) = delete;
  NonBlockingScope& operator=(const NonBlockingScope&) = delete;
};

// The hook MayBlock calls inside a NonBlockingScope (nullptr: none). It runs on the
// thread that would wait, with what MayBlock was given.
using BlockingHook = std::function<void(std::string_view what)>;
void SetBlockingHook(BlockingHook hook);

}  // namespace tarvel::base
