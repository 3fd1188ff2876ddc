// Fuzz target for the decoder and validator: any byte string must give a module or an
// error, never a crash, a hang or an allocation out of proportion to the input. Built as
// a libFuzzer binary with TARVEL_FUZZ=ON, and as the plain test wasm_decode_fuzz_replay
// over testdata/fuzz.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/wasm/module.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = tarvel::wasm::Compile(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)m.ok();
  return 0;
}
