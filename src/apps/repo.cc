/*
 * Downloads an add-on repository as a gzip tarball, unpacks only the files the store keeps, swaps
 * the new copy into place, and reads the copy back into Repo and App records. Fetch drives the
 * flow: the HTTP client's head callback starts a worker thread running extractRepo over
 * Pipe::Read, the chunk callback feeds Pipe::Write, and Close and ReaderDone let either side stop
 * the other. Read walks the unpacked directory and calls ReadApp on each visible subdirectory,
 * with readConfig choosing the YAML or JSON form of a file. The jsonFields functions define each
 * record's serialised form, and ReadMCPAnnouncements turns a discovery file into server endpoints.
 */
#include "apps/repo.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <re2/re2.h>

#include "apps/value.h"
#include "base/archive.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "base/timefmt.h"

namespace tarvel::apps {

// Matched against the last path component only, so a name counts at any kept depth: the
// repository's top level or up to two directories below it.
const char* const kKeptNames[14] = {"repository.yaml", "repository.yml", "repository.json", "config.yaml",
                                    "config.yml",      "config.json",    "build.yaml",      "build.yml",
                                    "build.json",      "icon.png",       "logo.png",        "README.md",
                                    "DOCS.md",         "CHANGELOG.md"};

// The path is left out when empty; type and readOnly are always written.
void jsonFields(base::JsonRecord& r, Mount& m) {
  r.Name("apps.Mount")
      .Field("type", m.Type)
      .Field("readOnly", m.ReadOnly)
      .Field("path", m.Path, base::kJsonOmitEmpty);
}

// Fields passed o are left out when empty; slug, addonSlug, repo, name, version, description and
// arch are always written.
void jsonFields(base::JsonRecord& r, App& a) {
  const auto o = base::kJsonOmitEmpty;
  r.Name("apps.App")
      .Field("slug", a.Slug)
      .Field("addonSlug", a.AddonSlug)
      .Field("repo", a.Repo)
      .Field("name", a.Name)
      .Field("version", a.Version)
      .Field("description", a.Description)
      .Field("url", a.URL, o)
      .Field("arch", a.Arch)
      .Field("image", a.Image, o)
      .Field("stage", a.Stage, o)
      .Field("startup", a.Startup, o)
      .Field("boot", a.Boot, o)
      .Field("ingress", a.Ingress, o)
      .Field("ingressPort", a.IngressPort, o)
      .Field("ingressEntry", a.IngressEnt, o)
      .Field("panelIcon", a.PanelIcon, o)
      .Field("panelTitle", a.PanelTitle, o)
      .Field("webui", a.WebUI, o)
      .Field("ports", a.Ports, o)
      .Field("portsDescription", a.PortsDesc, o)
      .Field("hostNetwork", a.HostNetwork, o)
      .Field("hostPid", a.HostPID, o)
      .Field("hostDbus", a.HostDBus, o)
      .Field("privileged", a.Privileged, o)
      .Field("fullAccess", a.FullAccess, o)
      .Field("devices", a.Devices, o)
      .Field("udev", a.UDev, o)
      .Field("usb", a.USB, o)
      .Field("uart", a.UART, o)
      .Field("gpio", a.GPIO, o)
      .Field("video", a.Video, o)
      .Field("audio", a.Audio, o)
      .Field("map", a.Map, o)
      .Field("options", a.Options, o)
      .Field("schema", a.Schema, o)
      .Field("homeassistantApi", a.HAAPI, o)
      .Field("hassioApi", a.HassioAPI, o)
      .Field("hassioRole", a.HassioRole, o)
      .Field("authApi", a.AuthAPI, o)
      .Field("discovery", a.Discovery, o)
      .Field("services", a.Services, o)
      .Field("init", a.Init, o)
      .Field("tmpfs", a.Tmpfs, o)
      .Field("environment", a.Environment, o)
      .Field("timeout", a.Timeout, o)
      .Field("hasIcon", a.HasIcon, o)
      .Field("hasLogo", a.HasLogo, o)
      .Field("advanced", a.Advanced, o);
}

// url, slug, name and apps are always written, so a repository with no add-ons still carries an
// empty apps list.
void jsonFields(base::JsonRecord& r, Repo& repo) {
  const auto o = base::kJsonOmitEmpty;
  r.Name("apps.Repo")
      .Field("url", repo.URL)
      .Field("slug", repo.Slug)
      .Field("name", repo.Name)
      .Field("maintainer", repo.Maintainer, o)
      .Field("homepage", repo.Homepage, o)
      .Field("apps", repo.Apps)
      .Field("fetchedAt", repo.FetchedAt, o)
      .Field("error", repo.Error, o);
}

void jsonFields(base::JsonRecord& r, MCPAnnouncement& m) {
  r.Name("apps.MCPAnnouncement")
      .Field("addon", m.Addon)
      .Field("host", m.Host)
      .Field("port", m.Port)
      .Field("path", m.Path);
}

namespace {

const RE2& repoPattern() {
  static const RE2 re(R"(^https://github\.com/([A-Za-z0-9_.\-]+)/([A-Za-z0-9_.\-]+?)(?:\.git)?/?$)");
  return re;
}

// The character class admits dots, so "." and ".." are refused here because they would act as path
// steps once joined into the download URL. The outputs are written only on success.
bool matchRepo(std::string_view address, std::string* owner, std::string* name) {
  std::string o, n;
  if (!RE2::FullMatch(address, repoPattern(), &o, &n)) return false;
  for (const std::string* part : {&o, &n})
    if (*part == "." || *part == "..") return false;
  if (owner != nullptr) *owner = o;
  if (name != nullptr) *name = n;
  return true;
}

// Only one trailing slash is removed after trimming, so "x/" and "x" give the same slug, while
// "x//" keeps one slash.
std::string trimAddress(std::string_view address) {
  std::string_view a = base::TrimSpace(address);
  if (a.ends_with('/')) a.remove_suffix(1);
  return std::string(a);
}

// The lexical clean of a slash-separated path (the rules of Go's path.Clean).
std::string cleanPath(std::string_view p) {
  // Example: "top/../a/./b//c" becomes "a/b/c", "/.." becomes "/" and "../x" stays "../x".
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    // A ".." removes the previous real component; at the root it is dropped, and in a relative
    // path with nothing to remove it is kept.
    if (part == "..") {
      if (!out.empty() && out.back() != "..")
        out.pop_back();
      else if (!rooted)
        out.push_back(part);
      continue;
    }
    out.push_back(part);
  }
  std::string s = rooted ? "/" : "";
  for (std::size_t k = 0; k < out.size(); ++k) s += (k > 0 ? "/" : "") + std::string(out[k]);
  return s.empty() ? "." : s;
}

// Empty parts are kept ("a//b" gives "a", "", "b"), and the result always has at least one
// element, so callers may take back().
std::vector<std::string> splitSlash(const std::string& s) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  for (;;) {
    std::size_t j = s.find('/', i);
    parts.push_back(s.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return parts;
}

// Precondition: parts is not empty. The translations rule keeps files such as
// "foo/translations/en.yaml", exactly one add-on directory down.
bool keptName(const std::vector<std::string>& parts) {
  const std::string& file = parts.back();
  if (std::find(std::begin(kKeptNames), std::end(kKeptNames), file) != std::end(kKeptNames)) return true;
  return parts.size() == 3 && parts[1] == "translations" && file.ends_with(".yaml");
}

// The chunks of a download on their way from the HTTP client's thread to the unpacking
// thread, at most kWindow bytes in flight.
class Pipe {
 public:
  // Write waits while at least this many bytes are unread; the check happens before a chunk is
  // added, so one large chunk can push the queue past the window.
  static constexpr std::size_t kWindow = 1 << 20;

  // Once the reader has finished, Write returns an error, which lets the HTTP client stop the
  // download instead of blocking forever.
  base::Status Write(std::string_view chunk) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return readerDone_ || queued_ < kWindow; });
    if (readerDone_) return base::Error("unpacking stopped");
    chunks_.emplace_back(chunk);
    queued_ += chunk.size();
    cv_.notify_all();
    return base::Ok();
  }
  // Called by the producer once the download ends; no error means a clean end of stream.
  void Close(std::optional<base::Error> err) {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    err_ = std::move(err);
    cv_.notify_all();
  }
  // Wakes any writer waiting for space, so a stopped unpacker cannot leave the download thread
  // stuck.
  void ReaderDone() {
    std::lock_guard<std::mutex> lock(mu_);
    readerDone_ = true;
    cv_.notify_all();
  }
  // Chunks queued before Close are still delivered; only after they are consumed does Read return
  // 0 for a clean end or the error given to Close.
  base::Result<std::size_t> Read(char* buf, std::size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !chunks_.empty() || closed_; });
    if (chunks_.empty()) {
      if (err_) return *err_;
      return std::size_t{0};
    }
    std::string& front = chunks_.front();
    // Reads may take part of a chunk: with a 100-byte front chunk, offset_ 60 and n 64, take is 40
    // and the chunk is popped.
    std::size_t take = std::min(n, front.size() - offset_);
    std::copy_n(front.data() + offset_, take, buf);
    offset_ += take;
    queued_ -= take;
    if (offset_ == front.size()) {
      chunks_.pop_front();
      offset_ = 0;
    }
    // Wakes a writer that was waiting for the queue to drop below kWindow.
    cv_.notify_all();
    return take;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> chunks_;
  // offset_ is the read position inside the front chunk; queued_ counts unread bytes across all
  // chunks.
  std::size_t offset_ = 0, queued_ = 0;
  bool closed_ = false, readerDone_ = false;
  std::optional<base::Error> err_;
};

