/*
 * Reads and writes a component's JSON state file: documentPath places it in the guardian
 * directory, loadDocument accepts only an object carrying the current schema version and sets
 * aside any other existing file, and saveDocument writes encoded text durably and logs failures.
 */
#include "guardian/docfile.h"

#include "base/files.h"

namespace tarvel::guardian {

std::string documentPath(std::string_view guardianDir, std::string_view name) {
  return guardianDir.empty() ? std::string() : base::JoinPath(guardianDir, name);
}

std::optional<base::Json> loadDocument(const std::string& path) {
  if (path.empty()) return std::nullopt;
  base::Result<std::string> bytes = base::ReadFileLimited(path, base::kStateFileMax);
  if (!bytes.ok()) {
    // A missing file is normal and is left alone; any other read error sets the file aside.
    if (!base::IsNotExist(bytes.error())) base::KeepDamaged(path);
    return std::nullopt;
  }
  base::Result<base::Json> j = base::ParseJson(*bytes);
  if (!j.ok() || !j->is_object() || (*j)["schemaVersion"].Int64() != kSchemaVersion) {
    base::KeepDamaged(path);
    return std::nullopt;
  }
  return std::move(*j);
}

void setAside(const std::string& path) {
  if (!path.empty()) base::KeepDamaged(path);
}

base::Status saveDocument(const std::string& path, const base::Result<std::string>& text, const base::Logger& log) {
  if (path.empty()) return base::Ok();
  // An encoding failure arrives as text's error and is logged and returned like a write failure,
  // with nothing written.
  base::Status st = text.ok() ? base::WriteFileDurable(path, *text) : base::Status(text.error());
  if (!st.ok()) log.Warn("guardian file not written", {{"path", path}, {"err", st.error()}});
  return st;
}

}  // namespace tarvel::guardian
