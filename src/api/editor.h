// The owner's editor of Home Assistant automations, scenes and scripts
// (routes_editor.cc, registered by routeEditor): reads a stored configuration, creates,
// saves and deletes one, every write through configWrite so that it is journalled. The
// operations below are shared with the editor's checks, drafts and traces and with the
// assistant's tools; the rules that need no hub are in editor/editor.h.
//
// Thread-safe: the handlers share nothing but the journal and the configuration cache,
// which lock themselves.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http.h"
#include "base/json.h"
#include "base/result.h"

namespace tarvel::api {

class Server;

// The configuration of a create or save: the JSON body (at most 64 KiB, Content-Type
// JSON) read as an object, or its member "config" when that is an object.
base::Result<base::Json> readConfig(base::Request& req);

struct AutomationRef {
  std::string Entity;    // the "automation." entity
  std::string ConfigID;  // its `id` attribute; "" for an automation written in YAML
  bool Found = false;    // whether the home model holds the automation
};
// The entity and config id of the hub automation id.
AutomationRef automationConfigID(Server& s, const std::string& automationID);

struct Capture {
  std::map<std::string, base::Json> Entities;  // entity id to its captured state
  std::vector<std::string> Missing;            // the device ids the home model lacks, as given
};
// The current state of every entity of these hub devices that a scene can hold.
Capture captureDevices(Server& s, const std::vector<std::string>& deviceIDs);

// The key under which Home Assistant stores the script of a "script." entity that has a
// state: its registry unique_id when set, else its object id; false for anything else.
std::pair<std::string, bool> scriptKeyOf(Server& s, const std::string& entityID);

// The trace item id of an automation or script: "" (all runs of the domain) for an empty
// id; for scripts the scriptKeyOf of an entity; for automations the config id of a hub
// automation id, else the `id` attribute of an automation entity. False when the id
// names nothing that has traces.
std::pair<std::string, bool> traceItem(Server& s, std::string_view domain, const std::string& id);

}  // namespace tarvel::api
