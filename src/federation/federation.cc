/*
 * Keeps this node's copies of the devices and rooms that followed nodes stream to it, and
 * publishes every accepted change as a store event. readLines splits a stream into lines and
 * followLoop reconnects with a growing delay. State::line decodes a line and apply routes it to
 * snapshot or event, which merge under the write lock. publishAll and the host's publish run only
 * after the lock is released. Each node's follower context derives from one root that stopAll
 * cancels.
 */
#include "federation/federation.h"

#include <algorithm>
#include <mutex>

#include "base/json_record.h"

namespace tarvel::federation {

void jsonFields(base::JsonRecord& r, Message& v) {
  r.Name("federation.Message")
      .Field("t", v.t)
      .Field("devices", v.devices, base::kJsonOmitEmpty)
      .Field("rooms", v.rooms, base::kJsonOmitEmpty)
      .Field("e", v.e, base::kJsonOmitEmpty);
}

// An encoding failure on either side counts as different, so snapshot then republishes the device.
bool sameDevice(const model::Device& a, const model::Device& b) {
  base::Result<std::string> x = base::ToJson(a), y = base::ToJson(b);
  return x.ok() && y.ok() && *x == *y;
}

std::string roomIDOf(const base::Json& value) {
  if (!value.is_object()) return "";
  const base::Json& id = value["id"];
  return id.is_string() ? id.string_value() : "";
}

// substr clamps, so a via shorter than two characters just fails the "ai" test.
std::string sourceOf(std::string_view via) {
  if (via.substr(0, 2) == "ai") return "agent";
  if (via == "automation") return "automation";
  return "user";
}

// failures 1, 2, 3 and 4 give 1, 2, 4 and 8 seconds. At 5 the doubling reaches 16, which the min
// caps to 15. Doubling stops once the delay reaches 15, so large counts cannot overflow. A count
// of 0 or less gives 1 second.
base::Duration retryDelay(int failures) {
  base::Duration d = std::chrono::seconds(1);
  for (int i = 1; i < failures && d < std::chrono::seconds(15); ++i) d *= 2;
  return std::min<base::Duration>(d, std::chrono::seconds(15));
}

base::Status readLines(const std::function<base::Result<std::size_t>(char*, std::size_t)>& read,
                       const std::function<void(std::string_view)>& line) {
  std::string buf;
  // The read buffer stays at kFirstBuffer for every read. Longer lines build up in buf.
  std::string chunk(kFirstBuffer, '\0');
  for (;;) {
    base::Result<std::size_t> n = read(chunk.data(), chunk.size());
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    buf.append(chunk.data(), *n);
    std::size_t start = 0;
    // Hands out every complete line in buf. A trailing '\r' is dropped, and empty lines are
    // skipped.
    for (std::size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view l(buf.data() + start, nl - start);
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      if (!l.empty()) line(l);
    }
    // Keeps only the unfinished tail. The length limit below therefore applies to a line that
    // still has no newline.
    buf.erase(0, start);
    if (buf.size() > kMaxLine) return base::Error("line too long");
  }
  // At end of stream a last line without a newline is still delivered.
  std::string_view rest(buf);
  if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
  if (!rest.empty()) line(rest);
  return base::Ok();
}

void followLoop(const base::Context& ctx, const std::function<base::Status()>& connect,
                const std::function<void()>& ended, const std::function<void(const base::Error&)>& retried,
                const std::function<bool(const base::Context&, base::Duration)>& wait) {
  // failures is never reset, even after a connection that ran well. ended runs after every
  // connection, whether it succeeded or not.
  for (int failures = 1; !ctx.Done(); ++failures) {
    base::Status st = connect();
    ended();
    if (ctx.Done()) return;
    // A stream that closed without an error is still reported, as "stream closed".
    retried(st.ok() ? base::Error("stream closed") : st.error());
    if (!wait(ctx, retryDelay(failures))) return;
  }
}

// root_ first gets a plain background context and is then replaced by a cancelable child, whose
// cancel stopAll calls.
State::State(Host host) : host_(std::move(host)), root_(base::Context::Background()) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  root_ = ctx;
  cancelRoot_ = cancel;
}

State::~State() { stopAll(); }

// Needs mu_ held. Creates the Node entry with no devices and not connected. The child of root_ is
// ended by forget through the stored cancel, or by stopAll through the root.
std::optional<base::Context> State::followLocked(const std::string& node, const std::string& name) {
  if (stopped_ || nodes_.count(node) != 0) return std::nullopt;
  Node& n = nodes_[node];
  n.name = name;
  auto [ctx, cancel] = base::Context::WithCancel(root_);
  n.cancel = cancel;
  return ctx;
}

std::optional<base::Context> State::follow(const std::string& node, const std::string& name) {
  std::unique_lock<std::shared_mutex> l(mu_);
  return followLocked(node, name);
}

