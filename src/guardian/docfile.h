// The state files of the guardian's components (recovery.json, leave.json): one JSON
// document indented by one space, carrying "schemaVersion" 1, written whole through
// base::WriteFileDurable (a temporary file renamed over the old one, mode 0600, the
// directory made with mode 0700), so a crash leaves the old document or the new one.
//
// A file that exists but is not such a document is set aside with base::KeepDamaged
// when it is read, so that the component starts from its defaults without losing it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/log.h"

namespace tarvel::guardian {

inline constexpr int kSchemaVersion = 1;

// The file's path in the guardian directory; "" (memory only) when the directory is "".
std::string documentPath(std::string_view guardianDir, std::string_view name);

// The document at path when it is a JSON object whose "schemaVersion" is 1; none for an
// empty path, a missing file, or a file set aside.
std::optional<base::Json> loadDocument(const std::string& path);

// Sets the file at path aside (a document that loadDocument accepted but that does not
// bind).
void setAside(const std::string& path);

// Writes the encoded document (or logs why it could not be encoded); a failure is logged
// as a warning with the path and the error, and returned. Nothing is written for an empty
// path.
base::Status saveDocument(const std::string& path, const base::Result<std::string>& text, const base::Logger& log);

// The writing options of these files: one space per level, no final newline.
inline constexpr base::JsonWriteOptions kDocumentStyle{1, false, false};

}  // namespace tarvel::guardian
