#include "base/zip.h"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <optional>

namespace tarvel::base {
namespace {

std::string reason(zip_error_t* e) {
  if (zip_error_code_zip(e) == ZIP_ER_NOZIP) return "zip: not a valid zip file";
  std::string text = zip_error_strerror(e);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return "zip: " + text;
}

std::string archiveReason(zip_t* za) { return reason(zip_get_error(za)); }

struct ZipCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};
struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

std::uint64_t le(std::string_view data, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; i--) v = (v << 8) | static_cast<unsigned char>(data[at + i]);
  return v;
}

// The names of the central directory records that start at `offset`, `count` of them, as
// the bytes they hold; nullopt when the records do not fit in the data.
std::optional<std::vector<std::string>> walkCentral(std::string_view data, std::uint64_t offset,
                                                    std::uint64_t count) {
  std::vector<std::string> names;
  std::uint64_t at = offset;
  for (std::uint64_t i = 0; i < count; i++) {
    if (at > data.size() || data.size() - at < 46 || data.substr(at, 4) != "PK\1\2") return std::nullopt;
    std::uint64_t n = le(data, at + 28, 2), m = le(data, at + 30, 2), k = le(data, at + 32, 2);
    if (data.size() - at - 46 < n) return std::nullopt;
    names.emplace_back(data.substr(at + 46, n));
    at += 46 + n + m + k;
  }
  return names;
}

// The entry names exactly as the central directory holds them. libzip hands a name out
// as a C string, with an embedded NUL either ending it or shown as a blank (by version),
// so "ui/a\0b.json" would read as "ui/a" or "ui/a b.json". The records are walked here
// from the end-of-central-directory record (or its zip64 form), and each name must agree
// with the one libzip read. The candidates for that record are tried from the end of the
// data backwards, as libzip may have picked any of them.
std::optional<std::vector<std::string>> rawNames(std::string_view data, zip_t* za, std::size_t count) {
  std::vector<std::string_view> seen;
  for (std::size_t i = 0; i < count; i++) {
    const char* name = zip_get_name(za, i, ZIP_FL_ENC_RAW);
    seen.emplace_back(name == nullptr ? "" : name);
  }
  const std::size_t last = data.size() - 22;
  const std::size_t first = last > 0xFFFF ? last - 0xFFFF : 0;
  for (std::size_t eocd = last + 1; eocd-- > first;) {
    if (data.substr(eocd, 4) != "PK\5\6") continue;
    std::uint64_t entries = le(data, eocd + 10, 2), offset = le(data, eocd + 16, 4);
    if (eocd >= 20 && data.substr(eocd - 20, 4) == "PK\6\7") {
      std::uint64_t z64 = le(data, eocd - 20 + 8, 8);
      if (z64 <= data.size() && data.size() - z64 >= 56 && data.substr(z64, 4) == "PK\6\6") {
        entries = le(data, z64 + 32, 8);
        offset = le(data, z64 + 48, 8);
      }
    }
    if (entries != count) continue;
    auto names = walkCentral(data, offset, entries);
    if (!names) continue;
    auto agrees = [&](std::size_t i) {
      std::string_view raw = (*names)[i];
      if (raw.substr(0, raw.find('\0')) == seen[i]) return true;
      std::string spaced(raw);  // libzip 1.7 shows a NUL as a blank
      std::replace(spaced.begin(), spaced.end(), '\0', ' ');
      return spaced == seen[i];
    };
    bool same = true;
    for (std::size_t i = 0; i < count && same; i++) same = agrees(i);
    if (same) return names;
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> WriteZip(const std::vector<ZipWriteEntry>& entries,
                             const ZipWriteOptions& options) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (out == nullptr) {
    Error e(reason(&err));
    zip_error_fini(&err);
    return e;
  }
  zip_source_keep(out);
  zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &err);
  if (za == nullptr) {
    Error e(reason(&err));
    zip_error_fini(&err);
    zip_source_free(out);
    return e;
  }
  zip_error_fini(&err);

  // Flags byte (modification time present) and the little-endian Unix time; the same
  // five bytes go into the local and the central header.
  std::uint8_t ts[5] = {1, 0, 0, 0, 0};
  auto t = static_cast<std::uint32_t>(options.unix_mtime);
  for (int i = 0; i < 4; i++) ts[1 + i] = static_cast<std::uint8_t>(t >> (8 * i));

  auto fail = [&]() -> Error {
    Error e(archiveReason(za));
    zip_discard(za);
    zip_source_free(out);
    return e;
  };
  for (const ZipWriteEntry& entry : entries) {
    zip_source_t* src = zip_source_buffer(za, entry.data.data(), entry.data.size(), 0);
    if (src == nullptr) return fail();
    zip_int64_t idx = zip_file_add(za, entry.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      zip_source_free(src);
      return fail();
    }
    auto i = static_cast<zip_uint64_t>(idx);
    if (zip_set_file_compression(za, i, ZIP_CM_DEFLATE, static_cast<zip_uint32_t>(options.level)) != 0 ||
        zip_file_set_dostime(za, i, options.dos_time, options.dos_date, 0) != 0 ||
        zip_file_extra_field_set(za, i, 0x5455, ZIP_EXTRA_FIELD_NEW, ts, sizeof ts,
                                 ZIP_FL_LOCAL | ZIP_FL_CENTRAL) < 0 ||
        zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, entry.mode << 16) != 0)
      return fail();
  }
  if (zip_close(za) != 0) return fail();

  std::string bytes;
  zip_stat_t st;
  if (zip_source_stat(out, &st) == 0 && (st.valid & ZIP_STAT_SIZE) && zip_source_open(out) == 0) {
    bytes.resize(st.size);
    zip_int64_t n = zip_source_read(out, bytes.data(), st.size);
    zip_source_close(out);
    if (n != static_cast<zip_int64_t>(st.size)) {
      zip_source_free(out);
      return Error("zip: could not read the written archive");
    }
  }
  zip_source_free(out);
  return bytes;
}

