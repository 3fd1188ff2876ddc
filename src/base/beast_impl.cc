// The one translation unit that compiles Asio and Beast themselves; every other file
// builds against them with BOOST_ASIO_SEPARATE_COMPILATION and
// BOOST_BEAST_SEPARATE_COMPILATION (set for the base library in its CMakeLists.txt).
// It also starts the network threads (net_detail.h).
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>

#include <sched.h>

#include <atomic>
#include <thread>

#include "base/net_detail.h"

namespace tarvel::base::detail {

namespace {

thread_local boost::asio::io_context* tl_loop = nullptr;
thread_local int tl_index = -1;

// One thread per core the process may run on.
std::size_t CoreCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  unsigned hc = std::thread::hardware_concurrency();
  return hc > 0 ? hc : 1;
}

std::atomic<std::size_t> next_loop{0};

}  // namespace

NetPool::NetPool() : n_(CoreCount()) {
  ios_ = new boost::asio::io_context*[n_];
  for (std::size_t i = 0; i < n_; ++i) {
    // One thread per loop: the hint lets Asio skip what only several threads need.
    auto* io = new boost::asio::io_context(1);
    ios_[i] = io;
    std::thread([io, i] {
      tl_loop = io;
      tl_index = static_cast<int>(i);
      auto guard = boost::asio::make_work_guard(*io);
      for (;;) {
        try {
          io->run();
          break;
        } catch (...) {
          // A completion handler threw; keep the thread serving the others.
        }
      }
    }).detach();
  }
}

NetPool& NetPool::Get() {
  static NetPool* pool = new NetPool();  // never destroyed, see net_detail.h
  return *pool;
}

std::size_t NetPool::NextIndex() { return next_loop.fetch_add(1, std::memory_order_relaxed) % n_; }

boost::asio::io_context* NetPool::Current() { return tl_loop; }

int NetPool::CurrentIndex() { return tl_index; }

boost::asio::io_context& NetIo() {
  NetPool& p = NetPool::Get();
  if (auto* io = NetPool::Current()) return *io;
  return p.Next();
}

}  // namespace tarvel::base::detail
