// The live engine's own state documents ("identity.json", "world_bindings.json"): read
// once at start, rewritten whole with one space of indent through base::WriteFileDurable.
// A missing file starts its owner empty. One that cannot be read otherwise or is not a
// good document is set aside with base::KeepDamaged, and when that fails the owner must
// never write the path, so that nothing replaces a file a person could still recover.
//
// The functions keep no state; callers serialise the writers of one path.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace tarvel::live {

// Reads path ("" reads as missing) and hands its bytes to decode, which says whether they
// are a good document (and adopts them). Returns whether the owner may write path later:
// false only when a damaged file could not be set aside.
bool loadStateFile(const std::string& path, std::size_t limit, const std::function<bool(std::string_view)>& decode);

// Writes the document encode writes to path. A failed write is ignored: the owner keeps
// the document in memory and writes it again at its next change.
void saveStateFile(const std::string& path, const std::function<void(base::JsonWriter&)>& encode);

}  // namespace tarvel::live
