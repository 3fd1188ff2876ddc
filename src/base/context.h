// Cancellation and deadlines for anything that blocks. A Context is a cheap handle
// (copy it freely) onto shared state; cancelling a parent cancels every child. Blocking
// code waits with WaitFor, which returns early once the context ends, and registers
// OnDone callbacks to interrupt what it cannot poll (a socket, a child process).
//
// Thread-safe: any thread may cancel, wait or register callbacks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/result.h"

namespace tarvel::base {

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using CallbackId = std::uint64_t;

  // A context that never ends.
  static Context Background();

  // A child that ends when cancel() is called or the parent ends.
  static std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  // A child that also ends at the deadline (or after the timeout).
  static std::pair<Context, std::function<void()>> WithDeadline(const Context& parent,
                                                                Clock::time_point deadline);
  static std::pair<Context, std::function<void()>> WithTimeout(const Context& parent,
                                                               Clock::duration timeout);

  // True once cancelled or past its deadline.
  bool Done() const;
  // Blocks for up to d; returns false when the context ended first (or had already ended).
  bool WaitFor(Clock::duration d) const;
  // Blocks until the context ends.
  void Wait() const;
  // The reason: "context canceled" (code "canceled") or "context deadline exceeded"
  // (code "deadline_exceeded"); an empty Status while the context is live.
  Status Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // Time left before the deadline, or nullopt without one.
  std::optional<Clock::duration> Remaining() const;

  // Runs fn once when the context ends (at once, on this thread, if it already has).
  // fn runs on the cancelling thread without any context lock held.
  CallbackId OnDone(std::function<void()> fn) const;
  void RemoveCallback(CallbackId id) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace tarvel::base
