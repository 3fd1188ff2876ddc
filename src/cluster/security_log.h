// The cluster security log: events that change who belongs to the Home or which keys it
// uses, and refused attempts by outsiders. The newest 200 are kept in memory for the
// owner's cluster view; every event is appended as one JSON line to
// "cluster_security.jsonl" (mode 0600) in the data directory, which is moved to
// "cluster_security.jsonl.1" once it is over 1 MiB, before the next event. Only the
// current file is read back, once, at the first use. Without a directory the log lives in
// memory only. Each event is also written to the server's log.
//
// Thread-safe: one lock guards the list, the refusal times and the file writes.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/timefmt.h"

namespace tarvel::cluster {

struct securityEntry {
  base::Time at;
  std::string kind;
  std::map<std::string, base::Json> detail;
};
void jsonFields(base::JsonRecord& r, securityEntry& v);

inline constexpr std::size_t kSecurityKept = 200;
inline constexpr std::int64_t kSecurityRotateBytes = 1 << 20;

class SecurityLog {
 public:
  // dir "" keeps the log in memory only; clock null is the system clock.
  SecurityLog(std::string dir, std::shared_ptr<base::Clock> clock, base::Logger log);

  void securityEvent(std::string_view kind, std::map<std::string, base::Json> detail);
  // At most one event a minute per kind and client address; adds "from".
  void securityRefusal(std::string_view kind, std::string_view clientAddr,
                       std::map<std::string, base::Json> detail = {});
  // At most n entries, newest first.
  std::vector<securityEntry> securityEvents(std::size_t n);

 private:
  base::Time now() const;
  void loadSecurityLocked();

  const std::string dir_;
  const std::shared_ptr<base::Clock> clock_;
  const base::Logger log_;
  std::mutex mu_;
  std::deque<securityEntry> recent_;             // guarded by mu_; oldest first
  bool loaded_ = false;                          // guarded by mu_
  std::map<std::string, base::Time> refusals_;  // guarded by mu_
};

}  // namespace tarvel::cluster
