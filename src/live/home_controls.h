// The home controls: what the owner has decided about the home as a whole. The home
// mode (home, away, sleep, guest, vacation or custom, possibly until a given time), the
// automation policy of each room, and the owner's standing preferences (never automate
// this, never move this room's covers automatically, the preferred temperature of a
// room, no suggestions of this kind). Nothing here is inferred: a mode is set by the
// owner or by an automation the owner made, and only the owner's own or confirmed
// preferences are kept.
//
// One HomeControls per hub, owned by the live engine and shared by pointer; everything
// that decides whether the hub may act on its own reads it. The whole document lives in
// home_controls.json and is rewritten (one-space indent) on every change; a change whose
// write fails stays in memory and is logged as an error. A file that cannot be read as
// the document, or has another schema version, is set aside with base::KeepDamaged and
// the defaults apply.
//
// Thread-safe: one read-write lock guards the document; the writers hold it while they
// write the file. Every operation returns copies.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/result.h"
#include "base/timefmt.h"

namespace tarvel::live {

inline constexpr const char kHomeControlsFile[] = "home_controls.json";

// Who set something: the owner, an owner-made automation, or the hub's default.
inline constexpr const char kUserExplicit[] = "user_explicit";
inline constexpr const char kSetByAutomation[] = "automation";
inline constexpr const char kSetByDefault[] = "default";

struct HomeMode {
  std::string Mode;                  // "mode": home, away, sleep, guest, vacation, custom
  std::string Label;                 // "label", left out when empty
  base::Time Since;                  // "since"
  std::optional<base::Time> Until;   // "until", left out when absent: a temporary mode's end
  std::string SetBy;                 // "setBy": user_explicit, automation or default
  std::string Reason;                // "reason", left out when empty
};
void jsonFields(base::JsonRecord& r, HomeMode& m);

struct RoomPolicy {
  std::string RoomID;                     // "roomId"
  std::int64_t EmptyDelaySec = 0;         // "emptyDelaySec", left out when 0
  std::int64_t OverrideCooldownSec = 0;   // "overrideCooldownSec", left out when 0
  bool NoAutoLights = false;              // "noAutoLights", left out when false
  std::string Provenance;                 // "provenance": user_explicit, recommended, default
  int Version = 0;                        // "version"

  // How long the room must stay empty before room-empty rules act (120 s below 1 s).
  base::Duration EmptyDelay() const;
  // How long automations leave a device alone after a person changed it (600 s at 0 or less).
  base::Duration OverrideCooldown() const;
};
void jsonFields(base::JsonRecord& r, RoomPolicy& p);

// Preference kinds.
inline constexpr const char kNeverAutomate[] = "never_automate";
inline constexpr const char kNeverAutoCovers[] = "never_auto_covers";
inline constexpr const char kPreferredTemperature[] = "preferred_temperature";
inline constexpr const char kNoSuggestionKind[] = "no_suggestion_kind";

struct Preference {
  std::string ID;                // "id": kind + ":" + target
  std::string Kind;              // "kind"
  std::string Target;            // "target"
  std::optional<double> Value;   // "value", left out when absent: the preferred °C
  std::string Provenance;        // "provenance": user_explicit or user_confirmed
  base::Time At;                 // "at"
};
void jsonFields(base::JsonRecord& r, Preference& p);

// The stored document.
struct ControlsDoc {
  int SchemaVersion = 1;                        // "schemaVersion"
  HomeMode Mode;                                // "mode"
  std::map<std::string, RoomPolicy> Policies;   // "policies": room id to the owner's policy
  std::vector<Preference> Preferences;          // "preferences": in stored order
  std::int64_t Revision = 0;                    // "revision": raised before every write
};
void jsonFields(base::JsonRecord& r, ControlsDoc& d);

class HomeControls {
 public:
  using NowFunc = std::function<base::Time()>;

  // Loads path ("" keeps everything in memory); now is the time source (the system
  // clock when empty); log receives the failed writes.
  HomeControls(std::string path, NowFunc now = nullptr, base::Logger log = base::Logger());
  HomeControls(const HomeControls&) = delete;
  HomeControls& operator=(const HomeControls&) = delete;

  std::int64_t Revision() const;

  // The current mode; a temporary mode whose end has come is ended first (home, set by
  // default, since its end, reason "temporary MODE ended") and the change saved.
  HomeMode Mode();
  // Errors: "unknown mode %q"; "a mode is set by the owner or an owner-made automation,
  // never inferred" for a setBy other than user_explicit or automation.
  base::Result<HomeMode> SetMode(const std::string& mode, const std::string& label, const std::string& setBy,
                                 const std::string& reason, std::optional<base::Time> until);

  // The room's stored policy, else RecommendedPolicy(roomID, roomName).
  RoomPolicy Policy(const std::string& roomID, const std::string& roomName) const;
  // Stores the policy as the owner's (provenance and version are the store's own).
  // Errors: "roomId is required"; "delays must be between 0 and 86400 seconds".
  base::Result<RoomPolicy> SetPolicy(const RoomPolicy& p);
  // Forgets the room's stored policy; nothing changes when it has none.
  void ResetPolicy(const std::string& roomID);
  // The stored policies by room id.
  std::vector<RoomPolicy> Policies() const;

  // Stores p (its id and time are the store's own), replacing the one of the same kind
  // and target. Errors: "a preference needs a known kind and a target";
  // "preferred_temperature needs a value between 5 and 35"; "only the owner's own or
  // confirmed preferences are stored".
  base::Result<Preference> AddPreference(Preference p);
  // Whether a preference with that id existed (it is removed).
  bool RemovePreference(const std::string& id);
  // The preferences by id.
  std::vector<Preference> Preferences() const;
  // The first never_automate preference whose target is one of the non-empty
  // candidates: (true, its id); otherwise (false, "").
  std::pair<bool, std::string> NeverAutomate(const std::vector<std::string>& candidates) const;
  bool Has(std::string_view kind, std::string_view target) const;
  std::optional<double> PreferredTemperature(std::string_view target) const;

  // The default mode and no preferences; room policies stay.
  void ForgetPersonal();

 private:
  base::Time now() const;
  void saveLocked();  // mu_ held for writing

  const std::string path_;
  const NowFunc now_;
  const base::Logger log_;

  mutable std::shared_mutex mu_;
  ControlsDoc doc_;  // guarded by mu_
};

// The policy a room gets from its display name when the owner set none: bathrooms wait
// 300 s, halls and entrances 60 s, bedrooms 600 s ("recommended"); any other room the
// 120 s default ("default").
RoomPolicy RecommendedPolicy(const std::string& roomID, const std::string& roomName);

}  // namespace tarvel::live