// An empty list returns before anything else, so it does not even start following. When the node
// is already followed, started is empty but devices are still added to the existing node. Devices
// the node already holds are skipped. ownHas and heldElsewhere are not consulted.
std::optional<base::Context> State::seed(const std::string& node, const std::string& name,
                                         std::vector<model::Device> devices) {
  if (devices.empty()) return std::nullopt;
  std::optional<base::Context> started;
  std::vector<store::Event> events;
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    started = followLocked(node, name);
    auto it = nodes_.find(node);
    if (it == nodes_.end()) return std::nullopt;
    Node& n = it->second;
    for (model::Device& d : devices) {
      if (n.devices.count(d.ID) != 0) continue;
      d.Node = node;
      d.NodeName = n.name;
      d.Online = false;
      store::Event e;
      e.Type = "device.updated";
      e.ID = d.ID;
      e.Device = d;
      n.devices[d.ID] = std::move(d);
      events.push_back(std::move(e));
    }
  }
  // Published only after the lock is released.
  publishAll(std::move(events));
  return started;
}

// The cancel is copied out and called after the unlock, together with the removal events. The
// node's rooms go with the erased entry.
void State::forget(const std::string& node) {
  std::vector<store::Event> events;
  std::function<void()> cancel;
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    auto it = nodes_.find(node);
    if (it == nodes_.end()) return;
    cancel = it->second.cancel;
    for (const auto& [id, d] : it->second.devices) {
      store::Event e;
      e.Type = "device.removed";
      e.ID = id;
      events.push_back(std::move(e));
    }
    nodes_.erase(it);
  }
  if (cancel) cancel();
  publishAll(std::move(events));
}

std::vector<std::string> State::followed() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  std::vector<std::string> out;
  // nodes_ is a std::map, so the ids come out in byte order.
  for (const auto& [id, n] : nodes_) out.push_back(id);
  return out;
}

// Nodes and their devices stay. Only new follows are refused and every follower context is
// cancelled.
void State::stopAll() {
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    stopped_ = true;
  }
  if (cancelRoot_) cancelRoot_();
}

// Linear in the number of nodes. It relies on mu_ being held by the caller.
bool State::heldElsewhere(const std::string& node, const std::string& id) const {
  for (const auto& [other, n] : nodes_)
    if (other != node && n.devices.count(id) != 0) return true;
  return false;
}

// Rebuilds the node's device map from the snapshot. Ids this node owns, or that another node
// holds, are skipped. Only new or changed devices give an update, and ids missing from the
// snapshot give a removal. Rooms are replaced whole, and the node is marked connected. Updates are
// published before removals.
void State::snapshot(const std::string& node, std::vector<model::Device> devices, std::vector<model::Room> rooms) {
  std::vector<store::Event> updates, removals;
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    auto it = nodes_.find(node);
    if (it == nodes_.end()) return;
    Node& n = it->second;
    std::map<std::string, model::Device> next;
    for (model::Device& d : devices) {
      // ownHas takes the store's read lock while mu_ is held.
      if ((host_.ownHas && host_.ownHas(d.ID)) || heldElsewhere(node, d.ID)) continue;
      d.Node = node;
      d.NodeName = n.name;
      auto old = n.devices.find(d.ID);
      if (old == n.devices.end() || !sameDevice(old->second, d)) {
        store::Event e;
        e.Type = "device.updated";
        e.ID = d.ID;
        e.Device = d;
        updates.push_back(std::move(e));
      }
      // Keeps the id before d is moved into the map.
      std::string id = d.ID;
      next[id] = std::move(d);
    }
    for (const auto& [id, d] : n.devices) {
      if (next.count(id) != 0) continue;
      store::Event e;
      e.Type = "device.removed";
      e.ID = id;
      removals.push_back(std::move(e));
    }
    n.devices = std::move(next);
    n.rooms = std::move(rooms);
    n.connected = true;
  }
  for (store::Event& e : removals) updates.push_back(std::move(e));
  publishAll(std::move(updates));
}

