/*
 * Implements NetConn over a POSIX socket descriptor, the default helpers other connections
 * inherit, and IPv4 TCP dialling and loopback listening. SocketConn never blocks inside recv or
 * sendmsg: it calls them non-blocking and, on EAGAIN, polls in slices of at most 100 ms, rereading
 * its deadline under the mutex and its closed flags on each pass, which is how a Close or deadline
 * change from another thread reaches a blocked reader or writer. Close only shuts the socket down;
 * the descriptor is closed when the object is destroyed.
 */
#include "base/netconn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace tarvel::base {

Error DeadlineExceededError() { return Error::Code("deadline_exceeded", "i/o timeout"); }
Error UnexpectedEofError() { return Error::Code("unexpected_eof", "unexpected EOF"); }
Error ClosedPipeError() { return Error::Code("closed_pipe", "io: read/write on closed pipe"); }

// Loops because Read may return fewer bytes than asked; end of stream before the first byte is a
// clean end only when got is given, and any later end means a unit was cut short.
Status ReadFull(NetConn& c, char* p, std::size_t n, std::size_t* got) {
  std::size_t have = 0;
  while (have < n) {
    TRY(std::size_t k, c.Read(p + have, n - have));
    if (k == 0) {
      if (have == 0 && got != nullptr) {
        *got = 0;
        return Ok();
      }
      return UnexpectedEofError();
    }
    have += k;
  }
  if (got != nullptr) *got = n;
  return Ok();
}

Status NetConn::WriteParts(std::span<const std::string_view> parts) {
  std::size_t n = 0;
  for (std::string_view part : parts) n += part.size();
  // One allocation of the summed size, then a single Write of the whole.
  std::string joined;
  joined.reserve(n);
  for (std::string_view part : parts) joined.append(part);
  return Write(joined);
}

Result<std::string_view> NetConn::ReadView(std::string& scratch, std::size_t n) {
  // scratch only grows, so a reused scratch is rarely reallocated; the view covers just the k
  // bytes read.
  if (scratch.size() < n) scratch.resize(n);
  TRY(std::size_t k, Read(scratch.data(), n));
  return std::string_view(scratch.data(), k);
}

namespace {

using SteadyClock = std::chrono::steady_clock;

Error SysError(std::string_view what, int err) {
  return Error(std::string(what) + ": " + std::strerror(err));
}

// "a.b.c.d:port" for IPv4, "" when the call fails, and "unix" for every other family, IPv6
// included.
std::string SockName(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return "";
  if (ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
  }
  return "unix";
}

class SocketConn : public NetConn {
 public:
  explicit SocketConn(int fd) : fd_(fd) {}
  ~SocketConn() override { ::close(fd_); }

  Result<std::size_t> Read(char* p, std::size_t n) override {
    if (n == 0) return std::size_t{0};
    for (;;) {
      // Checked before each attempt, so a Close from another thread ends reads even while data is
      // still buffered.
      if (closed_.load()) return Error("use of closed network connection");
      if (ReadDeadlinePassed()) return DeadlineExceededError();
      // MSG_DONTWAIT keeps this call non-blocking whatever the descriptor's flags; all waiting
      // happens in Wait.
      ssize_t k = ::recv(fd_, p, n, MSG_DONTWAIT);
      if (k >= 0) return static_cast<std::size_t>(k);
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        RETURN_IF_ERROR(Wait(POLLIN, read_deadline_));
        continue;
      }
      // A failure that follows a Close is reported as the closed connection, not as the socket's
      // error.
      if (closed_.load()) return Error("use of closed network connection");
      return SysError("read", errno);
    }
  }

  Status Write(std::string_view p) override {
    std::string_view parts[] = {p};
    return WriteParts(parts);
  }

