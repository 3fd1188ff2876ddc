/*
 * Implements Energy's two caches, each under its own mutex. The advice cache is a single slot that
 * StoreAdvice overwrites and CachedAdvice reads back. The drying rooms are loaded lazily by
 * whichever dry call comes first, under dryMu_, and AddDrySample writes them back at most every
 * kDrySaveEvery.
 */
#include "energy/energy.h"

#include "base/files.h"
#include "base/json_record.h"

namespace tarvel::energy {

std::optional<TouAdvice> Energy::CachedAdvice(const std::string& settings, const base::Time& now) const {
  std::lock_guard<std::mutex> g(mu_);
  // It misses when nothing is stored, when the tariff text differs, or once an hour or more has
  // passed since the stored time.
  if (!advice_ || settings_ != settings || now.Sub(at_) >= kAdviceFor) return std::nullopt;
  return advice_;
}

void Energy::StoreAdvice(const std::string& settings, const base::Time& at, TouAdvice advice) {
  std::lock_guard<std::mutex> g(mu_);
  at_ = at;
  settings_ = settings;
  advice_ = std::move(advice);
}

void Energy::dryLoadLocked(const std::string& file) {
  // dryLoaded_ is set before the read, so a missing or undecodable file is never read again and
  // the rooms start empty.
  if (dryLoaded_ || file.empty()) return;
  dryLoaded_ = true;
  dry_.clear();
  base::Result<std::string> text = base::ReadFile(file);
  if (!text.ok()) return;
  std::map<std::string, DryRoom> read;
  // dry_ is replaced only when the whole decode succeeds; a partial decode is discarded.
  if (base::DecodeJson(*text, read, base::JsonDecodeOptions{.strict = false}).ok()) dry_ = std::move(read);
}

std::string Energy::DryBy(const std::string& file, const std::string& room) {
  std::lock_guard<std::mutex> g(dryMu_);
  dryLoadLocked(file);
  auto it = dry_.find(room);
  return it == dry_.end() ? "" : dryVerdict(it->second);
}

void Energy::WithDryRooms(const std::string& file,
                          const std::function<void(const std::map<std::string, DryRoom>&)>& fn) {
  std::lock_guard<std::mutex> g(dryMu_);
  dryLoadLocked(file);
  fn(dry_);
}

void Energy::AddDrySample(const std::string& file, const std::string& room, DryWay way, double watts,
                          const std::string& name, const std::string& deviceID, const base::Time& now) {
  if (file.empty() || room.empty()) return;
  std::lock_guard<std::mutex> g(dryMu_);
  dryLoadLocked(file);
  // The room is created on its first sample, with both stats at zero.
  DryRoom& r = dry_[room];
  r.room = room;
  if (way == DryWay::kAC) {
    addSample(r.ac, watts);
    if (!name.empty()) r.acName = name;
  } else {
    addSample(r.dehumidifier, watts);
    if (!deviceID.empty()) r.dehumidifierID = deviceID;
  }
  // A zero drySaved_ means nothing has been written yet, so the first sample writes at once;
  // drySaved_ moves only after a successful write.
  if (!drySaved_.IsZero() && now.Sub(drySaved_) < kDrySaveEvery) return;
  base::Result<std::string> text = base::ToJson(dry_);
  if (text.ok() && base::WriteFileDurable(file, *text).ok()) drySaved_ = now;
}

}  // namespace tarvel::energy
