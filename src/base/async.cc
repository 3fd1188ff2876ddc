/*
 * Provides the network-thread queries, one-shot timers and fire-and-forget posts on the Asio
 * network loops, and a worker pool that grows and shrinks its own threads. A timer's state is
 * shared by its wait handler and its cancel function, and the timer itself is only touched on its
 * own loop. Pool threads and Submit share State under one mutex: Submit queues work and wakes an
 * idle thread or starts a new one, and threads end once idle too long or once stopped with nothing
 * queued.
 */
#include "base/async.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/crypto.h"
#include "base/net_detail.h"

namespace tarvel::base {

namespace asio = boost::asio;

std::size_t NetworkThreadCount() { return detail::NetPool::Get().size(); }

bool OnNetworkThread() { return detail::NetPool::Current() != nullptr; }

namespace {

struct TimerState {
  explicit TimerState(asio::io_context& io) : timer(io) {}
  asio::steady_timer timer;     // its loop only
  std::atomic<bool> cancelled{false};
  std::function<void()> fn;     // its loop only, once armed
};

}  // namespace

std::function<void()> After(std::chrono::milliseconds d, std::function<void()> fn) {
  auto s = std::make_shared<TimerState>(detail::NetIo());
  s->fn = std::move(fn);
  // Arming is posted to the timer's loop because the steady_timer may only be used there; a cancel
  // that came first makes this a no-op.
  asio::post(s->timer.get_executor(), [s, d] {
    if (s->cancelled) return;
    s->timer.expires_after(d);
    s->timer.async_wait([s](const boost::system::error_code& ec) {
      if (ec || s->cancelled) return;
      // fn is moved out before running, so it runs at most once and is released afterwards.
      std::function<void()> f = std::move(s->fn);
      try {
        f();
      } catch (...) {
        // A timer's work that throws ends there; the loop goes on.
      }
    });
  });
  return [s] {
    // exchange makes only the first cancel post the cleanup; later calls return at once.
    if (s->cancelled.exchange(true)) return;
    asio::post(s->timer.get_executor(), [s] {
      s->timer.cancel();
      s->fn = nullptr;
    });
  };
}

void Post(std::function<void()> fn) {
  asio::post(detail::NetIo(), [fn = std::move(fn)] {
    try {
      fn();
    } catch (...) {
      // As for timers: stopped there.
    }
  });
}

struct WorkerPool::State {
  Options o;
  mutable std::mutex mu;
  std::condition_variable cv, done;
  std::deque<std::function<void()>> queue;  // guarded by mu
  std::size_t threads = 0;                   // guarded by mu
  std::size_t idle = 0;                      // guarded by mu
  std::size_t running = 0;                   // guarded by mu
  bool stop = false;                         // guarded by mu
};

namespace {

// Runs queued work in order until the pool stops with an empty queue, or until a wait times out
// with nothing queued and more than min_threads threads alive.
void Loop(std::shared_ptr<WorkerPool::State> s) {
  std::unique_lock<std::mutex> lock(s->mu);
  for (;;) {
    while (s->queue.empty() && !s->stop) {
      ++s->idle;
      bool timed_out = s->cv.wait_for(lock, s->o.idle) == std::cv_status::timeout;
      --s->idle;
      if (timed_out && s->queue.empty() && s->threads > s->o.min_threads) break;
    }
    // After stop, work still queued is run first; the thread ends only when the queue is empty.
    if (s->queue.empty()) break;
    auto fn = std::move(s->queue.front());
    s->queue.pop_front();
    ++s->running;
    lock.unlock();
    try {
      fn();
    } catch (...) {
      // Work that throws is stopped there; the thread serves the next.
    }
    // The work is released before the lock is taken again, so its destructor runs unlocked.
    fn = nullptr;
    lock.lock();
    --s->running;
  }
  lock.unlock();
  // Per-thread crypto state is released outside the lock; done wakes StopAndWait.
  ReleaseThreadCrypto();
  lock.lock();
  --s->threads;
  s->done.notify_all();
}

}  // namespace

WorkerPool::WorkerPool(Options o) : s_(std::make_shared<State>()) {
  if (o.max_threads == 0) o.max_threads = 1;
  s_->o = o;
}

WorkerPool::~WorkerPool() { StopAndWait(); }

bool WorkerPool::Submit(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(s_->mu);
  if (s_->stop) return false;
  std::size_t busy = s_->threads - s_->idle;
  // The waiting limit grows with free thread slots. With max_threads 64, 10 threads and 4 idle, 6
  // are busy, so up to 4096 + 58 pieces may be queued.
  if (s_->queue.size() >= s_->o.queue_limit + (s_->o.max_threads > busy ? s_->o.max_threads - busy : 0))
    return false;
  s_->queue.push_back(std::move(fn));
  // When at least as many threads are idle as pieces wait, one is woken; otherwise a new thread is
  // started if below max_threads.
  if (s_->idle >= s_->queue.size()) {
    s_->cv.notify_one();
  } else if (s_->threads < s_->o.max_threads) {
    try {
      std::thread([s = s_] { Loop(s); }).detach();
      ++s_->threads;
    } catch (const std::system_error&) {
      // No thread to be had now: the work waits for one that is.
      if (s_->threads == 0) {
        s_->queue.pop_back();
        return false;
      }
    }
  }
  return true;
}

void WorkerPool::StopAndWait() {
  std::unique_lock<std::mutex> lock(s_->mu);
  s_->stop = true;
  s_->cv.notify_all();
  s_->done.wait(lock, [&] { return s_->threads == 0; });
}

std::size_t WorkerPool::threads() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->threads;
}

std::size_t WorkerPool::pending() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->running + s_->queue.size();
}

WorkerPool& SharedWorkers() {
  // Deliberately never destroyed, so it is not torn down while detached threads may still use it
  // at exit.
  static WorkerPool* pool = new WorkerPool(WorkerPool::Options{});  // never destroyed
  return *pool;
}

}  // namespace tarvel::base
