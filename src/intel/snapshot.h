// The home snapshot: one document holding what the intelligence knows of the home at
// one moment, and Diff, the changes between two snapshots area by area.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "intel/episodes.h"
#include "intel/intel.h"
#include "intel/learned.h"
#include "intel/views.h"
#include "live/health.h"
#include "live/home_controls.h"
#include "live/world.h"

namespace tarvel::intel {

struct Snapshot {
  int SchemaVersion = 1;
  base::Time At;
  live::HomeMode Mode;
  std::vector<RoomBrief> Rooms;
  std::vector<live::WorldDeviceBinding> Bindings;
  std::vector<Zone> Zones;
  std::vector<std::vector<std::string>> Topology;
  std::vector<Episode> Active;
  std::vector<Episode> Recent;
  base::Json Routines = base::Json::Array();
  std::vector<AnomalyView> Anomalies;
  std::vector<SuggestionView> Suggestions;
  std::vector<live::RoomPolicy> Policies;
  std::vector<live::Preference> Preferences;
  base::Json RuleStats = base::Json::Array();
  live::Health Health;
  intel::Metrics Metrics;
  std::int64_t EventCount = 0;
  std::map<std::string, std::int64_t> Revisions;
};
void jsonFields(base::JsonRecord& r, Snapshot& s);

struct SnapshotChange {
  std::string Area;
  std::string Key;
  std::string From;  // omitted when empty
  std::string To;    // omitted when empty
};
void jsonFields(base::JsonRecord& r, SnapshotChange& c);

// Calls record(key, from, to) for every key, in byte order, whose values differ (a
// missing key counts as "").
void diffMaps(const std::map<std::string, std::string>& from, const std::map<std::string, std::string>& to,
              const std::function<void(const std::string&, const std::string&, const std::string&)>& record);

// The changes from a to b, sorted by area and then key.
std::vector<SnapshotChange> Diff(const Snapshot& a, const Snapshot& b);

}  // namespace tarvel::intel
