// Zip archives in memory, over libzip: a deterministic writer and a bounded reader.
//
// WriteZip writes the entries in the order given, each deflated, with the DOS date and
// time and the extended-timestamp field (0x5455) given in the options and the Unix mode
// in the external attributes; it writes no directory entries and no archive comment, so
// the same entries always give the same bytes.
//
// ZipReader reads an archive held in memory. It reports each entry's name, declared
// size and recorded mode before anything of the entry is read, and reads an entry only
// through a byte limit, so a header that understates the entry's size cannot make it
// read or allocate more than the caller allowed. Names are the bytes the central
// directory holds, whatever they are (an embedded NUL included); an archive whose central
// directory cannot be walked to the entries libzip found is refused. The archive bytes
// must stay alive and unchanged while the reader is in use. One reader serves one thread
// at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tarvel::base {

struct ZipWriteEntry {
  std::string name;
  std::string_view data;    // must stay alive until WriteZip returns
  std::uint32_t mode = 0;   // Unix file type and permission bits, e.g. 0100644
};

struct ZipWriteOptions {
  std::uint16_t dos_date = 0;      // MS-DOS date of every entry
  std::uint16_t dos_time = 0;      // MS-DOS time of every entry
  std::int64_t unix_mtime = 0;     // the extended-timestamp modification time
  int level = 6;                   // Deflate level, 1..9
};

// The archive's bytes. Errors are libzip's, as "zip: <reason>".
Result<std::string> WriteZip(const std::vector<ZipWriteEntry>& entries,
                             const ZipWriteOptions& options);

struct ZipEntryInfo {
  std::string name;
  std::uint64_t size = 0;        // the declared uncompressed size
  std::uint16_t method = 0;      // 0 stored, 8 deflated, ...
  bool unix_mode_known = false;  // the creator system recorded a Unix mode
  std::uint32_t mode = 0;        // that Unix mode (type and permission bits), else 0
  bool dos_directory = false;    // the MS-DOS directory attribute is set
};

class ZipReader {
 public:
  // Fails with code "bad_zip" and the reader's reason ("zip: not a valid zip file").
  static Result<ZipReader> Open(std::string_view data);
  ZipReader(ZipReader&&) noexcept;
  ZipReader& operator=(ZipReader&&) noexcept;
  ~ZipReader();

  std::size_t size() const { return count_; }
  Result<ZipEntryInfo> Stat(std::size_t index) const;
  // The entry's bytes, read in chunks and never more than limit + 1 bytes. Errors:
  // code "zip_open" when the entry cannot be opened (unknown method, damaged header),
  // "zip_read" when reading fails (a checksum mismatch included), "too_large" when the
  // entry holds more than limit bytes.
  Result<std::string> Read(std::size_t index, std::size_t limit) const;

 private:
  struct Impl;
  explicit ZipReader(std::unique_ptr<Impl> impl, std::size_t count);
  std::unique_ptr<Impl> impl_;
  std::size_t count_ = 0;
};

}  // namespace tarvel::base
