/*
 * Serializes snapshots and compares two of them. Diff checks the home mode directly. Then, for
 * each area in areas(), it reduces both snapshots to a key-to-text table and lets diffMaps report
 * the keys whose texts differ, and finally sorts the changes by area and key. Only the mode and
 * these seven areas are compared, so fields such as Zones, Topology, episodes, Health and Metrics
 * never appear in a diff.
 */
#include "intel/snapshot.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

namespace tarvel::intel {

void jsonFields(base::JsonRecord& r, Snapshot& s) {
  r.Name("intel.Snapshot")
      .Field("schemaVersion", s.SchemaVersion)
      .Field("at", s.At)
      .Field("mode", s.Mode)
      .Field("rooms", s.Rooms)
      .Field("bindings", s.Bindings)
      .Field("zones", s.Zones)
      .Field("topology", s.Topology)
      .Field("activeEpisodes", s.Active)
      .Field("recentEpisodes", s.Recent)
      .Field("routines", s.Routines)
      .Field("anomalies", s.Anomalies)
      .Field("suggestions", s.Suggestions)
      .Field("policies", s.Policies)
      .Field("preferences", s.Preferences)
      .Field("ruleStats", s.RuleStats)
      .Field("health", s.Health)
      .Field("metrics", s.Metrics)
      .Field("eventCount", s.EventCount)
      .Field("revisions", s.Revisions);
}

// From and To are left out when empty, so an added key carries only "to" and a removed key only
// "from".
void jsonFields(base::JsonRecord& r, SnapshotChange& c) {
  r.Name("intel.SnapshotChange")
      .Field("area", c.Area)
      .Field("key", c.Key)
      .Field("from", c.From, base::kJsonOmitEmpty)
      .Field("to", c.To, base::kJsonOmitEmpty);
}

// The union of keys goes into a std::set, so each key is visited once, in byte order. A key absent
// on one side and present with "" on the other is not a change.
void diffMaps(const std::map<std::string, std::string>& from, const std::map<std::string, std::string>& to,
              const std::function<void(const std::string&, const std::string&, const std::string&)>& record) {
  std::set<std::string> keys;
  for (const auto& [k, v] : from) keys.insert(k);
  for (const auto& [k, v] : to) keys.insert(k);
  for (const std::string& k : keys) {
    auto f = from.find(k);
    auto t = to.find(k);
    std::string a = f == from.end() ? "" : f->second, b = t == to.end() ? "" : t->second;
    if (a != b) record(k, a, b);
  }
}

namespace {

// One area's table of a snapshot: key to compared value; a later entry of a key wins.
using Table = std::map<std::string, std::string>;

// Each area's table reduces its list to the texts that matter, so a change to any other field of
// an entry is not reported. Routines are keyed by key and group and compared by center and status.
// Anomalies are keyed by kind and subject and compared by severity; suggestions are keyed by kind
// and room and compared by state.
std::vector<std::pair<std::string, std::function<Table(const Snapshot&)>>> areas() {
  return {
      {"room",
       [](const Snapshot& s) {
         Table t;
         for (const RoomBrief& b : s.Rooms) t[b.Room] = fmt::format("{}, {} light(s) on", b.Occupancy, b.LightsOn);
         return t;
       }},
      {"binding",
       [](const Snapshot& s) {
         Table t;
         for (const live::WorldDeviceBinding& b : s.Bindings) t[b.WorldEntityID] = b.DeviceID;
         return t;
       }},
      {"routine",
       [](const Snapshot& s) {
         Table t;
         for (const base::Json& r : s.Routines.items())
           t[r["key"].string_value() + "/" + r["group"].string_value()] =
               r["center"].string_value() + " " + r["status"].string_value();
         return t;
       }},
      {"anomaly",
       [](const Snapshot& s) {
         Table t;
         for (const AnomalyView& a : s.Anomalies) t[a.Kind + ":" + a.Subject] = a.Severity;
         return t;
       }},
      {"suggestion",
       [](const Snapshot& s) {
         Table t;
         for (const SuggestionView& x : s.Suggestions) t[x.Kind + ":" + x.Room] = x.State;
         return t;
       }},
      {"policy",
       [](const Snapshot& s) {
         Table t;
         for (const live::RoomPolicy& p : s.Policies)
           t[p.RoomID] = fmt::format("empty {}s, cooldown {}s, noAutoLights {}", p.EmptyDelaySec, p.OverrideCooldownSec,
                                     p.NoAutoLights ? "true" : "false");
         return t;
       }},
      {"preference",
       [](const Snapshot& s) {
         Table t;
         for (const live::Preference& p : s.Preferences) t[p.ID] = p.Provenance;
         return t;
       }},
  };
}

}  // namespace

std::vector<SnapshotChange> Diff(const Snapshot& a, const Snapshot& b) {
  std::vector<SnapshotChange> out;
  if (a.Mode.Mode != b.Mode.Mode) out.push_back({"mode", "mode", a.Mode.Mode, b.Mode.Mode});
  for (const auto& [area, table] : areas())
    diffMaps(table(a), table(b), [&, area = area](const std::string& k, const std::string& f, const std::string& t) {
      out.push_back({area, k, f, t});
    });
  // Keys within an area are unique map keys and the area names are distinct, so no two changes
  // compare equal and the unstable sort gives one fixed order.
  std::sort(out.begin(), out.end(), [](const SnapshotChange& x, const SnapshotChange& y) {
    return x.Area != y.Area ? x.Area < y.Area : x.Key < y.Key;
  });
  return out;
}

}  // namespace tarvel::intel
