// Blocking byte-stream connections: the interface the node transport layers stack on
// one another (a TCP socket, the encrypted tunnel over it, a node-protocol session over
// that), and its implementation over a POSIX socket with loopback TCP dialling,
// listening and socket pairs for tests.
//
// Read returns how many bytes it put into p, at least 1, or 0 at end of stream; errors
// carry a code a caller can branch on: "deadline_exceeded" ("i/o timeout", the read or
// write deadline passed; the connection stays usable), "unexpected_eof" (a stream ended
// inside a unit that was being read), "closed_pipe" (writing after a half-close).
//
// Thread-safe: one reader and one writer may use a connection at the same time, and
// Close may be called from any thread to wake both.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/result.h"

namespace tarvel::base {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

Error DeadlineExceededError();  // "i/o timeout", code "deadline_exceeded"
Error UnexpectedEofError();     // "unexpected EOF", code "unexpected_eof"
Error ClosedPipeError();        // "io: read/write on closed pipe", code "closed_pipe"

class NetConn {
 public:
  virtual ~NetConn() = default;
  // Up to n bytes into p; 0 at end of stream.
  virtual Result<std::size_t> Read(char* p, std::size_t n) = 0;
  // All of p, or an error.
  virtual Status Write(std::string_view p) = 0;
  // All of parts in order, as Write of their concatenation would. The default joins
  // them first; a socket hands them to the kernel in one gathering call.
  virtual Status WriteParts(std::span<const std::string_view> parts);
  // As Read, handing the bytes over as a view instead of copying them: a view of the
  // connection's own buffer where it keeps one (the encrypted tunnel), else of scratch,
  // which the default reads into (resizing it to n). The view stays valid until the next
  // read of the connection or change of scratch.
  virtual Result<std::string_view> ReadView(std::string& scratch, std::size_t n);
  // Ends both directions and wakes blocked calls. Safe to call more than once.
  virtual Status Close() = 0;
  // Ends the sending direction; connections without a half-close close.
  virtual Status CloseWrite() = 0;
  // No deadline (nullopt) waits for ever. A deadline set while a call waits applies to it.
  virtual void SetReadDeadline(Deadline d) = 0;
  virtual void SetWriteDeadline(Deadline d) = 0;
  void SetDeadline(Deadline d) {
    SetReadDeadline(d);
    SetWriteDeadline(d);
  }
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
};
using NetConnPtr = std::shared_ptr<NetConn>;

// Reads exactly n bytes. End of stream before the first byte gives Ok with *got == 0
// when got is given (else "unexpected EOF"); after some bytes, "unexpected EOF".
Status ReadFull(NetConn& c, char* p, std::size_t n, std::size_t* got = nullptr);

// A connection over a connected socket descriptor, which it owns.
NetConnPtr FdConn(int fd);
// Two connected ends of a Unix stream socket pair.
Result<std::pair<NetConnPtr, NetConnPtr>> SocketPair();
// A TCP connection to host:port (a numeric loopback address in this system's tests).
Result<NetConnPtr> DialTcp(std::string_view host, int port);
// As DialTcp, giving up with the context's error when ctx ends before the connection is made.
Result<NetConnPtr> DialTcp(const Context& ctx, std::string_view host, int port);
// As DialTcp over sock, a new TCP socket it takes over (one made elsewhere, such as in
// another network namespace).
Result<NetConnPtr> DialTcpWith(const Context& ctx, int sock, std::string_view host, int port);

// A listening TCP socket on 127.0.0.1.
class TcpListener {
 public:
  // port 0 picks a free one.
  static Result<std::unique_ptr<TcpListener>> Listen(int port = 0);
  // As Listen on sock, a new TCP socket it takes over (one made elsewhere, such as in
  // another network namespace).
  static Result<std::unique_ptr<TcpListener>> ListenWith(int sock, int port = 0);
  ~TcpListener();
  int port() const { return port_; }
  // Waits for the next connection; fails once Close has been called.
  Result<NetConnPtr> Accept();
  void Close();

 private:
  TcpListener(int fd, int port) : fd_(fd), port_(port) {}
  int fd_;
  int port_;
};

}  // namespace tarvel::base
