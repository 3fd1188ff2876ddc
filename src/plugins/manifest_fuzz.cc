// Feeds arbitrary bytes to DecodeManifest and, when a manifest comes back, to Validate
// and the writer. Built as a libFuzzer target with TARVEL_FUZZ=ON (clang), and always as
// the plain test manifest_fuzz_replay, which runs every file of the seed corpus once.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "plugins/manifest.h"
#include "plugins/validate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel::plugins;
  auto m = DecodeManifest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m.ok()) return 0;
  // What the writer writes the reader must take back, and writing it again changes nothing.
  std::string text = ManifestJSON(*m);
  auto again = DecodeManifest(text);
  if (!again.ok() || ManifestJSON(*again) != text) __builtin_trap();
  (void)Validate(*m);
  return 0;
}
