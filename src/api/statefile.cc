/*
 * readObjectFile returns an empty object on every failure and marks it damaged only when the read
 * error is not "does not exist" or the text is not one JSON object. writeStateFile acts on that
 * flag, so callers pass on the flag from the read whose file they replace.
 */
#include "api/statefile.h"

#include "base/files.h"

namespace tarvel::api {

ObjectFile readObjectFile(const std::string& path, std::size_t limit) {
  ObjectFile f;
  if (path.empty()) return f;
  base::Result<std::string> bytes = base::ReadFileLimited(path, limit);
  if (!bytes.ok()) {
    f.damaged = !base::IsNotExist(bytes.error());
    return f;
  }
  base::Result<base::Json> j = base::ParseJson(*bytes);
  if (!j.ok() || !j->is_object()) {
    f.damaged = true;
    return f;
  }
  f.object = std::move(*j);
  return f;
}

base::Result<std::string> stateFileText(const std::function<void(base::JsonWriter&)>& encode) {
  base::JsonWriter w(base::JsonWriteOptions{.indent = 1, .escape_html = false, .final_newline = false});
  encode(w);
  return w.Finish();
}

base::Status writeStateFile(const std::string& path, std::string_view text, bool damaged) {
  if (path.empty()) return base::Error("the hub has no data directory");
  if (damaged && base::Exists(path)) base::KeepDamaged(path);
  return base::WriteFileDurable(path, text);
}

}  // namespace tarvel::api
