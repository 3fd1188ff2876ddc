// Placeholder until the restriction checks land: everything is visible and allowed.
#include "api/access.h"

#include "api/reply.h"

namespace tarvel::api {

bool guestMayUse(std::string_view, std::string_view) { return false; }
std::vector<model::Device> visibleDevices(const auth::Principal*, std::vector<model::Device> devices) {
  return devices;
}
std::vector<model::Room> visibleRooms(const auth::Principal*, std::vector<model::Room> rooms,
                                      const std::vector<model::Device>&) {
  return rooms;
}
bool guestSeesEvent(const auth::Principal*, std::string_view, const model::Device*) { return true; }
std::optional<AuthzError> authorize(Server&, const auth::Principal*, const model::Device&, std::string_view,
                                    const base::Json&) {
  return std::nullopt;
}
void writeAuthz(base::ResponseWriter& w, const AuthzError& e) { writeError(w, 403, e.Code, e.Message); }

}  // namespace tarvel::api
