// Dynamic DNS on the hub: the owner's settings in "ddns.json" of the setup store's
// directory, and the update pass that looks up the home's public IPv4 and IPv6 addresses
// (nettools.h) and writes them to the A and AAAA records through the provider clients of
// ddns/ddns.h. Passes run when the owner asks for one (routes_ddns.cc); nothing runs them
// on a schedule. The run state lives in memory only and is empty after every start.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "ddns/ddns.h"

namespace tarvel::api {

class Server;

// The stored settings, read afresh: what decodes of the file is used, every other field
// stays empty (also without a file or a setup store).
ddns::Config ddnsConf(const Server& s);

// One update pass (the run state of s.ddns()). Errors: "already running" while another
// pass runs, "not set up" without a provider, else the pass's errors joined by "; ".
base::Status ddnsRun(Server& s, const base::Context& ctx, bool force);

struct DDNSEvent {
  base::Time At;
  std::string Text;
  bool OK = false;
};
void jsonFields(base::JsonRecord& r, DDNSEvent& e);

// The run state of update passes and the provider clients.
class DDNS {
 public:
  explicit DDNS(ddns::Endpoints endpoints) : clients(std::move(endpoints)) {}

  const ddns::Clients clients;

  // What the status view shows of the run state.
  struct Snapshot {
    base::Time lastCheck;
    std::map<std::string, std::string> current, pushed;
    std::string lastErr;
    std::vector<DDNSEvent> events;
  };
  Snapshot snapshot() const;

  // Forgets the records known to be written, so that the next pass writes every one.
  void forget();

 private:
  friend base::Status ddnsRun(Server& s, const base::Context& ctx, bool force);
  // Puts an event first and keeps the newest 30; mu_ held.
  void noteLocked(const base::Time& at, bool ok, std::string text);

  mutable std::mutex mu_;
  base::Time lastCheck_;                        // guarded by mu_
  std::map<std::string, std::string> pushed_;   // guarded by mu_: record type to address
  std::map<std::string, std::string> current_;  // guarded by mu_
  std::string lastErr_;                         // guarded by mu_
  std::vector<DDNSEvent> events_;               // guarded by mu_, newest first
  bool running_ = false;                        // guarded by mu_
};

}  // namespace tarvel::api
