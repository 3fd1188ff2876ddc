// The model's proposals for the app's pages, which the person then accepts or not:
// device names and rooms (POST /api/v1/ai/organize, applied in one step through
// POST /api/v1/ai/organize/apply, ai_organize.cc), a home page (POST /api/v1/ai/layout)
// and an answer about what a camera sees now (POST /api/v1/ai/camera, ai_layout.cc), and
// proposed settings for the setup pages from one sentence (POST /api/v1/assist,
// routeAssist, routes_assist.cc).
//
// Nothing here keeps state; no lock is held while the model writes. Changes reach the
// home only through the hub's own routes, called in process as the caller.
#pragma once

#include <string>

#include "api/ai.h"
#include "api/router.h"
#include "base/context.h"
#include "base/http.h"
#include "base/json.h"
#include "base/result.h"

namespace tarvel::api {

class Server;

// POST /api/v1/ai/organize and POST /api/v1/ai/organize/apply (admin scope).
void aiOrganize(Server& s, base::ResponseWriter& w, base::Request& req);
void aiOrganizeApply(Server& s, base::ResponseWriter& w, base::Request& req);
// POST /api/v1/ai/layout and POST /api/v1/ai/camera (read scope).
void aiLayout(Server& s, base::ResponseWriter& w, base::Request& req);
void aiCamera(Server& s, base::ResponseWriter& w, base::Request& req);

// The model's answer about a snapshot of camera (an entity id beginning "camera."),
// taken in process as the call's principal: {camera, seen, at (home-local HH:MM)}.
// Errors: "a camera id starts with camera.", "the camera did not give a picture" and
// the model's (ai_tools.cc).
base::Result<base::Json> cameraLook(Server& s, const base::Context& ctx, const AiCall& call, const std::string& camera,
                                    const std::string& question);

// POST /api/v1/assist (admin scope).
void routeAssist(Router& r, Server& s);

}  // namespace tarvel::api
