/*
 * Keeps the security events in a bounded in-memory deque, appends each one to a JSON-lines file
 * and repeats it to the server log. The file is merged into memory lazily, on the first call that
 * touches the list. Refusals first pass a per kind and address throttle, then become ordinary
 * events.
 */
#include "cluster/security_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "base/files.h"
#include "base/json_record.h"

namespace tarvel::cluster {
namespace {

constexpr std::string_view kFileName = "cluster_security.jsonl";
constexpr auto kRefusalEvery = std::chrono::seconds(60);

}  // namespace

void jsonFields(base::JsonRecord& r, securityEntry& v) {
  r.Name("cluster.securityEntry").Field("at", v.at).Field("kind", v.kind).Field("detail", v.detail, base::kJsonOmitEmpty);
}

SecurityLog::SecurityLog(std::string dir, std::shared_ptr<base::Clock> clock, base::Logger log)
    : dir_(std::move(dir)), clock_(clock ? clock : std::make_shared<base::RealClock>()), log_(std::move(log)) {}

base::Time SecurityLog::now() const { return base::Time::FromSys(clock_->Now()).UTC(); }

void SecurityLog::loadSecurityLocked() {
  // loaded_ is set before reading, so a missing or unreadable file is not tried again.
  if (loaded_) return;
  loaded_ = true;
  if (dir_.empty()) return;
  base::Result<std::string> text = base::ReadFile(base::JoinPath(dir_, kFileName));
  if (!text.ok()) return;
  std::deque<securityEntry> got;
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    securityEntry e;
    // Lines that fail to decode or have no kind are skipped.
    if (!base::DecodeJson(line, e).ok() || e.kind.empty()) continue;
    got.push_back(std::move(e));
    // While reading, only the newest kSecurityKept lines of the file are held.
    if (got.size() > kSecurityKept) got.pop_front();
  }
  // Entries already in memory go after the file's, as the newer ones.
  for (securityEntry& e : recent_) got.push_back(std::move(e));
  recent_ = std::move(got);
  while (recent_.size() > kSecurityKept) recent_.pop_front();
}

void SecurityLog::securityEvent(std::string_view kind, std::map<std::string, base::Json> detail) {
  // The time is taken before the lock is acquired.
  securityEntry e{now(), std::string(kind), std::move(detail)};
  std::lock_guard<std::mutex> l(mu_);
  loadSecurityLocked();
  recent_.push_back(e);
  while (recent_.size() > kSecurityKept) recent_.pop_front();
  if (!dir_.empty()) {
    std::string path = base::JoinPath(dir_, kFileName);
    // The size is checked before the append, so the file can pass the limit by one line; rename
    // replaces any earlier ".1" file.
    if (base::Result<base::FileInfo> info = base::Stat(path); info.ok() && info->size > kSecurityRotateBytes)
      std::rename(path.c_str(), (path + ".1").c_str());
    base::Result<std::string> line = base::ToJson(e);
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    // A failure to open or write the file is ignored: the event is still kept in memory and sent
    // to the server log.
    if (fd >= 0 && line.ok()) (void)base::WriteAll(fd, *line + "\n");
    if (fd >= 0) ::close(fd);
  }
  base::Result<std::string> detailText = base::ToJson(e.detail);
  log_.Info("security", {{"kind", e.kind}, {"detail", detailText.value_or("")}});
}

void SecurityLog::securityRefusal(std::string_view kind, std::string_view clientAddr,
                                  std::map<std::string, base::Json> detail) {
  {
    std::lock_guard<std::mutex> l(mu_);
    std::string key = std::string(kind) + "|" + std::string(clientAddr);
    base::Time t = now();
    auto last = refusals_.find(key);
    // The interval is measured from the last refusal that was recorded; a throttled one neither
    // logs nor moves that time. Exactly 60 s later a refusal passes.
    if (last != refusals_.end() && t.Sub(last->second) < kRefusalEvery) return;
    refusals_[key] = t;
  }
  // This overwrites any "from" the caller put in detail.
  detail["from"] = base::Json(clientAddr);
  securityEvent(kind, std::move(detail));
}

std::vector<securityEntry> SecurityLog::securityEvents(std::size_t n) {
  std::lock_guard<std::mutex> l(mu_);
  loadSecurityLocked();
  std::vector<securityEntry> out;
  // Walks from the back of the deque, which holds the newest entries.
  for (auto it = recent_.rbegin(); it != recent_.rend() && out.size() < n; ++it) out.push_back(*it);
  return out;
}

}  // namespace tarvel::cluster
