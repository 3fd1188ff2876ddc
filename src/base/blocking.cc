/*
 * Lets code report that it may block, and calls a process-wide hook when that happens inside a
 * NonBlockingScope on the same thread. Scopes nest through a per-thread counter. The hook is
 * swapped as a shared pointer under a mutex and copied before it is called, so a replacement made
 * during a call does not affect the running one.
 */
#include "base/blocking.h"

#include <memory>
#include <mutex>

namespace tarvel::base {

namespace {

thread_local int scopes = 0;

std::mutex hookMu;
std::shared_ptr<const BlockingHook> hook;  // guarded by hookMu

}  // namespace

NonBlockingScope::NonBlockingScope() { scopes++; }
NonBlockingScope::~NonBlockingScope() { scopes--; }

void MayBlock(std::string_view what) {
  if (scopes == 0) return;
  std::shared_ptr<const BlockingHook> h;
  {
    std::lock_guard<std::mutex> lock(hookMu);
    h = hook;
  }
  // The copied hook runs outside hookMu, so the hook may call SetBlockingHook itself.
  if (h && *h) (*h)(what);
}

void SetBlockingHook(BlockingHook h) {
  auto made = std::make_shared<const BlockingHook>(std::move(h));
  std::lock_guard<std::mutex> lock(hookMu);
  hook = std::move(made);
}

}  // namespace tarvel::base
