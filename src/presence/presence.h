// Phone presence: every family phone app reports whether the phone is at home or away,
// and the hub keeps the last report of each in presence.json in the data directory. The
// document also records the arrivals (a phone coming home to an empty home) and whether
// the home mode follows the phones (automatic mode). presenceDecide is that rule: the
// mode "away" once every recently seen phone has left a home in mode "home", "home" once
// one comes back to a home in mode "away"; other modes are never changed by phones.
//
// Presence holds the one in-memory copy of the document: it is loaded from its file once
// per process, changed only under the presence lock, and rewritten whole after every
// change. A file that does not parse keeps what decoded and is set aside
// (base::KeepDamaged) before the next write; a failed write is handed back to the caller,
// and the copy in memory stays authoritative.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/timefmt.h"

namespace tarvel::base {
class JsonRecord;
}

namespace tarvel::presence {

inline constexpr std::string_view kPresenceFile = "presence.json";
inline constexpr std::size_t kMaxArrivals = 120;

struct Phone {
  std::string ID;     // the reporting principal's key; also the key in Doc::Phones
  std::string Name;   // the principal's name at the last report
  std::string State;  // "home" or "away"
  base::Time At;      // when the last report arrived
};
void jsonFields(base::JsonRecord& r, Phone& p);

struct Doc {
  bool AutoMode = false;
  std::map<std::string, Phone> Phones;
  std::vector<base::Time> Arrivals;  // oldest first, at most kMaxArrivals
};
void jsonFields(base::JsonRecord& r, Doc& d);

// Whether the phone reported within the last 30 days of now (a future report counts).
bool recent(const Phone& p, const base::Time& now);

// True when at least one phone is recent and every recent phone is away.
bool everyoneAway(const std::map<std::string, Phone>& phones, const base::Time& now);

// The home mode the phones ask for, with its reason; both empty when nothing changes.
struct Decision {
  std::string Mode;
  std::string Reason;
};
Decision presenceDecide(const std::map<std::string, Phone>& phones, std::string_view current, const base::Time& now);

class Presence {
 public:
  Presence() = default;
  Presence(const Presence&) = delete;
  Presence& operator=(const Presence&) = delete;

  // Runs fn on the document under the presence lock (loading it from path on first use;
  // "" keeps it in memory only) and, when fn returns true, writes the whole document to
  // path; the write's error, Ok when nothing was written. fn must not call out of the
  // hub (Home Assistant, the network); it may read the home-state store (the presence
  // lock comes first).
  base::Status With(const std::string& path, const std::function<bool(Doc&)>& fn);
  // A copy of the loaded document.
  Doc Read(const std::string& path);

 private:
  void loadLocked(const std::string& path);

  std::mutex mu_;
  bool loaded_ = false;   // guarded by mu_
  bool damaged_ = false;  // guarded by mu_: the file did not parse and is not yet set aside
  Doc doc_;               // guarded by mu_
};

// The one Presence of the file at path in this process, made on first use and kept for
// the process's life: the hub's presence state. Every hub without a data directory ("")
// shares one document in memory.
Presence& PresenceFor(const std::string& path);

}  // namespace tarvel::presence
