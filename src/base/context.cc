/*
 * Gives each Context a shared State that holds a done flag, an optional steady-clock deadline and
 * the callbacks to run at the end. A child registers a callback on its parent's State, so the
 * parent's Finish ends the child too, and the child takes the earlier of the two deadlines. Done
 * and WaitFor notice deadlines lazily, and a single detached timer thread also fires them, so
 * OnDone callbacks run even with no waiter. Finish is where a State ends: it wakes waiters and
 * runs callbacks after releasing the lock.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/blocking.h"

namespace tarvel::base {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;             // guarded by mu
  bool deadline_hit = false;     // guarded by mu
  // Written only in makeChild before the State reaches any other thread, which is why it is read
  // without taking mu.
  std::optional<Clock::time_point> deadline;  // set before sharing
  std::map<CallbackId, std::function<void()>> callbacks;  // guarded by mu
  CallbackId next_id = 1;        // guarded by mu
  std::shared_ptr<State> parent;
  CallbackId parent_cb = 0;

  // Marks the state done and runs callbacks outside the lock.
  void Finish(bool by_deadline) {
    std::map<CallbackId, std::function<void()>> cbs;
    {
      std::lock_guard<std::mutex> lock(mu);
      // A second Finish returns here, for example a cancel after the deadline or the parent's
      // callback after a cancel. So callbacks run at most once and the first reason recorded
      // stays.
      if (done) return;
      done = true;
      deadline_hit = by_deadline;
      // Swapping moves every callback out under the lock, so a callback may call OnDone,
      // RemoveCallback or cancel on this same context without deadlocking on mu.
      cbs.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : cbs) fn();
  }

  // Checks the deadline lazily; waiting threads call this.
  bool CheckDone() {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (done) return true;
      if (!deadline || Clock::now() < *deadline) return false;
    }
    Finish(true);
    return true;
  }
};

namespace {

// One thread that fires deadlines, so that callbacks run even if nobody waits.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // never destroyed: threads may still use it
    return *t;
  }
  void Add(Context::Clock::time_point at, std::weak_ptr<Context::State> s) {
    std::lock_guard<std::mutex> lock(mu_);
    pending_.emplace(at, std::move(s));
    cv_.notify_one();
  }

 private:
  DeadlineTimer() {
    std::thread([this] { Loop(); }).detach();
  }
  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (pending_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = pending_.begin();
      if (Context::Clock::now() < it->first) {
        // wait_until also wakes on the notify from Add, so a newly added earlier deadline is
        // picked up on the next pass.
        cv_.wait_until(lock, it->first);
        continue;
      }
      // The weak pointer lets a context be freed before its deadline; an expired entry is then
      // simply dropped.
      auto s = it->second.lock();
      pending_.erase(it);
      // The lock is dropped because CheckDone runs callbacks, and those may create new deadline
      // contexts, which call Add.
      lock.unlock();
      if (s) s->CheckDone();
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<Context::State>> pending_;  // guarded by mu_
};

std::shared_ptr<Context::State> makeChild(const std::shared_ptr<Context::State>& parent,
                                          std::optional<Context::Clock::time_point> deadline) {
  auto s = std::make_shared<Context::State>();
  // Example: the parent's deadline is in 5s and the child asks for 10s, so the child gets 5s. A
  // WithCancel child with no deadline also inherits the 5s.
  if (parent && parent->deadline && (!deadline || *parent->deadline < *deadline))
    deadline = parent->deadline;
  s->deadline = deadline;
  if (parent) {
    s->parent = parent;
    std::weak_ptr<Context::State> weak = s;
    bool parent_done = false;
    {
      std::lock_guard<std::mutex> lock(parent->mu);
      // The done check and the registration share one lock, so the parent cannot end between them
      // and leave the child live.
      if (parent->done) {
        parent_done = true;
      } else {
        s->parent_cb = parent->next_id++;
        parent->callbacks.emplace(s->parent_cb, [weak] {
          if (auto c = weak.lock()) {
            bool by_deadline;
            {
              // The reason is read from the parent, so a child ended by its parent's deadline
              // reports deadline_exceeded.
              std::lock_guard<std::mutex> l(c->parent->mu);
              by_deadline = c->parent->deadline_hit;
            }
            c->Finish(by_deadline);
          }
        });
      }
    }
    if (parent_done) {
      bool by_deadline;
      {
        std::lock_guard<std::mutex> l(parent->mu);
        by_deadline = parent->deadline_hit;
      }
      s->Finish(by_deadline);
    }
  }
  // Registered even when the deadline came from the parent, so the child's own OnDone callbacks
  // fire at that time.
  if (deadline) DeadlineTimer::Get().Add(*deadline, s);
  return s;
}

std::function<void()> cancelFn(const std::shared_ptr<Context::State>& s) {
  std::weak_ptr<Context::State> weak = s;
  return [weak] {
    auto c = weak.lock();
    if (!c) return;
    // Removing the parent's entry after Finish keeps a long-lived parent from piling up callbacks
    // for children that were already cancelled.
    c->Finish(false);
    if (c->parent) {
      std::lock_guard<std::mutex> lock(c->parent->mu);
      c->parent->callbacks.erase(c->parent_cb);
    }
  };
}

}  // namespace

Context Context::Background() {
  // It has no deadline and no cancel function, so it never ends; every Background() call shares
  // this one State.
  static std::shared_ptr<State> bg = std::make_shared<State>();
  return Context(bg);
}

std::pair<Context, std::function<void()>> Context::WithCancel(const Context& parent) {
  auto s = makeChild(parent.s_, std::nullopt);
  return {Context(s), cancelFn(s)};
}

std::pair<Context, std::function<void()>> Context::WithDeadline(const Context& parent,
                                                                 Clock::time_point deadline) {
  auto s = makeChild(parent.s_, deadline);
  return {Context(s), cancelFn(s)};
}

std::pair<Context, std::function<void()>> Context::WithTimeout(const Context& parent,
                                                                Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

bool Context::Done() const { return s_->CheckDone(); }

bool Context::WaitFor(Clock::duration d) const {
  MayBlock("context wait");
  // until ends this wait only; the loop below sleeps until whichever comes first, until or the
  // context deadline.
  auto until = Clock::now() + d;
  std::unique_lock<std::mutex> lock(s_->mu);
  for (;;) {
    if (s_->done) return false;
    auto now = Clock::now();
    if (s_->deadline && now >= *s_->deadline) {
      lock.unlock();
      s_->Finish(true);
      return false;
    }
    if (now >= until) return true;
    auto wake = until;
    if (s_->deadline && *s_->deadline < wake) wake = *s_->deadline;
    s_->cv.wait_until(lock, wake);
  }
}

void Context::Wait() const {
  while (WaitFor(std::chrono::hours(1))) {
  }
}

Status Context::Err() const {
  if (!Done()) return Ok();
  std::lock_guard<std::mutex> lock(s_->mu);
  if (s_->deadline_hit) return Error::Code("deadline_exceeded", "context deadline exceeded");
  return Error::Code("canceled", "context canceled");
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return s_->deadline; }

std::optional<Context::Clock::duration> Context::Remaining() const {
  if (!s_->deadline) return std::nullopt;
  auto left = *s_->deadline - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

Context::CallbackId Context::OnDone(std::function<void()> fn) const {
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    if (!s_->done) {
      CallbackId id = s_->next_id++;
      s_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  // Already ended: fn runs now on the caller's thread and 0 is returned. 0 is never issued as an
  // id because next_id starts at 1, so RemoveCallback(0) erases nothing.
  fn();
  return 0;
}

void Context::RemoveCallback(CallbackId id) const {
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->callbacks.erase(id);
}

}  // namespace tarvel::base
