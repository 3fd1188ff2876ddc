// The program's asynchronous building blocks outside any one socket: the network threads
// that every socket runs on, one-shot timers that fire on them, and bounded pools of
// worker threads for work that may block.
//
// The network threads are fixed for the life of the process, one per core the process
// may run on (its CPU affinity), each with its own event loop; a connection stays on the
// thread that accepted it. Nothing that runs on a network thread may block: no sleeping,
// no waiting for another thread, no file or outgoing network call that can take long.
// Work that may block goes to a WorkerPool (the HTTP server's own for request handlers,
// see ResponseWriter::Proceed in http.h).
//
// Thread-safe: every function here may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace tarvel::base {

// How many network threads the process has (starting them on first use).
std::size_t NetworkThreadCount();

// True on one of the network threads.
bool OnNetworkThread();

// Runs fn once on a network thread after d, unless the returned cancel operation ran
// first. fn runs on the calling thread's own loop when called from a network thread,
// else on one of them; it must not block. A fn that throws is stopped there. Once cancel
// has returned, fn does not start (it may already be running on its thread). Cancel may
// be called from any thread, more than once, and after fn ran.
std::function<void()> After(std::chrono::milliseconds d, std::function<void()> fn);

// Runs fn soon on a network thread (the caller's own loop on a network thread). fn must
// not block.
void Post(std::function<void()> fn);

// Threads for work that may block: started on demand up to max_threads, kept while idle
// down to min_threads (idle ones end after `idle`), and at most queue_limit pieces of
// work waiting beyond the busy threads. Work runs in the order it was submitted; a
// piece of work that throws is stopped there and the thread goes on.
class WorkerPool {
 public:
  struct Options {
    std::size_t min_threads = 4;
    std::size_t max_threads = 64;
    std::chrono::milliseconds idle{30000};
    std::size_t queue_limit = 4096;
  };

  explicit WorkerPool(Options o);
  ~WorkerPool();  // StopAndWait
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues fn; false (and fn dropped) when queue_limit pieces already wait or the pool
  // has stopped.
  bool Submit(std::function<void()> fn);

  // Runs what is queued, refuses new work, and returns once every thread has ended.
  // Safe to call twice; must not be called from one of the pool's own threads.
  void StopAndWait();

  // Threads alive now, and pieces of work running or queued.
  std::size_t threads() const;
  std::size_t pending() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// A process-wide pool for blocking work that belongs to no server (in-process requests,
// see ResponseWriter::Proceed).
WorkerPool& SharedWorkers();

}  // namespace tarvel::base
