// Fuzz target for the decoder and validator: any byte string must give a module or an
// error, never a crash, a hang or an allocation out of proportion to the input. Built as
// a libFuzzer binary with TARVEL_FUZZ=ON, and as a plain program that replays every file
// of the directories (or files) it is given.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/wasm/module.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = tarvel::wasm::Compile(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)m.ok();
  return 0;
}

#ifdef TARVEL_FUZZ_REPLAY
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path p = argv[i];
    if (std::filesystem::is_directory(p)) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(p))
        if (e.is_regular_file()) files.push_back(e.path());
    } else {
      files.push_back(p);
    }
  }
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    // Every truncation and a few byte flips of each seed, so the replay explores the
    // error paths even without the fuzzer.
    for (size_t n = 0; n < bytes.size(); ++n)
      LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), n);
    for (size_t i = 8; i < bytes.size(); ++i) {
      std::string flipped = bytes;
      flipped[i] = static_cast<char>(flipped[i] ^ 0xFF);
      LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(flipped.data()), flipped.size());
    }
  }
  std::printf("replayed %zu seeds\n", files.size());
  return files.empty() ? 1 : 0;
}
#endif
