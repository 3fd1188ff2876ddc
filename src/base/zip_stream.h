// A zip archive written front to back into a sink, for archives too large to hold in
// memory (the owner's data export). Each member is deflated while its bytes are added
// and followed by a data descriptor, so nothing is ever written twice or sought back
// to; Finish writes the central directory. Past 65535 members or 4 GiB of archive the
// Zip64 end records are written as well; one member holds less than 4 GiB.
//
// Every member gets the same DOS date and time, the Unix mode 0100644 and the UTF-8
// name flag when its name is valid UTF-8 that is not plain ASCII. Writing is buffered:
// the sink sees pieces of about 64 KiB.
//
// Use: Begin a member, Write its bytes, End it; repeat; then Finish. The first failure
// (the sink's error, a misuse) is kept and returned by every later call, so a caller can
// stop at any point; once failed the archive is incomplete. One writer serves one
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tarvel::base {

struct ZipStreamOptions {
  std::uint16_t dos_date = 0;  // MS-DOS date of every member
  std::uint16_t dos_time = 0;  // MS-DOS time of every member
  int level = 6;               // Deflate level, 1..9
};

// The MS-DOS date and time of a civil time (years before 1980 give 1980-01-01 00:00).
void DosDateTime(int year, int month, int day, int hour, int min, int sec, std::uint16_t& date,
                 std::uint16_t& time);

class ZipStreamWriter {
 public:
  using Sink = std::function<Status(std::string_view)>;

  ZipStreamWriter(Sink sink, ZipStreamOptions options = {});
  ~ZipStreamWriter();
  ZipStreamWriter(const ZipStreamWriter&) = delete;
  ZipStreamWriter& operator=(const ZipStreamWriter&) = delete;

  // Starts a member named name; the previous member must have ended.
  Status Begin(std::string_view name);
  // Adds bytes to the open member. Errors with code "too_large" once the member would
  // reach 4 GiB.
  Status Write(std::string_view data);
  // Ends the open member: the rest of its compressed bytes and its data descriptor.
  Status End();
  // Begin, Write and End at once.
  Status Add(std::string_view name, std::string_view data);
  // Writes the central directory and the end records and flushes the sink; no member
  // may be open.
  Status Finish();

  // Archive bytes handed to the sink or waiting in the buffer.
  std::uint64_t size() const;
  // The first failure, or OK.
  Status status() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvel::base
