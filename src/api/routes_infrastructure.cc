// GET /api/v1/infrastructure at read level: the infrastructure board (infrastructure.h).
#include <algorithm>

#include "api/guard.h"
#include "api/infrastructure.h"
#include "api/network.h"
#include "api/pluginapi/plugin_conditions.h"
#include "api/reply.h"
#include "api/server.h"

namespace tarvel::api {

// Collects the infrastructure board. It takes registry reports from plugins with a live session,
// marks the stale ones unavailable, adds a core network entry when no plugin covers networking,
// lists the known domains nobody reports, and orders the result.
InfraBoard infraSnapshot(Server& s) {
  InfraBoard board;
  const base::Time now = liveNow(s);
  for (netmodel::InfraReport& r : netmodel::infraRegistry().All()) {
    // Reports are dropped when there is no plugin manager or the reporting plugin has no session.
    if (s.Plugins == nullptr || s.Plugins->Session(r.Plugin) == nullptr) continue;
    // A report older than kInfraFreshSeconds is kept but blanked. Its state becomes UNAVAILABLE,
    // it gets a bilingual summary, and its items are removed.
    if (now.Sub(r.At) > std::chrono::seconds(netmodel::kInfraFreshSeconds)) {
      r.State = "UNAVAILABLE";
      r.Summary = {{"en", "no recent report"}, {"zh", "最近没有更新"}};
      r.Items.clear();
    }
    board.domains.push_back(std::move(r));
  }
  auto shown = [&board](std::string_view domain) {
    return std::any_of(board.domains.begin(), board.domains.end(),
                       [&](const netmodel::InfraReport& r) { return r.Domain == domain; });
  };
  // The core network entry appears only when no plugin reported the network domain. It is HEALTHY
  // when every provider is reachable, otherwise DEGRADED. It is left out when there are no
  // providers.
  if (!shown("network")) {
    const std::vector<std::string> statuses = s.network().Read([](const netmodel::NetDoc& doc) {
      std::vector<std::string> out;
      for (const auto& [id, st] : doc.Providers) out.push_back(st.Reachable ? "ok" : "unreachable");
      return out;
    });
    if (!statuses.empty()) {
      netmodel::InfraReport core;
      core.Domain = "network";
      core.Plugin = "core";
      core.State = std::all_of(statuses.begin(), statuses.end(), [](const std::string& st) { return st == "ok"; })
                       ? "HEALTHY"
                       : "DEGRADED";
      core.Summary = {{"en", "see Home network"}, {"zh", "见家庭网络"}};
      core.At = now;
      board.domains.push_back(std::move(core));
    }
  }
  // A domain counts as provided once any entry, including the core one, has it.
  for (const std::string& d : netmodel::infraDomains())
    if (!shown(d)) board.notProvided.push_back(d);
  // Orders the entries by domain rank and then by plugin name. The stable sort keeps registry
  // order for exact ties.
  std::stable_sort(board.domains.begin(), board.domains.end(),
                   [](const netmodel::InfraReport& a, const netmodel::InfraReport& b) {
                     const int ra = netmodel::domainRank(a.Domain), rb = netmodel::domainRank(b.Domain);
                     return ra != rb ? ra < rb : a.Plugin < b.Plugin;
                   });
  return board;
}

namespace {

void infrastructureGet(Server& s, base::ResponseWriter& w, base::Request&) {
  InfraBoard board = infraSnapshot(s);
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("domains", board.domains);
    jw.Field("notProvided", board.notProvided);
    jw.EndObject();
  });
}

}  // namespace

void routeInfrastructure(Router& r, Server& s) {
  r.Handle("GET /api/v1/infrastructure", guardedRoute(s, auth::kScopeRead, infrastructureGet));
}

}  // namespace tarvel::api