// Tries ".yaml", ".yml", then ".json". Any read failure moves on to the next, but the first file
// that can be read decides, so its parse error is returned rather than falling through.
base::Result<Value> readConfig(const std::string& dir, std::string_view base) {
  for (const char* ext : {".yaml", ".yml", ".json"}) {
    const std::string path = base::JoinPath(dir, std::string(base) + ext);
    base::Result<std::string> text = base::ReadFileLimited(path, kMaxEntry);
    if (!text.ok()) continue;
    return std::string_view(ext) == ".json" ? ParseJSON(*text) : ParseYAML(*text);
  }
  return base::Error::Code("not_exist", "file does not exist");
}

// Maps the "apps" spellings of mount types to the "addons" ones; other types pass unchanged.
std::string normaliseMount(std::string type) {
  if (type == "apps") return "addons";
  if (type == "app_config") return "addon_config";
  if (type == "all_app_configs") return "all_addon_configs";
  return type;
}

}  // namespace

bool ValidRepoURL(std::string_view address) {
  return matchRepo(base::TrimSpace(address), nullptr, nullptr);
}

// Both the comparison and the hash use the lower-cased address, so addresses that differ only in
// case give the same slug.
std::string RepoSlug(std::string_view address) {
  const std::string a = trimAddress(address);
  if (base::ToLower(a) == base::ToLower(kOfficialRepo)) return "core";
  return base::Sha1Hex(base::ToLower(a)).substr(0, 8);
}

