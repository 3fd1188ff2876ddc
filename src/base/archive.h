// Tar archives compressed with gzip, built whole in memory (the source bundle that the
// community store receives). Entries are regular files only, written in the order they
// are added, with the name, size, mode and modification time given; the tar headers are
// POSIX ustar, with pax extensions only where a name does not fit. Modification times are
// kept to the second.
//
// Not thread-safe; one writer per archive. TarGzReader, below, reads such archives as a
// stream.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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

namespace tarvel::base {

// One entry of a tar archive as TarGzReader meets it.
struct TarEntry {
  std::string name;       // as stored, not cleaned
  std::int64_t size = 0;  // bytes of data
  bool regular = false;   // a regular file (not a link, directory or device)
};

// Tar archives compressed with gzip, read as a stream in one pass: only the gzip filter
// and the tar formats are accepted. The source hands over the compressed bytes in
// pieces (0 at the end). Every byte the tar layer consumes counts against max_bytes,
// the data of skipped entries included, so a small download that inflates without end
// fails with "archive too large" instead of running on.
//
// Not thread-safe; one reader per archive.
class TarGzReader {
 public:
  using Source = std::function<Result<std::size_t>(char* buf, std::size_t n)>;
  TarGzReader(Source source, std::uint64_t max_bytes);
  ~TarGzReader();
  TarGzReader(const TarGzReader&) = delete;
  TarGzReader& operator=(const TarGzReader&) = delete;

  // The next entry (the rest of the current one is read through first), or none at the
  // end of the archive. After an error the reader is spent.
  Result<std::optional<TarEntry>> Next();
  // Up to n bytes of the current entry's data; 0 at its end.
  Result<std::size_t> Read(char* buf, std::size_t n);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvel::base
