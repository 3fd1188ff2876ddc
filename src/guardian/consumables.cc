// The cabinet's consumables, their estimates and the cabinet's attention items.
#include "guardian/cabinet.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "base/json_record.h"
#include "base/text.h"

namespace tarvel::guardian {

namespace {

// Usage is asked for at most 35 days. A consumable installed 34 whole days ago asks for 35; one
// installed 35 whole days ago gets no hour figure at all.
constexpr int kMaxUsageDays = 35;
constexpr double kSoonShare = 0.15;
// Warranties ending within 30 days of now become attention items.
constexpr base::Duration kWarrantyAhead = std::chrono::hours(24 * 30);

// The members of a consumable, shared by its own JSON form and its status's.
void consumableMembers(base::JsonRecord& r, Consumable& c) {
  // Empty device and part number and zero lifetimes are left out of the JSON. Because the status
  // calls this too, its JSON holds the consumable's members at the top level, followed by the
  // status's own.
  r.Field("id", c.ID)
      .Field("device", c.Device, base::kJsonOmitEmpty)
      .Field("kind", c.Kind)
      .Field("name", c.Name)
      .Field("partNumber", c.PartNumber, base::kJsonOmitEmpty)
      .Field("installedAt", c.InstalledAt)
      .Field("lifetimeDays", c.LifetimeDays, base::kJsonOmitEmpty)
      .Field("lifetimeHours", c.LifetimeHours, base::kJsonOmitEmpty)
      .Field("source", c.Source)
      .Field("onHand", c.OnHand)
      .Field("history", c.History);
}

// Time from a to b in days, with the fraction.
double daysBetween(base::Time a, base::Time b) {
  // The result is negative when b is before a; 36 hours give 1.5.
  return std::chrono::duration<double, std::ratio<86400>>(b.Sub(a)).count();
}

// Any source other than "usage" or "manufacturer" gets the text for a lifetime the owner entered.
std::string estimateNote(std::string_view source) {
  if (source == "usage") return "estimated from how long the device was on";
  if (source == "manufacturer") return "from the manufacturer's schedule";
  return "from the lifetime you entered";
}

// Returns the first consumable with the id, or list.end() when none has it.
std::vector<Consumable>::iterator findConsumable(std::vector<Consumable>& list, std::string_view id) {
  return std::find_if(list.begin(), list.end(), [&](const Consumable& c) { return c.ID == id; });
}

base::Error noSuchConsumable() { return base::Error("no such consumable"); }

}  // namespace

void jsonFields(base::JsonRecord& r, Consumable& c) {
  r.Name("guardian.Consumable");
  consumableMembers(r, c);
}

// The consumable's members come first, then dueAt and usedHours only when they are set, then
// remaining, state and note.
void jsonFields(base::JsonRecord& r, ConsumableStatus& s) {
  r.Name("guardian.ConsumableStatus");
  consumableMembers(r, s.Part);
  r.Field("dueAt", s.DueAt, base::kJsonOmitEmpty)
      .Field("usedHours", s.UsedHours, base::kJsonOmitEmpty)
      .Field("remaining", s.Remaining)
      .Field("state", s.State)
      .Field("estimateNote", s.EstimateNote);
}

base::Result<Consumable> Cabinet::PutConsumable(Consumable c) {
  std::lock_guard<std::mutex> g(mu_);
  // The checks run in a fixed order and the first failure is returned: name and kind, then the
  // device, then negative numbers, then the source, and the id last. resolveLocked replaces the
  // device with its resolved id, and an empty source becomes "manual".
  if (base::TrimSpace(c.Name).empty() || c.Kind.empty()) return base::Error("a consumable needs a name and a kind");
  if (!c.Device.empty()) {
    TRY(c.Device, resolveLocked(c.Device));
  }
  if (c.LifetimeDays < 0 || c.LifetimeHours < 0 || c.OnHand < 0) return base::Error("negative numbers are not allowed");
  if (c.Source.empty()) c.Source = "manual";
  if (!oneOf(c.Source, {"manufacturer", "usage", "manual"}))
    return base::Error("source is manufacturer, usage or manual");
  // A zero InstalledAt means now.
  if (c.InstalledAt.IsZero()) c.InstalledAt = home_.Now();
  // A copy of the document as it was before the change, handed to commitLocked.
  Doc before = doc_;
  if (!c.ID.empty()) {
    // A refusal leaves a list that was never started null.
    if (!doc_.Consumables) return noSuchConsumable();
    auto it = findConsumable(*doc_.Consumables, c.ID);
    if (it == doc_.Consumables->end()) return noSuchConsumable();
    // An update replaces the stored record wholesale, so fields the caller left out are cleared.
    // The stored history is kept, and any history the caller sent is dropped.
    c.History = it->History;
    *it = c;
  } else {
    // A new consumable gets a fresh id and an "installed" entry at InstalledAt, after any history
    // the caller gave. The list itself is created on the first addition.
    TRY(c.ID, newID());
    c.History.push_back(ServiceEntry{c.InstalledAt, "installed", "", ""});
    if (!doc_.Consumables) doc_.Consumables.emplace();
    doc_.Consumables->push_back(c);
  }
  RETURN_IF_ERROR(commitLocked(std::move(before)));
  return c;
}

base::Result<Consumable> Cabinet::Replaced(std::string_view id, std::string_view note) {
  std::lock_guard<std::mutex> g(mu_);
  if (!doc_.Consumables) return noSuchConsumable();
  auto it = findConsumable(*doc_.Consumables, id);
  if (it == doc_.Consumables->end()) return noSuchConsumable();
  base::Time now = home_.Now();
  Doc before = doc_;
  it->InstalledAt = now;
  // OnHand never goes below zero; with no spare, the replacement is still recorded.
  if (it->OnHand > 0) --it->OnHand;
  it->History.push_back(ServiceEntry{now, "replaced", "", std::string(note)});
  // The result is copied out of the list before commitLocked receives the document.
  Consumable out = *it;
  RETURN_IF_ERROR(commitLocked(std::move(before)));
  return out;
}

base::Status Cabinet::RemoveConsumable(std::string_view id) {
  std::lock_guard<std::mutex> g(mu_);
  if (!doc_.Consumables) return noSuchConsumable();
  auto it = findConsumable(*doc_.Consumables, id);
  if (it == doc_.Consumables->end()) return noSuchConsumable();
  Doc before = doc_;
  doc_.Consumables->erase(it);
  return commitLocked(std::move(before));
}

std::optional<std::int64_t> Cabinet::usedHours(const Consumable& c, base::Time now) const {
  // There is no hour figure without both callbacks and a device, or when the identity lookup knows
  // no such device; in those cases usage_ is never called.
  if (!usage_ || !ids_ || c.Device.empty()) return std::nullopt;
  std::optional<Identity> id = ids_(c.Device);
  if (!id) return std::nullopt;
  // Days asked for are whole days since installation plus one, and at least one. For example, 10
  // days ago asks for 11, and an installation time in the future still asks for 1.
  double whole = std::floor(daysBetween(c.InstalledAt, now));
  if (whole + 1 > kMaxUsageDays) return std::nullopt;
  int days = std::max(1, static_cast<int>(whole) + 1);
  std::int64_t most = 0;
  // Among the figures for the identity's own entities, the largest powered minutes wins. The
  // integer division then truncates to whole hours, so 950 * 60 + 59 minutes give 950.
  for (const UsageFigure& f : usage_(days))
    if (std::find(id->EntityIDs.begin(), id->EntityIDs.end(), f.Entity) != id->EntityIDs.end())
      most = std::max(most, f.PoweredMinutes);
  return most / 60;
}

std::vector<ConsumableStatus> Cabinet::Status() const {
  // The list is copied under mu_ and the lock is released before usedHours runs, so a usage
  // callback can call back into the cabinet.
  std::vector<Consumable> parts;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (doc_.Consumables) parts = *doc_.Consumables;
  }
  base::Time now = home_.Now();
  std::vector<ConsumableStatus> out;
  out.reserve(parts.size());
  for (Consumable& c : parts) {
    ConsumableStatus s;
    // When neither lifetime yields an estimate, the state stays "unknown" and Remaining keeps its
    // initial value.
    s.State = "unknown";
    std::optional<double> estimate;
    if (c.LifetimeDays > 0) {
      s.DueAt = c.InstalledAt.Add(std::chrono::hours(24 * c.LifetimeDays));
      // The share of lifetime days left: 50 of 100 days gives 0.5, and past the lifetime it turns
      // negative.
      estimate = 1 - daysBetween(c.InstalledAt, now) / static_cast<double>(c.LifetimeDays);
    }
    if (c.LifetimeHours > 0) {
      if (std::optional<std::int64_t> h = usedHours(c, now)) {
        s.UsedHours = h;
        double use = 1 - static_cast<double>(*h) / static_cast<double>(c.LifetimeHours);
        // The smaller share wins. For example, 950 of 1000 hours gives 0.05, beating 80/90 by
        // days.
        if (!estimate || use < *estimate) estimate = use;
      }
    }
    if (estimate) {
      // Remaining is clamped at 0, but the state comes from the unclamped estimate, so 120 of 90
      // days is "due" with 0 left.
      s.Remaining = std::max(0.0, *estimate);
      s.State = *estimate <= 0 ? "due" : *estimate <= kSoonShare ? "soon" : "ok";
    }
    s.EstimateNote = estimateNote(c.Source);
    s.Part = std::move(c);
    out.push_back(std::move(s));
  }
  // Ascending by life left. The stable sort keeps list order for ties, so two consumables that are
  // both half used stay in the order they were added.
  std::stable_sort(out.begin(), out.end(),
                   [](const ConsumableStatus& a, const ConsumableStatus& b) { return a.Remaining < b.Remaining; });
  return out;
}

