// WASI preview 1 ("wasi_snapshot_preview1") for sandboxed modules: arguments and
// environment given by the host, standard output and error into a host sink, standard
// input at end of file, the real clocks, sleeping through poll_oneoff that ends when the
// store's context does, random bytes from the system's secure source, proc_exit and
// sched_yield. There is no file system and no network: no directory is preopened and
// every other preview-1 function is present (so modules link) and answers an error
// number. Every guest pointer is checked against the caller's memory; a range outside it
// answers EFAULT.
//
// The only descriptors are 0-2, each holding one of the standard streams, which are
// character devices. A call on a descriptor that holds nothing answers EBADF; a call the
// stream cannot serve answers what a POSIX system answers for a terminal, so that a
// wasi-libc program sees the errno it would see natively: ENOTSOCK for the socket
// calls, ENOTDIR for the path calls and fd_readdir, ESPIPE for seeking and positioned
// I/O, EINVAL for syncing and truncating, ENODEV for fd_allocate, ENOTCAPABLE for reading
// an output or writing the input (wasi-libc turns that into EBADF). fd_close succeeds and
// leaves the descriptor empty; fd_renumber moves a stream onto another open descriptor.
//
// Lifetime: the Wasi object must outlive the store whose linker it was added to, and is
// used by that store's thread only.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/wasm/runtime.h"

namespace tarvel::wasm {

struct WasiConfig {
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // in this order
  // Receives what the module writes to standard output (fd 1) or standard error (fd 2),
  // named by the stream whichever descriptor holds it now; nullptr discards it.
  std::function<void(int fd, std::string_view bytes)> output;
};

class Wasi {
 public:
  explicit Wasi(WasiConfig config) : config_(std::move(config)) {}

  // Defines every preview-1 function under "wasi_snapshot_preview1".
  void AddTo(Store& store, Linker& linker);

  // Calls the instance's "_start". Returns Ok when it returned; an error with code kExit
  // ("exit status 3") when the module called proc_exit, whose code exit_code() then
  // holds; otherwise the trap, exhaustion or cancellation that ended it.
  base::Status RunStart(Store& store, Instance* inst);

  std::optional<int> exit_code() const { return exit_code_; }

 private:
  // What a descriptor holds: nothing, or the standard stream of that number.
  static constexpr int kClosed = -1;
  // The stream descriptor fd holds, or kClosed for any descriptor that holds nothing.
  int StreamAt(uint32_t fd) const { return fd < fds_.size() ? fds_[fd] : kClosed; }

  WasiConfig config_;
  std::optional<int> exit_code_;
  std::array<int, 3> fds_{0, 1, 2};  // the streams of descriptors 0-2; changed by close and renumber
};

}  // namespace tarvel::wasm
