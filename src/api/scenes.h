// Scenes on the hub: what a Home Assistant scene sets (sceneTargets, read from the
// scene's configuration over Home Assistant's REST interface), the preview of what it
// would change and the verified run that checks every change against what the devices
// then report (routes_scenes.cc, GET /api/v1/scenes/{id}/preview and POST
// /api/v1/scenes/{id}/run-verified). The plan itself is the intelligence's
// (intel/scenes.h).
//
// Thread-safe: everything reads copies from the store, the live engine and Home
// Assistant; a verified run waits for its devices on tasks of its own, holding no lock.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "intel/scenes.h"

namespace tarvel::api {

class Server;

// The `id` attribute of a known "scene." entity ("" when it is not a text) and true;
// false for anything else.
std::pair<std::string, bool> sceneConfigID(Server& s, const std::string& sceneEntityID);

// A Home Assistant REST call to "/api/config/" + kind + "/config/" + id (escaped as a
// path segment) with body (may be null), decoding the answer into out (may be null).
base::Status haConfig(Server& s, const base::Context& ctx, std::string_view method, std::string_view kind,
                      std::string_view id, const base::Json* body, base::Json* out);

// What the scene sets: from its configuration (known true), else one target without a
// state for each entity its state lists (known false).
std::pair<std::vector<intel::SceneTarget>, bool> sceneTargets(Server& s, const base::Context& ctx,
                                                              const std::string& sceneEntityID);

// The scene's display name: its friendly_name, else the id, " * " shown as " · ".
std::string sceneName(Server& s, const std::string& sceneEntityID);

}  // namespace tarvel::api
