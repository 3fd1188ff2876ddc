// The assistant's remembered memos: short sentences about a person, the family or the
// home that the agent keeps in mind in later conversations, private to their author or
// shared with the whole home. Kept in ai_memory.json of the data directory (a JSON list,
// oldest first, at most 200, two-space indented), read afresh by every operation and
// always replaced whole. A file that cannot be decoded reads as no memos and is set
// aside (base::KeepDamaged) before the next write.
//
// Thread-safe: the memo lock serialises add and remove from the read to the write;
// readers take no lock (the file is replaced by an atomic rename).
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ai/settings.h"
#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"

namespace tarvel::ai {

inline constexpr std::string_view kMemoFile = "ai_memory.json";

struct Memo {
  std::string ID;  // 8 lower-case hexadecimal digits
  std::string Text;
  std::string By;  // the author's name
  bool Shared = false;
  base::Time At;
};
void jsonFields(base::JsonRecord& r, Memo& m);

class Memos {
 public:
  // dir "" keeps no memos and fails every write with "no data directory".
  Memos(std::string dir, std::function<base::Time()> now);

  std::vector<Memo> all() const;
  // Shared memos and those by name, in file order.
  std::vector<Memo> visibleTo(std::string_view name) const;
  // A new memo, or the one name already sees with the same text (case folded). Errors:
  // code "bad_memory" "a memory is 1 to 300 characters"; "internal" for a failed write.
  base::Result<Memo> add(std::string_view name, std::string_view text, bool shared);
  // Removes the memo id that name made, or a shared one when admin. None when no such
  // memo; an Error (code "internal") when the file could not be written.
  base::Result<std::optional<Memo>> remove(std::string_view name, bool admin, std::string_view id);
  // The memo block of the system text for name: "" when the AI or the memory feature is
  // off or name sees no memo; else a heading line and the newest 60 memos.
  std::string prompt(std::string_view name, const AISettings& a) const;

 private:
  // The memos of the file and whether the file held something that did not decode.
  std::vector<Memo> read(bool* damaged) const;
  base::Status save(const std::vector<Memo>& memos, bool damaged) const;

  std::string dir_;
  std::function<base::Time()> now_;
  std::mutex mu_;  // the memo lock
};

}  // namespace tarvel::ai
