// The read-only copy of the Home that a node without the Home's data keeps: the data
// node's grouped devices, merged rooms and home summary, fed by the "homeview" stream.
//
// The data node sends, one JSON object per line, a full view ({"t":"snap","devices":
// [...],"rooms":[...],"home":{...}}) when the stream opens, after every model reload and
// every 60 seconds, each device or room event in between ({"t":"ev","e":{...}}) and the
// home summary whenever it changed ({"t":"home","home":{...}}, checked every 5 seconds).
//
// Mirror applies those lines and answers reads from them: the copy is ready once a
// snapshot was applied and stays so while the stream is down, when the summary reports
// no online devices and the data node down. Every applied event goes to each
// subscriber's queue; a full queue loses its oldest event and gets "resync".
//
// Thread-safe: one read-write lock guards the copy; subscribers are told outside it.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "federation/merged.h"
#include "model/device.h"
#include "store/store.h"

namespace tarvel::federation {

// How often the view's server checks the home summary for a change.
inline constexpr auto kHomeEvery = std::chrono::seconds(5);
// The reset reason of a node asked for a view it does not hold.
inline constexpr std::string_view kNotDataNode = "this node does not hold the home's data";

// One line of the home view stream.
struct ViewMessage {
  std::string t;                       // "snap", "ev" or "home"
  std::vector<model::Device> devices;  // snapshots only; left out when empty
  std::vector<model::Room> rooms;      // snapshots only; left out when empty
  std::optional<store::Home> home;     // snapshots and "home"
  std::optional<store::Event> e;       // events only
};
void jsonFields(base::JsonRecord& r, ViewMessage& v);

class Mirror {
 public:
  // The reader's side.
  void setNode(const std::string& node);
  void setConnected(bool connected);
  void apply(ViewMessage m);
  // One line as read; a line that is not a message is skipped. Gives the message's
  // kind (its "t"), "" for a skipped line.
  std::string line(std::string_view text);

  std::string node() const;
  bool ready() const;
  bool connected() const;
  // The last summary; while disconnected with no online devices and its backend
  // not connected and the data node down.
  store::Home summary() const;
  // The devices of the room and of the type (each when not empty), sorted by room,
  // name and id.
  std::vector<model::Device> devices(std::string_view room, std::string_view type) const;
  std::optional<model::Device> device(std::string_view id) const;
  std::vector<model::Room> rooms() const;
  // Connected, and the data node's backend is.
  bool backendConnected() const;
  // A new queue of the applied events and the operation that ends it (the queue is
  // never closed).
  std::pair<MergedQueuePtr, std::function<void()>> subscribe();

 private:
  void publish(const store::Event& e);

  mutable std::shared_mutex mu_;
  std::string node_;                             // guarded by mu_
  std::map<std::string, model::Device> byID_;    // guarded by mu_
  std::vector<model::Room> rooms_;               // guarded by mu_
  store::Home home_;                             // guarded by mu_
  bool ready_ = false;                           // guarded by mu_
  bool connected_ = false;                       // guarded by mu_
  std::set<MergedQueuePtr> subs_;                // guarded by mu_
};

}  // namespace tarvel::federation
