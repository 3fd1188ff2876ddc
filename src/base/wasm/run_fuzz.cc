// Fuzz target for running modules: any byte string that compiles is instantiated with
// WASI on a store of little fuel and memory, and its start, "_start" and every exported
// function (with zero arguments) are run. Whatever the code does, it must end in a
// result, a trap, exhaustion, an exit or the deadline: never a crash, a hang or memory
// past the store's limit. Built as a libFuzzer binary with TARVEL_FUZZ=ON, and as the
// plain test wasm_run_fuzz_replay over testdata/fuzz and testdata/run.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/wasm/module.h"
#include "base/wasm/runtime.h"
#include "base/wasm/wasi.h"

namespace {

using namespace tarvel;

constexpr uint32_t kPages = 16;  // 1 MiB of memory

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = wasm::Compile(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m.ok()) return 0;
  wasm::StoreConfig config;
  config.max_memory_pages = kPages;
  config.max_table_elements = 10000;
  config.max_call_depth = 500;
  config.value_stack_slots = 1 << 16;
  config.fuel = 20000;
  // The deadline ends what fuel does not count: a WASI sleep.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50));
  {
    wasm::Store store(ctx, config);
    wasm::Linker linker;
    wasm::Wasi wasi(wasm::WasiConfig{{"fuzz"}, {{"HOME", "/"}}, nullptr});
    wasi.AddTo(store, linker);
    auto inst = store.Instantiate(*m, linker);
    if (inst.ok()) {
      const wasm::Module& mod = (*inst)->module();
      if ((*inst)->Find("_start") != nullptr) (void)wasi.RunStart(store, *inst);
      for (const wasm::Export& ex : mod.exports) {
        if (ex.kind != wasm::ExternKind::kFunc) continue;
        wasm::Function* f = (*inst)->Func(ex.name);
        std::vector<wasm::Value> args;
        for (wasm::ValType t : f->type.params) args.push_back(wasm::Value{t, 0});
        (void)store.Invoke(f, args);
      }
      if (wasm::Memory* mem = (*inst)->memory(); mem != nullptr && mem->pages() > kPages) __builtin_trap();
    }
  }
  cancel();
  return 0;
}
