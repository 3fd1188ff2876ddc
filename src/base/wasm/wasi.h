// WASI preview 1 ("wasi_snapshot_preview1") for sandboxed modules: arguments and
// environment given by the host, standard output and error into a host sink, standard
// input at end of file, the real clocks, sleeping through poll_oneoff that ends when the
// store's context does, random bytes from the system's secure source, proc_exit and
// sched_yield. There is no file system and no network: no directory is preopened and
// every other preview-1 function is present (so modules link) and answers an error
// number. Every guest pointer is checked against the caller's memory; a range outside it
// answers EFAULT.
//
// Lifetime: the Wasi object must outlive the store whose linker it was added to.
#pragma once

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
  // Receives what the module writes to file descriptor 1 or 2; nullptr discards it.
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
  WasiConfig config_;
  std::optional<int> exit_code_;
};

}  // namespace tarvel::wasm
