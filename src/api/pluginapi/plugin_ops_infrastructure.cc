// The infrastructure board's operations: a plugin reports the state of a domain it looks
// after (infrastructure.report) and reads the board (infrastructure.status).
#include <fmt/format.h>

#include <cmath>
#include <string>

#include "api/infrastructure.h"
#include "api/pluginapi/plugin_conditions.h"
#include "api/pluginapi/plugin_ops.h"
#include "api/pluginapi/pluginapi.h"
#include "api/server.h"
#include "api/world_overlay.h"
#include "base/text.h"

namespace tarvel::api {

namespace {

// Limits on one report: items per report, and characters for names and summaries and for an item's
// kind.
constexpr std::size_t kMaxItems = 32;
constexpr std::size_t kNameMax = 80;
constexpr std::size_t kKindMax = 20;

std::string clipped(const base::Json& obj, std::string_view key, std::size_t n) {
  return clipStr(textArg(obj, key), n);
}

// A byte count: a JSON number cut toward zero, 0 when absent or of another type.
double bytesArg(const base::Json& obj, std::string_view key) {
  const base::Json* v = obj.Find(key);
  return v != nullptr && v->is_number() ? std::trunc(v->Double().value_or(0)) : 0;
}

base::Result<base::Json> infraReport(Server& s, plugins::Session& session, const base::Json& args) {
  netmodel::InfraReport r;
  r.Domain = textArg(args, "domain");
  r.State = textArg(args, "state");
  // A domain rank of 0 marks a domain that is not one of the six listed.
  if (netmodel::domainRank(r.Domain) == 0 || !netmodel::isReportState(r.State))
    return opErr("bad_request",
                 "domain (network, storage, power, cameras, ai, bluetooth) and state (HEALTHY, DEGRADED, FAILED, "
                 "UNAVAILABLE, CONFIGURATION_REQUIRED, PERMISSION_REQUIRED)");
  const base::Json* summary = args.Find("summary");
  const base::Json empty = base::Json::Object();
  // A missing or non-object summary gives empty English and Chinese texts.
  const base::Json& sum = summary != nullptr && summary->is_object() ? *summary : empty;
  r.Summary = {{"en", clipped(sum, "en", kNameMax)}, {"zh", clipped(sum, "zh", kNameMax)}};
  const std::string view = textArg(args, "view");
  // The view is kept only when it names one of the plugin's own manifest UI views; otherwise the
  // report has none.
  for (const plugins::View& v : session.Manifest().UI)
    if (!view.empty() && v.ID == view) r.View = view;
  if (const base::Json* items = args.Find("items"); items != nullptr && items->is_array()) {
    // More than 32 items rejects the whole report rather than cutting the list.
    if (items->items().size() > kMaxItems) return opErr("bad_request", "at most 32 items");
    for (const base::Json& raw : items->items()) {
      // An item that is not an object is read as empty and so fails the name check below.
      const base::Json& e = raw.is_object() ? raw : empty;
      netmodel::InfraItem it;
      it.Name = clipped(e, "name", kNameMax);
      it.Kind = clipped(e, "kind", kKindMax);
      it.State = textArg(e, "state");
      if (it.Name.empty() || !netmodel::isItemState(it.State))
        return opErr("bad_request", "each item needs a name and a state (HEALTHY, DEGRADED, FAILED, UNKNOWN)");
      const double capacity = bytesArg(e, "capacityBytes"), used = bytesArg(e, "usedBytes");
      // A capacity of 0 means unknown and leaves used unbounded: capacity 100 with used 150 is
      // refused, capacity 0 with used 150 passes.
      if (capacity < 0 || used < 0 || (capacity > 0 && used > capacity))
        return opErr("bad_request", fmt::format("item {}: usedBytes must be between 0 and capacityBytes", it.Name));
      it.CapacityBytes = static_cast<std::int64_t>(capacity);
      it.UsedBytes = static_cast<std::int64_t>(used);
      const base::Json* backup = e.Find("backupTarget");
      it.BackupTarget = backup != nullptr && backup->is_bool() && backup->bool_value();
      r.Items.push_back(std::move(it));
    }
  }
  // The reporting plugin comes from the session, never from the arguments, and the time from the
  // live clock.
  r.Plugin = session.ID();
  r.At = liveNow(s);
  netmodel::infraRegistry().Put(std::move(r));
  base::Json ok = base::Json::Object();
  ok.Set("ok", true);
  return ok;
}

// "Tarvel" for the hub's own report and a plugin without a package; the package's
// English name otherwise.
std::string providerName(Server& s, const std::string& plugin) {
  // The hub's own reports carry the plugin id core.
  if (plugin == "core" || s.Plugins == nullptr) return "Tarvel";
  std::shared_ptr<const plugins::Package> pkg = s.Plugins->PackageOf(plugin);
  return pkg == nullptr ? "Tarvel" : pkg->Manifest.Name.In("en");
}

base::Result<base::Json> infraStatus(Server& s, const base::Json& args) {
  const std::string domain = textArg(args, "domain");
  // An empty domain reads the whole board; a named one must be one of the six.
  if (!domain.empty() && netmodel::domainRank(domain) == 0)
    return opErr("bad_request", "domain is one of network, storage, power, cameras, ai, bluetooth");
  InfraBoard board = infraSnapshot(s);
  base::Json domains = base::Json::Array();
  for (const netmodel::InfraReport& r : board.domains) {
    if (!domain.empty() && r.Domain != domain) continue;
    base::Json d = base::Json::Object();
    d.Set("domain", r.Domain);
    d.Set("state", r.State);
    d.Set("summary", recordJson(r.Summary));
    d.Set("provider", providerName(s, r.Plugin));
    d.Set("items", recordJson(r.Items));
    d.Set("at", recordJson(r.At));
    domains.Push(std::move(d));
  }
  base::Json missing = base::Json::Array();
  // The filter applies to the domains nobody reports as well, so a reported domain leaves
  // notProvided empty.
  for (const std::string& d : board.notProvided)
    if (domain.empty() || d == domain) missing.Push(d);
  base::Json out = base::Json::Object();
  out.Set("domains", std::move(domains));
  out.Set("notProvided", std::move(missing));
  return out;
}

}  // namespace

void infraOps(Server& s, OpTable& t) {
  using Ctx = const base::Context&;
  using Sess = plugins::Session&;
  using Args = const base::Json&;
  // Neither operation uses the call context; only the report needs the session.
  t["infrastructure.report"] = [&s](Ctx, Sess session, Args args) { return infraReport(s, session, args); };
  t["infrastructure.status"] = [&s](Ctx, Sess, Args args) { return infraStatus(s, args); };
}

}  // namespace tarvel::api
