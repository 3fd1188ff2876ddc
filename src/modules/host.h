// What the hub knows of the home computer's components, and what it hands the host
// agent for them. All of it lives in files under the setup store's directory (dir):
//   - "apply/modules.json", the host agent's component report: which components it
//     installed and their container names; written by the agent only;
//   - "modules/<id>.env", one settings file per component: "KEY=value" lines, no
//     quoting, escaping or comments; the hub writes them, the agent hands them to the
//     component when it applies the component set. Secrets of components live only
//     there.
// Beside them: the host facts (Host of plan.h) derived from the host agent's status
// document, and the rule by which a component's service address comes from an
// environment variable.
//
// Thread-safe. Nothing is cached: every call reads the files afresh. WriteEnv writes one
// component's file at a time (a lock per file) through a temporary file of its own.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "modules/plan.h"

namespace tarvel::modules {

// The host agent's component report, "apply/modules.json".
struct HostModules {
  std::vector<std::string> Installed;
  std::map<std::string, std::string> Containers;  // component id to container name
  std::string UpdatedAt;                          // not interpreted
};
void jsonFields(base::JsonRecord& r, HostModules& h);

// The report under dir, and whether it could be read and decoded; empty values and
// false when the file is missing or unreadable.
std::pair<HostModules, bool> ReadHostModules(const std::string& dir);

// The host facts of the agent's status document (nullptr: no status): architecture,
// memory (bytes / 1048576), free space of the first storage entry (bytes / 1073741824),
// CPU virtualization, wired physical interfaces, and data disks (fixed disks of at least
// 32 GiB, less the system disk). Members that are missing or of another kind count as
// absent. Known when the memory is above 0.
Host HostFacts(const base::Json* status);

// "modules/<id>.env" under dir.
std::string EnvPath(const std::string& dir, std::string_view id);
// The settings of a component: each line trimmed at both ends and cut at its first "=";
// lines without "=" or with an empty key skipped, later keys winning. A missing or
// unreadable file gives none.
std::map<std::string, std::string> ReadEnv(const std::string& dir, std::string_view id);
// Rewrites the settings file with a line for each key of keys, in that order, whose
// value in values is not empty (unlisted keys and empty values disappear): durably,
// mode 0600, the directory made with 0700 when missing. A failure leaves the old file as
// it was. Writers of one file take turns.
base::Status WriteEnv(const std::string& dir, std::string_view id, const std::map<std::string, std::string>& values,
                      const std::vector<std::string>& keys);

// The environment variable's value with every trailing "/" removed; fallback when that
// leaves nothing. Read on every call.
std::string ModuleURL(const char* variable, const std::string& fallback);

}  // namespace tarvel::modules
