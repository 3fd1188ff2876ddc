/*
 * Keeps the change journal file. Each Version serialises through jsonFields into one compact line.
 * LoadVersions streams the file in chunks and decodes it line by line. RecordVersion and
 * MarkRevert both reload the whole journal under the process-wide mutex, change it in memory and
 * write it back; an append that drops nothing is written as a single line. Base36 derives entry
 * ids from the entry's nanosecond time, and VersionChanges compares an entry's before and after
 * objects member by member.
 */
#include "editor/journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>

#include "base/files.h"
#include "base/json_record.h"

namespace tarvel::editor {

// The field order here is the order on every line. The four optional fields are left out when
// empty.
void jsonFields(base::JsonRecord& r, Version& v) {
  r.Name("editor.Version")
      .Field("id", v.ID)
      .Field("kind", v.Kind)
      .Field("target", v.Target)
      .Field("name", v.Name)
      .Field("action", v.Action)
      .Field("before", v.Before, base::kJsonOmitEmpty)
      .Field("after", v.After, base::kJsonOmitEmpty)
      .Field("undo", v.Undo, base::kJsonOmitEmpty)
      .Field("redo", v.Redo, base::kJsonOmitEmpty)
      .Field("by", v.By)
      .Field("at", v.At)
      .Field("revertOf", v.RevertOf, base::kJsonOmitEmpty);
}

namespace {

// A line of the file: compact, with <, > and & escaped.
constexpr base::JsonWriteOptions kLineStyle{0, true, false};
// LoadVersions reads 1 MiB at a time, so a line longer than one chunk is put together across
// several reads.
constexpr std::size_t kReadChunk = 1 << 20;

// Orders every write of every journal in the process.
std::mutex& journalMu() {
  // The mutex is never freed, so it stays usable even while statics are being destroyed at exit.
  static std::mutex* const mu = new std::mutex;
  return *mu;
}

std::string journalPath(const std::string& dir) { return base::JoinPath(dir, kJournalFile); }

bool isDir(const std::string& dir) {
  if (dir.empty()) return false;
  base::Result<base::FileInfo> info = base::Stat(dir);
  return info.ok() && info->kind == base::FileKind::kDir;
}

void decodeLine(std::string_view line, std::vector<Version>& out) {
  // A trailing carriage return is dropped, so CRLF lines decode like LF lines.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  Version v;
  // A line that fails to decode is dropped without any report.
  if (base::DecodeJson(line, v, {.strict = false, .first_value_only = false}).ok()) out.push_back(std::move(v));
}

// The whole file written from lines, each followed by a line feed.
base::Status rewrite(const std::string& dir, const std::vector<std::string>& lines) {
  // WriteFileDurable replaces the whole file, so every rewrite hands over all kept lines at once.
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  return base::WriteFileDurable(journalPath(dir), all);
}

std::vector<std::string> encodeAll(const std::vector<Version>& entries) {
  std::vector<std::string> lines;
  // An entry that does not encode is left out, so there can be fewer lines than entries.
  for (const Version& v : entries)
    if (base::Result<std::string> line = base::ToJson(v, kLineStyle); line.ok()) lines.push_back(std::move(*line));
  return lines;
}

}  // namespace

std::string Base36(std::int64_t n) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  if (n == 0) return "0";
  const bool negative = n < 0;
  // The magnitude is taken in unsigned arithmetic, so negating the most negative int64 does not
  // overflow.
  std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  std::string out;
  // Digits come out least significant first and the string is then reversed. For example, 36
  // builds "01", which becomes "10".
  for (; u > 0; u /= 36) out += kDigits[u % 36];
  if (negative) out += '-';
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<Version> LoadVersions(const std::string& dir) {
  std::vector<Version> out;
  if (dir.empty()) return out;
  // A missing file, or one that cannot be opened, reads as an empty journal.
  base::UniqueFd fd(::open(journalPath(dir).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return out;
  std::string line;
  bool tooLong = false;  // the current line passed kMaxLine: skipped up to its line feed
  std::string chunk(kReadChunk, '\0');
  for (;;) {
    base::Result<std::size_t> n = base::ReadSome(fd.get(), chunk.data(), chunk.size());
    // A read error ends reading and keeps whatever was decoded so far.
    if (!n.ok() || *n == 0) break;
    std::string_view rest(chunk.data(), *n);
    while (!rest.empty()) {
      const std::size_t nl = rest.find('\n');
      const std::string_view part = rest.substr(0, nl);
      if (!tooLong) {
        // Once a line would pass kMaxLine, its text so far is thrown away and the rest of it, up
        // to the next line feed, is ignored. This keeps the buffer at most kMaxLine bytes.
        if (line.size() + part.size() > kMaxLine) {
          tooLong = true;
          line.clear();
        } else {
          line.append(part);
        }
      }
      // With no line feed left in the chunk, the partial line waits for the next read.
      if (nl == std::string_view::npos) break;
      if (!tooLong) decodeLine(line, out);
      line.clear();
      tooLong = false;
      rest.remove_prefix(nl + 1);
    }
  }
  // A last line without a line feed is still decoded; a half-written one simply fails to decode.
  if (!tooLong && !line.empty()) decodeLine(line, out);
  return out;
}

std::mutex& JournalLock() { return journalMu(); }

std::string RecordVersion(const std::string& dir, Version v, base::Time now) {
  if (!isDir(dir)) return "";
  std::lock_guard<std::mutex> lock(journalMu());
  // The file is read again under the lock, so the time check and the counts below see every
  // earlier append.
  std::vector<Version> entries = LoadVersions(dir);
  // The number of entries that decoded. Below, it tells whether the kept window covers all of
  // them.
  const std::size_t inFile = entries.size();

  v.At = now.UTC();
  // This keeps At strictly increasing, and so keeps ids distinct. When the same clock value comes
  // twice, the second entry gets the previous At plus 1 ns.
  if (!entries.empty() && v.At <= entries.back().At) v.At = entries.back().At.UTC().Add(base::Duration(1));
  v.ID = Base36(v.At.UnixNano());
  base::Result<std::string> line = base::ToJson(v, kLineStyle);
  // An entry whose own line, with its line feed, passes kMaxBytes could never be kept, so nothing
  // is written.
  if (!line.ok() || line->size() + 1 > kMaxBytes) return "";

  entries.push_back(std::move(v));
  std::vector<std::string> lines = encodeAll(entries);
  // The new entry's line reuses the text already encoded above.
  lines.back() = *line;
  // The newest entries that fit both limits.
  std::size_t keepFrom = 0, total = 0;
  // Walking from the newest line, the first line that passes either limit is dropped together with
  // every older one. For example, 200 entries in the file plus the new one reach i = 0 with a
  // count of 201, so keepFrom becomes 1.
  for (std::size_t i = lines.size(); i-- > 0;) {
    total += lines[i].size() + 1;
    if (total > kMaxBytes || lines.size() - i > kMaxEntries) {
      keepFrom = i + 1;
      break;
    }
  }
  const std::string id = entries.back().ID;
  // The file is appended to only when nothing was dropped for the limits and every decoded entry
  // re-encoded. Otherwise it is rewritten whole from the kept lines.
  if (lines.size() - keepFrom == inFile + 1) {
    // The file is created with mode 0600 when it does not exist yet.
    base::UniqueFd fd(::open(journalPath(dir).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (!fd.valid() || !base::WriteAll(fd.get(), *line + "\n").ok()) return "";
    return id;
  }
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(keepFrom));
  // A failed rewrite answers "" even though the entry had already been given its id.
  return rewrite(dir, lines).ok() ? id : "";
}

void MarkRevert(const std::string& dir, std::string_view entryID, std::string_view revertOf) {
  if (!isDir(dir)) return;
  std::lock_guard<std::mutex> lock(journalMu());
  std::vector<Version> entries = LoadVersions(dir);
  // Searching from the end picks the newest entry when several share the id.
  auto it = std::find_if(entries.rbegin(), entries.rend(), [&](const Version& v) { return v.ID == entryID; });
  if (it == entries.rend()) return;
  // The change is made to the loaded copy. The rewrite writes only the entries that decoded, so
  // damaged or overlong lines of the old file vanish. A failed write is ignored.
  it->Action = "revert";
  it->RevertOf = std::string(revertOf);
  (void)rewrite(dir, encodeAll(entries));
}

std::vector<std::string> VersionChanges(const Version& v) {
  // Unless both sides are objects there are no member names to compare.
  if (!v.Before.is_object() || !v.After.is_object()) return {};
  // A sorted set gives the result in byte order and merges names that appear on both sides.
  std::set<std::string> names;
  for (const base::Json* side : {&v.Before, &v.After})
    for (const base::JsonMember& m : side->members())
      if (m.key != "id") names.insert(m.key);
  auto encode = [](const base::Json& obj, const std::string& key) {
    const base::Json* member = obj.Find(key);
    base::JsonWriter w;
    // A member missing on one side encodes as null. So a member that is absent on one side and
    // explicitly null on the other counts as unchanged.
    if (member == nullptr)
      w.Null();
    else
      w.Value(*member, base::JsonStyle::kGeneric);
    return w.text();
  };
  std::vector<std::string> out;
  // A name is reported only when its two encodings differ. With the generic style, reordered keys
  // and 1 against 1.0 compare equal.
  for (const std::string& name : names)
    if (encode(v.Before, name) != encode(v.After, name)) out.push_back(name);
  return out;
}

}  // namespace tarvel::editor