base::Status extractRepo(const std::function<base::Result<std::size_t>(char*, std::size_t)>& source,
                         const std::string& dest) {
  // The reader's limit is kMaxArchive, counting skipped bytes too.
  base::TarGzReader tar(source, kMaxArchive);
  std::int64_t total = 0;
  std::vector<char> buf(64 << 10);
  for (;;) {
    TRY(std::optional<base::TarEntry> entry, tar.Next());
    if (!entry) return base::Ok();
    // Links, directories and other non-regular entries are never written.
    if (!entry->regular) continue;
    // The first component is the archive's top-level directory and is dropped:
    // "top/foo/config.yaml" becomes "foo", "config.yaml".
    std::vector<std::string> parts = splitSlash(cleanPath(entry->name));
    parts.erase(parts.begin());
    if (parts.empty() || parts.size() > 3 || !keptName(parts)) continue;
    // Components starting with a dot are refused, which covers ".." and hidden directories such as
    // ".github".
    if (std::any_of(parts.begin(), parts.end(),
                    [](const std::string& p) { return p.empty() || p == ".." || p[0] == '.'; }))
      continue;
    // Oversized or negative entries are skipped, not failed, and do not count toward total.
    if (entry->size > kMaxEntry || entry->size < 0) continue;
    total += entry->size;
    // Exceeding kMaxKept fails the whole extraction, and Fetch then discards the partial copy.
    if (total > kMaxKept) return base::Error("repository too large");
    std::string target = dest;
    for (const std::string& p : parts) target += "/" + p;
    // A second guard: the joined target must stay under dest.
    if (!target.starts_with(dest + "/")) continue;
    RETURN_IF_ERROR(base::MkdirAll(base::DirName(target), 0755));
    // O_NOFOLLOW refuses a symbolic link at the final path, and O_TRUNC makes a repeated entry
    // overwrite the earlier one, so the last one wins.
    base::UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd.valid()) return base::PathError("open", target, errno);
    std::int64_t left = entry->size;
    while (left > 0) {
      // Reads at most the entry's remaining size in 64 KiB steps; a zero-byte read ends the copy
      // with what has been written so far.
      TRY(std::size_t n, tar.Read(buf.data(), static_cast<std::size_t>(std::min<std::int64_t>(left, buf.size()))));
      if (n == 0) break;
      RETURN_IF_ERROR(base::WriteAll(fd.get(), std::string_view(buf.data(), n)));
      left -= static_cast<std::int64_t>(n);
    }
  }
}

