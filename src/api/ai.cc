/*
 * Assistant tool helpers: argStr and argNum wrap textArg and numberArg, and roomNames maps room
 * ids to names from the home store.
 */
#include "api/ai.h"

#include "api/pluginapi/pluginapi.h"
#include "api/server.h"
#include "store/store.h"

namespace tarvel::api {

std::string argStr(const base::Json& args, std::string_view key) { return textArg(args, key); }

double argNum(const base::Json& args, std::string_view key, double def) { return numberArg(args, key).value_or(def); }

std::map<std::string, std::string> roomNames(Server& s) {
  std::map<std::string, std::string> out;
  if (s.store == nullptr) return out;
  auto rooms = s.store->Rooms();
  // A failed room read yields an empty map, the same as having no store.
  if (!rooms.ok()) return out;
  for (const model::Room& r : *rooms) out[r.id] = r.name;
  return out;
}

}  // namespace tarvel::api
