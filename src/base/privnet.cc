/*
 * Sets up a private network by forking a keeper process. The keeper unshares a new network
 * namespace, inside a new user namespace when a plain one is refused, brings its loopback up and
 * reports one error number over a Unix socket pair. Make then opens the keeper's namespace files
 * under /proc so that children can join them. Each Socket call sends one byte to the keeper, which
 * answers with an error number and, on success, a new TCP socket passed as SCM_RIGHTS; Dial,
 * Listen and FreePort build on those sockets. Closing the pair ends the keeper.
 */
#include "base/privnet.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#if defined(__linux__)
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#endif

namespace tarvel::base {

namespace {

Error SysError(const std::string& what, int err) { return Error(what + ": " + std::strerror(err)); }

// A message of one error number with room for one descriptor.
struct FdMessage {
  // The iovec points at the caller's int, so the error number is sent from or received into that
  // variable; the control buffer is zeroed and sized for exactly one descriptor.
  explicit FdMessage(int* err) : iov{err, sizeof *err} {
    std::memset(&m, 0, sizeof m);
    std::memset(buf, 0, sizeof buf);
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = buf;
    m.msg_controllen = sizeof buf;
  }
  // Copying is deleted because m points into this object's own iov and buf.
  FdMessage(const FdMessage&) = delete;
  FdMessage& operator=(const FdMessage&) = delete;

  msghdr m;
  iovec iov;
  // alignas makes buf fit for the cmsghdr that CMSG_FIRSTHDR places at its start.
  alignas(cmsghdr) char buf[CMSG_SPACE(sizeof(int))];
};

#if defined(__linux__)

// Everything up to the keeper's loop runs in the forked child of a threaded program:
// system calls only, on strings made before the fork.
bool writeProc(const char* path, const char* text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const std::size_t n = std::strlen(text);
  const bool ok = ::write(fd, text, n) == static_cast<ssize_t>(n);
  ::close(fd);
  return ok;
}

int enterNamespace(const char* uidMap, const char* gidMap) {
  // With root or CAP_SYS_ADMIN a plain network namespace is enough; otherwise a user namespace is
  // made along with it, which an unprivileged user may do.
  if (::unshare(CLONE_NEWNET) == 0) return 0;
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return errno;
  // setgroups must be denied before an unprivileged process may write gid_map; each map sends this
  // user's id to itself, one id wide, e.g. "1000 1000 1".
  if (!writeProc("/proc/self/setgroups", "deny") || !writeProc("/proc/self/uid_map", uidMap) ||
      !writeProc("/proc/self/gid_map", gidMap))
    return errno;
  return 0;
}

int loopbackUp() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return errno;
  ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  // Copies "lo" together with its NUL terminator.
  std::memcpy(ifr.ifr_name, "lo", 3);
  int err = 0;
  if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) {
    err = errno;
  } else {
    // The current flags were read first, so setting IFF_UP keeps the others.
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) err = errno;
  }
  ::close(s);
  return err;
}

// One answer: the error number (0 for none) and, with none, the descriptor.
void sendSocket(int sock, int err, int fd) {
  FdMessage msg(&err);
  if (fd >= 0) {
    cmsghdr* c = CMSG_FIRSTHDR(&msg.m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  } else {
    // With no descriptor the control part is dropped, so only the error number goes out.
    msg.m.msg_control = nullptr;
    msg.m.msg_controllen = 0;
  }
  (void)::sendmsg(sock, &msg.m, MSG_NOSIGNAL);
}

// The keeper: enters the namespace, reports, then answers each byte it reads with a
// new TCP socket until this program's end of the pair closes.
[[noreturn]] void keeper(int sock, const char* uidMap, const char* gidMap) {
  // Closes every inherited descriptor except the standard three and the socket, so the keeper
  // holds no copies of the parent's files or pipes; when close_range fails, each number up to the
  // open-file limit, capped at 65536, is closed one by one.
  if (::syscall(SYS_close_range, 3, sock - 1, 0) != 0 || ::syscall(SYS_close_range, sock + 1, ~0U, 0) != 0) {
    long max = ::sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536) max = 65536;
    for (int fd = 3; fd < max; fd++)
      if (fd != sock) ::close(fd);
  }
  int err = enterNamespace(uidMap, gidMap);
  if (err == 0) err = loopbackUp();
  (void)::send(sock, &err, sizeof err, MSG_NOSIGNAL);
  if (err != 0) ::_exit(1);
  for (;;) {
    char c;
    ssize_t n = ::read(sock, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // End of file means the program's end of the pair was closed, as the destructor does, so the
    // keeper exits.
    if (n <= 0) ::_exit(0);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sendSocket(sock, fd < 0 ? errno : 0, fd);
    // The keeper's copy is closed after sending, since the receiver gets its own descriptor.
    if (fd >= 0) ::close(fd);
  }
}

// Gives 0 when stat fails.
ino_t nsInode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

#endif

}  // namespace

