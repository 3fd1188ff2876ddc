// The hub's small state files that hold one JSON object (key to record), such as
// panels.json and dashboards.json: read whole on every use, rewritten whole through
// base::WriteFileDurable with an indent of one space and no final newline.
//
// A missing file reads as an empty object. A file that exists but cannot be read or
// parsed reads as empty too, marked damaged; the next write first sets it aside with
// base::KeepDamaged, so no write drops the entries a person could still recover.
//
// The functions keep no state; callers serialise the writers of one path.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace tarvel::api {

struct ObjectFile {
  base::Json object = base::Json::Object();  // the members in file order
  bool damaged = false;  // the file exists but was unreadable, too large or not one JSON object
};

// Reads path ("" reads as a missing file); a file over limit bytes counts as damaged.
ObjectFile readObjectFile(const std::string& path, std::size_t limit);

// The document that encode writes, with one space of indent and no final newline.
base::Result<std::string> stateFileText(const std::function<void(base::JsonWriter&)>& encode);

// Replaces path with text through WriteFileDurable, first setting the old file aside
// when it was damaged. An empty path fails with "the hub has no data directory".
base::Status writeStateFile(const std::string& path, std::string_view text, bool damaged);

}  // namespace tarvel::api