base::Result<Repo> Store::Fetch(const base::Context& ctx, std::string_view address) const {
  // The trimmed address is what goes into error messages and the ".url" file.
  const std::string given = trimAddress(address);
  std::string owner, name;
  // The pattern allows the trailing slash itself, so the address is only trimmed here.
  if (!matchRepo(base::TrimSpace(address), &owner, &name))
    return base::Error(fmt::format("only GitHub repositories ({}/owner/repository) for now", kGitHub));
  const std::string slug = RepoSlug(address);
  base::HttpClientPtr client = Client;
  if (client == nullptr) {
    base::HttpClientOptions o;
    o.timeout = std::chrono::seconds(120);
    client = base::NewHttpClient(o);
  }
  std::string archiveBase = ArchiveBase;
  while (archiveBase.ends_with('/')) archiveBase.pop_back();
  base::HttpRequest req;
  req.url = archiveBase + "/" + owner + "/" + name + "/tar.gz/HEAD";

  const std::string dest = base::JoinPath(Dir, slug);
  // The copy is unpacked into a sibling directory, so the final renames stay within Dir.
  const std::string fresh = dest + ".new";
  Pipe pipe;
  std::optional<base::Error> statusErr;
  base::Status unpacked = base::Ok();
  std::thread worker;
  // The worker starts only on a 200 reply, after the fresh directory has been reset; any other
  // status is kept in statusErr and ends the download.
  auto onHead = [&](const base::HttpResponse& head) -> base::Status {
    if (head.status != 200) {
      statusErr = base::Error(fmt::format("{} answered {}", given, head.status_text));
      return *statusErr;
    }
    RETURN_IF_ERROR(base::RemoveAll(fresh));
    RETURN_IF_ERROR(base::MkdirAll(fresh, 0755));
    // The worker captures locals by reference; this holds because it is always joined before Fetch
    // returns.
    worker = std::thread([&] {
      unpacked = extractRepo([&](char* b, std::size_t n) { return pipe.Read(b, n); }, fresh);
      // The archive may end before the download does (the gzip trailer, record padding):
      // read the rest so that the download finishes.
      char rest[16384];
      // Draining is capped at kMaxArchive bytes and stops at the first error or end of stream.
      for (std::uint64_t drained = 0; unpacked.ok() && drained <= kMaxArchive;) {
        base::Result<std::size_t> n = pipe.Read(rest, sizeof rest);
        if (!n.ok() || *n == 0) break;
        drained += *n;
      }
      // Signalled only after draining, so a Write still waiting returns "unpacking stopped".
      pipe.ReaderDone();
    });
    return base::Ok();
  };
  auto onChunk = [&](std::string_view chunk) { return pipe.Write(chunk); };
  base::Status sent = client->DoStream(ctx, req, onHead, onChunk);
  // Close must come before join: without it the worker would wait forever in Read.
  pipe.Close(sent.ok() ? std::nullopt : std::optional<base::Error>(sent.error()));
  // No worker means no 200 reply arrived or the fresh directory could not be prepared; the status
  // error is preferred, then the client's error.
  if (!worker.joinable()) return statusErr ? *statusErr : sent.ok() ? base::Error("no reply") : sent.error();
  worker.join();
  if (!unpacked.ok() || !sent.ok()) {
    (void)base::RemoveAll(fresh);
    // The unpacking error wins unless it only echoes the download error. Example: extraction fails
    // with "repository too large", Write then returns "unpacking stopped", and the unpacking error
    // is returned.
    if (!unpacked.ok() && (sent.ok() || unpacked.error().message() != sent.error().message()) &&
        unpacked.error().message() != "unpacking stopped")
      return unpacked.error();
    return sent.ok() ? unpacked.error() : sent.error();
  }
  // Swap the copies: the old one moves aside and comes back when the new one can't move in.
  const std::string old = dest + ".old";
  (void)base::RemoveAll(old);
  const bool hadOld = base::Exists(dest);
  // A failed rename leaves the current copy untouched.
  if (hadOld && ::rename(dest.c_str(), old.c_str()) != 0) {
    base::Error e = base::PathError("rename", dest, errno);
    (void)base::RemoveAll(fresh);
    return e;
  }
  if (::rename(fresh.c_str(), dest.c_str()) != 0) {
    base::Error e = base::PathError("rename", fresh, errno);
    // Restores the old copy when the new one cannot move in.
    if (hadOld) (void)::rename(old.c_str(), dest.c_str());
    (void)base::RemoveAll(fresh);
    return e;
  }
  (void)base::RemoveAll(old);
  base::AtomicWriteOptions wo;
  wo.mode = 0644;
  (void)base::WriteFileAtomic(base::JoinPath(dest, ".url"), given, wo);
  // Reads back the copy now in place, giving the caller the same record a later Read would.
  return Read(slug);
}

