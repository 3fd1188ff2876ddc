// The one thread that runs every process plugin: it starts them (so that a plugin's
// parent-death signal, bound to the thread that started it, fires only when the program
// ends), waits for them through their process descriptors, drains their output and
// keeps the supervision's timers. A running process plugin costs the hub no thread of
// its own.
//
// Callbacks run on the loop thread, one at a time, and must not block: no waiting for
// a process, no lock held across a call out to a plugin. The loop lives as long as the
// program; it is never destroyed, so it may keep running while the program exits.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>

namespace tarvel::plugins {

class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;
  using TimerId = std::uint64_t;

  static EventLoop& Get();

  // Runs fn on the loop thread, soon (at once, in order, when called from the loop).
  void Post(std::function<void()> fn);
  // Runs fn on the loop thread and returns what it returned; fn itself when called from
  // the loop thread.
  template <typename F>
  auto Call(F fn) -> decltype(fn()) {
    if (InLoop()) return fn();
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    Post([&task] { task(); });
    return result.get();
  }
  bool InLoop() const;

  // Calls fn(revents) on the loop thread whenever fd is ready for events (EPOLLIN, ...),
  // until Unwatch. fd stays the caller's; Unwatch it before closing it. Both only from
  // the loop thread.
  bool Watch(int fd, std::uint32_t events, std::function<void(std::uint32_t)> fn);
  void Unwatch(int fd);

  // Calls fn once on the loop thread after d, unless cancelled first. Thread-safe.
  TimerId After(Clock::duration d, std::function<void()> fn);
  void Cancel(TimerId id);

 private:
  EventLoop();
  struct Impl;
  Impl* impl_;
};

}  // namespace tarvel::plugins
