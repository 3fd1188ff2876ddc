// Device usage: once a minute, how long each light, switch and media player is powered
// on, per entity and local day, and for media players how long they are playing; each
// stretch of being on is one usage session. The day records (35 days) and the newest 300
// closed sessions live in usage.json; open sessions live in memory only, so a restart
// loses them while their counted minutes stay. An entity that drops out ("unavailable")
// keeps its session for 10 minutes, so a short drop-out does not split it.
//
// For lights and switches only powered time is known; the summaries say so.
//
// Thread-safety: none of its own; the intelligence calls every operation under its lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "intel/live_engine.h"
#include "intel/model_file.h"
#include "intel/shared.h"

namespace tarvel::intel {

inline constexpr const char kUsageFile[] = "usage.json";

struct UsageDay {
  std::int64_t PoweredMinutes = 0;
  std::int64_t ActiveMinutes = 0;
  bool ActiveKnown = false;  // a media player: active minutes mean something
};
void jsonFields(base::JsonRecord& r, UsageDay& d);

struct UsageSession {
  std::string Entity;
  std::string Room;  // when the session opened; omitted when none
  base::Time Start;
  std::optional<base::Time> End;  // absent while open
  std::int64_t ActiveMinutes = 0;
  bool ActiveKnown = false;
};
void jsonFields(base::JsonRecord& r, UsageSession& s);

struct UsageSummary {
  std::string Entity;
  std::string Room;  // the entity's room now; omitted when none
  int Days = 0;
  std::int64_t PoweredMinutes = 0;
  std::int64_t ActiveMinutes = 0;
  bool ActiveKnown = false;
  std::string Note;
};
void jsonFields(base::JsonRecord& r, UsageSummary& s);

// usage.json.
struct UsageDoc {
  int SchemaVersion = 1;
  std::map<std::string, std::map<std::string, UsageDay>> Days;  // entity to local date to record
  std::vector<UsageSession> Sessions;                            // closed, oldest first, the newest 300
};
void jsonFields(base::JsonRecord& r, UsageDoc& d);

class UsageModel {
 public:
  // Loads the file at path ("" keeps everything in memory); live and zone (the home's)
  // must outlive the model.
  UsageModel(std::string path, const LiveEngine& live, const HomeZone& zone, base::Logger log);

  // Counts one minute at now.
  void Tick(base::Time now);
  // Removes day records of dates before the one 35 days before now (in the home zone).
  void Prune(base::Time localNow);
  // Writes usage.json.
  void Save();

  // The powered minutes of the entity on the local date of now.
  std::int64_t Today(std::string_view entity, base::Time now) const;
  // Per entity with powered minutes, the sums over the last days local dates up to
  // now's (days 0 or less: 1), most powered first.
  std::vector<UsageSummary> Summaries(int days, base::Time now) const;
  // The entity's open session first (when an entity is given), then closed sessions
  // newest first, at most limit (0 or less: 50).
  std::vector<UsageSession> Sessions(std::string_view entity, int limit) const;

  const UsageDoc& doc() const { return doc_; }

 private:
  void load();
  void close(const std::string& entity, base::Time end);

  const LiveEngine& live_;
  const HomeZone& zone_;
  const base::Logger log_;
  ModelFile file_;
  UsageDoc doc_;
  std::map<std::string, UsageSession> open_;  // entity to its open session
};

}  // namespace tarvel::intel