base::Result<Repo> Store::Read(std::string_view slug) const {
  const std::string dir = base::JoinPath(Dir, std::string(slug));
  Repo repo;
  // The name defaults to the slug; a readable repository file with a "name" replaces it.
  repo.Slug = repo.Name = std::string(slug);
  if (base::Result<std::string> url = base::ReadFileLimited(base::JoinPath(dir, ".url"), 64 << 10); url.ok())
    repo.URL = *url;
  if (base::Result<Value> file = readConfig(dir, "repository"); file.ok()) {
    repo.Name = AsText(file->Find("name"), repo.Name);
    repo.Maintainer = AsText(file->Find("maintainer"));
    repo.Homepage = AsText(file->Find("url"));
  }
  // FetchedAt is the directory's modification time truncated to seconds, which the ".url" write
  // during a fetch updates.
  if (base::Result<base::FileInfo> st = base::Stat(dir); st.ok())
    repo.FetchedAt = base::FormatRFC3339(base::Time::FromSys(std::chrono::time_point_cast<std::chrono::seconds>(st->mtime)));
  // Listing the directory is the only failure; a missing repository file or a broken add-on leaves
  // the rest readable.
  TRY(std::vector<base::DirEntry> entries, base::ReadDir(dir));
  for (const base::DirEntry& e : entries) {
    if (e.info.kind != base::FileKind::kDir || e.name.starts_with(".")) continue;
    // Directories that are not add-ons are dropped without an error.
    if (base::Result<App> app = ReadApp(base::JoinPath(dir, e.name), slug); app.ok())
      repo.Apps.push_back(std::move(*app));
  }
  // The sort is case-insensitive and stable, so names that differ only in case keep directory
  // order.
  std::stable_sort(repo.Apps.begin(), repo.Apps.end(),
                   [](const App& a, const App& b) { return base::ToLower(a.Name) < base::ToLower(b.Name); });
  return repo;
}