// Device removals are published only when this node held the id. For a room event, Data goes
// through a JSON round trip into a Room. That room replaces every stored room with its id, or is
// appended. The Home's merged room with that id is then published, even when the decode failed.
// Device events pass the ownership checks and are stored and published stamped with this node.
void State::event(const std::string& node, store::Event e) {
  std::unique_lock<std::shared_mutex> l(mu_);
  auto it = nodes_.find(node);
  if (it == nodes_.end()) return;
  Node& n = it->second;
  if (e.Type == "device.removed") {
    if (n.devices.erase(e.ID) == 0) return;
    l.unlock();
    if (host_.publish) host_.publish(std::move(e));
    return;
  }
  if (!e.Device) {
    if (e.Type != "room.updated") return;
    model::Room room;
    bool taken = false;
    if (base::Result<std::string> text = base::ToJson(e.Data); text.ok())
      taken = base::DecodeJson(*text, room).ok() && !room.id.empty();
    if (taken) {
      bool replaced = false;
      for (model::Room& r : n.rooms) {
        if (r.id != room.id) continue;
        r = room;
        replaced = true;
      }
      if (!replaced) n.rooms.push_back(room);
    }
    l.unlock();
    if (!host_.homeRooms) return;
    base::Result<std::vector<model::Room>> rooms = host_.homeRooms();
    if (!rooms.ok()) return;
    const std::string want = roomIDOf(e.Data);
    for (const model::Room& r : *rooms) {
      if (r.id != want) continue;
      base::Result<std::string> text = base::ToJson(r);
      // Turns the merged room back into generic JSON, so it can be carried as the event's Data.
      base::Result<base::Json> data = text.ok() ? base::ParseJson(*text) : base::Result<base::Json>(text.error());
      if (!data.ok()) continue;
      store::Event out;
      out.Type = "room.updated";
      out.ID = r.id;
      out.Data = std::move(*data);
      if (host_.publish) host_.publish(std::move(out));
    }
    return;
  }
  const std::string id = e.Device->ID;
  if ((host_.ownHas && host_.ownHas(id)) || heldElsewhere(node, id)) return;
  model::Device copy = *e.Device;
  copy.Node = node;
  copy.NodeName = n.name;
  n.devices[id] = copy;
  l.unlock();
  e.Device = std::move(copy);
  if (host_.publish) host_.publish(std::move(e));
}

// Does nothing unless the node is connected, so repeated calls publish nothing. The devices are
// kept; only those that were online are flipped offline and published.
void State::offline(const std::string& node) {
  std::vector<store::Event> events;
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    auto it = nodes_.find(node);
    if (it == nodes_.end() || !it->second.connected) return;
    it->second.connected = false;
    for (auto& [id, d] : it->second.devices) {
      if (!d.Online) continue;
      d.Online = false;
      store::Event e;
      e.Type = "device.updated";
      e.ID = id;
      e.Device = d;
      events.push_back(std::move(e));
    }
  }
  publishAll(std::move(events));
}

void State::apply(const std::string& node, Message m) {
  // An "ev" message without an event, and any other t, are ignored.
  if (m.t == "ev" && m.e) {
    event(node, std::move(*m.e));
  } else if (m.t == "snap") {
    snapshot(node, std::move(m.devices), std::move(m.rooms));
  }
}

void State::line(const std::string& node, std::string_view text) {
  Message m;
  // A line that does not decode is dropped without an error.
  if (base::DecodeJson(text, m).ok()) apply(node, std::move(m));
}

std::vector<model::Device> State::devices(std::string_view room, std::string_view type) const {
  std::shared_lock<std::shared_mutex> l(mu_);
  std::vector<model::Device> out;
  for (const auto& [node, n] : nodes_)
    for (const auto& [id, d] : n.devices) {
      if (!room.empty() && d.Room != room) continue;
      if (!type.empty() && d.Type != type) continue;
      out.push_back(d);
    }
  return out;
}

std::optional<std::pair<std::string, model::Device>> State::device(std::string_view id) const {
  std::shared_lock<std::shared_mutex> l(mu_);
  for (const auto& [node, n] : nodes_)
    if (auto it = n.devices.find(std::string(id)); it != n.devices.end()) return std::make_pair(node, it->second);
  return std::nullopt;
}

// at maps each room id to its index in own, and emplace keeps the first index when own repeats an
// id. A followed node's room adds only the ids of devices that node holds. A room added from one
// node takes in the ids of later nodes with the same room id.
std::vector<model::Room> State::mergeRooms(std::vector<model::Room> own) const {
  std::shared_lock<std::shared_mutex> l(mu_);
  std::map<std::string, std::size_t> at;
  for (std::size_t i = 0; i < own.size(); ++i) at.emplace(own[i].id, i);
  for (const auto& [node, n] : nodes_)
    for (const model::Room& r : n.rooms) {
      std::vector<std::string> kept;
      for (const std::string& id : r.deviceIds)
        if (n.devices.count(id) != 0) kept.push_back(id);
      if (auto it = at.find(r.id); it != at.end()) {
        std::vector<std::string>& ids = own[it->second].deviceIds;
        ids.insert(ids.end(), kept.begin(), kept.end());
      } else if (!kept.empty()) {
        model::Room added = r;
        added.deviceIds = std::move(kept);
        at.emplace(added.id, own.size());
        own.push_back(std::move(added));
      }
    }
  return own;
}

bool State::connected(const std::string& node) const {
  std::shared_lock<std::shared_mutex> l(mu_);
  auto it = nodes_.find(node);
  return it != nodes_.end() && it->second.connected;
}

void State::publishAll(std::vector<store::Event> events) {
  // Without a publish hook, the events are discarded.
  if (!host_.publish) return;
  for (store::Event& e : events) host_.publish(std::move(e));
}

}  // namespace tarvel::federation
