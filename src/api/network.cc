#include "api/network.h"

#include "api/server.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "live/engine.h"
#include "live/event.h"

namespace tarvel::api {

std::vector<NetEvent> NetWorld::Ingest(const DeviceLookup& lookup, const NetObservation& obs) {
  (void)lookup;  // client bindings take part once clients are modelled
  std::vector<NetEvent> events;
  std::lock_guard<std::mutex> g(mu_);
  Provider& p = providers_[obs.Provider];
  p.reachable = obs.Reachable;
  if (!obs.Reachable) return events;
  const NetWAN* before = p.last.WAN ? &*p.last.WAN : nullptr;
  if (before != nullptr && before->Up && obs.WAN && obs.WAN->Up && *before->Up != *obs.WAN->Up) {
    NetEvent e;
    e.Type = *obs.WAN->Up ? "WAN_RECOVERED" : "WAN_DOWN";
    e.Data["provider"] = base::Json(obs.Provider);
    events.push_back(std::move(e));
  }
  p.last = obs;
  p.lastOk = obs.At;
  return events;
}

std::vector<intel::AttentionItem> NetWorld::Attention() const {
  std::vector<intel::AttentionItem> out;
  std::lock_guard<std::mutex> g(mu_);
  for (const auto& [id, p] : providers_) {
    if (p.last.Provider.empty()) continue;  // never reachable
    if (!p.last.WAN || !p.last.WAN->Up || *p.last.WAN->Up) continue;
    intel::AttentionItem a;
    a.Key = "net:wan:" + id;
    a.Kind = "network";
    a.Severity = "notice";
    a.Title = {"互联网断开", "Internet down"};
    a.DetailText = intel::Text{"互联网连接断开了；家里的局域网和本地设备仍在工作。",
                               "The Internet connection is down; the home network and local devices keep working."};
    a.Detail = a.DetailText->EN;
    a.Since = p.lastOk;
    a.Score = 4.0;
    out.push_back(std::move(a));
  }
  return out;
}

std::vector<intel::AttentionItem> networkAttention(Server& s) { return s.network().Attention(); }

void recordNetEvents(Server& s, const std::string& provider, const std::vector<NetEvent>& events) {
  if (!s.Live || events.empty()) return;
  std::vector<live::HomeEvent> out;
  for (const NetEvent& e : events) {
    base::Result<std::string> random = base::RandomBytes(8);
    if (!random.ok()) continue;
    live::HomeEvent h;
    h.ID = "nev_" + base::HexEncode(*random);
    h.Type = e.Type;
    h.RoomID = e.Room;
    h.DeviceIDs = e.Devices;
    h.At = base::Time::Now();
    h.Source = "network:" + provider;
    h.Payload["provider"] = base::Json(provider);
    base::Json data = base::Json::Object();
    for (const auto& [k, v] : e.Data) data.Set(k, v);
    h.Payload["data"] = std::move(data);
    out.push_back(std::move(h));
  }
  s.Live->Emit(std::move(out));
}

std::vector<std::string> NetWorld::ProviderNames() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const auto& [name, _] : providers_) out.push_back(name);
  return out;
}

}  // namespace tarvel::api
