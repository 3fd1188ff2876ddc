/*
 * Implements the grant store: each changing call takes mu_, edits list_ and then rewrites the
 * whole file through save, while Active only reads. The file is read once, in the constructor,
 * through load, which tells an absent file (an empty store) from one that cannot be read or
 * decoded (set aside). Add prunes ended and spent grants before appending, so its write drops them
 * from the file; List also prunes, but only in memory, without writing. Use and Take only mark
 * one-time grants as used, and Revoke erases one grant by id.
 */
#include "auth/grants.h"

#include <algorithm>
#include <chrono>

#include "auth/auth.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"

namespace tarvel::auth {

namespace {

// Add refuses any Until further than this past now; exactly 24 h ahead is still accepted.
constexpr auto kMaxAhead = std::chrono::hours(24);
// 16 << 20 bytes (16 MiB) is the most load asks ReadFileLimited for.
constexpr std::size_t kMaxFileBytes = 16 << 20;

base::Error badGrant() {
  return base::Error::Code("bad_grant", "a grant needs a member and an end within the next 24 hours");
}

// The grants of the file, or none when it cannot be used.
std::optional<std::vector<Grant>> load(const std::string& path) {
  // Only a "not_exist" error means an empty store; every other read failure, and any decode
  // failure, gives nullopt so the constructor sets the file aside.
  auto bytes = base::ReadFileLimited(path, kMaxFileBytes);
  if (!bytes.ok()) {
    if (bytes.error().Is("not_exist")) return std::vector<Grant>{};
    return std::nullopt;
  }
  std::vector<Grant> list;
  base::JsonDecoder d;
  if (!d.Decode(*bytes, list).ok()) return std::nullopt;
  return list;
}

}  // namespace

// The field order here is the key order in the file; kJsonOmitEmpty leaves device out when it is
// "" and once and used out when they are false.
void jsonFields(base::JsonRecord& r, Grant& g) {
  r.Name("auth.Grant")
      .Field("id", g.ID)
      .Field("member", g.Member)
      .Field("device", g.Device, base::kJsonOmitEmpty)
      .Field("until", g.Until)
      .Field("once", g.Once, base::kJsonOmitEmpty)
      .Field("used", g.Used, base::kJsonOmitEmpty)
      .Field("createdBy", g.CreatedBy)
      .Field("at", g.At);
}

std::string GrantsFileText(const std::vector<Grant>& list) {
  // Indent 1 gives "[\n {" with each field two spaces in; an empty list gives "[]", and a failed
  // Finish gives the empty string.
  base::JsonWriter w(base::JsonWriteOptions{.indent = 1, .escape_html = false, .final_newline = false});
  toJson(list, w);
  auto text = w.Finish();
  return text.ok() ? *text : std::string();
}

Grants::Grants(std::string path) : path_(std::move(path)) {
  // With an empty path nothing is read here and save never writes.
  if (path_.empty()) return;
  std::optional<std::vector<Grant>> list = load(path_);
  if (list) {
    list_ = std::move(*list);
  } else {
    // Keep what we cannot read for a person to look at; the store starts empty.
    base::KeepDamaged(path_);
  }
}

std::unique_ptr<Grants> NewGrants(std::string path) { return std::make_unique<Grants>(std::move(path)); }

// A grant is dropped once now reaches Until (the end is exclusive) or once it is spent.
void Grants::prune(const base::Time& now) {
  std::erase_if(list_, [&](const Grant& g) { return !(now < g.Until) || g.Used; });
}

void Grants::save() {
  if (path_.empty()) return;
  (void)WriteSecretFile(path_, GrantsFileText(list_), "the grants");
}

// Linear scan in added order, so when grants overlap the oldest matching one wins; a grant with an
// empty Device matches any device asked for.
int Grants::find(std::string_view member, std::string_view device, const base::Time& now) const {
  for (std::size_t i = 0; i < list_.size(); ++i) {
    const Grant& g = list_[i];
    if (g.Member == member && (g.Device.empty() || g.Device == device) && now < g.Until && !g.Used)
      return static_cast<int>(i);
  }
  return -1;
}

base::Result<Grant> Grants::Add(Grant g, const base::Time& now) {
  // Checked before the lock: Until must lie strictly after now and at most 24 h ahead. Example:
  // now + 1440 min passes, now + 1441 min fails, and Until == now fails.
  if (g.Member.empty() || !(now < g.Until) || g.Until.Sub(now) > kMaxAhead) return badGrant();
  // 6 random bytes hex-encode to the 12 characters of the id; a failure to get random bytes is
  // returned to the caller.
  TRY(std::string raw, base::RandomBytes(6));
  g.ID = base::HexEncode(raw);
  g.At = now;
  g.Used = false;
  std::lock_guard<std::mutex> lock(mu_);
  prune(now);
  list_.push_back(g);
  save();
  return g;
}

std::optional<Grant> Grants::Active(std::string_view member, std::string_view device, const base::Time& now) const {
  std::lock_guard<std::mutex> lock(mu_);
  int i = find(member, device, now);
  if (i < 0) return std::nullopt;
  return list_[i];
}

// Only one-time grants change, so an id that belongs to a timed grant, or to no grant, leaves the
// file unwritten.
void Grants::Use(std::string_view id) {
  std::lock_guard<std::mutex> lock(mu_);
  bool changed = false;
  for (Grant& g : list_) {
    if (g.ID == id && g.Once && !g.Used) {
      g.Used = true;
      changed = true;
    }
  }
  if (changed) save();
}

std::optional<Grant> Grants::Take(std::string_view member, std::string_view device, const base::Time& now) {
  std::lock_guard<std::mutex> lock(mu_);
  int i = find(member, device, now);
  if (i < 0) return std::nullopt;
  // The copy is taken before marking, so the caller sees Used as false; every one-time grant
  // sharing the id is spent in the same locked step.
  Grant taken = list_[i];
  if (taken.Once) {
    for (Grant& g : list_)
      if (g.ID == taken.ID && g.Once) g.Used = true;
    save();
  }
  return taken;
}

bool Grants::Revoke(std::string_view id) {
  std::lock_guard<std::mutex> lock(mu_);
  // Only the first grant with this id is erased.
  auto it = std::find_if(list_.begin(), list_.end(), [&](const Grant& g) { return g.ID == id; });
  if (it == list_.end()) return false;
  list_.erase(it);
  save();
  return true;
}

std::vector<Grant> Grants::List(std::string_view member, const base::Time& now) {
  std::lock_guard<std::mutex> lock(mu_);
  prune(now);
  std::vector<Grant> out;
  for (const Grant& g : list_)
    if (member.empty() || g.Member == member) out.push_back(g);
  // stable_sort keeps added order among grants that end at the same time.
  std::stable_sort(out.begin(), out.end(), [](const Grant& a, const Grant& b) { return a.Until < b.Until; });
  return out;
}

}  // namespace tarvel::auth
