// Guest stays: a named guest may use some rooms and devices of the home from check-in
// to check-out without a password. Each stay has a member account of its own (a guest
// expiring at check-out) and a link token that is shown once; only the token's SHA-256
// is kept. The stays live in stays.json in the data directory, one compact JSON list,
// latest check-in first, written durably.
//
// Stays serialises every change of the file: Change holds its lock from loading the
// list to the end of the save, and every save sorts and trims the list. A file that does
// not parse reads as an empty list and is set aside (base::KeepDamaged) before the next
// write replaces it. Readers (Read) take no lock: the file is replaced whole.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/timefmt.h"

namespace tarvel::base {
class JsonRecord;
}

namespace tarvel::family {

inline constexpr std::string_view kStaysFile = "stays.json";
inline constexpr std::size_t kMaxStays = 200;
inline constexpr std::size_t kStayTokenLength = 48;
inline constexpr std::string_view kStayAccountPrefix = "stay-";

struct Stay {
  std::string ID;       // 8 lower-case hex digits
  std::string Guest;    // 1 to 40 characters, trimmed
  std::string Account;  // "stay-" + ID
  base::Time From;      // check-in, UTC
  base::Time To;        // check-out, UTC; the end when ended early
  std::vector<std::string> Rooms;    // null in the file when none
  std::vector<std::string> Devices;  // null in the file when none
  std::string Scene;                 // run at check-out instead of switching off; "" for none
  std::string TokenHash;             // always in the file, emptied in every reply
  bool Done = false;                 // checked out
  std::optional<double> KWh;         // grid energy of the stay, two decimals
  std::optional<double> Cost;        // KWh times the grid price, two decimals
  base::Time CreatedAt;
};
void jsonFields(base::JsonRecord& r, Stay& s);

// What the administrator posts for a new stay.
struct StayRequest {
  std::string Guest;
  base::Time From;  // absent: the zero time
  base::Time To;
  std::vector<std::string> Rooms;
  std::vector<std::string> Devices;
  std::string Scene;
};
void jsonFields(base::JsonRecord& r, StayRequest& q);

// Trims the guest's name and checks the request at now: a name of 1 to 40 characters, a
// check-out after now and after the check-in, at most 90 days long, and at least one room
// or device.
bool validStay(StayRequest& q, const base::Time& now);

// SHA-256 of the text's bytes as 64 lower-case hex digits.
std::string tokenHash(std::string_view token);

// The last stay whose TokenHash equals hash; every stay's hash is compared in constant
// time, so the time taken does not tell which stay matched. Null when none does.
const Stay* stayByTokenHash(const std::vector<Stay>& stays, std::string_view hash);

// The guest's name of the stay account, or account itself for any other name.
std::string stayDisplayName(const std::vector<Stay>& stays, std::string_view account);

// Round half away from zero to two decimals.
double roundCents(double v);

// The list as every save leaves it: latest check-in first (stays of one check-in keep
// their order) and at most kMaxStays, the finished stays with the oldest check-in dropped
// first; a running stay is never dropped.
void sortAndTrim(std::vector<Stay>& stays);

class Stays {
 public:
  // The list in path; empty without a path, a file or when it does not parse.
  std::vector<Stay> Read(const std::string& path) const;

  // Loads the list, lets change edit it and, when change returns true, sorts, trims and
  // saves it. Returns whether it saved; the save's error (an empty path fails) otherwise.
  base::Result<bool> Change(const std::string& path, const std::function<bool(std::vector<Stay>&)>& change);

  // Held by a check-out from its first read of the list to its last save, so that two
  // check-outs never work on the same stay at once. Taken before the list's own lock.
  std::mutex checkout;

 private:
  std::mutex mu_;  // held across each Change's load, edit and save
};

// The one Stays of the file at path in this process, made on first use and kept for the
// process's life, so every change of that file, from any server, holds the same lock.
Stays& StaysFor(const std::string& path);

}  // namespace tarvel::family
