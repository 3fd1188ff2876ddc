// The drying comparison: per room, the average power that the dehumidifier and the air
// conditioner's dry mode have drawn and how many samples each average rests on, and the
// verdict of which dries more cheaply once both rest on enough samples.
#pragma once

#include <map>
#include <string>

#include "base/json.h"

namespace tarvel::energy {

inline constexpr int kDrySamplesNeeded = 20;
// The air conditioner wins only below this share of the dehumidifier's power.
inline constexpr double kDryACShare = 0.9;
// A running average rests on at most this many samples, so it keeps following the
// device as it ages.
inline constexpr int kDrySamplesKept = 1000;

inline constexpr const char kDryFile[] = "dry_compare.json";

struct DryStat {
  double w = 0;     // average power in watts
  int samples = 0;
};
void jsonFields(base::JsonRecord& r, DryStat& v);

struct DryRoom {
  std::string room;
  DryStat dehumidifier;
  DryStat ac;
  std::string acName;
  std::string dehumidifierID;  // the dehumidifier's device id; in memory only
};
void jsonFields(base::JsonRecord& r, DryRoom& v);

// "ac", "dehumidifier", or "" while either way has fewer than 20 samples.
std::string dryVerdict(const DryRoom& r);

// The stat with one more sample of watts.
void addSample(DryStat& s, double watts);

}  // namespace tarvel::energy
