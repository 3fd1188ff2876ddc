// The file habits of the intelligence directory. Every model keeps one JSON document
// (usage.json, ...) written whole, indented by one space, and the episodes keep JSON
// Lines day files that only ever grow by appended lines.
//
// Writes are durable: a whole document goes through a synced temporary file renamed over
// the old one and the directory is synced; an appended line is synced before the file is
// closed. Files get mode 0644 and directories 0755 whatever the umask. A failed write
// leaves the previous file as it was and is logged as an error; the model keeps its
// state in memory and tries again at its next save.
//
// A document that is there but cannot be read, does not decode or is of another schema
// version is not taken by its model, which starts empty; ModelFile remembers that and sets
// the file aside as NAME.damaged-<seconds> (base::KeepDamaged) before the next save
// replaces it, so that months of learning are never overwritten unseen.
//
// An empty path means "no directory": nothing is read or written.
//
// Thread-safety: a ModelFile belongs to one model and is used under that model's lock.
// The free functions keep no state.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/log.h"

namespace tarvel::intel {

inline constexpr mode_t kFileMode = 0644;
inline constexpr mode_t kDirMode = 0755;

// Documents of the intelligence: one-space indent, no HTML escaping.
inline constexpr base::JsonWriteOptions kDocumentStyle{1, false, false};

class ModelFile {
 public:
  ModelFile() = default;
  ModelFile(std::string path, base::Logger log) : path_(std::move(path)), log_(std::move(log)) {}

  const std::string& path() const { return path_; }

  // The file's bytes; none for an empty path or a file that does not exist. A file that
  // exists and cannot be read (or is larger than 64 MiB) gives none and counts as
  // refused.
  std::optional<std::string> Read();
  // The document just read was not taken: it is set aside before the next Write.
  void Refuse() { refused_ = true; }

  // Writes the document durably; nothing for an empty path. A refused file is set aside
  // first. A failure is logged ("intelligence file not saved", path, err).
  void Write(std::string_view text);

 private:
  std::string path_;
  base::Logger log_;
  bool refused_ = false;
};

// Encodes a value as a document and writes it with file.Write; an encoding error writes
// nothing and is logged.
template <typename T>
void writeJSON(ModelFile& file, const T& value, const base::Logger& log) {
  if (file.path().empty()) return;
  base::Result<std::string> text = base::ToJson(value, kDocumentStyle);
  if (!text.ok()) {
    log.Error("intelligence file not encoded", {{"path", file.path()}, {"err", text.error()}});
    return;
  }
  file.Write(*text);
}

// The document of a model file when it is ours: it reads, parses as a JSON object whose
// "schemaVersion" is 1 and whose member key has the given kind. Otherwise (a missing file
// aside) the file is refused, a warning logged, and nothing returned: the model starts
// empty. A caller whose binding of the document then fails calls refuseDoc.
std::optional<base::Json> readDoc(ModelFile& file, std::string_view key, base::JsonKind kind,
                                  const base::Logger& log);
void refuseDoc(ModelFile& file, const base::Logger& log);

// Appends one line (text and "\n") to the JSON Lines file at path: created with mode
// 0644 and its parent directories with 0755 when missing, written in one write, synced.
// Nothing for an empty path. A failure is logged and loses only this line.
void appendLine(const std::string& path, std::string_view text, const base::Logger& log);

// Calls fn with every line of the file at path, in order, without its line break (a
// final line without one included). Lines longer than max_line bytes are skipped. A file
// that cannot be opened calls nothing; a read error ends the reading.
void readLines(const std::string& path, std::size_t max_line, const std::function<void(std::string_view)>& fn);

}  // namespace tarvel::intel