base::Result<App> ReadApp(const std::string& dir, std::string_view repoSlug) {
  TRY(Value c, readConfig(dir, "config"));
  // Slugs are 1 to 64 lower-case letters, digits or underscores.
  static const RE2 slugPattern("^[a-z0-9_]{1,64}$");
  App a;
  a.AddonSlug = AsText(c.Find("slug"));
  a.Name = AsText(c.Find("name"));
  a.Version = AsText(c.Find("version"));
  if (!RE2::FullMatch(a.AddonSlug, slugPattern) || a.Name.empty() || a.Version.empty())
    return base::Error("not an add-on");
  a.Repo = std::string(repoSlug);
  // Example: repository "core" and add-on "ssh" give "core_ssh".
  a.Slug = a.Repo + "_" + a.AddonSlug;
  a.Description = AsText(c.Find("description"));
  a.URL = AsText(c.Find("url"));
  a.Arch = AsTextList(c.Find("arch"));
  a.Image = AsText(c.Find("image"));
  a.Stage = AsText(c.Find("stage"), "stable");
  a.Startup = AsText(c.Find("startup"), "application");
  a.Boot = AsText(c.Find("boot"), "auto");
  a.Ingress = AsBool(c.Find("ingress"));
  a.IngressPort = AsInt(c.Find("ingress_port"), 8099);
  a.IngressEnt = AsText(c.Find("ingress_entry"), "/");
  a.PanelIcon = AsText(c.Find("panel_icon"));
  a.PanelTitle = AsText(c.Find("panel_title"));
  a.WebUI = AsText(c.Find("webui"));
  if (const Value* ports = c.Find("ports"); ports != nullptr && ports->isMap())
    for (const auto& [k, v] : ports->map)
      a.Ports[k] = v.isNumber() ? std::optional<std::int64_t>(AsInt(&v, 0)) : std::nullopt;
  if (const Value* desc = c.Find("ports_description"); desc != nullptr && desc->isMap())
    for (const auto& [k, v] : desc->map) a.PortsDesc[k] = AsText(&v);
  a.HostNetwork = AsBool(c.Find("host_network"));
  a.HostPID = AsBool(c.Find("host_pid"));
  a.HostDBus = AsBool(c.Find("host_dbus"));
  a.Privileged = AsTextList(c.Find("privileged"));
  a.FullAccess = AsBool(c.Find("full_access"));
  a.Devices = AsTextList(c.Find("devices"));
  a.UDev = AsBool(c.Find("udev"));
  a.USB = AsBool(c.Find("usb"));
  a.UART = AsBool(c.Find("uart"));
  a.GPIO = AsBool(c.Find("gpio"));
  a.Video = AsBool(c.Find("video"));
  a.Audio = AsBool(c.Find("audio"));
  if (const Value* map = c.Find("map"); map != nullptr && map->kind == Value::Kind::kList)
    for (const Value& m : map->list) {
      Mount mount;
      // Text form: "config:rw" is writable, while "ssl" and "share:ro" are read-only.
      if (m.kind == Value::Kind::kText) {
        std::size_t colon = m.text.find(':');
        mount.Type = normaliseMount(m.text.substr(0, colon));
        mount.ReadOnly = colon == std::string::npos || m.text.substr(colon + 1) != "rw";
      } else if (m.isMap()) {
        mount.Type = normaliseMount(AsText(m.Find("type")));
        const Value* ro = m.Find("read_only");
        // Map form: read-only unless read_only is exactly the boolean false.
        mount.ReadOnly = ro == nullptr || ro->kind != Value::Kind::kBool || ro->b;
        mount.Path = AsText(m.Find("path"));
      } else {
        continue;
      }
      a.Map.push_back(std::move(mount));
    }
  // Options are kept only when they are a map; the schema is kept in any form, so a false schema
  // survives.
  if (const Value* options = c.Find("options"); options != nullptr && options->isMap()) a.Options = ToJson(*options);
  if (const Value* schema = c.Find("schema"); schema != nullptr) a.Schema = ToJson(*schema);
  a.HAAPI = AsBool(c.Find("homeassistant_api"));
  a.HassioAPI = AsBool(c.Find("hassio_api"));
  a.HassioRole = AsText(c.Find("hassio_role"), "default");
  a.AuthAPI = AsBool(c.Find("auth_api"));
  a.Discovery = AsTextList(c.Find("discovery"));
  a.Services = AsTextList(c.Find("services"));
  // Init stays unset unless the value is a boolean.
  if (const Value* init = c.Find("init"); init != nullptr && init->kind == Value::Kind::kBool) a.Init = init->b;
  a.Tmpfs = AsBool(c.Find("tmpfs"));
  if (const Value* env = c.Find("environment"); env != nullptr && env->isMap())
    for (const auto& [k, v] : env->map) a.Environment[k] = Printed(v);
  a.Timeout = AsInt(c.Find("timeout"), 10);
  a.HasIcon = base::Exists(base::JoinPath(dir, "icon.png"));
  a.HasLogo = base::Exists(base::JoinPath(dir, "logo.png"));
  a.Advanced = AsBool(c.Find("advanced"));
  return a;
}

