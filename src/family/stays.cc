/*
 * Keeps the guest-stay list in one JSON file and holds the checks on it. validStay cleans and
 * checks a request. The token and name helpers look stays up by their hashed link token or by
 * their account. sortAndTrim fixes the order and size of the list. Stays::Change is the only
 * writer: under its mutex it loads, runs the caller's edit, sets aside a damaged file, trims and
 * writes durably. StaysFor hands out one Stays per path, so every writer of a file shares that
 * mutex.
 */
#include "family/stays.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/text.h"
#include "family/list_file.h"

namespace tarvel::family {

namespace {

// Counted in characters (RuneCount), not bytes, so 40 two-byte letters still fit.
constexpr std::size_t kMaxGuest = 40;
constexpr auto kMaxSpan = std::chrono::hours(24 * 90);

using Loaded = ListFile<Stay>;

// Gives the parsed list together with whether the file was damaged; a missing file or path gives
// an empty list.
Loaded load(const std::string& path) { return loadListFile<Stay>(path); }

}  // namespace

// Empty rooms and devices are written as null, and an empty scene, kWh and cost are left out.
// tokenHash is always written, even when empty.
void jsonFields(base::JsonRecord& r, Stay& s) {
  r.Name("family.Stay")
      .Field("id", s.ID)
      .Field("guest", s.Guest)
      .Field("account", s.Account)
      .Field("from", s.From)
      .Field("to", s.To)
      .Field("rooms", s.Rooms, base::kJsonNullIfEmpty)
      .Field("devices", s.Devices, base::kJsonNullIfEmpty)
      .Field("scene", s.Scene, base::kJsonOmitEmpty)
      .Field("tokenHash", s.TokenHash)
      .Field("done", s.Done)
      .Field("kWh", s.KWh, base::kJsonOmitEmpty)
      .Field("cost", s.Cost, base::kJsonOmitEmpty)
      .Field("createdAt", s.CreatedAt);
}

void jsonFields(base::JsonRecord& r, StayRequest& q) {
  r.Name("family.StayRequest")
      .Field("guest", q.Guest)
      .Field("from", q.From)
      .Field("to", q.To)
      .Field("rooms", q.Rooms)
      .Field("devices", q.Devices)
      .Field("scene", q.Scene);
}

// Trims the name in place even when the request turns out invalid. A zero From fails the span
// check, because To minus the zero time is far more than 90 days. A From in the past is allowed.
bool validStay(StayRequest& q, const base::Time& now) {
  q.Guest = std::string(base::TrimSpace(q.Guest));
  const std::size_t n = base::RuneCount(q.Guest);
  return n >= 1 && n <= kMaxGuest && q.To > now && q.To > q.From && q.To.Sub(q.From) <= kMaxSpan &&
         q.Rooms.size() + q.Devices.size() >= 1;
}

std::string tokenHash(std::string_view token) { return base::Sha256Hex(token); }

// The loop never stops early, so every stay is compared and the last match wins.
const Stay* stayByTokenHash(const std::vector<Stay>& stays, std::string_view hash) {
  const Stay* found = nullptr;
  for (const Stay& s : stays)
    if (base::ConstantTimeEqual(s.TokenHash, hash)) found = &s;
  return found;
}

// Only accounts with the stay prefix are looked up; the first stay with that account gives the
// name. A prefixed account with no stay is returned unchanged.
std::string stayDisplayName(const std::vector<Stay>& stays, std::string_view account) {
  if (account.starts_with(kStayAccountPrefix))
    for (const Stay& s : stays)
      if (s.Account == account) return s.Guest;
  return std::string(account);
}

double roundCents(double v) { return std::round(v * 100) / 100; }

void sortAndTrim(std::vector<Stay>& stays) {
  // stable_sort, so stays with the same check-in keep the order they had.
  std::stable_sort(stays.begin(), stays.end(), [](const Stay& a, const Stay& b) { return a.From > b.From; });
  // Walks from the end (the oldest check-in) towards the front, erasing only finished stays until
  // the size reaches kMaxStays. If more than kMaxStays stays are still running, the list stays
  // longer than the limit.
  for (std::size_t i = stays.size(); stays.size() > kMaxStays && i-- > 0;)
    if (stays[i].Done) stays.erase(stays.begin() + static_cast<std::ptrdiff_t>(i));
}

std::vector<Stay> Stays::Read(const std::string& path) const { return load(path).list; }

// Both the mutex and the map are function statics. The map is allocated and never freed, so the
// references it hands out stay valid until the process exits. The mutex only guards the lookup and
// insertion.
Stays& StaysFor(const std::string& path) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<Stays>>* all = new std::map<std::string, std::unique_ptr<Stays>>();
  std::lock_guard lock(mu);
  std::unique_ptr<Stays>& s = (*all)[path];
  if (!s) s = std::make_unique<Stays>();
  return *s;
}

// The edit runs before the path is checked. With an empty path, an edit that returns false gives
// Ok(false), while one that returns true gives an error.
base::Result<bool> Stays::Change(const std::string& path, const std::function<bool(std::vector<Stay>&)>& change) {
  std::lock_guard lock(mu_);
  Loaded l = load(path);
  if (!change(l.list)) return false;
  if (path.empty()) return base::Error("no data directory to keep stays in");
  // The damaged file is copied aside before the write replaces it. If that fails, nothing is
  // written and the unreadable file stays in place.
  if (l.damaged && !base::KeepDamaged(path)) return base::Error("cannot set aside the unreadable " + path);
  sortAndTrim(l.list);
  TRY(std::string bytes, base::ToJson(l.list));
  RETURN_IF_ERROR(base::WriteFileDurable(path, bytes));
  return true;
}

}  // namespace tarvel::family
