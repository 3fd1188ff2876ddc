// The owner's configuration writes and what stands around them: configWrite (the one
// journalled write of an automation, scene or script through haConfig, scenes.h), the
// hub's change journal in the data directory (editor/journal.h), the process-wide cache
// of automation configurations (editor/config_cache.h) that every writer of an
// automation makes stale, and registryDone after a change of Home Assistant's area,
// device or entity registry.
//
// Thread-safe: the journal and the cache have their own locks; nothing here holds a lock
// while it calls Home Assistant.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/http.h"
#include "base/json.h"
#include "base/result.h"
#include "editor/config_cache.h"
#include "editor/journal.h"

namespace tarvel::api {

class Server;

// The data directory of the setup store, where the journal lies; "" on a hub without
// one, which journals nothing.
std::string journalDir(Server& s);

// Appends v to the hub's journal at the hub's wall-clock now; its id, or "" when the
// entry was lost (no data directory, a failed write).
std::string recordVersion(Server& s, editor::Version v);

// The journalled write: reads the current configuration, then sends method ("POST" with
// body, an object; "DELETE" with null) for kind ("automation", "scene" or "script") and
// id, and journals "create", "edit" or "delete" as the caller of req (its principal's
// name, "" without one; "Tarvel" when req is null). Answers haConfig's error of the
// write unchanged with nothing journalled, else the id of the appended entry ("" when the
// journal lost it). The read never fails the write.
base::Result<std::string> configWrite(Server& s, const base::Context& ctx, const base::Request* req,
                                      std::string_view method, std::string_view kind, std::string_view id,
                                      const base::Json* body);

// The configurations of every automation of the home (the "automation." entities'
// `id` attributes), from the process's cache, refilled under ctx when stale.
std::shared_ptr<const editor::ConfigMap> automationConfigs(Server& s, const base::Context& ctx);
// Makes the automation configuration cache stale; called after every automation write.
void forgetAutomationConfigs();

// Reloads the home state after a registry change; a failure is only logged ("reload
// after a registry change").
void registryDone(Server& s, const base::Context& ctx);

}  // namespace tarvel::api
