// Installing Home Assistant's pending updates as one background job (routes_updates.cc):
// a backup first, each update in turn, a restart when one is pending and a check that
// what worked before still works; and the same route handing the hub's own update to the
// host agent. The job lives in Server::updates (setup/updates.h); the assistant's update
// tools (ai_tools_updates.cc) propose it and read it. The owner's notices
// (routes_notices.cc) live here too, beside the update notices they gather.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "api/ai.h"
#include "api/maintain.h"

namespace tarvel::api {

class Router;
class Server;

// POST /api/v1/updates/install and GET /api/v1/updates/job.
void routeUpdates(Router& r, Server& s);

// The update tools (ai_tools_updates.cc): install_updates, update_status,
// restore_backup, in this order.
std::vector<AiTool> updateTools(Server& s);

// GET /api/v1/notices and POST /api/v1/notices/{id}/dismiss (routes_notices.cc),
// registered by routeExtras.
void routeNotices(Router& r, Server& s);

// The recovery-questions notice in lang when the questions reset the administrator
// password within the last 7 days; else false.
std::pair<Notice, bool> questionsNotice(Server& s, std::string_view lang);

}  // namespace tarvel::api
