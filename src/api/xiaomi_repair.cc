// The Xiaomi Home repair planner and the gathering of its input.
#include "api/xiaomi_repair.h"

#include <algorithm>
#include <chrono>
#include <set>

#include <re2/re2.h>

#include "api/haadmin.h"
#include "api/server.h"
#include "base/json_record.h"
#include "ha/client.h"
#include "ha/wire.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

// Unique ids with this prefix are the "old" kind in uniqueKey.
constexpr std::string_view kOldPrefix = "xiaomi_home.";
constexpr std::size_t kMaxAliases = 200;
// Each Home Assistant command gets this deadline on its own, so one gathering can take several
// times as long.
constexpr auto kCommandLimit = std::chrono::seconds(30);

// Ids already ending in _2 get no further candidate, so light.x_2 never yields light.x_2_2.
bool endsWith2(std::string_view id) { return id.size() >= 2 && id.substr(id.size() - 2) == "_2"; }

std::string domainOf(std::string_view id) { return std::string(id.substr(0, id.find('.'))); }

std::string joinedBy(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

base::Json command(std::string_view type) {
  base::Json c = base::Json::Object();
  c.Set("type", type);
  return c;
}

}  // namespace

void jsonFields(base::JsonRecord& r, RepairAction& a) {
  r.Name("api.RepairAction")
      .Field("entityId", a.EntityID)
      .Field("uniqueId", a.UniqueID)
      .Field("action", a.Action)
      .Field("newEntityId", a.NewEntityID, base::kJsonOmitEmpty)
      .Field("reason", a.Reason)
      .Field("evidence", a.Evidence, base::kJsonOmitEmpty);
}

// "xiaomi_home.lamp_p2" is old with key lamp_p2, and "light.lamp_p2" on entity light.x is new with
// the same key, so the old and new records of one property share a key. Anything else keeps its
// whole unique id as key with an empty kind; an entity id that starts with a dot never forms a
// prefix.
std::pair<std::string, std::string> uniqueKey(std::string_view uniqueID, std::string_view entityID) {
  if (uniqueID.substr(0, kOldPrefix.size()) == kOldPrefix)
    return {"old", std::string(uniqueID.substr(kOldPrefix.size()))};
  const std::size_t dot = entityID.find('.');
  if (dot != std::string_view::npos && dot > 0) {
    const std::string prefix = std::string(entityID.substr(0, dot)) + ".";
    if (uniqueID.substr(0, prefix.size()) == prefix) return {"new", std::string(uniqueID.substr(prefix.size()))};
  }
  return {"", std::string(uniqueID)};
}

bool entityIDOK(std::string_view id) {
  // The pattern is anchored and fully matched, so "light-y" and "Light.X" both fail.
  static const re2::RE2 re(R"(^[a-z_]+\.[a-z0-9_]{1,200}$)");
  return re2::RE2::FullMatch(re2::StringPiece(id.data(), id.size()), re);
}

Aliases readAliases(const Aliases& in) {
  Aliases out;
  for (const auto& kv : in) {
    // Pairs are visited in key order and only valid ones count, so the kept pairs are the first
    // valid keys in byte order.
    if (out.size() >= kMaxAliases) break;
    if (entityIDOK(kv.first) && entityIDOK(kv.second)) out.insert(kv);
  }
  return out;
}

Aliases aliasesArg(const base::Json& args) {
  Aliases out;
  const base::Json* a = args.is_object() ? args.Find("aliases") : nullptr;
  if (a == nullptr || !a->is_object()) return out;
  // Non-text values and pairs that are not entity ids are skipped; a key given twice keeps its
  // last value.
  for (const base::JsonMember& m : a->members())
    if (m.value.is_string() && entityIDOK(m.key) && entityIDOK(m.value.string_value()))
      out[m.key] = m.value.string_value();
  return out;
}

