// The home context document: a small, flat summary of the home's situation for features
// and plugins that adapt to it, under the schema "tarvel.context/1". The home document
// holds the home mode and the electricity price band; a room document adds the room's id
// and name, whether a window is open, what its climate device does, which drying is
// cheaper and whether it is occupied. Features of their own add a predicted arrival, a
// pre-drying hint and a laundry hint through ContextSources. A key whose facts are
// unknown is left out; without the live engine a document holds its schema alone. It is
// built on every call from the live engine's own readers; nothing is kept.
//
// Two read routes serve it (routeHomeContext): the whole home with every room and the
// push targets, and one room's document.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "api/router.h"
#include "api/tou_band.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace tarvel::api {

class Server;

inline constexpr const char kContextSchema[] = "tarvel.context/1";
// Entities listed per platform among the push targets.
inline constexpr std::size_t kPushTargetsPerPlatform = 50;

// What other features lend the document. Each is set by its feature before Handler is
// first called and then only read, from any request; an empty one adds nothing.
struct ContextSources {
  // The time-of-use tariff, read for "price_band".
  std::function<TouSettings()> touSettings;
  // "ac" or "dehumidifier", whichever drying is cheaper in the room; "" without enough
  // data.
  std::function<std::string(const std::string& roomID)> dryByRoom;
  // Each adds its keys to the document built so far, in this order: the predicted
  // arrival ("arrival_in_min", "arrival_at"), the pre-drying hint ("pre_dry",
  // "pre_dry_reason") and the laundry hint ("laundry").
  std::function<void(base::Json& doc, const base::Time& now)> arrivalContext;
  std::function<void(base::Json& doc, const base::Time& now)> weatherContext;
  std::function<void(base::Json& doc, const base::Time& now)> laundryContext;
};

// The integration platforms whose entities receive the context, and when that list was
// found; empty until a feature finds one. Thread-safe.
class ContextPush {
 public:
  std::vector<std::string> Domains() const;
  void SetDomains(std::vector<std::string> domains, const base::Time& found);

 private:
  mutable std::mutex mu_;
  std::vector<std::string> domains_;  // guarded by mu_
  base::Time found_;                  // guarded by mu_
};

// The document of the room (of the whole home when roomID is empty) at now, with its
// keys in this order: schema, home_mode, room_id, room, window_open, hvac, dry_by,
// occupied, price_band, then those of the sources' adders. Thread-safe.
base::Json homeContext(Server& s, const std::string& roomID, const base::Time& now);

// Platform to the first kPushTargetsPerPlatform enabled registry entities of that
// platform, by entity id, for each platform of the context-push list that has any.
base::Json contextTargets(Server& s);

// GET /api/v1/context and GET /api/v1/context/rooms/{room}, both at read scope.
void routeHomeContext(Router& r, Server& s);

}  // namespace tarvel::api
