// Fuzz target for opening zip archives: any bytes open to a reader or an error; every
// entry of an opened archive can be described, and reading it through a limit never
// gives more than the limit. Built as a libFuzzer binary with TARVEL_FUZZ=ON, and as the
// plain test zip_fuzz_replay over testdata/fuzz/zip and the package corpus.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/zip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kLimit = 1 << 20;
  auto zip = tarvel::base::ZipReader::Open(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!zip.ok()) {
    if (zip.error().code() != "bad_zip") __builtin_trap();
    return 0;
  }
  for (std::size_t i = 0; i < zip->size() && i < 4096; ++i) {
    (void)zip->Stat(i);
    auto bytes = zip->Read(i, kLimit);
    if (bytes.ok() && bytes->size() > kLimit) __builtin_trap();
  }
  return 0;
}
