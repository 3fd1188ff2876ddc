// The core home routes: the probes, the home, rooms, devices and automations.
#include "api/home.h"
#include "api/reply.h"
#include "api/server.h"
#include "ha/client.h"

namespace tarvel::api {

base::Result<store::Home> homeSummary(Server& s) {
  if (!s.store) return base::Error(store::Store::kNotLoaded);
  return s.store->Home();
}

void health(Server& s, base::ResponseWriter& w, base::Request&) {
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("status", "ok")
        .Field("homeAssistant", s.ha != nullptr && s.ha->Connected())
        .Field("modelReady", s.store != nullptr && s.store->Ready());
    jw.EndObject();
  });
}

#define NOT_BUILT(fn) \
  void fn(Server&, base::ResponseWriter& w, base::Request&) { writeError(w, 501, "not_built", "not built yet"); }
NOT_BUILT(ready)
NOT_BUILT(home)
NOT_BUILT(rooms)
NOT_BUILT(room)
NOT_BUILT(devices)
NOT_BUILT(device)
NOT_BUILT(deviceAction)
NOT_BUILT(automations)
NOT_BUILT(automationAction)
#undef NOT_BUILT

}  // namespace tarvel::api
