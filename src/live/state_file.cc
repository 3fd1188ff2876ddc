/*
 * Reads and writes state documents through a caller's decoder and encoder, and loading decides
 * whether later saves to the path are allowed.
 */
#include "live/state_file.h"

#include "base/files.h"

namespace tarvel::live {

bool loadStateFile(const std::string& path, std::size_t limit, const std::function<bool(std::string_view)>& decode) {
  if (path.empty()) return true;
  base::Result<std::string> bytes = base::ReadFileLimited(path, limit);
  if (!bytes.ok() && base::IsNotExist(bytes.error())) return true;
  if (bytes.ok() && decode(*bytes)) return true;
  // This is reached for a read error other than a missing file, or for bytes that decode rejected,
  // and whether the owner may write is what setting the file aside returns.
  return base::KeepDamaged(path);
}

void saveStateFile(const std::string& path, const std::function<void(base::JsonWriter&)>& encode) {
  base::JsonWriter w(base::JsonWriteOptions{.indent = 1, .escape_html = false, .final_newline = false});
  encode(w);
  base::Result<std::string> text = w.Finish();
  if (text.ok()) (void)base::WriteFileDurable(path, *text);
}

}  // namespace tarvel::live
