/*
 * Keeps a hub's setup directory: the setup.json state, a hashed one-time setup code, the Home
 * Assistant token, the off-site backup settings, and an apply directory shared with a host agent.
 * A request to the agent is a key=value "request" file; while it exists, ApplyStatus reports the
 * request as queued. The agent's reports (status, update result, crashloops, backups, system info)
 * are read back leniently: a missing or undecodable file yields defaults. Every write goes through
 * a temporary file and a rename. A store on kNoSetupDir, which StoreOr hands out for a null
 * pointer, refuses all writes, and mu_ serializes changes to state and requests.
 */
#include "setup/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/gofmt.h"
#include "base/text.h"

namespace tarvel::setup {

// Secret and passphrase are left out of the JSON when empty, as is region.
void jsonFields(base::JsonRecord& r, Offsite& o) {
  r.Name("setup.Offsite")
      .Field("enabled", o.Enabled)
      .Field("kind", o.Kind)
      .Field("url", o.URL)
      .Field("username", o.Username)
      .Field("region", o.Region, base::kJsonOmitEmpty)
      .Field("keep", o.Keep)
      .Field("schedule", o.Schedule)
      .Field("secret", o.Secret, base::kJsonOmitEmpty)
      .Field("passphrase", o.Passphrase, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, OffsiteStatus& s) {
  r.Name("setup.OffsiteStatus")
      .Field("mode", s.Mode)
      .Field("result", s.Result)
      .Field("message", s.Message)
      .Field("file", s.File)
      .Field("bytes", s.Bytes)
      .Field("at", s.At)
      .Field("remote", s.Remote);
}

void jsonFields(base::JsonRecord& r, State& s) {
  r.Name("setup.State")
      .Field("completed", s.Completed)
      .Field("homeAssistant", s.HomeAssistant, base::kJsonOmitEmpty)
      .Field("backupHomeAssistant", s.BackupHomeAssistant, base::kJsonOmitEmpty)
      .Field("adminOnly", s.AdminOnly, base::kJsonOmitEmpty);
  // When writing, completedAt is emitted only once set. When reading, it is always bound, so a
  // stored value loads.
  if (r.reading() || !s.CompletedAt.IsZero()) r.Field("completedAt", s.CompletedAt);
}

void jsonFields(base::JsonRecord& r, Apply& a) {
  r.Name("setup.Apply")
      .Field("id", a.ID)
      .Field("action", a.Action)
      .Field("state", a.State)
      .Field("step", a.Step, base::kJsonOmitEmpty)
      .Field("message", a.Message, base::kJsonOmitEmpty)
      .Field("updatedAt", a.UpdatedAt, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, UpdateResult& u) {
  r.Name("setup.UpdateResult")
      .Field("from", u.From)
      .Field("to", u.To)
      .Field("result", u.Result)
      .Field("reason", u.Reason, base::kJsonOmitEmpty)
      .Field("at", u.At)
      .Field("dismissed", u.Dismissed, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, Crashloop& c) {
  r.Name("setup.Crashloop")
      .Field("service", c.Service)
      .Field("restarts", c.Restarts)
      .Field("stopped", c.Stopped)
      .Field("at", c.At);
}

void jsonFields(base::JsonRecord& r, Backup& b) {
  r.Name("setup.Backup")
      .Field("name", b.Name)
      .Field("bytes", b.Bytes)
      .Field("time", b.Time)
      .Field("manifest", b.Manifest, base::kJsonOmitEmpty);
}

namespace {

// Used by Offsite() when the stored file has a keep of 0 or an empty schedule.
constexpr std::int64_t kDefaultKeep = 7;
constexpr const char kDefaultSchedule[] = "daily";
// Upper bound, 4 MiB, on every file this store reads.
constexpr std::size_t kReportMax = 4 << 20;

constexpr const char kStateFile[] = "setup.json";
constexpr const char kCodeFile[] = "setup_code";
constexpr const char kTokenFile[] = "ha_token";
// Bounds on the trimmed token length.
constexpr std::size_t kTokenMin = 20, kTokenMax = 4096;
// setup.json as the installer and the hub write it.
constexpr base::JsonWriteOptions kStateStyle{2, true, true};

// The host actions the agent knows.
constexpr std::array<std::string_view, 19> kActions = {
    "ha-home",      "ha-server",      "backup",       "update",    "restore",           "restart-ha",
    "restart-tarvel", "reboot",       "update-ha",    "offsite-test", "offsite-now",    "offsite-fetch",
    "modules",      "app",            "https",        "bluetooth-unblock", "wifi-scan", "wifi-connect",
    "housekeeping",
};

constexpr const char kOffsiteEnvFile[] = "offsite.env";

bool oneOf(std::string_view v, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

bool lowerAlpha(char c) { return c >= 'a' && c <= 'z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool digits(std::string_view s) { return std::all_of(s.begin(), s.end(), digit); }

// [a-z0-9]{1,16}_[a-z0-9_]{1,64}


// An off-site address: http or https (any case) with a host, and none of the
// characters that would need quoting where the agent uses it.
bool targetURL(std::string_view url) {
  // Refuses spaces, quotes, backticks, dollar signs, backslashes and newlines before looking at
  // the structure.
  if (url.find_first_of(" \"'`$\\\n") != std::string_view::npos) return false;
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos) return false;
  std::string scheme(url.substr(0, colon));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view authority = url.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return !authority.empty();
}

// "apply/crashloop.json".
struct CrashloopReport {
  // Field bound to the report's "services" array.
  std::vector<Crashloop> Services;
};
void jsonFields(base::JsonRecord& r, CrashloopReport& c) { r.Name("setup.crashloops").Field("services", c.Services); }

// Compact JSON as the agent's other tools write it.
constexpr base::JsonWriteOptions kCompact{0, true, false};

base::Result<std::string> newID() {
  // Six random bytes in hex, giving a 12-character id.
  TRY(std::string random, base::RandomBytes(6));
  return base::HexEncode(random);
}

// A JSON file of the agent decoded leniently; none when it is missing or undecodable.
template <typename T>
std::optional<T> readReport(const std::string& path) {
  base::Result<std::string> bytes = base::ReadFileLimited(path, kReportMax);
  if (!bytes.ok()) return std::nullopt;
  // Value-initialized, so members absent from the file keep their defaults.
  T out{};
  if (!base::DecodeJson(*bytes, out).ok()) return std::nullopt;
  return out;
}

}  // namespace

bool AppSlug(std::string_view s) {
  const std::size_t us = s.find('_');
  // Splits at the first underscore: 1 to 16 characters before it and 1 to 64 after it, so "_x" and
  // "a_" fail.
  if (us == std::string_view::npos || us < 1 || us > 16 || s.size() - us - 1 < 1 || s.size() - us - 1 > 64) return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (!lowerAlpha(s[i]) && !digit(s[i]) && !(i > us && s[i] == '_') && i != us) return false;
  return true;
}

// Lowercases ASCII letters and drops everything but letters and digits, so "AB-12 cd" becomes
// "ab12cd"; typed separators and case don't matter.
std::string NormalizeCode(std::string_view code) {
  std::string out;
  for (char c : code) {
    if (c >= 'A' && c <= 'Z') out += static_cast<char>(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
  }
  return out;
}

bool BackupName(std::string_view name) {
  constexpr std::string_view kPrefix = "tarvel-", kSuffix = ".tar.gz";
  // The name is 29 characters exactly: the prefix, a 15-character stamp and the suffix.
  if (name.size() != kPrefix.size() + 15 + kSuffix.size()) return false;
  if (name.substr(0, kPrefix.size()) != kPrefix || name.substr(name.size() - kSuffix.size()) != kSuffix) return false;
  const std::string_view stamp = name.substr(kPrefix.size(), 15);
  // The stamp is eight digits, a dash and six digits, as in "tarvel-12345678-123456.tar.gz".
  return digits(stamp.substr(0, 8)) && stamp[8] == '-' && digits(stamp.substr(9));
}

Store& StoreOr(const std::shared_ptr<Store>& store) {
  // One shared fallback store, created on first use and never deleted. Its writes all fail through
  // the kNoSetupDir check.
  static Store* const none = new Store(kNoSetupDir);
  return store ? *store : *none;
}

base::Status Store::writeFile(const std::string& path, std::string_view bytes) const {
  // The temporary file sits beside the target, so the rename stays within one directory, and the
  // file is readable by its owner only.
  return writeFileVia(path, path + ".tmp", 0600, bytes);
}

base::Status Store::writeFileVia(const std::string& path, const std::string& tmp, mode_t mode,
                                 std::string_view bytes) const {
  // The throw-away store writes nothing, even where something made its directory.
  if (dir_ == kNoSetupDir) return base::Error::Code("not_found", "this hub has no data directory");
  // O_TRUNC clears a temporary file left behind by an earlier failed write.
  base::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.valid()) return base::PathError("open", tmp, errno);
  base::Status st = base::WriteAll(fd.get(), bytes);
  // fchmod is needed because open applies the mode only when it creates the file, and then under
  // the umask.
  if (st.ok() && ::fchmod(fd.get(), mode) != 0) st = base::PathError("chmod", tmp, errno);
  // A close error is reported too, since a write failure can first show up there; the first error
  // is the one kept.
  if (::close(fd.Release()) != 0 && st.ok()) st = base::PathError("close", tmp, errno);
  // Renaming over the target means a reader sees either the whole old file or the whole new one.
  if (st.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) st = base::PathError("rename", tmp, errno);
  // On any failure the temporary file is removed, and the target is left as it was.
  if (!st.ok()) ::unlink(tmp.c_str());
  return st;
}

// The store is enabled while setup.json exists. Lstat also counts a symlink there, even a dangling
// one.
bool Store::Enabled() const { return base::Lstat(base::JoinPath(dir_, kStateFile)).ok(); }

setup::State Store::State() const {
  std::lock_guard<std::mutex> lock(mu_);
  // A missing or undecodable file yields a default State, whose Completed is false.
  return readReport<setup::State>(base::JoinPath(dir_, kStateFile)).value_or(setup::State{});
}

// Setup is open while setup.json exists and has not been marked completed.
bool Store::Open() const { return Enabled() && !State().Completed; }

base::Status Store::Update(const std::function<void(setup::State&)>& change) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::string path = base::JoinPath(dir_, kStateFile);
  // A missing or unreadable setup.json fails the update, so Update never creates the file.
  TRY(std::string bytes, base::ReadFileLimited(path, kReportMax));
  setup::State st;
  // Undecodable content is replaced by a default State, which change then edits and which is
  // written back.
  if (!base::DecodeJson(bytes, st).ok()) st = setup::State{};
  change(st);
  TRY(std::string text, base::ToJson(st, kStateStyle));
  return writeFile(path, text);
}

bool Store::CheckCode(std::string_view code) const {
  base::Result<std::string> stored = base::ReadFileLimited(base::JoinPath(dir_, kCodeFile), kReportMax);
  if (!stored.ok()) return false;
  // The stored text is trimmed and lowercased, so an uppercase hex digest with a trailing newline
  // still matches the hash of the normalized code.
  std::string want(base::TrimSpace(*stored));
  for (char& c : want)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const std::string got = base::Sha256Hex(NormalizeCode(code));
  // A length mismatch returns at once; ConstantTimeEqual sees only equal-length strings.
  if (want.size() != got.size()) return false;
  return base::ConstantTimeEqual(want, got);
}

// Any unlink error is ignored. Once the file is gone, CheckCode fails its read and returns false
// for every code.
void Store::ConsumeCode() const { (void)::unlink(base::JoinPath(dir_, kCodeFile).c_str()); }

std::string Store::HATokenPath() const { return base::JoinPath(dir_, kTokenFile); }

base::Status Store::SaveHAToken(std::string_view token) const {
  const std::string_view t = base::TrimSpace(token);
  // After trimming, the token must be 20 to 4096 characters with no space, tab or line break
  // inside. It is stored with a trailing newline.
  if (t.size() < kTokenMin || t.size() > kTokenMax || t.find_first_of(" \r\n\t") != std::string_view::npos)
    return base::Error(kBadToken);
  return writeFile(HATokenPath(), std::string(t) + "\n");
}

std::string Store::applyPath(std::string_view name) const {
  return base::JoinPath(base::JoinPath(dir_, kApplyDir), name);
}

setup::Offsite Store::Offsite() const {
  setup::Offsite o = readReport<setup::Offsite>(base::JoinPath(dir_, kOffsiteFile)).value_or(setup::Offsite{});
  if (o.Keep == 0) o.Keep = kDefaultKeep;
  if (o.Schedule.empty()) o.Schedule = kDefaultSchedule;
  return o;
}

std::optional<setup::OffsiteStatus> Store::OffsiteStatus() const {
  return readReport<setup::OffsiteStatus>(applyPath("offsite-status.json"));
}

// Stat follows symlinks, so a symlink to a directory counts. Each request needs this directory.
bool Store::CanApply() const {
  base::Result<base::FileInfo> info = base::Stat(base::JoinPath(dir_, kApplyDir));
  return info.ok() && info->kind == base::FileKind::kDir;
}

base::Result<Apply> Store::Request(std::string_view action) { return RequestFile(action, ""); }

base::Result<Apply> Store::RequestFile(std::string_view action, std::string_view file) {
  // These four actions carry extra data and are refused here, so they reach request() only through
  // their validating methods.
  if (oneOf(action, {"modules", "app", "https", "wifi-connect"}))
    return base::Error("use RequestModules / RequestApp / RequestHTTPS / RequestWifi");
  return request(action, file, "");
}

base::Result<Apply> Store::RequestModules(const std::vector<std::string>& modules) {
  bool ok = modules.size() <= 16;
  for (const std::string& m : modules) {
    // At most 16 names, each 2 to 31 characters, starting with a lowercase letter and otherwise
    // [a-z0-9-]. An empty list passes and sends "modules=".
    ok = ok && m.size() >= 2 && m.size() <= 31 && lowerAlpha(m[0]);
    for (char c : m) ok = ok && (lowerAlpha(c) || digit(c) || c == '-');
  }
  if (!ok) return base::Error("bad component list");
  std::string joined;
  // Comma-joined, so {"zigbee", "mqtt"} becomes "zigbee,mqtt".
  for (const std::string& m : modules) joined += (joined.empty() ? "" : ",") + m;
  return request("modules", "", joined);
}

base::Result<Apply> Store::RequestApp(std::string_view op, std::string_view slug) {
  const bool opOK = oneOf(op, {"install", "update", "start", "stop", "restart", "rebuild", "uninstall", "purge"});
  if (!opOK || !AppSlug(slug)) return base::Error("bad add-on request");
  // Passed as "op:slug", which request splits at the first colon; no op in the list contains one.
  return request("app", "", std::string(op) + ":" + std::string(slug));
}

bool DomainName(std::string_view s) {
  // 253 characters at most, and at least one dot. The last label must be 2 to 63 lowercase
  // letters.
  if (s.size() > 253) return false;
  const std::size_t last = s.rfind('.');
  if (last == std::string_view::npos) return false;
  const std::string_view top = s.substr(last + 1);
  if (top.size() < 2 || top.size() > 63 || !std::all_of(top.begin(), top.end(), lowerAlpha)) return false;
  // rest keeps the final dot, so every label is followed by '.'. For "home.example.com" the labels
  // are "home" and "example". In "a..com", the empty label is refused.
  std::string_view rest = s.substr(0, last + 1);
  while (!rest.empty()) {
    const std::size_t dot = rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    rest.remove_prefix(dot + 1);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!lowerAlpha(c) && !digit(c) && c != '-') return false;
  }
  return true;
}

base::Result<Apply> Store::RequestHTTPS(std::string_view domain, bool off) {
  // With off set, the domain is ignored and the agent gets "tls=off".
  if (off) return request("https", "", "off");
  if (!DomainName(domain)) return base::Error("bad domain");
  return request("https", "", domain);
}

base::Result<Apply> Store::RequestWifi(std::string_view ssid, std::string_view password) {
  // The SSID is 1 to 32 bytes. The password is either empty (an open network) or 8 to 63
  // characters.
  if (ssid.empty() || ssid.size() > 32 || (!password.empty() && (password.size() < 8 || password.size() > 63)))
    return base::Error("bad Wi-Fi network");
  // Both values are base64-encoded, so any bytes fit the one-line key=value format.
  return request("wifi-connect", "", "ssid64=" + base::Base64Encode(ssid) + "\npsk64=" + base::Base64Encode(password));
}

base::Result<Apply> Store::request(std::string_view action, std::string_view file, std::string_view extra) {
  const bool needsFile = oneOf(action, {"restore", "offsite-fetch"});
  // restore and offsite-fetch need a file named like a backup; every other action must have no
  // file.
  if (needsFile != !file.empty() || (needsFile && !BackupName(file)))
    return base::Error("a restore needs a backup's file name");
  if (std::find(kActions.begin(), kActions.end(), action) == kActions.end())
    return base::Error(fmt::format("unknown action {}", base::Quote(action)));
  if (!CanApply())
    return base::Error("this server was installed manually: change Home Assistant with scripts/install.sh");

  // The lock covers both the busy check and the write of the request file, so two callers can't
  // both find the agent idle.
  std::lock_guard<std::mutex> lock(mu_);
  const Apply current = ApplyStatus();
  // A request file that still exists reads as queued, so a second request waits until the agent
  // takes the first.
  if (current.State == "queued" || current.State == "running") return base::Error::Code(kBusy, kBusyText);
  TRY(std::string id, newID());
  Apply a;
  a.ID = std::move(id);
  a.Action = std::string(action);
  std::string lines = "id=" + a.ID + "\naction=" + a.Action + "\n";
  if (!file.empty()) lines += "file=" + std::string(file) + "\n";
  if (action == "modules") lines += "modules=" + std::string(extra) + "\n";
  if (action == "wifi-connect") lines += std::string(extra) + "\n";
  if (action == "https")
    lines += extra == "off" ? std::string("tls=off\n") : "tls=acme\ndomain=" + std::string(extra) + "\n";
  if (action == "app") {
    const std::size_t colon = extra.find(':');
    lines += "app=" + std::string(extra.substr(colon + 1)) + "\nop=" + std::string(extra.substr(0, colon)) + "\n";
  }
  // The request file itself is the queue entry. The returned Apply is built in memory and is not
  // written to status.json.
  RETURN_IF_ERROR(writeFile(applyPath("request"), lines));
  a.State = "queued";
  a.UpdatedAt = base::Time::Now().UTC();
  return a;
}

Apply Store::Skip(std::string_view action) {
  Apply a;
  // The ID is empty if random bytes can't be had.
  a.ID = newID().value_or(std::string());
  a.Action = std::string(action);
  a.State = "done";
  a.UpdatedAt = base::Time::Now().UTC();
  // Records the action as done without involving the agent. status.json is written only when the
  // apply directory exists, and a failed write is ignored.
  if (CanApply())
    if (base::Result<std::string> text = base::ToJson(a, kStateStyle); text.ok())
      (void)writeFile(applyPath("status.json"), *text);
  return a;
}

std::optional<setup::UpdateResult> Store::LastUpdate() const {
  std::optional<setup::UpdateResult> u = readReport<setup::UpdateResult>(applyPath("update-result.json"));
  // A report with an empty Result counts as no report.
  if (!u || u->Result.empty()) return std::nullopt;
  return u;
}

base::Status Store::DismissLastUpdate() {
  std::optional<setup::UpdateResult> u = LastUpdate();
  // With nothing to dismiss, this succeeds.
  if (!u) return base::Ok();
  u->Dismissed = true;
  TRY(std::string text, base::ToJson(*u, kCompact));
  // The report is rewritten in the agent's compact style with mode 0640, through its own dot-named
  // temporary file.
  return writeFileVia(applyPath("update-result.json"), applyPath(".update-result.tmp"), 0640, text);
}

std::vector<Crashloop> Store::Crashloops() const {
  return readReport<CrashloopReport>(applyPath("crashloop.json")).value_or(CrashloopReport{}).Services;
}

base::Status Store::SetOffsite(setup::Offsite next) {
  const setup::Offsite stored = Offsite();
  const bool sameTarget = next.Kind == stored.Kind && next.URL == stored.URL && next.Username == stored.Username;
  // An omitted secret is kept only when kind, URL and username are unchanged; pointing at another
  // target without a new secret stores an empty one.
  if (next.Secret.empty() && sameTarget) next.Secret = stored.Secret;
  if (next.Passphrase.empty()) next.Passphrase = stored.Passphrase;
  // For "tarvel-storage", the URL, username, secret and region are all cleared before validation.
  if (next.Kind == "tarvel-storage") next.URL.clear(), next.Username.clear(), next.Secret.clear(), next.Region.clear();
  bool ok = oneOf(next.Kind, {"webdav", "s3", "tarvel-storage"});
  if (ok && next.Kind != "tarvel-storage") ok = targetURL(next.URL);
  // Keep must be 1 to 60, the schedule daily or weekly, and the passphrase 8 to 200 characters,
  // with caps on the other strings.
  ok = ok && next.Keep >= 1 && next.Keep <= 60 && oneOf(next.Schedule, {"daily", "weekly"}) &&
       next.Passphrase.size() >= 8 && next.Passphrase.size() <= 200 && next.Username.size() <= 200 &&
       next.Secret.size() <= 500 && next.Region.size() <= 50;
  if (!ok) return base::Error::Code(kBadOffsiteCode, kBadOffsite);

  TRY(std::string json, base::ToJson(next, kCompact));
  // The JSON is written before the env file, so if the second write fails, the JSON already holds
  // the new settings.
  RETURN_IF_ERROR(writeFile(base::JoinPath(dir_, kOffsiteFile), json));
  std::string env;
  auto line = [&env](std::string_view key, std::string_view value) {
    // Every value is base64-encoded, so quotes or newlines in a secret can't break the KEY=value
    // lines.
    env += std::string(key) + "=" + base::Base64Encode(value) + "\n";
  };
  line("ENABLED", next.Enabled ? "yes" : "no");
  line("KIND", next.Kind);
  line("URL", next.URL);
  line("USERNAME", next.Username);
  line("SECRET", next.Secret);
  line("REGION", next.Region);
  line("PASSPHRASE", next.Passphrase);
  line("KEEP", std::to_string(next.Keep));
  line("SCHEDULE", next.Schedule);
  return writeFile(base::JoinPath(dir_, kOffsiteEnvFile), env);
}

Apply Store::ApplyStatus() const {
  // A pending request takes precedence over status.json. Only its id and action are read back, and
  // lines without '=' are skipped.
  if (base::Result<std::string> pending = base::ReadFileLimited(applyPath("request"), kReportMax); pending.ok()) {
    Apply a;
    std::string_view rest = *pending;
    while (!rest.empty()) {
      const std::size_t nl = rest.find('\n');
      const std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      const std::size_t eq = line.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
      if (key == "id") a.ID = std::string(value);
      if (key == "action") a.Action = std::string(value);
    }
    a.State = "queued";
    return a;
  }
  // With neither file present, the result is an empty Apply, whose State is neither queued nor
  // running.
  return readReport<Apply>(applyPath("status.json")).value_or(Apply{});
}

std::vector<Backup> Store::Backups() const {
  return readReport<std::vector<Backup>>(applyPath("backups.json")).value_or(std::vector<Backup>{});
}

base::Json Store::SystemInfo() const {
  base::Result<std::string> bytes = base::ReadFileLimited(applyPath("system-info.json"), kReportMax);
  if (!bytes.ok()) return base::Json::Object();
  base::Result<base::Json> v = base::ParseJson(*bytes);
  // Anything that is not a JSON object, including a parse failure, becomes an empty object.
  return v.ok() && v->is_object() ? std::move(*v) : base::Json::Object();
}

}  // namespace tarvel::setup
