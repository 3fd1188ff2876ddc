/*
 * Builds gzip-compressed tar archives in memory and reads them back as a stream, both through
 * libarchive. The writer's callback appends every compressed block to a string that Finish hands
 * back. The reader's callback pulls compressed bytes from the caller's Source into a 64 KiB
 * buffer, and after each header and data read, the count that archive_filter_bytes gives for
 * filter 0 is checked against max_bytes. Both sides mark themselves failed on the first error, and
 * every later call is then refused.
 */
#include "base/archive.h"

#include <archive.h>
#include <archive_entry.h>

namespace tarvel::base {

struct TarGzWriter::Impl {
  archive* a = nullptr;
  std::string out;
  bool open = false;
  bool failed = false;
  std::string error;

  // Takes every byte at once, so the library never sees a short write.
  static la_ssize_t write(archive*, void* self, const void* buf, size_t n) {
    static_cast<Impl*>(self)->out.append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  }

  // Marks the writer spent and adds the library's own message to what failed.
  Error fail(std::string_view what) {
    failed = true;
    const char* text = a != nullptr ? archive_error_string(a) : nullptr;
    return Error(std::string(what) + ": " + (text != nullptr ? text : "archive error"));
  }
};

TarGzWriter::TarGzWriter() : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.a = archive_write_new();
  if (s.a == nullptr) {
    s.failed = true;
    return;
  }
  // Gzip over restricted pax tar; a last block of 1 byte means the output is not padded out to a
  // full tar block. Any failing step leaves the writer failed, and Add and Finish then refuse.
  if (archive_write_add_filter_gzip(s.a) != ARCHIVE_OK || archive_write_set_format_pax_restricted(s.a) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(s.a, 1) != ARCHIVE_OK ||
      archive_write_open(s.a, &s, nullptr, &Impl::write, nullptr) != ARCHIVE_OK) {
    s.failed = true;
    return;
  }
  s.open = true;
}

TarGzWriter::~TarGzWriter() {
  if (impl_->a != nullptr) archive_write_free(impl_->a);
}

Status TarGzWriter::Add(const TarFile& file, std::string_view data) {
  Impl& s = *impl_;
  if (s.failed || !s.open) return Error("tar: writer is closed");
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, file.name.c_str());
  archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, file.mode);
  archive_entry_set_mtime(e, static_cast<time_t>(file.mtime), 0);
  int rc = archive_write_header(s.a, e);
  // The entry can be freed as soon as the header has been written.
  archive_entry_free(e);
  if (rc != ARCHIVE_OK) return s.fail("tar: " + file.name);
  std::size_t done = 0;
  // archive_write_data may take fewer bytes than offered, so it is called until all the data is
  // in; 0 or less fails.
  while (done < data.size()) {
    la_ssize_t n = archive_write_data(s.a, data.data() + done, data.size() - done);
    if (n <= 0) return s.fail("tar: " + file.name);
    done += static_cast<std::size_t>(n);
  }
  return Ok();
}

Result<std::string> TarGzWriter::Finish() {
  Impl& s = *impl_;
  if (s.failed || !s.open) return Error("tar: writer is closed");
  // open is cleared before closing, so a second Finish is refused even when the close fails.
  s.open = false;
  if (archive_write_close(s.a) != ARCHIVE_OK) return s.fail("tar: close");
  return std::move(s.out);
}

}  // namespace tarvel::base

namespace tarvel::base {

struct TarGzReader::Impl {
  archive* a = nullptr;
  Source source;
  std::uint64_t max = 0;
  std::string buf;
  std::string sourceError;  // the source's own failure, kept for the message
  bool failed = false;
  bool opened = false;
  bool inEntry = false;