std::vector<RepairAction> planXiaomiRepair(const std::vector<RepairEntity>& entities,
                                           const std::map<std::string, double>& created,
                                           const References& references, const Aliases& aliases) {
  // Every registry id of any platform counts as in use, so a target held by another integration's
  // entity is refused.
  std::set<std::string> inUse;
  for (const RepairEntity& e : entities) inUse.insert(e.EntityID);
  // Groups xiaomi_home records by config entry and unique-id key, so old and new records of one
  // property land together, for example under E1|plug_p1.
  std::map<std::string, std::vector<const RepairEntity*>> groups;
  auto groupOf = [](const RepairEntity& e) {
    return e.ConfigEntryID + "|" + uniqueKey(e.UniqueID, e.EntityID).second;
  };
  for (const RepairEntity& e : entities)
    if (e.Platform == "xiaomi_home") groups[groupOf(e)].push_back(&e);
  // Ids already given to earlier entities in registry order; filled only when an action actually
  // carries a new id.
  std::set<std::string> taken;

  std::vector<RepairAction> plan;
  for (const RepairEntity& e : entities) {
    if (e.Platform != "xiaomi_home") continue;
    const std::string kind = uniqueKey(e.UniqueID, e.EntityID).first;
    RepairAction a{e.EntityID, e.UniqueID, "skip", "", "", {}};

    std::string target;
    // An accepted alias comes before the _2 rule; an alias to the entity's own id is ignored and
    // adds no evidence.
    if (auto al = aliases.find(e.EntityID); al != aliases.end()) {
      const std::string& v = al->second;
      if (v == e.EntityID) {
      } else if (!entityIDOK(v) || domainOf(v) != domainOf(e.EntityID)) {
        a.Evidence.push_back("mapping " + v + " ignored: not an entity id of the same kind");
      } else if (inUse.count(v) || taken.count(v)) {
        a.Evidence.push_back("mapping " + v + " ignored: that entity id is already in use");
      } else {
        a.Evidence.push_back("mapped by request to " + v);
        target = v;
      }
    }
    // The _2 id is chosen only when something references it and neither an entity nor an earlier
    // action holds it.
    if (target.empty() && !endsWith2(e.EntityID)) {
      const std::string candidate = e.EntityID + "_2";
      auto refs = references.find(candidate);
      if (refs != references.end() && !refs->second.empty() && !inUse.count(candidate) && !taken.count(candidate)) {
        a.Evidence.push_back(candidate + " is still used by " + joinedBy(refs->second, ", "));
        target = candidate;
      }
    }

    bool enable = false;
    // Only old-kind records disabled by the user can be enabled. The checks run in priority order:
    // a disabled device beats a twin, a twin beats a restored record, and either a restored record
    // or a target enables.
    if (e.DisabledBy == "user" && kind == "old") {
      const RepairEntity* twin = nullptr;
      // A twin is another member of the group that is not disabled; when there are several, the
      // last one in registry order is named.
      for (const RepairEntity* m : groups[groupOf(e)])
        if (m->EntityID != e.EntityID && m->DisabledBy.empty()) twin = m;
      double entryCreated = 0;
      if (auto c = created.find(e.ConfigEntryID); c != created.end()) entryCreated = c->second;
      // Restored means created more than 60 s before its config entry: with the entry at T, T-60
      // is not restored and T-60.5 is. A zero on either side never counts as restored.
      const bool restored = e.CreatedAt > 0 && entryCreated > 0 && e.CreatedAt < entryCreated - 60;
      if (e.DeviceDisabled) {
        a.Reason = "the device itself is disabled";
      } else if (twin != nullptr) {
        a.Reason = "the same property is already enabled as " + twin->EntityID + " (the usual state before the update)";
      } else if (restored) {
        a.Evidence.push_back("record restored from before the integration was added again (it inherited disabled_by: user)");
        enable = true;
      } else if (!target.empty()) {
        enable = true;
      } else {
        a.Reason = "disabled after the integration was added: kept as the owner left it";
      }
    } else if (!e.DisabledBy.empty() && e.DisabledBy != "user") {
      a.Reason = "disabled by " + e.DisabledBy;
    }

    // A target on a record that stays disabled is not applied, though its evidence is kept; a
    // rename alone needs the record to be enabled already.
    if (enable && !target.empty()) {
      a.Action = "enable_rename";
      a.NewEntityID = target;
      a.Reason = "wrongly disabled by the update; its old entity id is given back";
    } else if (enable) {
      a.Action = "enable";
      a.Reason = "wrongly disabled by the update";
    } else if (!target.empty() && e.DisabledBy.empty()) {
      a.Action = "rename";
      a.NewEntityID = target;
      a.Reason = "gives back the entity id automations and dashboards use";
    }
    // Only applied targets are reserved, so an id stays free when the entity that asked for it
    // ends as skip.
    if (!a.NewEntityID.empty()) taken.insert(a.NewEntityID);
    // A skip with no reason says whether the unique id had a recognised form.
    if (a.Action == "skip" && a.Reason.empty())
      a.Reason = kind.empty() ? "not a Xiaomi Home unique id" : "nothing to fix";
    plan.push_back(std::move(a));
  }
  // Sorting happens after planning, so taken was filled in registry order. Fixes come before
  // skips, and each part is ordered by entity id.
  std::stable_sort(plan.begin(), plan.end(), [](const RepairAction& x, const RepairAction& y) {
    const bool xs = x.Action == "skip", ys = y.Action == "skip";
    if (xs != ys) return !xs;
    return x.EntityID < y.EntityID;
  });
  return plan;
}

