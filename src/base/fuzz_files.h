// Support for the fuzz targets of the hub's own files: one directory per process, emptied
// before each input, in which a target lays out the files a store reads before opening
// it. Included by *_fuzz.cc files only.
#pragma once

#include <string>
#include <string_view>

#include "base/files.h"

namespace tarvel::base {

class FuzzFiles {
 public:
  // The process's directory, emptied.
  static FuzzFiles& Fresh() {
    static FuzzFiles* f = new FuzzFiles(TempDir::Make("tarvel-fuzz-").value());
    (void)RemoveAll(f->dir_.path());
    (void)MkdirAll(f->dir_.path(), 0700);
    return *f;
  }
  const std::string& dir() const { return dir_.path(); }
  // Writes bytes at name (a relative path) and returns the file's path.
  std::string Put(std::string_view name, std::string_view bytes) {
    std::string path = dir_.Join(name);
    if (!WriteFileAtomic(path, bytes).ok()) __builtin_trap();
    return path;
  }

 private:
  explicit FuzzFiles(TempDir dir) : dir_(std::move(dir)) {}
  TempDir dir_;
};

}  // namespace tarvel::base
