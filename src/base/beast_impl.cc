// The one translation unit that compiles Asio and Beast themselves; every other file
// builds against them with BOOST_ASIO_SEPARATE_COMPILATION and
// BOOST_BEAST_SEPARATE_COMPILATION (set for the base library in its CMakeLists.txt).
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>

#include <algorithm>
#include <thread>
#include <vector>

#include "base/net_detail.h"

namespace tarvel::base::detail {

boost::asio::io_context& NetIo() {
  // Never destroyed: network threads may still run while static objects go away.
  static boost::asio::io_context* io = [] {
    unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    auto* ctx = new boost::asio::io_context(static_cast<int>(n));
    for (unsigned i = 0; i < n; ++i) {
      std::thread([ctx] {
        auto guard = boost::asio::make_work_guard(*ctx);
        for (;;) {
          try {
            ctx->run();
            break;
          } catch (...) {
            // A completion handler threw; keep the thread serving the others.
          }
        }
      }).detach();
    }
    return ctx;
  }();
  return *io;
}

}  // namespace tarvel::base::detail
