// Access restrictions of family members: what a guest may see and use, and authorize,
// which every path that controls a device asks before it acts.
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
std::vector<model::Room> visibleRooms(const auth::Principal* p, std::vector<model::Room> rooms,
                                      const std::vector<model::Device>& devices);
// Whether the principal receives an event of the events stream; device may be null.
bool guestSeesEvent(const auth::Principal* p, std::string_view type, const model::Device* device);

// None when the principal may run action with params on the device.
std::optional<AuthzError> authorize(Server& s, const auth::Principal* p, const model::Device& device,
                                    std::string_view action, const base::Json& params);
// 403 with the refusal's code and message.
void writeAuthz(base::ResponseWriter& w, const AuthzError& e);

}  // namespace tarvel::api