struct ZipReader::Impl {
  std::unique_ptr<zip_t, ZipCloser> za;
  std::vector<std::string> names;  // of each entry, as the central directory holds it
};

ZipReader::ZipReader(std::unique_ptr<Impl> impl, std::size_t count)
    : impl_(std::move(impl)), count_(count) {}
ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;
ZipReader::~ZipReader() = default;

Result<ZipReader> ZipReader::Open(std::string_view data) {
  // libzip takes an empty file for an empty archive; without an end-of-central-directory
  // record it is no zip archive.
  if (data.size() < 22) return Error::Code("bad_zip", "zip: not a valid zip file");
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &err);
  if (src == nullptr) {
    Error e = Error::Code("bad_zip", reason(&err));
    zip_error_fini(&err);
    return e;
  }
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (za == nullptr) {
    Error e = Error::Code("bad_zip", reason(&err));
    zip_error_fini(&err);
    zip_source_free(src);
    return e;
  }
  zip_error_fini(&err);
  auto impl = std::make_unique<Impl>();
  impl->za.reset(za);
  zip_int64_t n = zip_get_num_entries(za, 0);
  const std::size_t count = n < 0 ? 0 : static_cast<std::size_t>(n);
  auto names = rawNames(data, za, count);
  if (!names) return Error::Code("bad_zip", "zip: the central directory does not match its records");
  impl->names = std::move(*names);
  return ZipReader(std::move(impl), count);
}

Result<ZipEntryInfo> ZipReader::Stat(std::size_t index) const {
  zip_t* za = impl_->za.get();
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, index, ZIP_FL_ENC_RAW, &st) != 0) return Error::Code("zip_open", archiveReason(za));
  ZipEntryInfo info;
  info.name = impl_->names[index];
  if (st.valid & ZIP_STAT_SIZE) info.size = st.size;
  if (st.valid & ZIP_STAT_COMP_METHOD) info.method = st.comp_method;
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attr) == 0) {
    if (opsys == ZIP_OPSYS_UNIX) {
      info.mode = attr >> 16;
      info.unix_mode_known = info.mode != 0;
    }
    info.dos_directory = (attr & 0x10) != 0;
  }
  return info;
}

Result<std::string> ZipReader::Read(std::size_t index, std::size_t limit) const {
  zip_t* za = impl_->za.get();
  std::unique_ptr<zip_file_t, FileCloser> f(zip_fopen_index(za, index, 0));
  if (!f) return Error::Code("zip_open", archiveReason(za));
  // Memory grows with what was actually read and never beyond limit + 1 bytes, whatever
  // the header declares.
  std::string out;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE))
    out.reserve(static_cast<std::size_t>(std::min<zip_uint64_t>(st.size, limit + 1)));
  constexpr std::size_t kChunk = 64 << 10;
  for (;;) {
    std::size_t want = std::min(kChunk, limit + 1 - out.size());
    std::size_t at = out.size();
    if (at + want > out.capacity())
      out.reserve(std::min(limit + 1, std::max(out.capacity() * 2, at + want)));
    out.resize(at + want);
    zip_int64_t n = zip_fread(f.get(), out.data() + at, want);
    if (n < 0) return Error::Code("zip_read", reason(zip_file_get_error(f.get())));
    out.resize(at + static_cast<std::size_t>(n));
    if (out.size() > limit) return Error::Code("too_large", "zip: entry holds more than the limit");
    if (n == 0) break;
  }
  return out;
}

}  // namespace tarvel::base
