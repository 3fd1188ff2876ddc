// Device paths: one physical device that several nodes of a Home reach (their Home
// Assistants both integrate it) is listed once, as a grouped device with one path per
// node, and acted on over the path expected to be fastest, failing over to the next.
//
// groupDevices joins devices on different nodes that share a hardware key ("conn:…",
// "id:…"), transitively across keys and nodes; devices of one node are never joined to
// each other. A group's members are ordered online first, then by expected latency; its
// primary (this node's member when there is one, else the first) gives the grouped
// device its id and fields. Without a cluster no two devices are on different nodes, so
// the list passes unchanged.
//
// PathStats keeps, per member device, a moving average of measured action times and the
// time of the last failure; latency() turns them into an expected latency. actOnPaths
// tries the online members in order, each but the last under 4 seconds.
//
// Thread-safe: PathStats has its own lock, held only to read or write its maps;
// everything else is a pure function of its arguments.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "model/device.h"

namespace tarvel::federation {

inline constexpr auto kFailureMemory = std::chrono::seconds(60);
inline constexpr auto kPerTry = std::chrono::seconds(4);
inline constexpr double kFailedLatencyMs = 5000;
inline constexpr double kBaseLatencyMs = 20;
inline constexpr double kUnknownLinkMs = 70;

// The text every grouped action fails with when no member is online.
inline constexpr std::string_view kNoPathOnline = "no path to this device is online";

// What grouping needs of this node.
struct GroupEnv {
  // This node's id; "" without a cluster.
  std::string self;
  // The expected latency of reaching the device over its node, and whether it is an
  // estimate. Unset: 0, estimated.
  std::function<std::pair<double, bool>(const std::string& deviceID, const std::string& node)> latency;
  // The display name of a node among the Home's members, or "".
  std::function<std::string(const std::string& node)> nodeName;
};

// The node a device lives on: its own, else this node's id.
std::string nodeOf(const model::Device& d, const std::string& self);

struct Grouping {
  std::vector<model::Device> devices;  // the list with every group in its first member's place
  std::map<std::string, std::vector<model::Device>> members;  // group id to its ordered members
};
Grouping groupDevices(const std::vector<model::Device>& list, const GroupEnv& env);

// A latency as a path shows it: cut toward zero to one decimal.
double shownLatency(double ms);

class PathStats {
 public:
  // clock may be null (the wall clock); it must outlive the stats.
  explicit PathStats(const base::Clock* clock = nullptr) : clock_(clock) {}

  // The expected latency of the device's path and whether it is an estimate: 5000 ms
  // while a failure is less than 60 s old; the moving average when there is one and no
  // failure is recorded; otherwise estimate(), an estimate.
  std::pair<double, bool> latency(const std::string& deviceID, const std::function<double()>& estimate) const;
  // A success after elapsed: the first after a failure starts a new average, later
  // ones weigh 0.3 against the old average's 0.7.
  void note(const std::string& deviceID, std::chrono::nanoseconds elapsed);
  // A failure now; the average is kept but not used while the failure stays recorded.
  void failed(const std::string& deviceID);

 private:
  base::Clock::TimePoint now() const;

  const base::Clock* clock_;
  mutable std::mutex mu_;
  std::map<std::string, double> ewma_;                    // guarded by mu_
  std::map<std::string, base::Clock::TimePoint> failed_;  // guarded by mu_
};

// How actOnPaths reaches one member.
struct PathActor {
  // Acts on the member (the action already resolved from "toggle" when that applies).
  std::function<base::Status(const base::Context& ctx, const model::Device& member, const std::string& action)> act;
  // Whether an error ends the tries at once: the device refused the action, or its node
  // answered with a reason of its own. Other errors mark the path failed.
  std::function<bool(const base::Error&)> final;
  // Where successes and failures are noted; may be null.
  PathStats* stats = nullptr;
  // The time each try but the last may take.
  base::Duration perTry = kPerTry;
};

struct PathResult {
  std::optional<model::Device> member;  // the member used, when one answered
  base::Status status;
};

// Runs action over the online members in order (see the file comment). "toggle" over
// two or more online members becomes "turnOff" or "turnOn" by the first one's power.
PathResult actOnPaths(const base::Context& ctx, const std::vector<model::Device>& members, const std::string& action,
                      const PathActor& actor);

}  // namespace tarvel::federation
