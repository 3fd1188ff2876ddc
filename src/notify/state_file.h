// The state files of this folder (notify_state.json, smart_center.json): one JSON record
// read once, rewritten whole with base::WriteFileDurable. A file that cannot be read or
// parsed reads as empty and is marked damaged; the next write first sets it aside with
// base::KeepDamaged, and writes nothing when that fails, so no recoverable file is lost.
// Write errors are ignored: the caller's memory stays authoritative.
#pragma once

#include <string>

#include "base/files.h"
#include "base/json.h"

namespace tarvel::notify {

// Reads path into out; false (out untouched) when there is nothing usable. damaged is
// set when a file exists but does not decode. A path of "" reads as no file.
template <typename T>
bool readStateFile(const std::string& path, T& out, bool& damaged) {
  if (path.empty() || !base::Exists(path)) return false;
  base::Result<std::string> bytes = base::ReadFile(path);
  T read;
  if (!bytes.ok() || !base::DecodeJson(*bytes, read).ok()) {
    damaged = true;
    return false;
  }
  out = std::move(read);
  return true;
}

// Replaces path with v (nothing for ""), first setting a damaged file aside.
template <typename T>
void writeStateFile(const std::string& path, const T& v, bool& damaged) {
  if (path.empty()) return;
  if (damaged) {
    if (!base::KeepDamaged(path)) return;
    damaged = false;
  }
  base::Result<std::string> bytes = base::ToJson(v);
  if (bytes.ok()) (void)base::WriteFileDurable(path, *bytes);
}

}  // namespace tarvel::notify
