// What the energy features keep in memory for the life of the process: the tariff
// advice of the last computation, used for an hour and only for the same tariff, and the
// drying comparison's rooms, loaded once from dry_compare.json and written back as
// samples arrive. Thread-safe; no lock is held while Home Assistant is asked.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/timefmt.h"
#include "energy/dry.h"
#include "energy/tou.h"

namespace tarvel::energy {

inline constexpr base::Duration kAdviceFor = std::chrono::hours(1);
// The drying rooms are written at most this often while samples arrive.
inline constexpr base::Duration kDrySaveEvery = std::chrono::minutes(10);

enum class DryWay { kDehumidifier, kAC };

class Energy {
 public:
  // The advice computed for exactly this tariff text less than an hour before now.
  std::optional<TouAdvice> CachedAdvice(const std::string& settings, const base::Time& now) const;
  // Replaces the cached advice.
  void StoreAdvice(const std::string& settings, const base::Time& at, TouAdvice advice);

  // The drying rooms of file (dry_compare.json; "" for none, and then nothing is ever
  // loaded): the file is read once, on the first call of any of these, and a missing
  // or unreadable one leaves no rooms.
  //
  // The verdict of the room ("" without a record).
  std::string DryBy(const std::string& file, const std::string& room);
  // Calls fn with the rooms under the dry lock; fn may take other locks inside it.
  void WithDryRooms(const std::string& file, const std::function<void(const std::map<std::string, DryRoom>&)>& fn);
  // Adds one sample of watts to the room's way of drying, with the air conditioner's name
  // or the dehumidifier's device id when not empty, and writes the rooms to file when
  // the last save is at least kDrySaveEvery before now (a failed write is tried again at
  // the next sample). Nothing without a file.
  void AddDrySample(const std::string& file, const std::string& room, DryWay way, double watts,
                    const std::string& name, const std::string& deviceID, const base::Time& now);

 private:
  void dryLoadLocked(const std::string& file);

  mutable std::mutex mu_;
  base::Time at_;                      // guarded by mu_
  std::string settings_;               // guarded by mu_
  std::optional<TouAdvice> advice_;    // guarded by mu_

  std::mutex dryMu_;  // the dry lock
  bool dryLoaded_ = false;                 // guarded by dryMu_
  std::map<std::string, DryRoom> dry_;     // guarded by dryMu_
  base::Time drySaved_;                    // guarded by dryMu_
};

}  // namespace tarvel::energy
