// The read-only copy of the Home (mirror.h).
#include "federation/mirror.h"

#include <algorithm>
#include <mutex>

#include "base/json_record.h"
#include "federation/federation.h"

namespace tarvel::federation {

// Only t is always written; the other parts are left out when empty.
void jsonFields(base::JsonRecord& r, ViewMessage& v) {
  r.Name("federation.ViewMessage")
      .Field("t", v.t)
      .Field("devices", v.devices, base::kJsonOmitEmpty)
      .Field("rooms", v.rooms, base::kJsonOmitEmpty)
      .Field("home", v.home, base::kJsonOmitEmpty)
      .Field("e", v.e, base::kJsonOmitEmpty);
}

void Mirror::setNode(const std::string& node) {
  std::unique_lock<std::shared_mutex> l(mu_);
  node_ = node;
}

void Mirror::setConnected(bool connected) {
  std::unique_lock<std::shared_mutex> l(mu_);
  connected_ = connected;
}

void Mirror::apply(ViewMessage m) {
  // A snapshot replaces every device and room at once and publishes nothing; home is kept when the
  // snapshot has none.
  if (m.t == "snap") {
    std::unique_lock<std::shared_mutex> l(mu_);
    byID_.clear();
    for (model::Device& d : m.devices) {
      std::string id = d.ID;
      byID_[id] = std::move(d);
    }
    rooms_ = std::move(m.rooms);
    if (m.home) home_ = std::move(*m.home);
    ready_ = true;
    return;
  }
  if (m.t == "home") {
    if (!m.home) return;
    std::unique_lock<std::shared_mutex> l(mu_);
    home_ = std::move(*m.home);
    return;
  }
  // Only "ev" messages that carry an event go further; any other kind is ignored.
  if (m.t != "ev" || !m.e) return;
  store::Event& e = *m.e;
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    if (e.Type == "device.added" || e.Type == "device.updated" || e.Type == "device.snapshot") {
      // A device event without a device changes nothing and is not published.
      if (!e.Device) return;
      byID_[e.Device->ID] = *e.Device;
    } else if (e.Type == "device.removed") {
      // A removal goes by the device's id when the event carries one, otherwise by the event's ID.
      byID_.erase(e.Device ? e.Device->ID : e.ID);
    } else if (e.Type == "room.updated") {
      model::Room room;
      base::Result<std::string> text = base::ToJson(e.Data);
      // Room data is decoded through a JSON text round trip; data that is no object or does not
      // decode ends here without publishing.
      if (!e.Data.is_object() || !text.ok() || !base::DecodeJson(*text, room).ok()) return;
      if (room.id.empty()) room.id = e.ID;
      auto it = std::find_if(rooms_.begin(), rooms_.end(), [&](const model::Room& r) { return r.id == room.id; });
      if (it != rooms_.end()) {
        *it = std::move(room);
      } else if (!room.id.empty()) {
        rooms_.push_back(std::move(room));
      }
    }
  }
  // publish takes mu_ shared, so it runs after the unique lock's scope has closed; events of any
  // other type under "ev" are published unchanged.
  publish(e);
}

std::string Mirror::line(std::string_view text) {
  ViewMessage m;
  // Undecodable text gives "", and decoded text gives its kind even when apply ignores it.
  if (!base::DecodeJson(text, m).ok()) return "";
  std::string kind = m.t;
  apply(std::move(m));
  return kind;
}

void Mirror::publish(const store::Event& e) {
  std::vector<MergedQueuePtr> subs;
  {
    std::shared_lock<std::shared_mutex> l(mu_);
    // Subscribers are copied under the shared lock and offered outside it; Offer never waits, so
    // one slow reader cannot hold up the rest.
    subs.assign(subs_.begin(), subs_.end());
  }
  for (const MergedQueuePtr& q : subs) q->Offer(e);
}

std::string Mirror::node() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  return node_;
}

bool Mirror::ready() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  return ready_;
}

bool Mirror::connected() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  return connected_;
}

store::Home Mirror::summary() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  store::Home h = home_;
  // While disconnected the stored home is reported with nothing online and the backend down,
  // whatever the last message said.
  if (!connected_) {
    h.Online = 0;
    h.Backend.Connected = false;
    h.Backend.DataNodeDown = true;
  }
  return h;
}

std::vector<model::Device> Mirror::devices(std::string_view room, std::string_view type) const {
  std::vector<model::Device> out;
  {
    std::shared_lock<std::shared_mutex> l(mu_);
    for (const auto& [id, d] : byID_) {
      if (!room.empty() && d.Room != room) continue;
      if (!type.empty() && d.Type != type) continue;
      out.push_back(d);
    }
  }
  // Ordered by room, then name, then id, so equal names still come out in a fixed order.
  std::sort(out.begin(), out.end(), [](const model::Device& a, const model::Device& b) {
    if (a.Room != b.Room) return a.Room < b.Room;
    if (a.Name != b.Name) return a.Name < b.Name;
    return a.ID < b.ID;
  });
  return out;
}

std::optional<model::Device> Mirror::device(std::string_view id) const {
  std::shared_lock<std::shared_mutex> l(mu_);
  auto it = byID_.find(std::string(id));
  if (it == byID_.end()) return std::nullopt;
  return it->second;
}

std::vector<model::Room> Mirror::rooms() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  return rooms_;
}

bool Mirror::backendConnected() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  // Both this link and the Home's own backend must be up.
  return connected_ && home_.Backend.Connected;
}

std::pair<MergedQueuePtr, std::function<void()>> Mirror::subscribe() {
  // A plain queue fed by Offer: a reader that falls behind loses its oldest events and gets
  // "resync".
  auto q = std::make_shared<MergedQueue>();
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    subs_.insert(q);
  }
  // The unsubscribe function captures this, so the Mirror must outlive every call to it.
  return {q, [this, q] {
            std::unique_lock<std::shared_mutex> l(mu_);
            subs_.erase(q);
          }};
}

}  // namespace tarvel::federation
