// Offered models: model servers on the home network (Ollama- or OpenAI-compatible) that
// plugins offer to the assistant. The table is in memory only: a map from plugin id to
// that plugin's providers, replaced whole by each of its offers and never deleted; only
// plugins that run are listed. An offer changes no setting: the owner picks one.
//
// Thread-safe: one lock orders offers and listings.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"

namespace tarvel::ai {

struct OfferedModel {
  std::string Name;  // trimmed, at most 120 characters, never empty
  std::vector<std::string> Capabilities;  // at most 8; left out when empty
  std::int64_t Context = 0;               // left out when 0
};
void jsonFields(base::JsonRecord& r, OfferedModel& m);

struct OfferedProvider {
  std::string Plugin;
  std::string Name;  // trimmed, at most 60 characters
  std::string Kind;  // "ollama" or "openai"
  std::string URL;   // local by localModelURL
  std::vector<OfferedModel> Models;  // at most 100
  base::Time At;     // UTC
};
void jsonFields(base::JsonRecord& r, OfferedProvider& p);

// The refusal of an offer.
inline constexpr std::string_view kOfferRefused = "providers are ollama or openai servers on the home network";

// Reads the arguments of ai.provider.offer ({"providers": [...]}) for the plugin: at most
// 10 providers, each checked; the first provider whose kind is not exactly "ollama" or
// "openai", or whose url is not an acceptable local model address, refuses the whole
// offer with kOfferRefused. Lenient otherwise: a member of the wrong kind counts as empty.
base::Result<std::vector<OfferedProvider>> readOffer(const base::Json& args, const std::string& plugin,
                                                     const base::Time& now);

class Offers {
 public:
  // Replaces the plugin's providers.
  void Set(const std::string& plugin, std::vector<OfferedProvider> providers);
  // The providers of the plugins for which running says yes, sorted by name in byte
  // order. running is called under the table's lock.
  std::vector<OfferedProvider> List(const std::function<bool(const std::string& plugin)>& running) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<OfferedProvider>> table_;  // guarded by mu_
};

}  // namespace tarvel::ai
