/*
 * Stores memos as one JSON list file in the data directory. Each operation reads the whole file
 * afresh through read; add and remove then edit that list under the lock and write it back whole
 * through save. When read reported the file damaged, save sets it aside before writing. visibleTo
 * filters by author or sharing, and prompt renders the newest visible memos as a text block.
 */
#include "ai/memo.h"

#include <optional>

#include "ai/text.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/json_record.h"
#include "base/text.h"

namespace tarvel::ai {

namespace {
constexpr std::size_t kMost = 200;
// 4 << 20 is 4194304 bytes, the most that read takes from the file.
constexpr std::size_t kFileMax = 4 << 20;
}  // namespace

void jsonFields(base::JsonRecord& r, Memo& m) {
  r.Name("ai.memo").Field("id", m.ID).Field("text", m.Text).Field("by", m.By).Field("shared", m.Shared).Field("at", m.At);
}

Memos::Memos(std::string dir, std::function<base::Time()> now) : dir_(std::move(dir)), now_(std::move(now)) {}

std::vector<Memo> Memos::read(bool* damaged) const {
  if (damaged) *damaged = false;
  std::vector<Memo> out;
  if (dir_.empty()) return out;
  base::Result<std::string> text = base::ReadFileLimited(base::JoinPath(dir_, kMemoFile), kFileMax);
  // A file that cannot be read gives no memos without counting as damaged, so the next save simply
  // writes over it.
  if (!text.ok()) return out;
  if (!base::DecodeJson(*text, out).ok()) {
    if (damaged) *damaged = true;
    out.clear();
  }
  return out;
}

base::Status Memos::save(const std::vector<Memo>& memos, bool damaged) const {
  if (dir_.empty()) return base::Error::Code("internal", "no data directory");
  std::string path = base::JoinPath(dir_, kMemoFile);
  // The damaged file is set aside before writing; if that fails, nothing is written and the
  // undecodable file is kept.
  if (damaged && !base::KeepDamaged(path))
    return base::Error::Code("internal", "could not set the damaged " + std::string(kMemoFile) + " aside");
  base::Result<std::string> text = base::ToJson(memos, base::JsonWriteOptions{2, false, true});
  if (!text.ok()) return base::Error::Code("internal", text.error().message());
  if (base::Status st = base::WriteFileDurable(path, *text); !st.ok())
    return base::Error::Code("internal", st.error().message());
  return base::Ok();
}

std::vector<Memo> Memos::all() const { return read(nullptr); }

std::vector<Memo> Memos::visibleTo(std::string_view name) const {
  std::vector<Memo> out;
  for (Memo& m : read(nullptr))
    if (m.Shared || m.By == name) out.push_back(std::move(m));
  return out;
}

base::Result<Memo> Memos::add(std::string_view name, std::string_view text, bool shared) {
  std::string t(base::TrimSpace(text));
  std::size_t n = base::RuneCount(t);
  // Length is counted in characters after trimming, and is checked before the lock is taken.
  if (n == 0 || n > 300) return base::Error::Code("bad_memory", "a memory is 1 to 300 characters");
  std::lock_guard lock(mu_);
  bool damaged = false;
  std::vector<Memo> memos = read(&damaged);
  for (const Memo& m : memos)
    if ((m.Shared || m.By == name) && base::EqualFold(m.Text, t)) return m;
  Memo memo;
  base::Result<std::string> id = base::RandomBytes(4);
  if (!id.ok()) return base::Error::Code("internal", id.error().message());
  memo.ID = base::HexEncode(*id);
  memo.Text = t;
  memo.By = std::string(name);
  memo.Shared = shared;
  memo.At = now_();
  memos.push_back(memo);
  if (memos.size() > kMost) {
    // The adder's own oldest memo goes first, so one person cannot push out the others'.
    std::size_t drop = 0;
    // i + 1 < size keeps the new memo, last in the list, out of the search; when the adder has no
    // older memo, drop stays 0 and the file's oldest memo goes. With 201 memos and the adder's
    // first at index 5, index 5 is erased, leaving 200.
    for (std::size_t i = 0; i + 1 < memos.size(); ++i)
      if (memos[i].By == name) {
        drop = i;
        break;
      }
    memos.erase(memos.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  RETURN_IF_ERROR(save(memos, damaged));
  return memo;
}

base::Result<std::optional<Memo>> Memos::remove(std::string_view name, bool admin, std::string_view id) {
  std::lock_guard lock(mu_);
  bool damaged = false;
  std::vector<Memo> memos = read(&damaged);
  for (std::size_t i = 0; i < memos.size(); ++i) {
    const Memo& m = memos[i];
    // Authors remove their own memos; admin widens this only to shared memos, never to another
    // person's private one.
    if (m.ID != id || !(m.By == name || (m.Shared && admin))) continue;
    Memo gone = m;
    memos.erase(memos.begin() + static_cast<std::ptrdiff_t>(i));
    RETURN_IF_ERROR(save(memos, damaged));
    return std::optional<Memo>(std::move(gone));
  }
  return std::optional<Memo>();
}

std::string Memos::prompt(std::string_view name, const AISettings& a) const {
  if (!a.FeatureOn("memory")) return "";
  std::vector<Memo> seen = visibleTo(name);
  if (seen.empty()) return "";
  std::string out = "\nWhat you remember from earlier conversations (use it; the person can ask you to forget):";
  // Only the last 60 visible memos are listed: with 75, the listing starts at index 15.
  std::size_t from = seen.size() > 60 ? seen.size() - 60 : 0;
  for (std::size_t i = from; i < seen.size(); ++i) {
    const Memo& m = seen[i];
    out += "\n- [" + m.ID + ", " + oneLine(m.Shared ? std::string("home") : m.By) + "] " + oneLine(m.Text);
  }
  return out;
}

}  // namespace tarvel::ai