std::vector<AttentionEntry> Cabinet::Attention() const {
  // Attention takes no lock of its own; Status locks mu_ only while copying.
  std::vector<DeviceRecord> records = Records();
  base::Time now = home_.Now();
  std::vector<AttentionEntry> out;
  for (const DeviceRecord& r : records) {
    if (!r.WarrantyEnd || !r.ReplacedBy.empty()) continue;
    base::Time end = *r.WarrantyEnd;
    // Only ends after now and no later than 30 days ahead count; an end exactly at now is skipped.
    if (!(end > now) || end > now.Add(kWarrantyAhead)) continue;
    // Days round up by flooring and adding one: 36 hours give 1.5, floored to 1, so 2, while
    // exactly 30 days give 31.
    int days = static_cast<int>(std::floor(daysBetween(now, end))) + 1;
    // A record without a name is shown by its device id.
    const std::string& name = r.Name.empty() ? r.Device : r.Name;
    AttentionEntry e;
    e.Kind = "warranty";
    e.Severity = "info";
    e.Score = 1.2;
    e.Title = {"保修快到期", "Warranty ending"};
    e.Key = "warranty:" + r.Device;
    e.Ref = r.Device;
    e.Since = now;
    e.DetailText = {fmt::format("{} 的保修还有 {} 天到期，有问题请尽快报修。", name, days),
                    fmt::format("{}'s warranty ends in {} days — report any fault before then.", name, days)};
    e.Detail = e.DetailText.En;
    e.Action = "open_cabinet";
    out.push_back(std::move(e));
  }
  // Consumable items follow the warranty items, in Status order, and only for "due" and "soon".
  for (const ConsumableStatus& s : Status()) {
    if (s.State != "due" && s.State != "soon") continue;
    bool due = s.State == "due";
    AttentionEntry e;
    e.Kind = "consumable";
    e.Severity = "info";
    e.Score = 1.3;
    e.Title = {"耗材更换", "Consumable"};
    e.Key = "consumable:" + s.Part.ID;
    e.Ref = s.Part.ID;
    e.Since = now;
    e.DetailText = {s.Part.Name + " " + (due ? "到更换时间了（估计）" : "快到更换时间了（估计）"),
                    s.Part.Name + " " + (due ? "due for replacement (estimate)" : "due soon (estimate)")};
    // The no-spare remark is added only when OnHand is exactly zero.
    if (s.Part.OnHand == 0) {
      e.DetailText.Zh += "，家里没有备件";
      e.DetailText.En += "; no spare on hand";
    }
    e.Detail = e.DetailText.En;
    e.Action = "open_consumables";
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace tarvel::guardian
