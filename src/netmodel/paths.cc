/*
 * Builds read-only views of how a network client's traffic leaves the home, using deployment
 * profiles that profilesLocked derives from the NetDoc. networkPath works out the path, and
 * diagnoseRoutingPath wraps it with facts and a conclusion. previewBypass describes a side-router
 * route without changing anything. setManaged is the only writer: it stores the owner's chosen
 * node per client in the Managed map and saves through savedDecision, and networkPath then shows
 * that choice as declared but not applied.
 */
#include "netmodel/paths.h"

#include <optional>
#include <vector>

#include "intel/shared.h"
#include "netmodel/incidents.h"
#include "netmodel/topology.h"

namespace tarvel::netmodel {

namespace {

using intel::Text;

// One path step as a JSON object {kind, name}. The kinds used here are client, access_point,
// bypass_router, router, gateway and internet.
base::Json step(const std::string& kind, const std::string& name) {
  base::Json j = base::Json::Object();
  j.Set("kind", kind);
  j.Set("name", name);
  return j;
}

// Modes that can carry a client's traffic instead of the main router. They pick a side router when
// none is named and decide whether any side-router path exists.
bool sideRouterMode(const std::string& mode) { return mode == "BYPASS_ROUTER" || mode == "ROUTING_NODE"; }

// Returns the first profile with this node id, or nullptr. The pointer points into profiles, so it
// is valid only while that vector lives.
const NetDeploymentProfile* profileOf(const std::vector<NetDeploymentProfile>& profiles, const std::string& node) {
  for (const NetDeploymentProfile& p : profiles)
    if (p.Node == node) return &p;
  return nullptr;
}

// Set as the reason on every preview, since no preview here executes anything.
const Text kWritesOff{"网络写操作在这个版本里是关闭的：这只是预览。", "Network write actions are off in this version: this is a preview."};

}  // namespace

// Unknown modes here, and unknown statuses in statusLabelZH, give "", so the caller's concatenated
// sentence just lacks the label.
std::string modeLabelZH(const std::string& mode) {
  static const std::map<std::string, std::string> labels = {
      {"PRIMARY_ROUTER", "主路由"}, {"BYPASS_ROUTER", "旁路由"}, {"TRANSPARENT_GATEWAY", "透明网关"},
      {"ACCESS_POINT", "接入点（AP）"}, {"ROUTING_NODE", "路由节点"}, {"MONITOR_ONLY", "只监测"},
      {"UNKNOWN", "未知"}};
  auto l = labels.find(mode);
  return l == labels.end() ? "" : l->second;
}

std::string statusLabelZH(const std::string& status) {
  static const std::map<std::string, std::string> labels = {
      {"CONFIRMED", "你确认的"}, {"LIKELY", "推测"}, {"AMBIGUOUS", "不确定"}, {"UNKNOWN", "未知"}};
  auto l = labels.find(status);
  return l == labels.end() ? "" : l->second;
}

base::Result<base::Json> networkPath(const World& w, const std::map<std::string, std::string>& deviceNames,
                                     const std::string& client) {
  // Everything runs inside one Read, so the client, the profiles and the Managed choice all come
  // from the same document state.
  return w.Read([&](const NetDoc& doc) -> base::Result<base::Json> {
    auto c = doc.Clients.find(client);
    if (c == doc.Clients.end()) return base::Error("no such network client");
    // Profiles are rebuilt on every call from the providers' observed nodes and the owner's modes;
    // they are not stored.
    const std::vector<NetDeploymentProfile> profiles = profilesLocked(doc);
    const NetDeploymentProfile* main = nullptr;
    // The first PRIMARY_ROUTER profile wins, and later ones are ignored.
    for (const NetDeploymentProfile& p : profiles)
      if (main == nullptr && p.Mode == "PRIMARY_ROUTER") main = &p;
    const NetDeploymentProfile* side = nullptr;
    // The side router is the node the owner chose in Managed. If that node has no profile, side
    // stays null and the path falls back to the main router.
    if (auto m = doc.Managed.find(client); m != doc.Managed.end()) side = profileOf(profiles, m->second);

    base::Json steps = base::Json::Array();
    steps.Push(step("client", clientLabel(c->second, deviceNames)));
    // An access-point step is pushed for each AP with a matching id in any provider's observation,
    // and only when the client names an AP.
    if (!c->second.AP.empty())
      for (const auto& [id, st] : doc.Providers)
        for (const NetAP& ap : st.Obs.APs)
          if (ap.ID == c->second.AP) steps.Push(step("access_point", ap.Name));
    std::string defaultGateway;
    // Ends as the first non-empty upstream gateway among the profiles. It is used only when no
    // primary router profile exists.
    for (const NetDeploymentProfile& p : profiles)
      if (defaultGateway.empty()) defaultGateway = p.UpstreamGateway;

    std::string gateway, status;
    Text note;
    // Precedence is: the owner's choice, then an observed primary router, then a bare upstream
    // gateway, then nothing. Only the first branch gives DECLARED_NOT_APPLIED, because the choice
    // is stored but never written to the network.
    if (side != nullptr) {
      steps.Push(step("bypass_router", side->Name));
      if (!side->UpstreamGateway.empty()) steps.Push(step("gateway", side->UpstreamGateway));
      gateway = side->ManagementAddress;
      status = "DECLARED_NOT_APPLIED";
      note = {"你设定了这个设备走「" + side->Name + "」，但网络写操作目前关闭，这条路径还没有真正生效。",
              "You chose to route this device through “" + side->Name +
                  "”, but network write actions are off, so this path is not in effect yet."};
    } else if (main != nullptr) {
      // The main-router branch leaves note empty.
      steps.Push(step("router", main->Name));
      gateway = main->ManagementAddress;
      status = "OBSERVED";
    } else if (!defaultGateway.empty()) {
      steps.Push(step("gateway", defaultGateway));
      gateway = defaultGateway;
      status = "OBSERVED";
      note = {"它使用家里的主路由器（" + defaultGateway + "）上网，Tarvel 的路由策略不作用于它。",
              "It goes out through the home's main router (" + defaultGateway + "); Tarvel routing does not apply to it."};
    } else {
      status = "UNKNOWN";
      note = {"看不到这个设备使用哪个网关。", "Which gateway this device uses is not visible."};
    }
    steps.Push(step("internet", "Internet"));
    base::Json out = base::Json::Object();
    out.Set("client", client);
    // steps[0] is always the client step pushed first, so name carries the client's label.
    out.Set("name", steps[0]["name"]);
    out.Set("steps", std::move(steps));
    out.Set("gateway", gateway);
    out.Set("status", status);
    out.Set("note", textJson(note));
    return out;
  });
}

base::Result<base::Json> diagnoseRoutingPath(const World& w, const std::map<std::string, std::string>& deviceNames,
                                             const std::string& client) {
  // The path is computed first, and its own Read has ended before the flags are taken in a second
  // Read.
  TRY(base::Json path, networkPath(w, deviceNames, client));
  struct Flags {
    bool confirmed = false, chosen = false;
    std::vector<NetDeploymentProfile> profiles;
  };
  Flags f = w.Read([&](const NetDoc& doc) {
    Flags f;
    if (auto c = doc.Clients.find(client); c != doc.Clients.end()) f.confirmed = c->second.BindStatus == "CONFIRMED";
    // chosen is true for any non-empty Managed entry, even when that node has no profile.
    if (auto m = doc.Managed.find(client); m != doc.Managed.end()) f.chosen = !m->second.empty();
    f.profiles = profilesLocked(doc);
    return f;
  });
  base::Json facts = base::Json::Array();
  facts.Push(textJson(f.confirmed ? Text{"这个网络客户端已确认关联到 Tarvel 设备", "This network client is confirmed as a Tarvel device"}
                              : Text{"这个网络客户端还没有关联到 Tarvel 设备",
                                     "This network client is not linked to a Tarvel device yet"}));
  bool anySide = false;
  // Every profile becomes one fact line, in profile order, whatever its mode.
  for (const NetDeploymentProfile& p : f.profiles) {
    facts.Push(textJson({"「" + p.Name + "」：" + modeLabelZH(p.Mode) + "（" + statusLabelZH(p.Status) + "）",
                     "“" + p.Name + "”: " + p.Mode + " (" + p.Status + ")"}));
    anySide = anySide || sideRouterMode(p.Mode);
  }
  base::Json conclusion;
  // This check comes first: when no node is in a side-router mode, the conclusion says there is no
  // such path even if Managed holds a node.
  if (!anySide) {
    conclusion = textJson({"家里没有处于旁路由/路由节点模式的网络设备，所以不存在「走旁路由」这条路径。",
                       "No network node is in bypass-router or routing-node mode, so there is no side-router path to take."});
  } else if (f.chosen) {
    // With a choice, the conclusion reuses the path's note, which says the chosen route is not in
    // effect.
    conclusion = path["note"];
  } else {
    facts.Push(textJson({"没有为它设定走旁路由的策略", "No policy routes it through the side router"}));
    conclusion = textJson({"它目前直接走主路由器，没有经过旁路由；没有发现路由故障。",
                       "It currently goes straight through the main router, not the side router; no routing failure was "
                       "found."});
  }
  base::Json out = base::Json::Object();
  out.Set("path", std::move(path));
  out.Set("facts", std::move(facts));
  out.Set("conclusion", std::move(conclusion));
  return out;
}

base::Result<base::Json> previewBypass(const World& w, const std::string& client, const std::string& node) {
  struct Copy {
    std::optional<NetClient> client;
    std::optional<NetDeploymentProfile> chosen;
  };
  // Only copies are taken under the lock; the JSON is built after Read returns.
  Copy c = w.Read([&](const NetDoc& doc) {
    Copy c;
    if (auto it = doc.Clients.find(client); it != doc.Clients.end()) c.client = it->second;
    for (const NetDeploymentProfile& p : profilesLocked(doc))
      if (!c.chosen && (node.empty() ? sideRouterMode(p.Mode) : p.Node == node)) c.chosen = p;
    return c;
  });
  if (!c.client) return base::Error("no such network client");
  base::Json out = base::Json::Object();
  out.Set("client", client);
  // executes and available are always false. A missing node or one that cannot route adds blocked
  // and returns early.
  out.Set("executes", false);
  out.Set("available", false);
  out.Set("reason", textJson(kWritesOff));
  if (!c.chosen) {
    out.Set("blocked", textJson({"家里没有可用的旁路由或路由节点。", "There is no side router or routing node to use."}));
    return out;
  }
  const NetDeploymentProfile& p = *c.chosen;
  base::Json n = base::Json::Object();
  n.Set("id", p.Node);
  n.Set("name", p.Name);
  n.Set("mode", p.Mode);
  n.Set("status", p.Status);
  out.Set("node", std::move(n));
  // ProvidesRouting comes from the mode row, so ACCESS_POINT, MONITOR_ONLY and unknown modes are
  // blocked here.
  if (!p.ProvidesRouting || p.Mode == "MONITOR_ONLY") {
    out.Set("blocked", textJson({"「" + p.Name + "」是" + modeLabelZH(p.Mode) + "，不能做策略路由。",
                             "“" + p.Name + "” is in " + p.Mode + " mode and cannot do policy routing."}));
    return out;
  }
  // A likely but unconfirmed side router still gets a full preview, with a request to confirm it
  // first.
  if (p.Status != "CONFIRMED")
    out.Set("confirmFirst", textJson({"请先确认「" + p.Name + "」确实是旁路由。",
                                  "Confirm first that “" + p.Name + "” really is a side router."}));
  // A randomised MAC does not block the preview; it only adds a warning.
  if (c.client->RandomizedMAC)
    out.Set("warning", textJson({"这个设备使用随机 MAC：地址变化后策略可能失效，建议在设备上为家里网络关闭随机地址。",
                             "This device uses a randomized MAC: the policy may stop matching when it changes; consider "
                             "turning private addresses off for the home network on the device."}));
  base::Json path = base::Json::Array();
  for (const std::string& s : {std::string("client"), p.Name, p.UpstreamGateway, std::string("Internet")}) path.Push(s);
  out.Set("path", std::move(path));
  const std::string& gw = p.ManagementAddress;
  out.Set("method", textJson({"只改这一台设备：为它指定网关 " + gw + "（通过 DHCP 绑定或在设备上设置）。不改主路由器的 DHCP，也不影响其他设备。",
                          "Only this device changes: it is given gateway " + gw +
                              " (through a DHCP reservation or on the device). The main router's DHCP is not changed "
                              "and no other device is affected."}));
  out.Set("dns", textJson({"DNS 跟随这台旁路由的设置；其他设备不变。", "DNS follows the side router's settings; other devices are unchanged."}));
  out.Set("fallback", textJson({"旁路由不可用时：恢复这台设备走主路由器（RETURN_TO_MAIN_ROUTER）。",
                            "If the side router fails: restore this device to the main router (RETURN_TO_MAIN_ROUTER)."}));
  // The rollback only names an action and the client; nothing here performs it.
  base::Json rollback = base::Json::Object();
  rollback.Set("action", "restore_client_to_main_router");
  rollback.Set("client", client);
  out.Set("rollback", std::move(rollback));
  return out;
}

// Called inside Change with the lock held. A successful status passes through unchanged. A failure
// keeps its message behind a fixed prefix with code save_failed, and the edit already made to the
// document stays.
base::Status savedDecision(World& w) {
  base::Status st = w.SaveLocked();
  if (st.ok()) return st;
  return base::Error::Code("save_failed", "could not save network.json: " + st.error().message());
}

base::Status setManaged(World& w, const std::string& client, const std::string& node) {
  return w.Change([&](NetDoc& doc) -> base::Status {
    if (!doc.Clients.contains(client)) return base::Error("no such network client");
    // An empty node means back to the main router. The client's Managed entry is erased, which
    // does nothing if there was none, and the undo label and save still happen.
    if (node.empty()) {
      w.RememberLocked("route main");
      doc.Managed.erase(client);
      return savedDecision(w);
    }
    const std::vector<NetDeploymentProfile> profiles = profilesLocked(doc);
    const NetDeploymentProfile* p = profileOf(profiles, node);
    // These checks match previewBypass for a named node: the node must have a profile whose mode
    // row provides routing, and it must not be MONITOR_ONLY.
    if (p == nullptr) return base::Error("no such network node");
    if (!p->ProvidesRouting || p->Mode == "MONITOR_ONLY")
      return base::Error(p->Name + " cannot do policy routing in " + p->Mode + " mode");
    // The undo label is recorded before the map changes. A second choice for the same client
    // replaces the first.
    w.RememberLocked("route " + node);
    doc.Managed[client] = node;
    return savedDecision(w);
  });
}

}  // namespace tarvel::netmodel
