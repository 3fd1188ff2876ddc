/*
 * Works out tenants' household statements from per-room meter energy and the month's grid total,
 * checks split settings before they are stored, and maps the three record types to JSON fields.
 * splitBill first counts how many tenants claim each room and gives every tenant an equal slice of
 * each claimed room's reading. What remains of the total after all claimed room energy is the
 * shared part, which shareWeights divides by the chosen mode. Each part is then rounded for the
 * statement.
 */
#include "energy/split.h"

#include <cmath>
#include <set>

#include "base/json_record.h"
#include "base/text.h"

namespace tarvel::energy {

void jsonFields(base::JsonRecord& r, Tenant& v) {
  r.Name("energy.Tenant")
      .Field("name", v.name)
      .Field("rooms", v.rooms)
      .Field("weight", v.weight, base::kJsonOmitEmpty)
      .Field("share", v.share, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, SplitSettings& v) {
  r.Name("energy.SplitSettings")
      .Field("tenants", v.tenants)
      .Field("mode", v.mode, base::kJsonOmitEmpty)
      .Field("price", v.price, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, TenantBill& v) {
  r.Name("energy.TenantBill")
      .Field("name", v.name)
      .Field("own", v.own)
      .Field("shared", v.shared)
      .Field("kWh", v.kWh)
      .Field("cost", v.cost, base::kJsonOmitEmpty)
      .Field("estimated", v.estimated);
}

std::string splitRefusal(const SplitSettings& s) {
  // The rules are checked in this order and only the first failing rule's message is returned.
  if (s.tenants.size() > kMaxTenants) return "at most 20 tenants";
  if (!s.mode.empty() && s.mode != "equal" && s.mode != "proportional" && s.mode != "manual")
    return "mode is equal, proportional or manual";
  // An absent price passes; only a given price must fall within 0 to kMaxSplitPrice.
  if (s.price && (*s.price < 0 || *s.price > kMaxSplitPrice)) return "price per kWh must be between 0 and 100";
  for (const Tenant& t : s.tenants)
    if (t.name.empty() || base::RuneCount(t.name) > kMaxTenantName)
      return "each tenant needs a name of at most 30 characters";
  return "";
}

// Scales, rounds and scales back; roundTo(1.25, 1) computes 12.5, rounds it to 13 and returns 1.3.
double roundTo(double v, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::round(v * scale) / scale;
}

std::vector<double> shareWeights(const std::vector<Tenant>& tenants, const std::string& mode) {
  std::vector<double> raw;
  double sum = 0;
  for (const Tenant& t : tenants) {
    // Any mode other than "manual" or "proportional", "equal" included, gives every tenant weight
    // 1.
    double w = mode == "manual" ? t.share : mode == "proportional" ? t.weight : 1;
    // The negated test also turns NaN into 0, so no weight can poison the sum.
    if (!(w > 0)) w = 0;
    raw.push_back(w);
    sum += w;
  }
  // With an empty tenant list the loop never runs, so the fallback division by zero is never
  // reached.
  for (double& w : raw) w = sum > 0 ? w / sum : 1.0 / static_cast<double>(tenants.size());
  return raw;
}

SplitResult splitBill(const std::vector<Tenant>& tenants, const std::map<std::string, double>& roomKWh,
                      std::optional<double> price, const std::string& mode, double total) {
  const std::string m = mode.empty() ? "equal" : mode;
  // A set drops duplicate rooms within one tenant's list, so claimants counts each tenant once per
  // room.
  std::vector<std::set<std::string>> claims;
  std::map<std::string, int> claimants;
  for (const Tenant& t : tenants) {
    claims.emplace_back(t.rooms.begin(), t.rooms.end());
    for (const std::string& room : claims.back()) claimants[room]++;
  }
  std::vector<double> own;
  double owned = 0;
  for (const std::set<std::string>& rooms : claims) {
    double sum = 0;
    for (const std::string& room : rooms)
      if (auto it = roomKWh.find(room); it != roomKWh.end()) sum += it->second / claimants[room];
    own.push_back(sum);
    owned += sum;
  }
  // Clamped so that room readings above the total give a shared part of 0, never a negative one.
  const double shared = std::max(0.0, total - owned);
  const std::vector<double> weights = shareWeights(tenants, m);
  SplitResult out;
  for (std::size_t i = 0; i < tenants.size(); ++i) {
    const double part = shared * weights[i];
    TenantBill b;
    b.name = tenants[i].name;
    b.own = roundTo(own[i], 2);
    // Shared is rounded to 0.1 before it is added, so kWh matches the rounded own and shared
    // figures as shown. The bills may then miss the total by the rounding.
    b.shared = roundTo(part, 1);
    b.kWh = roundTo(b.own + b.shared, 2);
    if (price) b.cost = roundTo(b.kWh * *price, 2);
    // Uses the unrounded part, so a tenant whose share rounds to 0.0 is still marked estimated.
    b.estimated = part > 0;
    out.bills.push_back(std::move(b));
  }
  out.shared = roundTo(shared, 2);
  return out;
}

}  // namespace tarvel::energy
