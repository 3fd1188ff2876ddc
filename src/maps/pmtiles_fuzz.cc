// Fuzz target for the offline map's archive: any bytes as one directory and as a whole
// archive file, opened and asked for tiles at the corners and middle of every zoom up to
// 15. Nothing may crash, and a tile handed back is never over the reader's 16 MiB.
// Built as a libFuzzer binary with TARVEL_FUZZ=ON, and as the plain test
// pmtiles_fuzz_replay.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/fuzz_files.h"
#include "maps/pmtiles.h"

using namespace tarvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)maps::pmDecodeDir(bytes);
  base::FuzzFiles& files = base::FuzzFiles::Fresh();
  auto reader = maps::pmOpen(files.Put("map_offline.pmtiles", bytes));
  if (!reader.ok()) return 0;
  for (std::uint8_t z = 0; z <= 15; ++z) {
    const std::uint32_t last = (std::uint32_t{1} << z) - 1;
    for (auto [x, y] : {std::pair{0u, 0u}, std::pair{last, last}, std::pair{last / 2, last / 2}, std::pair{last, 0u}}) {
      auto tile = (*reader)->Tile(z, x, y);
      if (tile.ok() && *tile && (*tile)->size() > (16u << 20)) __builtin_trap();
    }
  }
  return 0;
}
