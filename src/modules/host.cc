/*
 * Keeps the hub's view of the home computer's components in files under the setup store's
 * directory. It reads the host agent's component report and the settings files afresh on every
 * call, and writes a settings file under a lock for its path. It also derives host facts from the
 * agent's status document and resolves service addresses from environment variables. Writers of
 * the same path take turns through a process-wide table of mutexes keyed by the path string.
 */
#include "modules/host.h"

#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/files.h"
#include "base/text.h"

namespace tarvel::modules {

void jsonFields(base::JsonRecord& r, HostModules& h) {
  // These member keys are the ones read from apply/modules.json.
  r.Name("modules.hostModules")
      .Field("installed", h.Installed)
      .Field("containers", h.Containers)
      .Field("updatedAt", h.UpdatedAt);
}

namespace {

// Byte limits passed to ReadFileLimited for the report and for one settings file.
constexpr std::size_t kReportMax = 1 << 20;
constexpr std::size_t kEnvMax = 1 << 20;
// The setup store's directory of a hub without one: nothing is ever written there.
constexpr const char kNoDir[] = "/nonexistent";

// The member as a number, or none when it is missing or not a number.
std::optional<double> number(const base::Json& j) { return j.is_number() ? j.Double() : std::nullopt; }

// The lock of one settings file, made on first use and kept for the process's life.
std::mutex& fileLock(const std::string& path) {
  static std::mutex tableMu;
  // The table is never freed, so references handed out stay valid for the whole process, exit
  // included. Entries are never removed, so there is one mutex per distinct path ever written.
  static auto* table = new std::map<std::string, std::unique_ptr<std::mutex>>();
  std::lock_guard<std::mutex> lock(tableMu);
  // The first use of a path inserts an empty slot, and the mutex is made while tableMu is held.
  // Two first callers therefore always get the same mutex.
  std::unique_ptr<std::mutex>& mu = (*table)[path];
  if (!mu) mu = std::make_unique<std::mutex>();
  // Returned after tableMu is released; this holds because entries are never erased.
  return *mu;
}

}  // namespace

std::pair<HostModules, bool> ReadHostModules(const std::string& dir) {
  base::Result<std::string> bytes = base::ReadFileLimited(base::JoinPath(dir, "apply/modules.json"), kReportMax);
  if (!bytes.ok()) return {HostModules{}, false};
  HostModules h;
  // A decode failure, such as "installed" being a string, gives empty values rather than a partly
  // filled report.
  if (!base::DecodeJson(*bytes, h).ok()) return {HostModules{}, false};
  return {std::move(h), true};
}

Host HostFacts(const base::Json* status) {
  Host h;
  // Null or non-object status leaves every member at its default, so Known is false.
  if (status == nullptr || !status->is_object()) return h;
  const base::Json& s = *status;
  if (s["host"]["architecture"].is_string()) h.Arch = s["host"]["architecture"].string_value();
  // Truncated toward zero: 8589934592 bytes / 1048576 = 8192 MB.
  if (auto total = number(s["memory"]["totalBytes"])) h.RAMMB = static_cast<std::int64_t>(*total / 1048576);
  // Only the first storage entry counts: 107374182400 / 1073741824 = 100 GB.
  if (s["storage"].is_array() && !s["storage"].items().empty())
    if (auto free = number(s["storage"][0]["freeBytes"])) h.FreeGB = static_cast<std::int64_t>(*free / 1073741824);
  h.Virtualization = s["cpu"]["virtualization"].bool_value();
  for (const base::Json& nic : s["network"]["interfaces"].items())
    if (nic["physical"].bool_value() && !nic["wireless"].bool_value()) h.NICs++;
  std::int64_t disks = 0;
  for (const base::Json& disk : s["disks"].items()) {
    auto size = number(disk["sizeBytes"]);
    // 34359738368 bytes is 32 GiB; a size that is not a number skips the disk.
    if (!disk["removable"].bool_value() && size && *size >= 34359738368.0) disks++;
  }
  // One qualifying disk is taken as the system disk: two give 1, one or none give 0.
  h.DataDisks = disks > 1 ? disks - 1 : 0;
  // Memory under 1048576 bytes truncates to 0 MB and leaves Known false.
  h.Known = h.RAMMB > 0;
  return h;
}

std::string EnvPath(const std::string& dir, std::string_view id) {
  return base::JoinPath(base::JoinPath(dir, "modules"), std::string(id) + ".env");
}

std::map<std::string, std::string> ReadEnv(const std::string& dir, std::string_view id) {
  std::map<std::string, std::string> out;
  base::Result<std::string> text = base::ReadFileLimited(EnvPath(dir, id), kEnvMax);
  if (!text.ok()) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = base::TrimSpace(rest.substr(0, nl));
    // Without a final line feed, the last line is the whole rest and the loop ends after it.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    // The key and value are not trimmed around "=", so "  KEY = v=1  " gives key "KEY " and value
    // " v=1". A repeated key overwrites the earlier one.
    out[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  return out;
}

base::Status WriteEnv(const std::string& dir, std::string_view id, const std::map<std::string, std::string>& values,
                      const std::vector<std::string>& keys) {
  // The directory of a hub without a setup store is refused before anything is made.
  if (dir == kNoDir) return base::Error::Code("not_found", "this hub has no data directory");
  std::string text;
  for (const std::string& key : keys) {
    auto it = values.find(key);
    // Lines follow the order of keys; a key listed twice is written twice.
    if (it != values.end() && !it->second.empty()) text += key + "=" + it->second + "\n";
  }
  const std::string path = EnvPath(dir, id);
  // The directory is made before the lock is taken; only the file write is serialized.
  RETURN_IF_ERROR(base::MkdirAll(base::JoinPath(dir, "modules"), 0700));
  std::lock_guard<std::mutex> lock(fileLock(path));
  return base::WriteFileDurable(path, text);
}

std::string ModuleURL(const char* variable, const std::string& fallback) {
  const char* v = std::getenv(variable);
  std::string_view s = v == nullptr ? std::string_view() : std::string_view(v);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  // A value of only slashes trims to nothing and gives fallback, which is returned as given.
  return s.empty() ? fallback : std::string(s);
}

}  // namespace tarvel::modules
