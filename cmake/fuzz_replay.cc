// The plain-program form of a fuzz target: feeds LLVMFuzzerTestOneInput every file of the
// directories (or files) named on the command line, each file's truncations and a byte
// flip at each position of its first bytes, so that `make test` checks the seed corpus
// and the error paths near it without libFuzzer. Ends with status 1 when there is no
// seed at all; a crash or a failed check of the target ends it the way it ends the
// fuzzer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void feed(const std::string& bytes) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace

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
  // At most this many truncations and flips per seed, spread over the whole seed.
  constexpr std::size_t kVariants = 512;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    feed(bytes);
    const std::size_t step = bytes.size() / kVariants + 1;
    for (std::size_t n = 0; n < bytes.size(); n += step) feed(bytes.substr(0, n));
    for (std::size_t i = 0; i < bytes.size(); i += step) {
      std::string flipped = bytes;
      flipped[i] = static_cast<char>(flipped[i] ^ 0xFF);
      feed(flipped);
    }
  }
  std::printf("replayed %zu seeds\n", files.size());
  return files.empty() ? 1 : 0;
}
