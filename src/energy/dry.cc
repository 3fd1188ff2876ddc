/*
 * Serializes the drying stats, decides which way dries more cheaply, and keeps running averages
 * over a capped number of samples.
 */
#include "energy/dry.h"

#include <algorithm>

#include "base/json_record.h"

namespace tarvel::energy {

void jsonFields(base::JsonRecord& r, DryStat& v) { r.Name("energy.DryStat").Field("w", v.w).Field("samples", v.samples); }

void jsonFields(base::JsonRecord& r, DryRoom& v) {
  r.Name("energy.DryRoom")
      .Field("room", v.room)
      .Field("dehumidifier", v.dehumidifier)
      .Field("ac", v.ac)
      .Field("acName", v.acName, base::kJsonOmitEmpty);
}

std::string dryVerdict(const DryRoom& r) {
  // Example: with a 500 W dehumidifier, an air conditioner at 440 W wins (below 450), while one at
  // 460 W does not.
  if (r.dehumidifier.samples < kDrySamplesNeeded || r.ac.samples < kDrySamplesNeeded) return "";
  return r.ac.w < kDryACShare * r.dehumidifier.w ? "ac" : "dehumidifier";
}

void addSample(DryStat& s, double watts) {
  // Capping n at 999 gives each new sample a weight of at least one thousandth; a negative count
  // reads as zero.
  const int n = std::min(std::max(s.samples, 0), kDrySamplesKept - 1);
  s.w = (s.w * n + watts) / (n + 1);
  s.samples = std::min(std::max(s.samples, 0) + 1, kDrySamplesKept);
}

}  // namespace tarvel::energy
