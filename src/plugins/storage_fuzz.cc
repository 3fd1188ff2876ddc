// Fuzz target for a plugin's private storage file (data/ID/store.json), which the plugin
// fills and a restored backup brings back: any bytes as the file. The store reads it (a
// damaged file is set aside), lists, reads and measures it, and stores a value; a new
// store over the same file reads the value back. Built as a libFuzzer binary with
// TARVEL_FUZZ=ON, and as the plain test storage_fuzz_replay.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/fuzz_files.h"
#include "plugins/storage.h"

using namespace tarvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::FuzzFiles& files = base::FuzzFiles::Fresh();
  files.Put("plugins/data/demo.fuzz.store/store.json", std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string dir = files.dir() + "/plugins";
  bool stored = false;
  {
    plugins::Storage s(dir, "demo.fuzz.store", 4096);
    (void)s.Health();
    (void)s.List("");
    (void)s.Get("k");
    (void)s.SchemaVersion();
    stored = s.Set("fuzz", "[1,\"two\"]").ok();
  }
  if (stored) {
    plugins::Storage again(dir, "demo.fuzz.store", 4096);
    base::Result<std::optional<std::string>> v = again.Get("fuzz");
    if (!v.ok() || v->value_or("") != "[1,\"two\"]") __builtin_trap();
  }
  return 0;
}
