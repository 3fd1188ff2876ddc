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

  static la_ssize_t write(archive*, void* self, const void* buf, size_t n) {
    static_cast<Impl*>(self)->out.append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  }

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
  archive_entry_free(e);
  if (rc != ARCHIVE_OK) return s.fail("tar: " + file.name);
  std::size_t done = 0;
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
  s.open = false;
  if (archive_write_close(s.a) != ARCHIVE_OK) return s.fail("tar: close");
  return std::move(s.out);
}

}  // namespace tarvel::base
