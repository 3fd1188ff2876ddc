/*
 * Implements the presence rules and the Presence store. recent filters the phones for both
 * everyoneAway and presenceDecide. Presence::With and Presence::Read both take mu_ and then call
 * loadLocked, which reads the file at most once per object. With writes only when fn reports a
 * change and a path is set, and PresenceFor hands out one object per path.
 */
#include "presence/presence.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "base/files.h"
#include "base/json.h"
#include "base/json_record.h"

namespace tarvel::presence {

namespace {

constexpr auto kRecent = std::chrono::hours(24 * 30);

}  // namespace

void jsonFields(base::JsonRecord& r, Phone& p) {
  r.Name("presence.Phone").Field("id", p.ID).Field("name", p.Name).Field("state", p.State).Field("at", p.At);
}

void jsonFields(base::JsonRecord& r, Doc& d) {
  r.Name("presence.Doc")
      .Field("autoMode", d.AutoMode)
      .Field("phones", d.Phones)
      .Field("arrivals", d.Arrivals, base::kJsonOmitEmpty);
}

// For a future report Sub is negative, so it counts as recent.
bool recent(const Phone& p, const base::Time& now) { return now.Sub(p.At) <= kRecent; }

bool everyoneAway(const std::map<std::string, Phone>& phones, const base::Time& now) {
  bool any = false;
  for (const auto& [_, p] : phones) {
    if (!recent(p, now)) continue;
    if (p.State != "away") return false;
    any = true;
  }
  return any;
}

Decision presenceDecide(const std::map<std::string, Phone>& phones, std::string_view current, const base::Time& now) {
  std::vector<std::string> home;
  bool anyAway = false;
  for (const auto& [_, p] : phones) {
    if (!recent(p, now)) continue;
    if (p.State == "home") home.push_back(p.Name);
    if (p.State == "away") anyAway = true;
  }
  // Sorted so the reason names the first home phone by byte order: with "Eve" and "Bob" home, the
  // reason is "Bob is home".
  std::sort(home.begin(), home.end());
  if (home.empty()) {
    // Only mode "home" turns to "away" and only "away" turns to "home"; any other mode gives an
    // empty Decision.
    if (anyAway && current == "home") return {"away", "everyone's phone has left home"};
    return {};
  }
  if (current == "away") return {"home", home.front() + " is home"};
  return {};
}

void Presence::loadLocked(const std::string& path) {
  // loaded_ is set before reading, so a failed read is never retried, and later calls keep the
  // copy in memory even when given another path.
  if (loaded_) return;
  loaded_ = true;
  if (!path.empty()) {
    base::Result<std::string> bytes = base::ReadFileLimited(path, base::kStateFileMax);
    if (bytes.ok()) {
      base::JsonDecoder d(base::JsonDecodeOptions{.strict = false});
      damaged_ = !d.Decode(*bytes, doc_).ok();
    } else {
      // A missing file is not damage; any other read error is, so the next write sets the file
      // aside first.
      damaged_ = !base::IsNotExist(bytes.error());
    }
  }
}

base::Status Presence::With(const std::string& path, const std::function<bool(Doc&)>& fn) {
  std::lock_guard lock(mu_);
  loadLocked(path);
  // When fn returns false or path is empty, nothing is written and Ok comes back, while fn's
  // changes stay in memory.
  if (!fn(doc_) || path.empty()) return base::Ok();
  if (damaged_) {
    // If setting the file aside fails, nothing is written and damaged_ stays set, so the next
    // write tries again.
    if (!base::KeepDamaged(path)) return base::Error("cannot set aside the unreadable " + path);
    damaged_ = false;
  }
  TRY(std::string bytes, base::ToJson(doc_));
  return base::WriteFileDurable(path, bytes);
}

Presence& PresenceFor(const std::string& path) {
  static std::mutex mu;
  // Allocated and never freed, so each returned reference stays valid to the end of the process.
  static auto* all = new std::map<std::string, std::unique_ptr<Presence>>();
  std::lock_guard lock(mu);
  std::unique_ptr<Presence>& p = (*all)[path];
  if (!p) p = std::make_unique<Presence>();
  return *p;
}

Doc Presence::Read(const std::string& path) {
  std::lock_guard lock(mu_);
  loadLocked(path);
  // A copy, so callers read it without holding the lock.
  return doc_;
}

}  // namespace tarvel::presence
