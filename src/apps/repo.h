// Add-on repositories laid out the way Home Assistant's are (a repository file at the top,
// one directory per add-on with its configuration file, pictures and documents): checking
// and naming their addresses, downloading one from GitHub as a gzip tarball of its default
// branch's head, unpacking only what the store needs, and reading the copy and each
// add-on's configuration (YAML or JSON) into records. Also the discovery file in which
// add-ons announce MCP servers.
//
// Everything here is files under Store::Dir; nothing is kept in memory and no lock is
// held. Archives and configuration files are untrusted: the unpacking keeps regular files
// of the kept names only, inside the copy, within the size limits below, and the YAML
// reader refuses deep nesting (value.h).
//
// Thread-safe in the sense that no state is shared; two fetches of one repository at once
// disturb each other's files, so the caller runs one at a time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/result.h"

namespace tarvel::apps {

// GitHub's web site, its archive download endpoint and the official add-on repository.
inline constexpr const char kGitHub[] = "https://github.com";
inline constexpr const char kGitHubArchive[] = "https://codeload.github.com";
inline constexpr const char kOfficialRepo[] = "https://github.com/home-assistant/addons";

inline constexpr std::int64_t kMaxEntry = 4 << 20;         // one kept file
inline constexpr std::int64_t kMaxKept = 200LL << 20;      // all kept files together
inline constexpr std::uint64_t kMaxArchive = 512ULL << 20;  // every byte read, skipped ones too

// The 14 file names an unpacked copy keeps (besides translations/*.yaml).
extern const char* const kKeptNames[14];

struct Mount {
  std::string Type;
  bool ReadOnly = false;
  std::string Path;
};
void jsonFields(base::JsonRecord& r, Mount& m);

// One add-on definition.
struct App {
  std::string Slug, AddonSlug, Repo, Name, Version, Description, URL;
  std::vector<std::string> Arch;
  std::string Image;
  std::string Stage = "stable", Startup = "application", Boot = "auto";
  bool Ingress = false;
  std::int64_t IngressPort = 8099;
  std::string IngressEnt = "/";
  std::string PanelIcon, PanelTitle, WebUI;
  std::map<std::string, std::optional<std::int64_t>> Ports;
  std::map<std::string, std::string> PortsDesc;
  bool HostNetwork = false, HostPID = false, HostDBus = false;
  std::vector<std::string> Privileged;
  bool FullAccess = false;
  std::vector<std::string> Devices;
  bool UDev = false, USB = false, UART = false, GPIO = false, Video = false, Audio = false;
  std::vector<Mount> Map;
  base::Json Options;  // null when absent
  base::Json Schema;   // null when absent
  bool HAAPI = false, HassioAPI = false;
  std::string HassioRole = "default";
  bool AuthAPI = false;
  std::vector<std::string> Discovery, Services;
  std::optional<bool> Init;
  bool Tmpfs = false;
  std::map<std::string, std::string> Environment;
  std::int64_t Timeout = 10;
  bool HasIcon = false, HasLogo = false, Advanced = false;
};
void jsonFields(base::JsonRecord& r, App& a);

// One repository as read.
struct Repo {
  std::string URL, Slug, Name, Maintainer, Homepage;
  std::vector<App> Apps;
  std::string FetchedAt, Error;
};
void jsonFields(base::JsonRecord& r, Repo& repo);

// One MCP server an add-on announces.
struct MCPAnnouncement {
  std::string Addon, Host;
  std::int64_t Port = 0;
  std::string Path;
  std::string Token;        // never serialised
  bool NeedsToken = false;  // never serialised
};
void jsonFields(base::JsonRecord& r, MCPAnnouncement& m);

// Whether the trimmed address is https://github.com/OWNER/REPO with an optional ".git"
// and "/"; owner and repository are runs of letters, digits, "_", "." and "-", and
// neither may be "." or "..".
bool ValidRepoURL(std::string_view address);
// "core" for the official repository (any case, one trailing "/"), else the first 8
// hex digits of the SHA-1 of the trimmed address without one trailing "/".
std::string RepoSlug(std::string_view address);

// Unpacks a gzip tarball from source into dest with the store's rules.
base::Status extractRepo(const std::function<base::Result<std::size_t>(char*, std::size_t)>& source,
                         const std::string& dest);

// The repository store over Dir.
struct Store {
  std::string Dir;
  base::HttpClientPtr Client;                 // null: a new client with a 120 s time-out per download
  std::string ArchiveBase = kGitHubArchive;   // the archive host, "/owner/repo/tar.gz/HEAD" follows

  // Downloads, unpacks and reads one repository. The new copy replaces the old one only
  // once it is whole; any failure keeps the old copy.
  base::Result<Repo> Fetch(const base::Context& ctx, std::string_view address) const;
  // Reads an unpacked repository.
  base::Result<Repo> Read(std::string_view slug) const;
};

// Reads one add-on directory: its config.yaml, config.yml or config.json, the first that
// can be read. Errors: the file system's not-found, the file's parse error, "not an add-on".
base::Result<App> ReadApp(const std::string& dir, std::string_view repoSlug);

// The MCP servers announced in dir/discovery.json; never fails.
std::vector<MCPAnnouncement> ReadMCPAnnouncements(const std::string& dir);

}  // namespace tarvel::apps
