/*
 * One detached thread runs an epoll loop that serves three kinds of work: fd watchers, timers and
 * posted functions. Each pass first works out a timeout under mu and waits in epoll_wait. It then
 * runs the watchers of ready fds, then drains every due timer and every posted function, taking mu
 * only to pop each one. An eventfd in the epoll set lets other threads cut the wait short after
 * they post or add a timer. The watchers map is touched only from the loop thread, so it needs no
 * lock.
 */
#include "plugins/loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace tarvel::plugins {

struct EventLoop::Impl {
  int epoll = -1;
  int wake = -1;
  std::thread::id thread;

  std::mutex mu;
  std::deque<std::function<void()>> posted;                              // guarded by mu
  // Keyed by deadline and id, so equal deadlines fire in creation order and keys never collide;
  // timerAt maps an id back to its key for Cancel.
  std::map<std::pair<Clock::time_point, TimerId>, std::function<void()>> timers;  // guarded by mu
  std::map<TimerId, Clock::time_point> timerAt;                           // guarded by mu
  TimerId nextTimer = 1;                                                  // guarded by mu

  // Loop thread only.
  std::map<int, std::shared_ptr<std::function<void(std::uint32_t)>>> watchers;

  void wakeUp() {
    std::uint64_t one = 1;
    // Adds to the eventfd counter. A non-blocking write can only fail when the counter is near its
    // maximum, and then a wakeup is already pending.
    ssize_t n = ::write(wake, &one, sizeof one);
    (void)n;
  }

  void run() {
    epoll_event events[64];
    for (;;) {
      // -1 makes epoll_wait block until some fd, the eventfd included, is ready.
      int timeout = -1;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (!posted.empty()) {
          timeout = 0;
        } else if (!timers.empty()) {
          // Rounds up so that the loop never wakes before the earliest deadline; 2.3 ms left gives
          // 3. A deadline already past gives 0, and the wait is capped at 60 s.
          auto left = std::chrono::ceil<std::chrono::milliseconds>(timers.begin()->first.first - Clock::now());
          timeout = static_cast<int>(std::max<std::int64_t>(0, std::min<std::int64_t>(left.count(), 60000)));
        }
      }
      int n = ::epoll_wait(epoll, events, 64, timeout);
      // On EINTR, n stays negative and the event loop below is skipped. Any other error is treated
      // as no events, so timers and posts still run.
      if (n < 0 && errno != EINTR) n = 0;
      for (int i = 0; i < n; i++) {
        int fd = events[i].data.fd;
        if (fd == wake) {
          std::uint64_t count;
          // One read resets the eventfd counter to zero, however many wakeUps piled up.
          ssize_t r = ::read(wake, &count, sizeof count);
          (void)r;
          continue;
        }
        auto it = watchers.find(fd);
        if (it == watchers.end()) continue;
        // The copy keeps the callable alive even if Unwatch erases its map entry during the call.
        std::shared_ptr<std::function<void(std::uint32_t)>> fn = it->second;  // may unwatch itself
        guarded([&] { (*fn)(events[i].events); });
      }
      // Due timers go before posted functions. The queues are checked again after every callback,
      // so work a callback posts runs in this same pass.
      for (;;) {
        std::function<void()> fn;
        {
          std::lock_guard<std::mutex> lock(mu);
          if (!timers.empty() && timers.begin()->first.first <= Clock::now()) {
            fn = std::move(timers.begin()->second);
            // The id leaves timerAt together with the timer, so a later Cancel of a fired id does
            // nothing.
            timerAt.erase(timers.begin()->first.second);
            timers.erase(timers.begin());
          } else if (!posted.empty()) {
            fn = std::move(posted.front());
            posted.pop_front();
          } else {
            break;
          }
        }
        // Runs without mu, so the callback may post, add or cancel timers itself.
        guarded(fn);
      }
    }
  }

  // A callback that throws loses its own work, never the loop.
  template <typename F>
  static void guarded(F&& fn) {
    try {
      fn();
    } catch (...) {
    }
  }
};

EventLoop& EventLoop::Get() {
  // Allocated once and never deleted, so no destructor runs at exit under the detached thread.
  static EventLoop* const loop = new EventLoop();
  return *loop;
}

EventLoop::EventLoop() : impl_(new Impl()) {
  impl_->epoll = ::epoll_create1(EPOLL_CLOEXEC);
  impl_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = impl_->wake;
  ::epoll_ctl(impl_->epoll, EPOLL_CTL_ADD, impl_->wake, &ev);
  std::thread t([impl = impl_] { impl->run(); });
  impl_->thread = t.get_id();
  t.detach();
}

bool EventLoop::InLoop() const { return std::this_thread::get_id() == impl_->thread; }

void EventLoop::Post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->posted.push_back(std::move(fn));
  }
  // From the loop thread, no wakeup is needed: the drain loop reaches the new entry before the
  // next wait.
  if (!InLoop()) impl_->wakeUp();
}

bool EventLoop::Watch(int fd, std::uint32_t events, std::function<void(std::uint32_t)> fn) {
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  if (::epoll_ctl(impl_->epoll, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
  // An fd already in the epoll set fails EPOLL_CTL_ADD, so a second Watch of it returns false and
  // keeps the first callback.
  impl_->watchers[fd] = std::make_shared<std::function<void(std::uint32_t)>>(std::move(fn));
  return true;
}

void EventLoop::Unwatch(int fd) {
  if (impl_->watchers.erase(fd) > 0) ::epoll_ctl(impl_->epoll, EPOLL_CTL_DEL, fd, nullptr);
}

EventLoop::TimerId EventLoop::After(Clock::duration d, std::function<void()> fn) {
  TimerId id;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Ids start at 1 and only grow under mu, so an id is never handed out twice.
    id = impl_->nextTimer++;
    Clock::time_point at = Clock::now() + d;
    impl_->timers.emplace(std::make_pair(at, id), std::move(fn));
    impl_->timerAt[id] = at;
  }
  if (!InLoop()) impl_->wakeUp();
  return id;
}

void EventLoop::Cancel(TimerId id) {
  // An unknown or already fired id is a no-op. A timer that the loop has already popped still
  // runs, even if it is cancelled meanwhile.
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->timerAt.find(id);
  if (it == impl_->timerAt.end()) return;
  impl_->timers.erase(std::make_pair(it->second, id));
  impl_->timerAt.erase(it);
}

}  // namespace tarvel::plugins
