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

void jsonFields(base::JsonRecord& r, Backup& b) {
  r.Name("setup.Backup")
      .Field("name", b.Name)
      .Field("bytes", b.Bytes)
      .Field("time", b.Time)
      .Field("manifest", b.Manifest, base::kJsonOmitEmpty);
}

namespace {

constexpr std::int64_t kDefaultKeep = 7;
constexpr const char kDefaultSchedule[] = "daily";
constexpr std::size_t kReportMax = 4 << 20;

constexpr const char kStateFile[] = "setup.json";
constexpr const char kCodeFile[] = "setup_code";
constexpr const char kTokenFile[] = "ha_token";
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

bool oneOf(std::string_view v, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// A JSON file of the agent decoded leniently; none when it is missing or undecodable.
template <typename T>
std::optional<T> readReport(const std::string& path) {
  base::Result<std::string> bytes = base::ReadFileLimited(path, kReportMax);
  if (!bytes.ok()) return std::nullopt;
  T out{};
  if (!base::DecodeJson(*bytes, out).ok()) return std::nullopt;
  return out;
}

}  // namespace

std::string NormalizeCode(std::string_view code) {
  std::string out;
  for (char c : code) {
    if (c >= 'A' && c <= 'Z') out += static_cast<char>(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
  }
  return out;
}

Store& StoreOr(const std::shared_ptr<Store>& store) {
  static Store* const none = new Store(kNoSetupDir);
  return store ? *store : *none;
}

base::Status Store::writeFile(const std::string& path, std::string_view bytes) const {
  // The throw-away store writes nothing, even where something made its directory.
  if (dir_ == kNoSetupDir) return base::Error::Code("not_found", "this hub has no data directory");
  const std::string tmp = path + ".tmp";
  base::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) return base::PathError("open", tmp, errno);
  base::Status st = base::WriteAll(fd.get(), bytes);
  if (st.ok() && ::fchmod(fd.get(), 0600) != 0) st = base::PathError("chmod", tmp, errno);
  if (::close(fd.Release()) != 0 && st.ok()) st = base::PathError("close", tmp, errno);
  if (st.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) st = base::PathError("rename", tmp, errno);
  if (!st.ok()) ::unlink(tmp.c_str());
  return st;
}

bool Store::Enabled() const { return base::Lstat(base::JoinPath(dir_, kStateFile)).ok(); }

setup::State Store::State() const {
  std::lock_guard<std::mutex> lock(mu_);
  return readReport<setup::State>(base::JoinPath(dir_, kStateFile)).value_or(setup::State{});
}

bool Store::Open() const { return Enabled() && !State().Completed; }

base::Status Store::Update(const std::function<void(setup::State&)>& change) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::string path = base::JoinPath(dir_, kStateFile);
  TRY(std::string bytes, base::ReadFileLimited(path, kReportMax));
  setup::State st;
  if (!base::DecodeJson(bytes, st).ok()) st = setup::State{};
  change(st);
  TRY(std::string text, base::ToJson(st, kStateStyle));
  return writeFile(path, text);
}

bool Store::CheckCode(std::string_view code) const {
  base::Result<std::string> stored = base::ReadFileLimited(base::JoinPath(dir_, kCodeFile), kReportMax);
  if (!stored.ok()) return false;
  std::string want(base::TrimSpace(*stored));
  for (char& c : want)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const std::string got = base::Sha256Hex(NormalizeCode(code));
  if (want.size() != got.size()) return false;
  return base::ConstantTimeEqual(want, got);
}

void Store::ConsumeCode() const { (void)::unlink(base::JoinPath(dir_, kCodeFile).c_str()); }

std::string Store::HATokenPath() const { return base::JoinPath(dir_, kTokenFile); }

base::Status Store::SaveHAToken(std::string_view token) const {
  const std::string_view t = base::TrimSpace(token);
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

bool Store::CanApply() const {
  base::Result<base::FileInfo> info = base::Stat(base::JoinPath(dir_, kApplyDir));
  return info.ok() && info->kind == base::FileKind::kDir;
}

base::Result<Apply> Store::Request(std::string_view action) {
  if (oneOf(action, {"modules", "app", "https", "wifi-connect"}))
    return base::Error("use RequestModules / RequestApp / RequestHTTPS / RequestWifi");
  if (oneOf(action, {"restore", "offsite-fetch"})) return base::Error("a restore needs a backup's file name");
  if (std::find(kActions.begin(), kActions.end(), action) == kActions.end())
    return base::Error(fmt::format("unknown action {}", base::Quote(action)));
  if (!CanApply())
    return base::Error("this server was installed manually: change Home Assistant with scripts/install.sh");

  std::lock_guard<std::mutex> lock(mu_);
  const Apply current = ApplyStatus();
  if (current.State == "queued" || current.State == "running") return base::Error::Code(kBusy, kBusyText);
  TRY(std::string random, base::RandomBytes(6));
  Apply a;
  a.ID = base::HexEncode(random);
  a.Action = std::string(action);
  const std::string lines = "id=" + a.ID + "\naction=" + a.Action + "\n";
  RETURN_IF_ERROR(base::WriteFileAtomic(applyPath("request"), lines, {.mode = 0600}));
  a.State = "queued";
  a.UpdatedAt = base::Time::Now().UTC();
  return a;
}

Apply Store::ApplyStatus() const {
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
  return readReport<Apply>(applyPath("status.json")).value_or(Apply{});
}

std::vector<Backup> Store::Backups() const {
  return readReport<std::vector<Backup>>(applyPath("backups.json")).value_or(std::vector<Backup>{});
}

base::Json Store::SystemInfo() const {
  base::Result<std::string> bytes = base::ReadFileLimited(applyPath("system-info.json"), kReportMax);
  if (!bytes.ok()) return base::Json::Object();
  base::Result<base::Json> v = base::ParseJson(*bytes);
  return v.ok() && v->is_object() ? std::move(*v) : base::Json::Object();
}

}  // namespace tarvel::setup
