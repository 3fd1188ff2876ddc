/*
 * Keeps the owner's home controls document in memory: the home mode, the stored room policies and
 * the preferences. Each accepted change rewrites the document as JSON. The constructor loads the
 * file once: a file that is too large, undecodable or of another schema is set aside and the
 * defaults apply. Readers take the shared lock and return copies. Mutators validate first, then
 * take the exclusive lock, change doc_ and call saveLocked, which raises Revision even when there
 * is no path or the write fails. Mode() is a writer too, because it ends a temporary mode that has
 * expired, and RecommendedPolicy supplies a policy for rooms that have none stored.
 */
#include "live/home_controls.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "base/files.h"
#include "base/gofmt.h"
#include "base/text.h"

namespace tarvel::live {

namespace {

// One day: the largest empty delay or override cooldown SetPolicy accepts, inclusive.
constexpr std::int64_t kMaxDelaySec = 86400;

// The match is exact and case-sensitive, so "Home" is refused, as is "".
bool knownMode(std::string_view m) {
  for (std::string_view k : {"home", "away", "sleep", "guest", "vacation", "custom"})
    if (m == k) return true;
  return false;
}

bool knownKind(std::string_view k) {
  // The only kinds AddPreference accepts.
  return k == kNeverAutomate || k == kNeverAutoCovers || k == kPreferredTemperature || k == kNoSuggestionKind;
}

// Since is left at its zero time, and Until and Reason are empty.
HomeMode defaultMode() {
  HomeMode m;
  m.Mode = "home";
  m.SetBy = kSetByDefault;
  return m;
}

ControlsDoc newDoc() {
  ControlsDoc d;
  d.Mode = defaultMode();
  return d;
}

// Plain substring search, so "hallway" matches "hall" and "guest wc" matches "wc".
bool containsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words)
    if (text.find(w) != std::string_view::npos) return true;
  return false;
}

}  // namespace

