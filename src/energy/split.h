// A month's electricity split into household statements, one per tenant: each tenant's
// own energy is what the device meters of the rooms it claims measured (a room claimed
// by several is divided equally among them), and the grid import beyond all room energy
// is the shared part, divided by the owner's rule. Computes only; the settings file, the
// frozen statements and the statistics belong to the hub's route.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace tarvel::energy {

inline constexpr std::size_t kMaxTenants = 20;
inline constexpr std::size_t kMaxTenantName = 30;  // characters
inline constexpr double kMaxSplitPrice = 100;

struct Tenant {
  std::string name;
  std::vector<std::string> rooms;  // room ids of the hub's device model
  double weight = 0;  // in mode "proportional"
  double share = 0;   // in mode "manual"
};
void jsonFields(base::JsonRecord& r, Tenant& v);

struct SplitSettings {
  std::vector<Tenant> tenants;
  std::string mode;  // "equal" (also when empty), "proportional" or "manual"
  std::optional<double> price;  // the owner's price per kWh
};
void jsonFields(base::JsonRecord& r, SplitSettings& v);

// The refusal of settings that cannot be stored ("" when they can): more than 20 tenants,
// an unknown mode, a price outside 0..100, a name empty or above 30 characters.
std::string splitRefusal(const SplitSettings& s);

struct TenantBill {
  std::string name;
  double own = 0;     // rounded to 0.01
  double shared = 0;  // rounded to 0.1
  double kWh = 0;     // own + shared, rounded to 0.01
  std::optional<double> cost;  // kWh × price, rounded to 0.01
  bool estimated = false;      // the unrounded shared part is above 0
};
void jsonFields(base::JsonRecord& r, TenantBill& v);

// v rounded to the given number of decimals, halves away from zero.
double roundTo(double v, int decimals);

// One weight per tenant, summing to 1: the share ("manual"), the weight ("proportional")
// or 1 (any other mode), negatives as 0, equal weights when they sum to 0.
std::vector<double> shareWeights(const std::vector<Tenant>& tenants, const std::string& mode);

struct SplitResult {
  std::vector<TenantBill> bills;  // in the order of the tenants
  double shared = 0;              // the shared kWh before dividing, rounded to 0.01
};
SplitResult splitBill(const std::vector<Tenant>& tenants, const std::map<std::string, double>& roomKWh,
                      std::optional<double> price, const std::string& mode, double total);

}  // namespace tarvel::energy
