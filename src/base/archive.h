// Tar archives compressed with gzip, built whole in memory (the source bundle that the
// community store receives). Entries are regular files only, written in the order they
// are added, with the name, size, mode and modification time given; the tar headers are
// POSIX ustar, with pax extensions only where a name does not fit. Modification times are
// kept to the second.
//
// Not thread-safe; one writer per archive.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tarvel::base {

struct TarFile {
  std::string name;           // relative path with "/" separators
  std::uint32_t mode = 0644;  // permission bits
  std::int64_t mtime = 0;     // Unix seconds
};

class TarGzWriter {
 public:
  TarGzWriter();
  ~TarGzWriter();
  TarGzWriter(const TarGzWriter&) = delete;
  TarGzWriter& operator=(const TarGzWriter&) = delete;

  // Appends one regular file with the given contents. After an error the writer is spent.
  Status Add(const TarFile& file, std::string_view data);
  // Closes the archive and the gzip stream and returns the compressed bytes.
  Result<std::string> Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvel::base
