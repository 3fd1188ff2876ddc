/*
 * Builds the live health report from the engine: world bindings, identity aliases, occupancy
 * contradictions, event store stats and the Home Assistant update count. Each issue is appended
 * through one local helper in discovery order. A stable sort by severity rank then puts the most
 * severe first, and OK is judged from the front issue. The two jsonFields functions name the JSON
 * members for HealthIssue and Health.
 */
#include "live/health.h"

#include <algorithm>
#include <map>

#include "base/json_record.h"
#include "live/engine.h"
#include "live/event_store.h"
#include "live/identity.h"
#include "live/world.h"

namespace tarvel::live {
namespace {

// How long a connected, ready engine may hear no state change before it looks silent.
constexpr auto kSilentAfter = std::chrono::minutes(30);

// Any string other than the two higher severities ranks 2, alongside info.
int severityRank(std::string_view severity) {
  if (severity == kSeverityImportant) return 0;
  if (severity == kSeverityNotice) return 1;
  return 2;
}

}  // namespace

void jsonFields(base::JsonRecord& r, HealthIssue& i) {
  r.Name("live.HealthIssue")
      .Field("code", i.Code)
      .Field("severity", i.Severity)
      .Field("subject", i.Subject)
      .Field("detail", i.Detail, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, Health& h) {
  r.Name("live.Health").Field("ok", h.OK).Field("at", h.At).Field("issues", h.Issues);
}

Health CheckHealth(const Engine& engine, base::Time wallNow) {
  Health h;
  h.At = engine.Now();
  // Detail defaults to empty, which the JSON then leaves out.
  auto add = [&](std::string_view code, std::string_view severity, std::string subject, std::string detail = "") {
    h.Issues.push_back({std::string(code), std::string(severity), std::move(subject), std::move(detail)});
  };

  // The bindings, in the world's order, and the world entities bound to each device.
  std::map<std::string, std::vector<std::string>> boundTo;
  // A binding gets at most one issue, tested in this order: orphan, conflict, missing device,
  // unavailable device.
  for (const WorldDeviceBinding& b : engine.world().Bindings()) {
    std::shared_ptr<const DeviceIdentity> d = engine.ids().Lookup(b.DeviceID);
    if (b.Orphan) {
      add("binding_orphan", kSeverityNotice, b.WorldEntityID,
          "the modelled object is gone; the binding waits for it to come back");
    } else if (!b.Conflict.empty()) {
      add("binding_conflict", kSeverityImportant, b.WorldEntityID, "merged pieces were bound to different devices");
    } else if (!d) {
      add("binding_missing_device", kSeverityImportant, b.WorldEntityID, b.DeviceID);
    } else if (!d->Available) {
      add("binding_device_unavailable", kSeverityNotice, b.WorldEntityID, d->ID);
    }
    // Keyed by the looked-up identity's ID rather than the binding's DeviceID. Every binding whose
    // device resolves is counted, orphaned or conflicting ones too.
    if (d) boundTo[d->ID].push_back(b.WorldEntityID);
  }
  for (auto& [device, entities] : boundTo) {
    if (entities.size() < 2) continue;
    // Sorting makes the detail the two smallest names, so three bindings "c", "a", "b" report "a,
    // b".
    std::sort(entities.begin(), entities.end());
    add("device_bound_twice", kSeverityNotice, device, entities[0] + ", " + entities[1]);
  }

  for (std::string& alias : engine.ids().UnresolvedAliases()) add("identity_alias_unresolved", kSeverityInfo, alias);

  for (const RoomOccupancyBelief& b : engine.Occupancies()) {
    for (const Evidence& c : b.Contradictions) {
      if (c.Code == "presence_stuck_on" || c.Code == "presence_clear_despite_motion")
        add("sensor_suspect", kSeverityNotice, b.RoomID, c.EntityID);
      else if (c.Code == "presence_sensors_disagree")
        add("occupancy_sensors_disagree", kSeverityInfo, b.RoomID);
    }
  }

  std::map<std::string, std::int64_t> stats = engine.events().Stats();
  // operator[] gives 0 when the stats have no "writeFailures" key, so a missing key raises
  // nothing.
  if (stats["writeFailures"] > 0) add("event_store_write_failures", kSeverityImportant, "events");

  // Only when no state update has been counted at all and the engine started more than 30 minutes
  // before wallNow.
  if (engine.Connected() && engine.Ready() && engine.Metrics().StateUpdates == 0 &&
      wallNow.Sub(engine.startedAt()) > kSilentAfter)
    add("live_state_silent", kSeverityNotice, "home", "connected to Home Assistant but no state changed for 30 minutes");

  // A stable sort keeps issues of equal severity in the order they were found.
  std::stable_sort(h.Issues.begin(), h.Issues.end(), [](const HealthIssue& a, const HealthIssue& b) {
    return severityRank(a.Severity) < severityRank(b.Severity);
  });
  // After the sort, any important or notice issue would be first, so an info front means all
  // issues are informational.
  h.OK = h.Issues.empty() || h.Issues.front().Severity == kSeverityInfo;
  return h;
}

}  // namespace tarvel::live