  Status WriteParts(std::span<const std::string_view> parts) override {
    // The kernel takes at most IOV_MAX pieces a call; a few more calls for more.
    constexpr std::size_t kMaxIov = 64;
    iovec iov[kMaxIov];
    std::size_t next = 0, skip = 0;  // the first part not fully written, and its written bytes
    while (next < parts.size()) {
      if (closed_.load()) return Error("use of closed network connection");
      if (write_closed_.load()) return ClosedPipeError();
      int n = 0;
      // Fills at most 64 iovecs from next on, skipping empty parts and the already written head of
      // the first part.
      for (std::size_t i = next; i < parts.size() && n < static_cast<int>(kMaxIov); ++i) {
        std::string_view part = i == next ? parts[i].substr(skip) : parts[i];
        if (part.empty()) continue;
        iov[n].iov_base = const_cast<char*>(part.data());
        iov[n].iov_len = part.size();
        ++n;
      }
      // Only empty parts remain, so there is nothing left to send.
      if (n == 0) break;
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<std::size_t>(n);
      // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
      ssize_t k = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (k < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          RETURN_IF_ERROR(Wait(POLLOUT, write_deadline_));
          continue;
        }
        return SysError("write", errno);
      }
      auto left = static_cast<std::size_t>(k);
      // Steps past each part the kernel took whole, then records the partial one: sizes 5, 3, 10
      // with k = 9 leave next 2 and skip 1. Empty parts are passed here with nothing taken.
      while (next < parts.size() && left >= parts[next].size() - skip) {
        left -= parts[next].size() - skip;
        skip = 0;
        ++next;
      }
      skip += left;
    }
    return Ok();
  }

  Status Close() override {
    // exchange makes the shutdown happen once; the descriptor stays open until the destructor, so
    // calls running on other threads keep a valid one.
    if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
    return Ok();
  }
  Status CloseWrite() override {
    // Later writes fail with closed_pipe; reading goes on.
    if (!write_closed_.exchange(true)) ::shutdown(fd_, SHUT_WR);
    return Ok();
  }
  void SetReadDeadline(Deadline d) override {
    std::lock_guard lock(mu_);
    read_deadline_ = d;
  }
  void SetWriteDeadline(Deadline d) override {
    std::lock_guard lock(mu_);
    write_deadline_ = d;
  }
  std::string LocalAddr() const override { return SockName(fd_, false); }
  std::string RemoteAddr() const override { return SockName(fd_, true); }

 private:
  bool ReadDeadlinePassed() {
    std::lock_guard lock(mu_);
    // Checked before each recv, so a passed deadline fails a read even when data is waiting.
    return read_deadline_ && *read_deadline_ <= SteadyClock::now();
  }

  // Waits until the socket is ready for events. Polls in short slices so that a
  // deadline changed meanwhile, or a Close, takes effect.
  Status Wait(short events, const Deadline& which) {
    for (;;) {
      Deadline d;
      {
        std::lock_guard lock(mu_);
        // which refers to the member itself, so rereading it under mu each pass picks up a
        // deadline set meanwhile.
        d = which;
      }
      int slice = 100;
      if (d) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - SteadyClock::now());
        if (left.count() <= 0) return DeadlineExceededError();
        // The slice ends 1 ms past the deadline: 30 ms left polls for 31, so the next pass finds
        // the deadline passed.
        if (left.count() < slice) slice = static_cast<int>(left.count()) + 1;
      }
      pollfd pfd{fd_, events, 0};
      int rc = ::poll(&pfd, 1, slice);
      // Any returned event, errors and hang-ups included, ends the wait; the next recv or sendmsg
      // reports the real state.
      if (rc > 0) return Ok();
      if (rc < 0 && errno != EINTR) return SysError("poll", errno);
      if (closed_.load()) return Error("use of closed network connection");
    }
  }

  int fd_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> write_closed_{false};
  std::mutex mu_;
  Deadline read_deadline_;   // guarded by mu_
  Deadline write_deadline_;  // guarded by mu_
};

}  // namespace

NetConnPtr FdConn(int fd) { return std::make_shared<SocketConn>(fd); }

Result<std::pair<NetConnPtr, NetConnPtr>> SocketPair() {
  int fds[2];
  // SockName reports both ends of such a pair as "unix".
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return SysError("socketpair", errno);
  return std::make_pair(FdConn(fds[0]), FdConn(fds[1]));
}

Result<NetConnPtr> DialTcp(std::string_view host, int port) { return DialTcp(Context::Background(), host, port); }

Result<NetConnPtr> DialTcp(const Context& ctx, std::string_view host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return SysError("socket", errno);
  return DialTcpWith(ctx, fd, host, port);
}

Result<NetConnPtr> DialTcpWith(const Context& ctx, int fd, std::string_view host, int port) {
  // Every failure below goes through fail, so sock is owned from this call on whether the dial
  // succeeds or not.
  auto fail = [fd](Error e) -> Result<NetConnPtr> {
    ::close(fd);
    return e;
  };
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  // Only numeric IPv4 text is accepted; no name is resolved here.
  if (inet_pton(AF_INET, std::string(host).c_str(), &sa.sin_addr) != 1)
    return fail(Error("dial tcp: bad address " + std::string(host)));
  if (Status st = ctx.Err(); !st.ok()) return fail(st.error());
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS) return fail(SysError("dial tcp", errno));
    // Waits in short slices so that the end of ctx is seen soon.
    for (;;) {
      if (Status st = ctx.Err(); !st.ok()) return fail(st.error());
      pollfd pfd{fd, POLLOUT, 0};
      // 50 ms slices bound how late the end of ctx is noticed.
      int rc = ::poll(&pfd, 1, 50);
      if (rc < 0 && errno != EINTR) return fail(SysError("poll", errno));
      if (rc > 0) break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    // Writability only means the attempt finished; SO_ERROR holds whether it failed.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return fail(SysError("dial tcp", err));
  }
  int one = 1;
  // TCP_NODELAY sends small writes at once; accepted connections get the same.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return FdConn(fd);
}

Result<std::unique_ptr<TcpListener>> TcpListener::Listen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SysError("socket", errno);
  return ListenWith(fd, port);
}

Result<std::unique_ptr<TcpListener>> TcpListener::ListenWith(int fd, int port) {
  int one = 1;
  // SO_REUSEADDR lets a port that was just in use be bound again.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0) {
    int err = errno;
    ::close(fd);
    return SysError("listen tcp", err);
  }
  socklen_t len = sizeof sa;
  // Reads back the port the kernel chose when port was 0.
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return std::unique_ptr<TcpListener>(new TcpListener(fd, ntohs(sa.sin_port)));
}

TcpListener::~TcpListener() {
  Close();
  ::close(fd_);
}

// Only shuts the socket down; the descriptor is closed in the destructor, so an Accept running
// meanwhile still holds a valid one.
void TcpListener::Close() { ::shutdown(fd_, SHUT_RDWR); }

Result<NetConnPtr> TcpListener::Accept() {
  for (;;) {
    // Blocks in accept4; retried when a signal interrupts it, any other failure returned.
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return FdConn(fd);
    }
    if (errno == EINTR) continue;
    return SysError("accept", errno);
  }
}

}  // namespace tarvel::base
