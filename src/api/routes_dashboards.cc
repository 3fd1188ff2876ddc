// The home-page routes of /api/v1/dashboard: each caller reads, stores and resets its
// own page, keyed by its principal. The records, the card check and the file are in
// dashboard.h; a change starts the edge sync once it is written.
#include <algorithm>
#include <mutex>

#include "api/dashboard.h"
#include "api/guard.h"
#include "api/reply.h"
#include "api/server.h"

namespace tarvel::api {

namespace {

// Answers 200 with a "custom" flag and, only when page is not null, the stored "dashboard"; the
// reset path passes null so its reply carries the flag alone.
void writeCustom(base::ResponseWriter& w, bool custom, const Dashboard* page) {
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("custom", custom);
    if (page) jw.Field("dashboard", *page);
    jw.EndObject();
  });
}

// The reply always has a "dashboard" field: the caller's stored page when one exists, otherwise a
// default Dashboard with "custom" false.
void dashboardGet(Server& s, base::ResponseWriter& w, base::Request& req) {
  // The file is replaced in one step, so a read without the lock sees one whole version.
  HomePages pages = loadDashboards(dashboardsFile(s));
  // Dereferences the principal unchecked, so it relies on the route guard having attached one; the
  // key it yields selects only this caller's page.
  auto it = pages.byOwner.find(dashboardOwnerKey(*principal(req)));
  bool custom = it != pages.byOwner.end();
  Dashboard empty;
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("custom", custom).Field("dashboard", custom ? it->second : empty);
    jw.Key("cardTypes");
    jw.BeginObject();
    // The card types are sorted so the object's keys come out in the same order on every call;
    // each maps to true, so a client tests support by key.
    std::vector<std::string_view> types = cardTypes();
    std::sort(types.begin(), types.end());
    for (std::string_view t : types) jw.Field(t, true);
    jw.EndObject();
    jw.EndObject();
  });
}

// The body and the card check are handled before the lock is taken, so input that is refused never
// causes a load or save of the file.
void dashboardPut(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::string path = dashboardsFile(s);
  // An empty path means there is no file to store into: a store is refused with 409, while a reset
  // on the same hub answers as if it had succeeded.
  if (path.empty()) {
    writeError(w, 409, "unsupported", "home pages are arranged on the server");
    return;
  }
  Dashboard page;
  if (auto st = readBody(req, page); !st.ok()) {
    writeError(w, 400, "bad_request", st.error().message());
    return;
  }
  if (auto st = checkDashboard(page); !st.ok()) {
    writeError(w, 400, "invalid_dashboard", st.error().message());
    return;
  }
  std::string owner = dashboardOwnerKey(*principal(req));
  bool full = false;
  base::Status written;
  {
    // Load, change and save run under one lock so that two concurrent stores cannot each load the
    // same version and drop the other's change.
    std::lock_guard<std::mutex> lock(s.dashboardsMu);
    HomePages pages = loadDashboards(path);
    // The cap counts owners, not requests: a caller who already has a page may always replace it,
    // and only a new owner is refused once kMaxHomePages pages exist.
    full = pages.byOwner.size() >= kMaxHomePages && !pages.byOwner.contains(owner);
    if (!full) {
      pages.byOwner[owner] = page;
      written = saveDashboards(path, pages);
    }
  }
  if (full) {
    writeError(w, 409, "too_many", "too many home pages");
    return;
  }
  if (!written.ok()) {
    writeError(w, 500, "internal", written.error().message());
    return;
  }
  // The edge sync starts only after the save succeeded, so a failed write never triggers it.
  s.startEdgeSync();
  writeCustom(w, true, &page);
}

// A reset is repeatable: erasing an owner with no page leaves the map unchanged, the file is still
// saved, and the reply is the same.
void dashboardReset(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::string path = dashboardsFile(s);
  if (path.empty()) {
    writeCustom(w, false, nullptr);
    return;
  }
  base::Status written;
  {
    std::lock_guard<std::mutex> lock(s.dashboardsMu);
    HomePages pages = loadDashboards(path);
    pages.byOwner.erase(dashboardOwnerKey(*principal(req)));
    written = saveDashboards(path, pages);
  }
  if (!written.ok()) {
    writeError(w, 500, "internal", written.error().message());
    return;
  }
  s.startEdgeSync();
  writeCustom(w, false, nullptr);
}

}  // namespace

void routeDashboard(Router& r, Server& s) {
  // Wraps a plain handler in the read-scope guard; it captures s by reference, so the Server must
  // outlive the router. Since pages are keyed by principal, each caller reaches only its own.
  auto read = [&s](void (*h)(Server&, base::ResponseWriter&, base::Request&)) {
    return s.need(auth::kScopeRead, [&s, h](base::ResponseWriter& w, base::Request& req) { h(s, w, req); });
  };
  r.Handle("GET /api/v1/dashboard", read(dashboardGet));
  r.Handle("PUT /api/v1/dashboard", read(dashboardPut));
  r.Handle("DELETE /api/v1/dashboard", read(dashboardReset));
}

}  // namespace tarvel::api
