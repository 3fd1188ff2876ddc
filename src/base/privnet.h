// A private network of this program's own (Linux): a network namespace with nothing but
// a loopback interface, held by a small keeper process. Children started into it
// (SpawnOptions::join_namespaces = namespaces()) listen on a loopback no process on the
// host's own can reach; this program reaches them with TCP sockets the keeper makes
// inside and hands over a Unix socket pair.
//
// The namespace is a plain network namespace where this program may make one (root or
// CAP_SYS_ADMIN), else a user namespace of its own with a network namespace in it, this
// user mapped to itself. Thread-safe.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "base/netconn.h"
#include "base/result.h"

namespace tarvel::base {

class PrivateNet {
 public:
  // Starts the keeper. Fails with the kernel's reason where namespaces are refused.
  static Result<std::unique_ptr<PrivateNet>> Make();
  // Ends the keeper; the namespace lasts while a child is still in it.
  ~PrivateNet();
  PrivateNet(const PrivateNet&) = delete;
  PrivateNet& operator=(const PrivateNet&) = delete;

  // The namespace descriptors a child enters, in order.
  std::vector<int> namespaces() const;
  // A connection to 127.0.0.1:port inside.
  Result<NetConnPtr> Dial(const Context& ctx, int port);
  // A listener on 127.0.0.1 inside; port 0 picks a free one.
  Result<std::unique_ptr<TcpListener>> Listen(int port = 0);
  // A free port on 127.0.0.1 inside, released before it is answered.
  Result<int> FreePort();

 private:
  PrivateNet() = default;
  // A new TCP socket made inside.
  Result<UniqueFd> Socket();

  std::mutex mu_;  // one request to the keeper at a time
  UniqueFd keeper_;
  pid_t pid_ = -1;
  UniqueFd user_, net_;  // user_ only when the namespace has a user namespace of its own
};

}  // namespace tarvel::base
