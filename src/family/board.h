// The family board of family.json and timers.json: notes, chores taken in turns, stars
// and rewards, timers, the guest Wi-Fi and the members' phones. The records keep their
// declared key order; members of family.json this build does not know are kept as they
// were and written back after the known ones.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"
#include "base/result.h"
#include "base/timefmt.h"

namespace tarvel::family {

inline constexpr std::string_view kBoardFile = "family.json";
inline constexpr std::string_view kTimersFile = "timers.json";

struct familyNote {
  std::string id, text, by;
  base::Time at;
  bool pinned = false;
  std::string color;
  std::optional<base::Time> expires;
};
void jsonFields(base::JsonRecord& r, familyNote& n);

struct choreDone {
  base::Time at;
  std::string who, by;
  bool skip = false;
  std::string person;
};
void jsonFields(base::JsonRecord& r, choreDone& d);

struct familyChore {
  std::string id, name;
  std::vector<std::string> people;
  std::int64_t turn = 0;
  std::int64_t every = 0;
  std::string next;
  bool notify = false;
  std::int64_t stars = 0;
  std::vector<choreDone> history;
  std::string notified;
};
void jsonFields(base::JsonRecord& r, familyChore& c);

struct familyWifi {
  std::string ssid, password, security;
  bool hidden = false;
};
void jsonFields(base::JsonRecord& r, familyWifi& w);

struct famReward {
  std::string id, name;
  std::int64_t cost = 0;
};
void jsonFields(base::JsonRecord& r, famReward& w);

struct famStarLog {
  base::Time at;
  std::string who;
  std::int64_t delta = 0;
  std::string why, by;
};
void jsonFields(base::JsonRecord& r, famStarLog& l);

// An important day; a lunar one keeps the lunar year, month and day in `date`.
struct familyDate {
  std::string id, name, kind, date;
  bool lunar = false;
  std::int64_t remind = 0;
  std::string by, notified;
};
void jsonFields(base::JsonRecord& r, familyDate& d);

// A household thing with an expiry day.
struct famItem {
  std::string id, name, kind, where, qty, expires, by, added;
};
void jsonFields(base::JsonRecord& r, famItem& i);

// A recurring upkeep task, due `every` days after `last`; history newest first.
struct famUpkeep {
  std::string id, name;
  std::int64_t every = 0;
  std::string last;
  bool notify = false;
  std::vector<std::string> history;
  std::string notified;
};
void jsonFields(base::JsonRecord& r, famUpkeep& u);

// The whole of family.json. Every unknown member stays as read.
struct familyData {
  std::vector<familyNote> notes;
  std::vector<familyChore> chores;
  std::vector<familyDate> dates;
  std::optional<familyWifi> wifi;
  std::map<std::string, std::string> phones;
  std::vector<famItem> items;
  std::vector<famUpkeep> upkeep;
  std::map<std::string, std::int64_t> stars;
  std::vector<famReward> rewards;
  std::vector<famStarLog> starLog;
  std::string itemsTold;
  std::vector<base::JsonMember> unknown;  // members of no known key, in file order
};
void jsonFields(base::JsonRecord& r, familyData& d);
base::Status fromJson(const base::Json& j, familyData& d, base::JsonDecoder& dec);
void toJson(const familyData& d, base::JsonWriter& w);

struct familyTimer {
  std::string id, name;
  std::int64_t seconds = 0;
  base::Time ends;
  std::int64_t left = 0;
  bool paused = false;
  std::string by, tell;
  base::Time rang;
  bool notified = false;
};
void jsonFields(base::JsonRecord& r, familyTimer& t);

// The view of a chore: the stored chore, whose turn it is, the days to `next` and who
// comes after.
struct choreView {
  familyChore chore;
  std::string whose;
  std::int64_t days = 0;
  std::string nextWho;
};
void toJson(const choreView& v, base::JsonWriter& w);

// The bytes of a family file: one-space indent and a final newline.
base::Result<std::string> encodeBoard(const familyData& d);
base::Result<std::string> encodeTimers(const std::vector<familyTimer>& t);

// Writes bytes through a synced temporary file beside path (mode), renamed over path with
// the directory synced, so a crash leaves the old file or the new one. The first failure
// is returned.
base::Status famWrite(const std::string& path, std::string_view bytes, unsigned mode);

// 6 random bytes as 12 lowercase hex digits.
base::Result<std::string> famID();
// Spaces trimmed at both ends, then at most n code points.
std::string famClean(std::string_view s, std::size_t n);

// Day texts YYYY-MM-DD and the UTC midnight they name.
std::string dayText(const base::Time& midnight);
std::optional<base::Time> parseDay(std::string_view s);

// Adds delta to who's count and puts the change at the front of the star log (200 kept).
void famAddStars(familyData& d, const std::string& who, std::int64_t delta, const std::string& why,
                 const std::string& by, const base::Time& now);

// The index of whose turn it is in a chore of n people (n > 0), also for a negative turn.
std::size_t turnIndex(std::int64_t turn, std::size_t n);
// The views of all chores, soonest due first; today is a UTC midnight.
std::vector<choreView> choreViews(const familyData& d, const base::Time& today);

// A length written with h, m and s as a duration text ("45s", "1m30s", "1h0m0s").
std::string durationName(std::int64_t seconds);
// The seconds from now to ends rounded half away from zero, never below 0.
std::int64_t secondsLeft(const base::Time& ends, const base::Time& now);

}  // namespace tarvel::family
