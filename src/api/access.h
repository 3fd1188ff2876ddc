// Access restrictions of family members: what a guest may see and use, and authorize,
// which every path that controls a device asks before it acts.
//
// A guest sees and controls only the devices its access lists by id or by room; a guest
// whose access lists neither sees and controls nothing. visibleDevices is the one place
// of that rule: every list, single-device read and event filter (guestSeesEvent) goes
// through it. Members who are not guests see everything;
// their rooms and devices limit only what authorize lets them control.
//
// authorize checks, in order: the rooms and devices, the daily window, the daily minute
// limit and whether a sensitive action needs a person's confirmation. A temporary grant
// (auth/grants.h) lifts the window or the limit; a one-time grant is spent by the step
// that uses it. "Now" is the server's clock in the home's time zone (homeNow).
//
// Everything here may be called from any number of requests at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/principal.h"
#include "base/http.h"
#include "base/json.h"
#include "model/device.h"

namespace tarvel::api {

class Server;

// A refusal: "not_allowed", "outside_hours", "limit_reached" or "confirmation_required"
// with one sentence.
struct AuthzError {
  std::string Code;
  std::string Message;
};

// Whether a guest may use the route.
bool guestMayUse(std::string_view method, std::string_view path);
// The lists as the principal may see them (unchanged for everyone but guests).
std::vector<model::Device> visibleDevices(const auth::Principal* p, std::vector<model::Device> devices);
// True when no guest rule narrows what p sees: visibleDevices gives p every device.
bool seesWholeHome(const auth::Principal* p);
std::vector<model::Room> visibleRooms(const auth::Principal* p, std::vector<model::Room> rooms,
                                      const std::vector<model::Device>& devices);
// Whether the principal receives an event of the events stream; device may be null.
bool guestSeesEvent(const auth::Principal* p, std::string_view type, const model::Device* device);

// None when the principal may run action with params on the device. Refusals:
// "not_allowed" ("no principal"; "NAME may not control DEVICE"), "outside_hours"
// ("NAME may use DEVICE only FROM–TO"), "limit_reached" ("NAME has used DEVICE for U of L
// minutes today (time it was on)"), "confirmation_required" ("ACTION on DEVICE must be
// confirmed by a person in the Tarvel app").
std::optional<AuthzError> authorize(Server& s, const auth::Principal* p, const model::Device& device,
                                    std::string_view action, const base::Json& params);
// The same for a command on Home Assistant entities (a scene, a script, a helper, a media
// command): members pairs each entity with the device action it stands for, and every
// entity's device is authorized with that action and no parameters. An unrestricted
// caller is held only to the sensitive-action rule ("confirmation_required"); a
// restricted one is refused as well when no entity is named or one belongs to no known
// device. The second form asks one action of every entity.
std::optional<AuthzError> authorizeEntities(Server& s, const auth::Principal* p,
                                            const std::vector<std::pair<std::string, std::string>>& members);
std::optional<AuthzError> authorizeEntities(Server& s, const auth::Principal* p,
                                            const std::vector<std::string>& entityIDs, std::string_view action);
// The entity ids that a scene's current state lists under "entity_id", in order; none
// when the scene has no state or no such list.
std::vector<std::string> sceneEntities(Server& s, std::string_view sceneEntityID);
// 403 with the refusal's code and message.
void writeAuthz(base::ResponseWriter& w, const AuthzError& e);

// The server's now (its clock, else the wall clock) shown in the home's time zone (the
// store's, UTC without a store).
base::Time homeNow(Server& s);
// Minutes today that the device was on: the largest of its entities' powered minutes
// (Server::usageToday); 0 without home intelligence.
int usageMinutes(Server& s, const model::Device& device);

// Actions that only wind a device down and so run outside the window and past the limit:
// "lock", "stop", "close", "pause", "turnOff", "returnToBase", and "setVolume",
// "setFanSpeed" or "setBrightness" with the number 0 under "brightness", "volume" or
// "speed".
bool windingDown(std::string_view action, const base::Json& params);
// "unlock"; "open" on a garage door or a lock; anything but "open" on a security system.
bool sensitiveAction(const model::Device& device, std::string_view action);
// Whether the principal may run a sensitive action without a person's confirmation.
bool mayRunSensitive(const auth::Principal& p);

}  // namespace tarvel::api
