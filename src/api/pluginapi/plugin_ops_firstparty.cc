// First-party operations of the Plugin API, only for the hub's own plugins (tier
// OFFICIAL; the gateway answers every other tier as for an unknown operation):
// fp.snapshot, one coherent read of several parts of the home, shared by every caller
// of the same revision and parts through a cache; fp.wait, a long wait for the next
// change of the home; and fp.perf, the gateway's latency summary.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/pluginapi/plugin_ops.h"
#include "api/pluginapi/pluginapi.h"
#include "api/server.h"
#include "base/gofmt.h"
#include "base/text.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

// A part of a snapshot: the operation whose result it is and the permission it needs.
struct SnapshotPart {
  std::string_view name, op, permission;
};
constexpr SnapshotPart kSnapshotParts[] = {
    {"devices", "devices.list", "device.read"},
    {"network", "network.summary", "network.status.read"},
    {"presence", "presence.rooms", "presence.read"},
    {"rooms", "rooms.list", "world.room.read"},
};
constexpr std::string_view kBadInclude = "include: rooms, devices, presence, network";
constexpr std::size_t kSnapshotsCached = 64;
constexpr double kWaitMaxSec = 25;

const SnapshotPart* snapshotPart(std::string_view name) {
  for (const SnapshotPart& p : kSnapshotParts)
    if (p.name == name) return &p;
  return nullptr;
}

// Snapshots by parts, revision and state access; emptied before a store once it holds
// more than kSnapshotsCached. Stored snapshots are never changed.
class SnapshotCache {
 public:
  std::shared_ptr<const base::Json> Find(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = snapshots_.find(key);
    return it == snapshots_.end() ? nullptr : it->second;
  }
  void Store(const std::string& key, std::shared_ptr<const base::Json> snapshot) {
    std::lock_guard<std::mutex> lock(mu_);
    if (snapshots_.size() > kSnapshotsCached) snapshots_.clear();
    snapshots_[key] = std::move(snapshot);
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const base::Json>> snapshots_;  // guarded by mu_
};

base::Result<base::Json> fpSnapshot(Server& s, SnapshotCache& cache, const base::Context& ctx,
                                    plugins::Session& session, const base::Json& args) {
  std::vector<const SnapshotPart*> parts;
  if (const base::Json* include = args.Find("include"); include != nullptr && include->is_array())
    for (const base::Json& v : include->items()) {
      if (!v.is_string()) continue;
      const SnapshotPart* p = snapshotPart(v.string_value());
      if (p == nullptr) return opErr("bad_request", std::string(kBadInclude));
      parts.push_back(p);
    }
  if (parts.empty()) parts = {snapshotPart("devices"), snapshotPart("rooms")};
  std::sort(parts.begin(), parts.end(), [](const SnapshotPart* a, const SnapshotPart* b) { return a->name < b->name; });
  for (const SnapshotPart* p : parts)
    if (!session.Can(p->permission))
      return opErr("not_permitted", fmt::format("snapshot part {} needs the {} permission", p->name, p->permission));

  const std::uint64_t revision = s.store != nullptr ? s.store->Revision() : 0;
  const bool cacheable =
      std::none_of(parts.begin(), parts.end(), [](const SnapshotPart* p) { return p->name == "presence" || p->name == "network"; });
  std::string key;
  for (const SnapshotPart* p : parts) key += (key.empty() ? "" : ",") + std::string(p->name);
  key += fmt::format("|{}|{}", revision, session.Can("device.state.read") ? "1" : "0");
  if (cacheable)
    if (std::shared_ptr<const base::Json> hit = cache.Find(key)) return *hit;

  base::Json out = base::Json::Object();
  out.Set("revision", revision);
  out.Set("at", base::FormatRFC3339Nano(s.wallNow().UTC()));
  const OpTable& table = handlers(s);
  const base::Json none = base::Json::Object();
  // The parts' operations run directly: not counted, not timed and not checked again.
  for (const SnapshotPart* p : parts) {
    auto handler = table.find(p->op);
    if (handler == table.end())
      return opErr("not_found",
                   fmt::format("operation {} does not exist in Plugin API {}", base::QuoteCut(p->op), kPluginAPIVersion));
    TRY(base::Json part, handler->second(ctx, session, none));
    out.Set(p->name, std::move(part));
  }
  if (cacheable) cache.Store(key, std::make_shared<const base::Json>(out));
  return out;
}

base::Result<base::Json> fpWait(Server& s, const base::Context& ctx, const base::Json& args) {
  const double given = numberArg(args, "revision").value_or(0);
  double timeout = numberArg(args, "timeoutSec").value_or(kWaitMaxSec);
  if (timeout < 1 || timeout > kWaitMaxSec) timeout = kWaitMaxSec;
  // A revision that no store can hold (below 0 or beyond the range) is never current.
  const std::uint64_t rev = given >= 0 && given < 18446744073709551616.0 ? static_cast<std::uint64_t>(given)
                                                                         : std::numeric_limits<std::uint64_t>::max();
  const auto wait = std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(timeout));
  std::uint64_t now = 0;
  if (s.store != nullptr) {
    now = s.store->WaitChange(ctx, rev, wait);
  } else if (rev == 0) {
    (void)ctx.WaitFor(wait);
  }
  base::Json out = base::Json::Object();
  out.Set("revision", now);
  out.Set("changed", now != rev);
  return out;
}

base::Json fpPerf() {
  base::Json ops = base::Json::Array();
  for (const LatencyRow& row : perfRing().Summary()) ops.Push(*base::ParseJson(*base::ToJson(row)));
  base::Json out = base::Json::Object();
  out.Set("ops", std::move(ops));
  return out;
}

}  // namespace

void firstPartyOps(Server& s, OpTable& t) {
  auto cache = std::make_shared<SnapshotCache>();
  t["fp.snapshot"] = [&s, cache](const base::Context& ctx, plugins::Session& session, const base::Json& args) {
    return fpSnapshot(s, *cache, ctx, session, args);
  };
  t["fp.wait"] = [&s](const base::Context& ctx, plugins::Session&, const base::Json& args) {
    return fpWait(s, ctx, args);
  };
  t["fp.perf"] = [](const base::Context&, plugins::Session&, const base::Json&) -> base::Result<base::Json> {
    return fpPerf();
  };
}

}  // namespace tarvel::api
