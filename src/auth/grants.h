// Temporary grants: the administrator lifts a family member's hour window and daily
// minute limits for one device (or every device) until an end at most 24 hours ahead,
// or for one single action. Grants holds them in the order they were added and keeps
// them in one file, "grants.json" in the setup directory: a JSON list indented with one
// space, no final newline, mode 0600, written durably (a synced temporary file renamed over it).
//
// The file is read once, when the store is made. An absent file is an empty store; one
// that cannot be read or is not a list of grants is set aside (base::KeepDamaged) and the
// store starts empty, so a later write never destroys it. Write errors never reach the
// caller: the change still counts in memory.
//
// Thread-safe: one lock guards the list and the file writes. Take finds and spends a
// one-time grant as one step, so such a grant lets exactly one action through even when
// several arrive together.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"

namespace tarvel::auth {

struct Grant {
  std::string ID;      // 12 lower-case hex characters
  std::string Member;  // the member's exact sign-in name
  std::string Device;  // hub device id; "" for every device
  base::Time Until;
  bool Once = false;  // spent by the first action it lets through
  bool Used = false;  // a one-time grant that has been spent
  std::string CreatedBy;
  base::Time At;
};

// {"id", "member", "device" (left out when empty), "until", "once" and "used" (left out
// when false), "createdBy", "at"}.
void jsonFields(base::JsonRecord& r, Grant& g);

class Grants {
 public:
  // path "" keeps the grants in memory only.
  explicit Grants(std::string path);
  Grants(const Grants&) = delete;
  Grants& operator=(const Grants&) = delete;

  // Stores g with a new id, At = now and Used = false, after pruning ended and spent
  // grants. Refused with code "bad_grant" "a grant needs a member and an end within the
  // next 24 hours" unless the member is set and now < Until <= now + 24 h.
  base::Result<Grant> Add(Grant g, const base::Time& now);
  // The first grant in added order for the member and this device (or every device)
  // that has not ended and is not spent.
  std::optional<Grant> Active(std::string_view member, std::string_view device, const base::Time& now) const;
  // Spends every one-time grant with this id; other grants stay until their end.
  void Use(std::string_view id);
  // Active and Use as one step under the lock: the grant that lets this action through.
  std::optional<Grant> Take(std::string_view member, std::string_view device, const base::Time& now);
  // Removes the first grant with this id; false when none has it.
  bool Revoke(std::string_view id);
  // After pruning: the member's grants (everybody's for ""), by end ascending.
  std::vector<Grant> List(std::string_view member, const base::Time& now);

 private:
  // Drops ended and spent grants. Needs mu_.
  void prune(const base::Time& now);
  // Writes the list to the file; errors are dropped. Needs mu_.
  void save();
  // The index of the grant Active would answer, or -1. Needs mu_.
  int find(std::string_view member, std::string_view device, const base::Time& now) const;

  const std::string path_;
  mutable std::mutex mu_;
  std::vector<Grant> list_;  // guarded by mu_; in added order
};

// The store, loaded from path when it is not empty.
std::unique_ptr<Grants> NewGrants(std::string path);

// The JSON text of the grants file for list.
std::string GrantsFileText(const std::vector<Grant>& list);

}  // namespace tarvel::auth
