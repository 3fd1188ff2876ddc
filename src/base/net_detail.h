// Shared pieces of the network layers, for the .cc files of src/base only: the
// process-wide network threads, each with its own io_context. Holds no Asio or Beast
// header; the io_context is only declared.
#pragma once

#include <cstddef>

#include "base/http.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace tarvel::base::detail {

// The network threads: NetworkThreadCount() io_contexts, each run by exactly one thread
// for the life of the process (never destroyed: those threads may still run while
// static objects go away). Since each loop has one thread, the handlers of one
// io_context never run concurrently, and objects that live on one loop need no strand.
class NetPool {
 public:
  static NetPool& Get();

  std::size_t size() const { return n_; }
  boost::asio::io_context& Io(std::size_t i) const { return *ios_[i]; }
  // The loops in turn, for spreading new sockets and timers over the threads.
  boost::asio::io_context& Next() { return Io(NextIndex()); }
  std::size_t NextIndex();
  // The calling thread's loop index, or -1 off the network threads.
  static int CurrentIndex();
  // The calling thread's loop, or nullptr off the network threads.
  static boost::asio::io_context* Current();

 private:
  NetPool();
  std::size_t n_ = 0;
  boost::asio::io_context** ios_ = nullptr;
};

// The calling network thread's loop, else the next one in turn.
boost::asio::io_context& NetIo();

// Runs next(w, req) as a later stage of a request: a crash (an exception) is answered by
// req.on_crash when set, else by AnswerCrash.
void RunStage(ResponseWriter& w, Request& req, const Handler& next);
// 500 "Internal Server Error" as plain text when nothing of the reply went out, else Abort.
void AnswerCrash(ResponseWriter& w);
// 503 with "Retry-After: 1" when nothing of the reply went out, else Abort.
void AnswerOverloaded(ResponseWriter& w);

}  // namespace tarvel::base::detail
