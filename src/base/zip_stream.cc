/*
 * Streams a zip archive to a caller-supplied sink without holding it whole. Each member is
 * raw-deflated as its bytes arrive: the local header goes out before the sizes are known, and a
 * data descriptor follows the data. Begin opens a member, Write feeds it any number of times and
 * End closes it; Add does all three. Finish writes the central directory from the Member kept for
 * each entry, then the end records, using Zip64 forms where an offset, count or size outgrows its
 * field. The first error sticks, and every later call returns it.
 */
#include "base/zip_stream.h"

#include <zlib.h>

#include <vector>

#include "base/text.h"

namespace tarvel::base {
namespace {

constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kDescriptorSig = 0x08074b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kEnd64Sig = 0x06064b50;
constexpr std::uint32_t kLocator64Sig = 0x07064b50;

// Bit 3 moves the CRC and sizes into a descriptor after the data, which is what lets the local
// header be written first.
constexpr std::uint16_t kFlagDescriptor = 0x0008;
constexpr std::uint16_t kFlagUTF8 = 0x0800;
constexpr std::uint16_t kMethodDeflate = 8;
constexpr std::uint16_t kVersion = 20;    // 2.0: Deflate and data descriptors
constexpr std::uint16_t kVersion64 = 45;  // 4.5: Zip64
constexpr std::uint16_t kMadeByUnix = 3 << 8;
// Every member is recorded as a regular file with permissions 0644.
constexpr std::uint32_t kModeFile = 0100644;
// These also serve as Zip64 markers: a field holding the maximum means the real value sits in a
// Zip64 record.
constexpr std::uint32_t kMax32 = 0xffffffff;
constexpr std::uint16_t kMax16 = 0xffff;
// Buffered bytes reach the sink in batches of at least this size; only the final flush may be
// smaller.
constexpr std::size_t kFlushAt = 64 << 10;

void put16(std::string& b, std::uint16_t v) {
  b.push_back(static_cast<char>(v & 0xff));
  b.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& b, std::uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put64(std::string& b, std::uint64_t v) {
  for (int i = 0; i < 8; i++) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

bool plainASCII(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// Holds what Finish needs for the member's central record; offset is where its local header starts
// in the archive.
struct Member {
  std::string name;
  std::uint16_t flags = 0;
  std::uint32_t crc = 0;
  std::uint64_t csize = 0;
  std::uint64_t usize = 0;
  std::uint64_t offset = 0;
};

}  // namespace

// Years before 1980 cannot be expressed, so they become 1980-01-01 00:00:00. For example,
// 2024-03-15 10:30:45 gives date (44<<9)|(3<<5)|15 = 22639 and time (10<<11)|(30<<5)|22 = 21462,
// since seconds are stored halved.
void DosDateTime(int year, int month, int day, int hour, int min, int sec, std::uint16_t& date,
                 std::uint16_t& time) {
  if (year < 1980) {
    year = 1980;
    month = 1;
    day = 1;
    hour = min = sec = 0;
  }
  date = static_cast<std::uint16_t>(((year - 1980) << 9) | (month << 5) | day);
  time = static_cast<std::uint16_t>((hour << 11) | (min << 5) | (sec / 2));
}

struct ZipStreamWriter::Impl {
  Sink sink;
  ZipStreamOptions options;
  // One deflate stream serves every member and is reset in Begin.
  z_stream z{};
  bool zReady = false;
  std::string buf;           // archive bytes not yet handed to the sink
  // Member offsets and the central directory's start are taken from this count, so it also covers
  // bytes still in buf.
  std::uint64_t written = 0;  // archive bytes handed to the sink or in buf
  std::vector<Member> members;
  bool open = false;
  bool finished = false;
  Status failed;

  // Only the first error is kept, so a later failure cannot hide its cause.
  Status fail(Error e) {
    if (failed.ok()) failed = std::move(e);
    return failed;
  }

  Status emit(std::string_view bytes) {
    buf.append(bytes);
    written += bytes.size();
    if (buf.size() >= kFlushAt) return flush();
    return Ok();
  }

  Status flush() {
    if (buf.empty()) return Ok();
    // buf is cleared even when the sink fails; the failure is kept in failed instead.
    Status st = sink(buf);
    buf.clear();
    if (!st.ok()) return fail(st.error());
    return Ok();
  }

  // Runs deflate over the input until it is consumed (or, with Z_FINISH, the stream
  // ends), emitting what it produces.
  Status deflateAll(std::string_view in, int flush_mode) {
    Member& m = members.back();
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    char out[16 << 10];
    for (;;) {
      z.next_out = reinterpret_cast<Bytef*>(out);
      z.avail_out = sizeof out;
      int rc = deflate(&z, flush_mode);
      if (rc == Z_STREAM_ERROR) return fail(Error("zip: deflate failed"));
      std::size_t n = sizeof out - z.avail_out;
      m.csize += n;
      // Keeping the compressed size below 4 GiB lets the descriptor and the central record hold it
      // in 32 bits, since no Zip64 size is written.
      if (m.csize >= kMax32) return fail(Error::Code("too_large", "zip: a member must stay below 4 GiB"));
      if (n > 0) RETURN_IF_ERROR(emit(std::string_view(out, n)));
      // Without Z_FINISH the loop stops once the input is used up and deflate left room in out; a
      // full out may mean more output is pending.
      if (flush_mode == Z_FINISH ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0)) return Ok();
    }
  }
};

ZipStreamWriter::ZipStreamWriter(Sink sink, ZipStreamOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->sink = std::move(sink);
  impl_->options = options;
  // A level outside 1..9 falls back to 6.
  int level = options.level < 1 || options.level > 9 ? 6 : options.level;
  // Negative window bits give raw deflate with no zlib header or trailer, as zip method 8 stores
  // it.
  if (deflateInit2(&impl_->z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK)
    impl_->zReady = true;
  else
    (void)impl_->fail(Error("zip: deflate could not start"));
}

ZipStreamWriter::~ZipStreamWriter() {
  if (impl_->zReady) deflateEnd(&impl_->z);
}

std::uint64_t ZipStreamWriter::size() const { return impl_->written; }

Status ZipStreamWriter::status() const { return impl_->failed; }

Status ZipStreamWriter::Begin(std::string_view name) {
  Impl& d = *impl_;
  if (!d.failed.ok()) return d.failed;
  if (d.open || d.finished) return d.fail(Error("zip: a member is still open or the archive is finished"));
  if (name.empty() || name.size() > kMax16) return d.fail(Error("zip: a member name must have 1 to 65535 bytes"));
  if (deflateReset(&d.z) != Z_OK) return d.fail(Error("zip: deflate failed"));
  Member m;
  m.name = std::string(name);
  m.flags = kFlagDescriptor;
  // The UTF-8 flag is set only for a name that has non-ASCII bytes and is valid UTF-8; other names
  // go unflagged.
  if (!plainASCII(name) && ValidUTF8(name)) m.flags |= kFlagUTF8;
  // crc32 with no data yields the starting CRC value.
  m.crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
  // The offset is taken before the header is emitted, so it points at the header's signature.
  m.offset = d.written;

  std::string h;
  put32(h, kLocalSig);
  put16(h, kVersion);
  put16(h, m.flags);
  put16(h, kMethodDeflate);
  put16(h, d.options.dos_time);
  put16(h, d.options.dos_date);
  put32(h, 0);  // crc, sizes: in the data descriptor
  put32(h, 0);
  put32(h, 0);
  put16(h, static_cast<std::uint16_t>(m.name.size()));
  put16(h, 0);
  h += m.name;
  d.members.push_back(std::move(m));
  d.open = true;
  return d.emit(h);
}

Status ZipStreamWriter::Write(std::string_view data) {
  Impl& d = *impl_;
  if (!d.failed.ok()) return d.failed;
  if (!d.open) return d.fail(Error("zip: no member is open"));
  Member& m = d.members.back();
  // The uncompressed size also has to fit the 32-bit descriptor fields.
  if (m.usize + data.size() >= kMax32) return d.fail(Error::Code("too_large", "zip: a member must stay below 4 GiB"));
  // crc32 and deflate take at most 4 GiB per call; members stay below that anyway.
  m.crc = static_cast<std::uint32_t>(
      crc32(m.crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  m.usize += data.size();
  return d.deflateAll(data, Z_NO_FLUSH);
}

Status ZipStreamWriter::End() {
  Impl& d = *impl_;
  if (!d.failed.ok()) return d.failed;
  if (!d.open) return d.fail(Error("zip: no member is open"));
  // Z_FINISH with no input emits the rest of the stream, so even an empty member gets a final
  // deflate block.
  RETURN_IF_ERROR(d.deflateAll({}, Z_FINISH));
  d.open = false;
  const Member& m = d.members.back();
  std::string t;
  put32(t, kDescriptorSig);
  put32(t, m.crc);
  // The casts lose nothing, because Write and deflateAll keep both sizes below kMax32.
  put32(t, static_cast<std::uint32_t>(m.csize));
  put32(t, static_cast<std::uint32_t>(m.usize));
  return d.emit(t);
}

Status ZipStreamWriter::Add(std::string_view name, std::string_view data) {
  RETURN_IF_ERROR(Begin(name));
  RETURN_IF_ERROR(Write(data));
  return End();
}

Status ZipStreamWriter::Finish() {
  Impl& d = *impl_;
  if (!d.failed.ok()) return d.failed;
  if (d.open || d.finished) return d.fail(Error("zip: a member is still open or the archive is finished"));
  d.finished = true;
  const std::uint64_t cdStart = d.written;
  for (const Member& m : d.members) {
    // A local header beyond 32 bits gets the marker in its offset field and the real offset in a
    // Zip64 extra field, and the record declares version 4.5.
    bool far = m.offset >= kMax32;
    std::string c;
    put32(c, kCentralSig);
    put16(c, kMadeByUnix | (far ? kVersion64 : kVersion));
    put16(c, far ? kVersion64 : kVersion);
    put16(c, m.flags);
    put16(c, kMethodDeflate);
    put16(c, d.options.dos_time);
    put16(c, d.options.dos_date);
    put32(c, m.crc);
    put32(c, static_cast<std::uint32_t>(m.csize));
    put32(c, static_cast<std::uint32_t>(m.usize));
    put16(c, static_cast<std::uint16_t>(m.name.size()));
    put16(c, far ? 12 : 0);  // extra field length
    put16(c, 0);             // comment
    put16(c, 0);             // disk
    put16(c, 0);             // internal attributes
    put32(c, kModeFile << 16);
    put32(c, far ? kMax32 : static_cast<std::uint32_t>(m.offset));
    c += m.name;
    if (far) {
      put16(c, 0x0001);  // Zip64 extended information: the offset only
      put16(c, 8);
      put64(c, m.offset);
    }
    RETURN_IF_ERROR(d.emit(c));
  }
  const std::uint64_t cdSize = d.written - cdStart;
  const std::uint64_t count = d.members.size();
  // The classic end record is always written; with Zip64 it follows the Zip64 end record and
  // locator, and it carries saturated fields.
  bool zip64 = count >= kMax16 || cdStart >= kMax32 || cdSize >= kMax32;
  std::string e;
  if (zip64) {
    // The locator has to point at the Zip64 end record, so its position is taken before that
    // record is emitted.
    const std::uint64_t end64At = d.written;
    put32(e, kEnd64Sig);
    put64(e, 44);  // the rest of this record
    put16(e, kMadeByUnix | kVersion64);
    put16(e, kVersion64);
    put32(e, 0);
    put32(e, 0);
    put64(e, count);
    put64(e, count);
    put64(e, cdSize);
    put64(e, cdStart);
    put32(e, kLocator64Sig);
    put32(e, 0);
    put64(e, end64At);
    put32(e, 1);
  }
  put32(e, kEndSig);
  put16(e, 0);
  put16(e, 0);
  put16(e, count >= kMax16 ? kMax16 : static_cast<std::uint16_t>(count));
  put16(e, count >= kMax16 ? kMax16 : static_cast<std::uint16_t>(count));
  put32(e, cdSize >= kMax32 ? kMax32 : static_cast<std::uint32_t>(cdSize));
  put32(e, cdStart >= kMax32 ? kMax32 : static_cast<std::uint32_t>(cdStart));
  put16(e, 0);
  RETURN_IF_ERROR(d.emit(e));
  // Writes out whatever is still buffered below the flush threshold.
  return d.flush();
}

}  // namespace tarvel::base
