// A family file holding one JSON list of records (stays.json, reminders.json).
#pragma once

#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"

namespace tarvel::family {

// The records of a list file, and whether it was there but could not be read or
// decoded (then the list is empty and the file is to be set aside before a write).
template <class T>
struct ListFile {
  std::vector<T> list;
  bool damaged = false;
};

// Reads path (nothing for an empty path or a missing file), at most kStateFileMax bytes.
template <class T>
ListFile<T> loadListFile(const std::string& path) {
  ListFile<T> l;
  if (path.empty()) return l;
  base::Result<std::string> bytes = base::ReadFileLimited(path, base::kStateFileMax);
  if (!bytes.ok()) {
    l.damaged = !base::IsNotExist(bytes.error());
    return l;
  }
  base::JsonDecoder d(base::JsonDecodeOptions{.strict = false});
  if (!d.Decode(*bytes, l.list).ok()) {
    l.list.clear();
    l.damaged = true;
  }
  return l;
}

}  // namespace tarvel::family
