// The device-panel routes under /api/v1/device-panels: anyone may read the panels, the
// administrator stores and deletes them. The records, their checks and the file are in
// panels.h.
#include <mutex>

#include "api/guard.h"
#include "api/panels.h"
#include "api/reply.h"
#include "api/server.h"

namespace tarvel::api {

namespace {

// Both refusals in panelPut use this text: a body that does not parse and a panel that validPanel
// rejects get the same 400.
constexpr const char* kBadPanel = "not a valid device panel (see docs/device-panels.md)";

// Loads the file into a local copy under panelsMu and releases the lock before replying, so a slow
// client never holds the mutex.
void panelsList(Server& s, base::ResponseWriter& w, base::Request&) {
  Panels panels;
  {
    std::lock_guard<std::mutex> lock(s.panelsMu);
    panels = loadPanels(panelsFile(s));
  }
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("panels", panels.byKey);
    jw.EndObject();
  });
}

void panelGet(Server& s, base::ResponseWriter& w, base::Request& req) {
  Panels panels;
  {
    std::lock_guard<std::mutex> lock(s.panelsMu);
    panels = loadPanels(panelsFile(s));
  }
  // The key comes from the {key} path segment. A key with no stored panel is a 404, which leaves
  // the device on its built-in page.
  auto it = panels.byKey.find(req.PathValue("key"));
  if (it == panels.byKey.end()) {
    writeError(w, 404, "not_found", "this device uses its built-in page");
    return;
  }
  writeJSON(w, 200, it->second);
}

void panelPut(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::string path = panelsFile(s);
  // An empty path means there is no panels file to write, so the request is refused with 409
  // before its body is read.
  if (path.empty()) {
    writeError(w, 409, "unavailable", "not available here");
    return;
  }
  std::string key = req.PathValue("key");
  DevicePanel panel;
  if (!readBody(req, panel).ok() || !validPanel(panel, key)) {
    writeError(w, 400, "bad_panel", kBadPanel);
    return;
  }
  bool full = false;
  base::Status written;
  {
    std::lock_guard<std::mutex> lock(s.panelsMu);
    Panels panels = loadPanels(path);
    // Only a new key is full. With kMaxPanels panels stored, replacing one of them still succeeds,
    // while adding another gets 507.
    full = panels.byKey.size() >= kMaxPanels && !panels.byKey.contains(key);
    if (!full) {
      panels.byKey[key] = panel;
      written = savePanels(path, panels);
    }
  }
  if (full) {
    writeError(w, 507, "too_many", "too many device panels");
    return;
  }
  if (!written.ok()) {
    writeError(w, 500, "internal", written.error().message());
    return;
  }
  writeJSON(w, 200, panel);
}

void panelDelete(Server& s, base::ResponseWriter& w, base::Request& req) {
  base::Status written;
  {
    // Erasing a key that is absent changes nothing, yet the file is still saved and the reply is
    // still deleted:true, so repeating a delete succeeds.
    std::lock_guard<std::mutex> lock(s.panelsMu);
    std::string path = panelsFile(s);
    Panels panels = loadPanels(path);
    panels.byKey.erase(req.PathValue("key"));
    written = savePanels(path, panels);
  }
  if (!written.ok()) {
    writeError(w, 500, "internal", written.error().message());
    return;
  }
  writeJSONText(w, 200, "{\"deleted\":true}");
}

}  // namespace

void routePanels(Router& r, Server& s) {
  // Wraps each handler with s.need for its scope. The lambdas hold s by reference, so the Server
  // must outlive the router.
  auto at = [&s](auth::Scope scope, void (*h)(Server&, base::ResponseWriter&, base::Request&)) {
    return s.need(scope, [&s, h](base::ResponseWriter& w, base::Request& req) { h(s, w, req); });
  };
  r.Handle("GET /api/v1/device-panels", at(auth::kScopeRead, panelsList));
  r.Handle("GET /api/v1/device-panels/{key}", at(auth::kScopeRead, panelGet));
  r.Handle("PUT /api/v1/device-panels/{key}", at(auth::kScopeAdmin, panelPut));
  r.Handle("DELETE /api/v1/device-panels/{key}", at(auth::kScopeAdmin, panelDelete));
}

}  // namespace tarvel::api