Result<std::unique_ptr<PrivateNet>> PrivateNet::Make() {
#if defined(__linux__)
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return SysError("socketpair", errno);
  UniqueFd mine(pair[0]), theirs(pair[1]);
  // The maps are formatted before fork because the child may only make system calls.
  const std::string uidMap = std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1";
  const std::string gidMap = std::to_string(::getegid()) + " " + std::to_string(::getegid()) + " 1";
  pid_t pid = ::fork();
  if (pid < 0) return SysError("fork", errno);
  // keeper never returns, so the child never runs the code below.
  if (pid == 0) keeper(theirs.get(), uidMap.c_str(), gidMap.c_str());
  // Closing the parent's copy of the keeper's end lets the recv below see end of file if the
  // keeper dies.
  theirs.Reset();
  std::unique_ptr<PrivateNet> n(new PrivateNet());
  n->pid_ = pid;
  n->keeper_ = std::move(mine);
  int err = 0;
  ssize_t got;
  do {
    got = ::recv(n->keeper_.get(), &err, sizeof err, MSG_WAITALL);
  } while (got < 0 && errno == EINTR);
  // Fewer bytes than an int means the keeper closed the pair before reporting.
  if (got != static_cast<ssize_t>(sizeof err)) return Error("private network: the keeper ended at its start");
  if (err != 0) return SysError("private network", err);
  const std::string dir = "/proc/" + std::to_string(pid) + "/ns/";
  // The user namespace is kept only when the keeper's differs from this program's, meaning it had
  // to make one. namespaces() then lists it before the network namespace, because a child must
  // enter the owning user namespace before it may enter the network namespace.
  if (nsInode(dir + "user") != nsInode("/proc/self/ns/user")) {
    n->user_ = UniqueFd(::open((dir + "user").c_str(), O_RDONLY | O_CLOEXEC));
    if (!n->user_.valid()) return SysError("open " + dir + "user", errno);
  }
  n->net_ = UniqueFd(::open((dir + "net").c_str(), O_RDONLY | O_CLOEXEC));
  if (!n->net_.valid()) return SysError("open " + dir + "net", errno);
  return n;
#else
  return Error("private network: not on this system");
#endif
}

PrivateNet::~PrivateNet() {
  keeper_.Reset();
  // Closing the pair ends the keeper's loop; the keeper is then reaped, retrying on EINTR.
  if (pid_ > 0)
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
}

std::vector<int> PrivateNet::namespaces() const {
  std::vector<int> out;
  if (user_.valid()) out.push_back(user_.get());
  out.push_back(net_.get());
  return out;
}

Result<UniqueFd> PrivateNet::Socket() {
  std::lock_guard<std::mutex> l(mu_);
  const char ask = 's';
  if (::send(keeper_.get(), &ask, 1, MSG_NOSIGNAL) != 1) return Error("private network: the keeper ended");
  int err = 0;
  FdMessage msg(&err);
  msghdr& m = msg.m;
  ssize_t got;
  do {
    // MSG_CMSG_CLOEXEC marks the received socket close-on-exec as it arrives.
    got = ::recvmsg(keeper_.get(), &m, MSG_WAITALL | MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof err)) return Error("private network: the keeper ended");
  int fd = -1;
  // Takes the descriptor from an SCM_RIGHTS message; fd stays -1 when none came.
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c))
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
  if (err != 0) {
    // A descriptor that arrives together with an error is closed so it does not stay open.
    if (fd >= 0) ::close(fd);
    return SysError("socket", err);
  }
  if (fd < 0) return Error("private network: no socket came back");
  return UniqueFd(fd);
}

Result<NetConnPtr> PrivateNet::Dial(const Context& ctx, int port) {
  TRY(UniqueFd s, Socket());
  // Release hands ownership of the socket to DialTcpWith.
  return DialTcpWith(ctx, s.Release(), "127.0.0.1", port);
}

Result<std::unique_ptr<TcpListener>> PrivateNet::Listen(int port) {
  TRY(UniqueFd s, Socket());
  return TcpListener::ListenWith(s.Release(), port);
}

Result<int> PrivateNet::FreePort() {
  TRY(std::unique_ptr<TcpListener> l, Listen(0));
  // The port is read before Close releases the listener.
  const int port = l->port();
  l->Close();
  return port;
}

}  // namespace tarvel::base