std::vector<MCPAnnouncement> ReadMCPAnnouncements(const std::string& dir) {
  std::vector<MCPAnnouncement> out;
  base::Result<std::string> text = base::ReadFileLimited(base::JoinPath(dir, "discovery.json"), 4 << 20);
  if (!text.ok()) return out;
  base::Result<base::Json> list = base::ParseJson(*text);
  if (!list.ok() || !list->is_array()) return out;
  for (const base::Json& e : list->items()) {
    if (!e.is_object()) continue;
    const std::string& service = e["service"].string_value();
    const std::string& addon = e["addon"].string_value();
    const base::Json& config = e["config"];
    // Three service names count as MCP; any other entry is skipped.
    if (service != "mcp" && service != "mcp_server" && service != "model_context_protocol") continue;
    if (addon.empty() || !config.is_object()) continue;
    MCPAnnouncement m;
    m.Addon = addon;
    m.Path = "/mcp";
    if (const std::string& url = config["url"].string_value(); !url.empty()) {
      boost::system::result<boost::urls::url_view> u = boost::urls::parse_uri_reference(url);
      if (!u || u->host().empty()) continue;
      std::string host = std::string(u->encoded_host());
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
      m.Host = host;
      m.Port = u->has_port() ? static_cast<std::int64_t>(u->port_number()) : 80;
      // The decoded path replaces "/mcp" only when the URL has a path.
      if (!u->encoded_path().empty()) m.Path = std::string(u->path());
    } else {
      m.Host = config["host"].string_value();
      const base::Json& port = config["port"];
      if (port.is_number()) {
        m.Port = static_cast<std::int64_t>(port.Double().value_or(0));
      } else if (port.is_string()) {
        const std::string& p = port.string_value();
        char* end = nullptr;
        // Text ports must be all digits: "8080" gives 8080, while "80x" gives 0 and the entry is
        // later dropped.
        long long v = p.empty() ? 0 : std::strtoll(p.c_str(), &end, 10);
        m.Port = (end != nullptr && *end == '\0') ? v : 0;
      }
      if (const std::string& path = config["path"].string_value(); !path.empty())
        m.Path = "/" + (path.starts_with('/') ? path.substr(1) : path);
    }
    // Later keys override earlier ones, so "access_token" wins over "token".
    for (const char* key : {"token", "api_key", "access_token"})
      if (const std::string& t = config[key].string_value(); !t.empty()) m.Token = t;
    // Ports outside 1 to 65535, including the 0 of a missing port, drop the entry.
    if (m.Port >= 1 && m.Port <= 65535) out.push_back(std::move(m));
  }
  return out;
}

}  // namespace tarvel::apps
