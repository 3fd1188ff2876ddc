// Home pages: every caller of the hub (a signed-in person, a paired app, a developer
// token, ...) may keep one page of its own, an ordered list of cards that the client
// apps draw. The hub checks the cards and keeps every page of the home in one file,
// dashboards.json, under a key made from the caller's principal. The routes of
// /api/v1/dashboard are in routes_dashboards.cc; the assistant's layout proposal makes
// the same Dashboard record and runs the same card check.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "auth/principal.h"
#include "base/json.h"
#include "base/result.h"

namespace tarvel::api {

class Server;

inline constexpr std::size_t kMaxCards = 60;
inline constexpr std::size_t kMaxHomePages = 200;

struct DashCard {
  std::string Type;                  // one of cardTypes()
  std::string ID;                    // at most 200 bytes
  std::vector<std::string> Devices;  // at most 100, each at most 200 bytes
  std::string Title;                 // at most 60 bytes
};
void jsonFields(base::JsonRecord& r, DashCard& c);

struct Dashboard {
  std::vector<DashCard> Cards;  // in display order, at most 60
};
void jsonFields(base::JsonRecord& r, Dashboard& d);

// The 15 card types, in their table's order.
const std::vector<std::string_view>& cardTypes();

// The card check: OK, or an error whose message is the reply's: "at most 60 cards",
// "unknown card " followed by the type as given, or "card too large" (for the first
// failing card in order). An empty list passes.
base::Status checkDashboard(const Dashboard& d);

// The key of p's page: "user:" and the name for kind "user"; otherwise the kind, ":",
// the id, ":" and the name ("token:<id>:<name>" for a developer token).
std::string dashboardOwnerKey(const auth::Principal& p);

// dashboards.json in the setup store's directory, else in the sync directory; "" when
// the hub has neither, and then no caller can keep a page.
std::string dashboardsFile(const Server& s);

// The pages of the file: none when it is missing, and none (damaged) when it exists but
// cannot be read or decoded whole.
struct HomePages {
  std::map<std::string, Dashboard> byOwner;
  bool damaged = false;
};
HomePages loadDashboards(const std::string& path);
// Rewrites the file (one space of indent, no final newline), setting a damaged file
// aside first.
base::Status saveDashboards(const std::string& path, const HomePages& pages);

}  // namespace tarvel::api
