// Device federation: the copies this node keeps of the devices and rooms of the other
// nodes of its Home, fed by each node's "devices" stream.
//
// A node that shares its devices sends, one JSON object per line, a full snapshot
// ({"t":"snap","devices":[...],"rooms":[...]}) when the stream opens, after every model
// reload and every 60 seconds, and each store event of a device or a room in between
// ({"t":"ev","e":{...}}). The follower of that node (one task per followed node) reads
// the lines, merges them into State and publishes every change it accepts as an
// ordinary store event, so the events stream and every subscriber see other nodes'
// devices like this node's own. While a stream is down the node's devices stay as
// offline copies.
//
// Two rules keep the merged list free of duplicates: this node's own device wins over
// any federated one with the same id, and among the other nodes the first that reported
// an id keeps it. Seeding (a takeover hands over the devices it last knew) adds devices
// without these checks.
//
// Thread-safe. State's lock is a read-write lock; while holding it the merges ask the
// host whether this node has a device (which takes the store's read lock). Events are
// published, and the host's room reader is called, only with the lock released.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "model/device.h"
#include "store/store.h"

namespace tarvel::federation {

// The most one line of a devices stream may hold (a whole snapshot is one line).
inline constexpr std::size_t kMaxLine = 32 << 20;
// The buffer a follower starts reading with.
inline constexpr std::size_t kFirstBuffer = 64 << 10;
// How often the stream server sends a fresh snapshot.
inline constexpr auto kSnapshotEvery = std::chrono::seconds(60);

// The reset reason of a node that does not share its devices.
inline constexpr std::string_view kKeepsDevices = "this node keeps its devices to itself";

// One line of the devices stream.
struct Message {
  std::string t;  // "snap" or "ev"
  std::vector<model::Device> devices;  // snapshots only; left out when empty
  std::vector<model::Room> rooms;      // snapshots only; left out when empty
  std::optional<store::Event> e;       // events only
};
void jsonFields(base::JsonRecord& r, Message& v);

// True when the two devices' JSON encodings are the same bytes.
bool sameDevice(const model::Device& a, const model::Device& b);
// The "id" member of value as a JSON object, or "".
std::string roomIDOf(const base::Json& value);
// The home-event source of an action that came by via: "agent" for a label beginning
// "ai", "automation" for exactly "automation", else "user".
std::string sourceOf(std::string_view via);

// The wait before the follower's next connection after `failures` consecutive ended
// streams (1 for the first): 1, 2, 4, 8, then 15 seconds.
base::Duration retryDelay(int failures);

// Reads lines (newline-separated, the last one may lack it) through read until the end
// of the stream and hands each non-empty line to line. A line longer than kMaxLine ends
// the reading with "line too long". Ok at a clean end of stream, else the read error.
base::Status readLines(const std::function<base::Result<std::size_t>(char*, std::size_t)>& read,
                       const std::function<void(std::string_view)>& line);

// The follower of one node: runs connect until ctx ends; after each connection it calls
// ended (which marks the node's devices offline), stops when ctx has ended, else calls
// retried with the connection's error and waits retryDelay (through wait, which is false
// once ctx ended). The delay is never reset.
void followLoop(const base::Context& ctx, const std::function<base::Status()>& connect,
                const std::function<void()>& ended, const std::function<void(const base::Error&)>& retried,
                const std::function<bool(const base::Context&, base::Duration)>& wait);

// What State needs of this node.
struct Host {
  // Whether this node's own store holds a device with that id.
  std::function<bool(const std::string& id)> ownHas;
  // Publishes one event to this node's store subscribers.
  std::function<void(store::Event)> publish;
  // The Home's rooms (this node's merged with every followed node's).
  std::function<base::Result<std::vector<model::Room>>()> homeRooms;
};

class State {
 public:
  explicit State(Host host);
  // Cancels every follower's context.
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Starts following node (with its display name) when it is not followed yet; the
  // context of the new follower, which the caller runs, or none when the node already
  // was followed or the state has stopped.
  std::optional<base::Context> follow(const std::string& node, const std::string& name);
  // follow, then the given devices the node does not hold yet become its offline
  // devices, each published as "device.updated". Nothing at all for an empty list.
  std::optional<base::Context> seed(const std::string& node, const std::string& name,
                                    std::vector<model::Device> devices);
  // Stops following node and drops its devices (each published as "device.removed")
  // and rooms.
  void forget(const std::string& node);
  // The followed nodes' ids, in byte order.
  std::vector<std::string> followed() const;
  // Cancels every follower; follow and seed start none afterwards.
  void stopAll();
  // The context every follower's derives from; it ends with stopAll.
  const base::Context& context() const { return root_; }

  // The merges of one node's stream; each does nothing for a node that is not followed.
  void snapshot(const std::string& node, std::vector<model::Device> devices, std::vector<model::Room> rooms);
  void event(const std::string& node, store::Event e);
  void offline(const std::string& node);
  // One decoded line of node's stream: a snapshot, an event, or nothing.
  void apply(const std::string& node, Message m);
  // One line of node's stream as read; a line that is not a message is skipped.
  void line(const std::string& node, std::string_view text);

  // Every federated device of the room and of the type (each when not empty), in node
  // order and then id order.
  std::vector<model::Device> devices(std::string_view room, std::string_view type) const;
  // The federated device with that id and its node.
  std::optional<std::pair<std::string, model::Device>> device(std::string_view id) const;
  // This node's rooms with the followed nodes' rooms merged in: a room another node also
  // reports gains the device ids that node's accepted devices hold; another node's room
  // is added when it keeps at least one such id.
  std::vector<model::Room> mergeRooms(std::vector<model::Room> own) const;
  // Whether node is followed and its stream is up.
  bool connected(const std::string& node) const;

 private:
  struct Node {
    std::string name;
    std::map<std::string, model::Device> devices;  // id to the stamped device
    std::vector<model::Room> rooms;
    bool connected = false;
    std::function<void()> cancel;
  };

  // Whether a node other than node holds id; mu_ held.
  bool heldElsewhere(const std::string& node, const std::string& id) const;
  std::optional<base::Context> followLocked(const std::string& node, const std::string& name);
  void publishAll(std::vector<store::Event> events);

  const Host host_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Node> nodes_;  // guarded by mu_
  bool stopped_ = false;              // guarded by mu_
  base::Context root_;
  std::function<void()> cancelRoot_;
};

}  // namespace tarvel::federation