base::Result<RepairInput> xiaomiRepairInput(Server& s, const base::Context& ctx, const Aliases& aliases) {
  RepairInput in;
  in.aliases = aliases;
  // A failure on the registry or the config entries ends the gathering; later command failures
  // only lose references.
  TRY(base::Json list, haCommand(s, ctx, command("config/entity_registry/list"), kCommandLimit));
  if (!list.is_array()) return base::Error("the entity registry is not a list");
  base::Json get = command("config_entries/get");
  get.Set("domain", "xiaomi_home");
  TRY(base::Json entries, haCommand(s, ctx, std::move(get), kCommandLimit));
  if (!entries.is_array()) return base::Error("the config entries are not a list");
  for (const base::Json& entry : entries.items()) {
    const base::Json& id = entry["entry_id"];
    // An entry without a text id is recorded under the empty id.
    const std::string entryID = id.is_string() ? id.string_value() : "";
    in.entryIDs.push_back(entryID);
    in.created[entryID] = num64(entry["created_at"]);
  }
  std::set<std::string> disabledDevices;
  if (s.store != nullptr)
    for (const ha::Device& d : s.store->HADevices())
      if (d.disabled_by && !d.disabled_by->empty()) disabledDevices.insert(d.id);
  std::vector<std::string> candidates;
  std::set<std::string> seen;
  // Candidates keep first-seen order without repeats: each xiaomi_home entity's _2 id first, then
  // the alias keys.
  auto candidate = [&](const std::string& id) {
    if (seen.insert(id).second) candidates.push_back(id);
  };
  for (const base::Json& o : list.items()) {
    std::optional<RepairEntity> e = readRepairEntity(o);
    if (!e) continue;
    if (e->Platform == "xiaomi_home") {
      e->DeviceDisabled = disabledDevices.count(e->DeviceID) > 0;
      if (!endsWith2(e->EntityID)) candidate(e->EntityID + "_2");
    }
    in.entities.push_back(std::move(*e));
  }
  for (const auto& kv : aliases) candidate(kv.first);
  for (const std::string& c : candidates) {
    base::Json q = command("search/related");
    q.Set("item_type", "entity");
    q.Set("item_id", c);
    // One search per candidate; a failed or non-object answer leaves that candidate without
    // references.
    base::Result<base::Json> got = haCommand(s, ctx, std::move(q), kCommandLimit);
    if (!got.ok() || !got->is_object()) continue;
    for (std::string_view kind : {"automation", "script", "scene"}) {
      const base::Json* ids = got->Find(kind);
      if (ids == nullptr || !ids->is_array()) continue;
      for (const base::Json& id : ids->items())
        if (id.is_string()) in.references[c].push_back(std::string(kind) + " " + id.string_value());
    }
  }
  // The whole dashboard config is searched as encoded text for the candidate in quotes, so only an
  // exact quoted id counts. A failed read adds no dashboard references.
  if (base::Result<base::Json> lv = haCommand(s, ctx, command("lovelace/config"), kCommandLimit);
      lv.ok() && lv->is_object()) {
    const std::string text = ha::EncodeJson(*lv);
    for (const std::string& c : candidates)
      if (text.find("\"" + c + "\"") != std::string::npos) in.references[c].push_back("dashboard");
  }
  // Moved last because the loop above still reads from list.
  in.raw = std::move(list);
  return in;
}

}  // namespace tarvel::api