// Fields are written in this order; an empty label or reason and an absent until are left out of
// the file.
void jsonFields(base::JsonRecord& r, HomeMode& m) {
  r.Name("live.HomeMode")
      .Field("mode", m.Mode)
      .Field("label", m.Label, base::kJsonOmitEmpty)
      .Field("since", m.Since)
      .Field("until", m.Until, base::kJsonOmitEmpty)
      .Field("setBy", m.SetBy)
      .Field("reason", m.Reason, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, RoomPolicy& p) {
  r.Name("live.RoomPolicy")
      .Field("roomId", p.RoomID)
      .Field("emptyDelaySec", p.EmptyDelaySec, base::kJsonOmitEmpty)
      .Field("overrideCooldownSec", p.OverrideCooldownSec, base::kJsonOmitEmpty)
      .Field("noAutoLights", p.NoAutoLights, base::kJsonOmitEmpty)
      .Field("provenance", p.Provenance)
      .Field("version", p.Version);
}

void jsonFields(base::JsonRecord& r, Preference& p) {
  r.Name("live.Preference")
      .Field("id", p.ID)
      .Field("kind", p.Kind)
      .Field("target", p.Target)
      .Field("value", p.Value, base::kJsonOmitEmpty)
      .Field("provenance", p.Provenance)
      .Field("at", p.At);
}

// Preferences are written as null when there are none, while policies are written as {} even when
// empty.
void jsonFields(base::JsonRecord& r, ControlsDoc& d) {
  r.Name("live.controlsDoc")
      .Field("schemaVersion", d.SchemaVersion)
      .Field("mode", d.Mode)
      .Field("policies", d.Policies)
      .Field("preferences", d.Preferences, base::kJsonNullIfEmpty)
      .Field("revision", d.Revision);
}

// The 0 that RecommendedPolicy leaves for unmatched rooms, or any value below 1, means 120 s.
base::Duration RoomPolicy::EmptyDelay() const {
  return std::chrono::seconds(EmptyDelaySec < 1 ? 120 : EmptyDelaySec);
}

// A stored 90 gives 90 s; 0 or any negative value gives 600 s.
base::Duration RoomPolicy::OverrideCooldown() const {
  return std::chrono::seconds(OverrideCooldownSec <= 0 ? 600 : OverrideCooldownSec);
}

// The result is never stored, so Policy returns Version 1 and no OverrideCooldownSec for every
// room without a stored policy.
RoomPolicy RecommendedPolicy(const std::string& roomID, const std::string& roomName) {
  RoomPolicy p;
  p.RoomID = roomID;
  p.Version = 1;
  p.Provenance = "recommended";
  // Lowercased so that "Kids BEDROOM" matches "bedroom"; the Chinese keywords are matched as they
  // are.
  const std::string name = base::ToLower(roomName);
  // The first group that matches wins: a name containing both "bath" and "bedroom" gets 300 s.
  if (containsAny(name, {"卫生间", "浴室", "洗手间", "厕所", "bath", "toilet", "wc", "shower"})) {
    p.EmptyDelaySec = 300;
  } else if (containsAny(name, {"走廊", "过道", "玄关", "门厅", "hall", "corridor", "entrance", "entry"})) {
    p.EmptyDelaySec = 60;
  } else if (containsAny(name, {"卧室", "主卧", "次卧", "儿童房", "bedroom"})) {
    p.EmptyDelaySec = 600;
  } else {
    // EmptyDelaySec stays 0 here, so EmptyDelay() gives the 120 s default.
    p.Provenance = kSetByDefault;
  }
  return p;
}

HomeControls::HomeControls(std::string path, NowFunc now, base::Logger log)
    : path_(std::move(path)), now_(std::move(now)), log_(std::move(log)), doc_(newDoc()) {
  // With no path, the store stays in memory with the defaults and never touches the disk.
  if (path_.empty()) return;
  base::Result<std::string> bytes = base::ReadFileLimited(path_, base::kStateFileMax);
  // A read that fails for any other reason, such as a missing file, keeps the defaults without
  // setting anything aside; a fresh hub writes nothing until its first change.
  if (!bytes.ok()) {
    if (bytes.error().code() == "too_large") base::KeepDamaged(path_);
    return;
  }
  // The document is decoded over a fresh default one, so fields missing from the file keep their
  // defaults, for example no policies or preferences.
  ControlsDoc doc = newDoc();
  if (!base::DecodeJson(*bytes, doc).ok() || doc.SchemaVersion != 1) {
    base::KeepDamaged(path_);
    return;
  }
  // An unknown mode is replaced while policies, preferences and revision are kept; the file itself
  // is rewritten only at the next change.
  if (!knownMode(doc.Mode.Mode)) doc.Mode = defaultMode();
  doc_ = std::move(doc);
}

// An empty time source falls back to the system clock.
base::Time HomeControls::now() const { return now_ ? now_() : base::Time::Now(); }

void HomeControls::saveLocked() {
  // Raised before writing, so the file's revision matches memory. It is raised even when there is
  // no path or the write fails, and the write runs under the exclusive lock, so writes happen in
  // revision order.
  doc_.Revision++;
  if (path_.empty()) return;
  base::Result<std::string> text =
      base::ToJson(doc_, base::JsonWriteOptions{.indent = 1, .escape_html = true, .final_newline = false});
  // A serialisation error and a write error end up in the same logged status; the change stays in
  // memory either way.
  base::Status st = text.ok() ? base::WriteFileDurable(path_, *text) : base::Status(text.error());
  if (!st.ok()) log_.Error("home controls not saved", {{"path", path_}, {"err", st.error()}});
}

std::int64_t HomeControls::Revision() const {
  std::shared_lock<std::shared_mutex> g(mu_);
  return doc_.Revision;
}

HomeMode HomeControls::Mode() {
  const base::Time t = now();
  // The exclusive lock is needed because reading may end the mode. The mode ends once t reaches
  // Until: with Until at T0+1h, T0+59min stays away and T0+1h ends it.
  std::unique_lock<std::shared_mutex> g(mu_);
  if (doc_.Mode.Until && !(t < *doc_.Mode.Until)) {
    HomeMode ended = defaultMode();
    // The ended mode starts at the old end time, not at the time of the read, and has no Until, so
    // later reads save nothing.
    ended.Since = *doc_.Mode.Until;
    ended.Reason = "temporary " + doc_.Mode.Mode + " ended";
    doc_.Mode = std::move(ended);
    saveLocked();
  }
  return doc_.Mode;
}

base::Result<HomeMode> HomeControls::SetMode(const std::string& mode, const std::string& label,
                                             const std::string& setBy, const std::string& reason,
                                             std::optional<base::Time> until) {
  // The mode is checked before setBy, and both before locking, so a refused call changes nothing
  // and leaves Revision unchanged.
  if (!knownMode(mode)) return base::Error("unknown mode " + base::Quote(mode));
  if (setBy != kUserExplicit && setBy != kSetByAutomation)
    return base::Error("a mode is set by the owner or an owner-made automation, never inferred");
  HomeMode m;
  m.Mode = mode;
  m.Label = label;
  // Since is always the store's own clock, not the caller's.
  m.Since = now();
  m.Until = until;
  m.SetBy = setBy;
  m.Reason = reason;
  std::unique_lock<std::shared_mutex> g(mu_);
  doc_.Mode = m;
  saveLocked();
  return m;
}

RoomPolicy HomeControls::Policy(const std::string& roomID, const std::string& roomName) const {
  {
    std::shared_lock<std::shared_mutex> g(mu_);
    auto it = doc_.Policies.find(roomID);
    if (it != doc_.Policies.end()) return it->second;
  }
  return RecommendedPolicy(roomID, roomName);
}

base::Result<RoomPolicy> HomeControls::SetPolicy(const RoomPolicy& p) {
  if (p.RoomID.empty()) return base::Error("roomId is required");
  // Both bounds are inclusive: 0 and 86400 are accepted, -1 and 86401 are refused. A stored 0 then
  // means the default through EmptyDelay or OverrideCooldown.
  auto outside = [](std::int64_t s) { return s < 0 || s > kMaxDelaySec; };
  if (outside(p.EmptyDelaySec) || outside(p.OverrideCooldownSec))
    return base::Error("delays must be between 0 and 86400 seconds");
  // Only the four owner fields are copied, so a caller's provenance or version never reaches the
  // store.
  RoomPolicy stored;
  stored.RoomID = p.RoomID;
  stored.EmptyDelaySec = p.EmptyDelaySec;
  stored.OverrideCooldownSec = p.OverrideCooldownSec;
  stored.NoAutoLights = p.NoAutoLights;
  stored.Provenance = kUserExplicit;
  std::unique_lock<std::shared_mutex> g(mu_);
  auto it = doc_.Policies.find(p.RoomID);
  // Each store of a room raises its version by one from the stored one; after ResetPolicy the next
  // SetPolicy starts again at 1.
  stored.Version = (it == doc_.Policies.end() ? 0 : it->second.Version) + 1;
  doc_.Policies[p.RoomID] = stored;
  saveLocked();
  return stored;
}

void HomeControls::ResetPolicy(const std::string& roomID) {
  std::unique_lock<std::shared_mutex> g(mu_);
  // Nothing is saved and Revision stays the same when the room had no stored policy.
  if (doc_.Policies.erase(roomID) > 0) saveLocked();
}

std::vector<RoomPolicy> HomeControls::Policies() const {
  std::shared_lock<std::shared_mutex> g(mu_);
  std::vector<RoomPolicy> out;
  // The policies come out in the map's room-id order.
  for (const auto& [id, p] : doc_.Policies) out.push_back(p);
  return out;
}

base::Result<Preference> HomeControls::AddPreference(Preference p) {
  // A target made only of spaces counts as missing.
  if (!knownKind(p.Kind) || base::TrimSpace(p.Target).empty())
    return base::Error("a preference needs a known kind and a target");
  // The range is inclusive: 35 is accepted, while 35.5, 4.9 and a missing value are refused.
  if (p.Kind == kPreferredTemperature && !(p.Value && *p.Value >= 5 && *p.Value <= 35))
    return base::Error("preferred_temperature needs a value between 5 and 35");
  // An empty provenance becomes user_explicit; the only other value accepted is user_confirmed.
  if (p.Provenance.empty()) p.Provenance = kUserExplicit;
  if (p.Provenance != kUserExplicit && p.Provenance != "user_confirmed")
    return base::Error("only the owner's own or confirmed preferences are stored");
  // The id and time are always derived here, so a caller's values are discarded. For example, kind
  // preferred_temperature with target living gives "preferred_temperature:living".
  p.ID = p.Kind + ":" + p.Target;
  p.At = now();
  std::unique_lock<std::shared_mutex> g(mu_);
  // The old preference with the same id is removed and the new one appended, so a replacement
  // moves to the end of the stored order.
  std::erase_if(doc_.Preferences, [&](const Preference& q) { return q.ID == p.ID; });
  doc_.Preferences.push_back(p);
  saveLocked();
  return p;
}

bool HomeControls::RemovePreference(const std::string& id) {
  std::unique_lock<std::shared_mutex> g(mu_);
  auto it = std::find_if(doc_.Preferences.begin(), doc_.Preferences.end(),
                         [&](const Preference& q) { return q.ID == id; });
  if (it == doc_.Preferences.end()) return false;
  doc_.Preferences.erase(it);
  saveLocked();
  return true;
}

std::vector<Preference> HomeControls::Preferences() const {
  std::vector<Preference> out;
  {
    std::shared_lock<std::shared_mutex> g(mu_);
    out = doc_.Preferences;
  }
  // The copy is sorted by id outside the lock; the stored order itself is left unchanged.
  std::stable_sort(out.begin(), out.end(), [](const Preference& a, const Preference& b) { return a.ID < b.ID; });
  return out;
}

std::pair<bool, std::string> HomeControls::NeverAutomate(const std::vector<std::string>& candidates) const {
  std::shared_lock<std::shared_mutex> g(mu_);
  // Preferences are tried in stored order and candidates within each, so the first matching
  // preference wins whatever the candidates' order; empty candidates never match.
  for (const Preference& p : doc_.Preferences) {
    if (p.Kind != kNeverAutomate) continue;
    for (const std::string& c : candidates)
      if (!c.empty() && c == p.Target) return {true, p.ID};
  }
  return {false, ""};
}

bool HomeControls::Has(std::string_view kind, std::string_view target) const {
  std::shared_lock<std::shared_mutex> g(mu_);
  return std::any_of(doc_.Preferences.begin(), doc_.Preferences.end(),
                     [&](const Preference& p) { return p.Kind == kind && p.Target == target; });
}

std::optional<double> HomeControls::PreferredTemperature(std::string_view target) const {
  std::shared_lock<std::shared_mutex> g(mu_);
  // Returns the first match in stored order; AddPreference keeps one preference per kind and
  // target.
  for (const Preference& p : doc_.Preferences)
    if (p.Kind == kPreferredTemperature && p.Target == target && p.Value) return p.Value;
  return std::nullopt;
}

void HomeControls::ForgetPersonal() {
  std::unique_lock<std::shared_mutex> g(mu_);
  // The mode goes back to the default with a zero Since, the preferences are cleared and the
  // policies stay; it is saved even when nothing changed.
  doc_.Mode = defaultMode();
  doc_.Preferences.clear();
  saveLocked();
}

}  // namespace tarvel::live