  // On a source error its message is kept, the library gets an EIO error, and -1 stops the read. A
  // result of 0 marks the end of the compressed input.
  static la_ssize_t read(archive* a, void* self, const void** out) {
    Impl& s = *static_cast<Impl*>(self);
    Result<std::size_t> n = s.source(s.buf.data(), s.buf.size());
    if (!n.ok()) {
      s.sourceError = n.error().message();
      archive_set_error(a, EIO, "%s", s.sourceError.c_str());
      return -1;
    }
    *out = s.buf.data();
    return static_cast<la_ssize_t>(*n);
  }

  Error fail(std::string_view what) {
    failed = true;
    // A failure caused by the source reports the source's message rather than the library's.
    if (!sourceError.empty()) return Error(sourceError);
    const char* text = archive_error_string(a);
    return Error(std::string(what) + ": " + (text != nullptr ? text : "archive error"));
  }

  Status checkSize() {
    if (static_cast<std::uint64_t>(archive_filter_bytes(a, 0)) > max) {
      failed = true;
      return Error("archive too large");
    }
    return Ok();
  }
};

TarGzReader::TarGzReader(Source source, std::uint64_t max_bytes) : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.source = std::move(source);
  s.max = max_bytes;
  // 64 << 10 is 65536 bytes, the most asked of the source at once.
  s.buf.resize(64 << 10);
  s.a = archive_read_new();
  if (s.a == nullptr || archive_read_support_filter_gzip(s.a) != ARCHIVE_OK ||
      archive_read_support_format_tar(s.a) != ARCHIVE_OK)
    s.failed = true;
}

TarGzReader::~TarGzReader() {
  if (impl_->a != nullptr) archive_read_free(impl_->a);
}

Result<std::optional<TarEntry>> TarGzReader::Next() {
  Impl& s = *impl_;
  if (s.failed) return Error("tar: reader is spent");
  // The archive is opened on the first Next, so constructing a reader pulls no bytes from the
  // source.
  if (!s.opened) {
    s.opened = true;
    if (archive_read_open(s.a, &s, nullptr, &Impl::read, nullptr) != ARCHIVE_OK) return s.fail("gzip");
    // Plain uncompressed tar would also be read, so the detected filter is checked and anything
    // but gzip is refused.
    if (archive_filter_code(s.a, 0) != ARCHIVE_FILTER_GZIP) {
      s.failed = true;
      return Error("gzip: invalid header");
    }
  }
  if (s.inEntry) {
    // Read the rest through here rather than letting the library skip it, so that every
    // byte is counted.
    char scratch[16384];
    for (;;) {
      Result<std::size_t> n = Read(scratch, sizeof scratch);
      if (!n.ok()) return n.error();
      if (*n == 0) break;
    }
  }
  archive_entry* e = nullptr;
  int rc = archive_read_next_header(s.a, &e);
  if (rc == ARCHIVE_EOF) return std::optional<TarEntry>();
  // A warning still yields the entry; any other result besides EOF spends the reader.
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return s.fail("tar");
  RETURN_IF_ERROR(s.checkSize());
  s.inEntry = true;
  TarEntry out;
  const char* name = archive_entry_pathname(e);
  out.name = name != nullptr ? name : "";
  out.size = archive_entry_size(e);
  // Hard links and symlinks are not counted as regular even when their filetype says so.
  out.regular = archive_entry_filetype(e) == AE_IFREG && archive_entry_hardlink(e) == nullptr &&
                archive_entry_symlink(e) == nullptr;
  return std::optional<TarEntry>(std::move(out));
}

Result<std::size_t> TarGzReader::Read(char* buf, std::size_t n) {
  Impl& s = *impl_;
  if (s.failed) return Error("tar: reader is spent");
  // Between entries, and after an entry's data ends, Read gives 0 without touching the library.
  if (!s.inEntry) return std::size_t{0};
  la_ssize_t got = archive_read_data(s.a, buf, n);
  if (got < 0) return s.fail("tar");
  if (got == 0) s.inEntry = false;
  RETURN_IF_ERROR(s.checkSize());
  return static_cast<std::size_t>(got);
}

}  // namespace tarvel::base
