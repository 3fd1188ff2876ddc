/*
 * Turns a plugin's offer arguments into bounded provider records and keeps the latest offer of
 * each plugin in memory. readOffer walks the providers list leniently: it trims and truncates text
 * fields, caps lists and clamps context lengths. It refuses the whole offer on any provider with a
 * wrong kind or an unacceptable address. Offers::Set stores the result per plugin under the lock,
 * and List gathers the providers of running plugins and sorts them by name.
 */
#include "ai/offers.h"

#include <algorithm>
#include <cmath>

#include "ai/settings.h"
#include "base/text.h"

namespace tarvel::ai {

namespace {

constexpr std::size_t kMaxProviders = 10;
constexpr std::size_t kMaxModels = 100;
constexpr std::size_t kMaxCapabilities = 8;
constexpr std::size_t kNameChars = 60;
constexpr std::size_t kModelChars = 120;
constexpr double kMaxContext = 2147483647.0;

// The first n characters of s.
std::string firstChars(std::string_view s, std::size_t n) {
  std::size_t at = 0;
  // Steps by the byte size of each decoded character, so a multi-byte character is never cut and a
  // 60-character name may keep more than 60 bytes.
  for (std::size_t i = 0; i < n && at < s.size(); ++i) at += base::DecodeRune(s.substr(at)).size;
  return std::string(s.substr(0, at));
}

std::string text(const base::Json& obj, std::string_view key) {
  const base::Json& v = obj[key];
  return v.is_string() ? std::string(base::TrimSpace(v.string_value())) : std::string();
}

const std::vector<base::Json>& listOf(const base::Json& v) {
  // A static empty list keeps the returned reference valid after the call for any non-array value.
  static const std::vector<base::Json> none;
  return v.is_array() ? v.items() : none;
}

// A context length: the number clamped to 0 .. 2^31-1, its fraction dropped; 0 for
// anything that is not a number.
std::int64_t contextOf(const base::Json& v) {
  if (!v.is_number()) return 0;
  std::optional<double> d = v.Double();
  // When Double() gives no value, the sign decides: negative gives 0, anything else the maximum.
  // For example, 4096.7 gives 4096, 1e12 gives 2147483647 and -5 gives 0.
  double x = d ? *d : (v.number_text().starts_with("-") ? 0.0 : kMaxContext);
  return static_cast<std::int64_t>(std::trunc(std::clamp(x, 0.0, kMaxContext)));
}

}  // namespace

void jsonFields(base::JsonRecord& r, OfferedModel& m) {
  r.Name("ai.offeredModel")
      .Field("name", m.Name)
      .Field("capabilities", m.Capabilities, base::kJsonOmitEmpty)
      .Field("context", m.Context, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, OfferedProvider& p) {
  r.Name("ai.offeredProvider")
      .Field("plugin", p.Plugin)
      .Field("name", p.Name)
      .Field("kind", p.Kind)
      .Field("url", p.URL)
      .Field("models", p.Models)
      .Field("at", p.At);
}

base::Result<std::vector<OfferedProvider>> readOffer(const base::Json& args, const std::string& plugin,
                                                     const base::Time& now) {
  const base::Json empty = base::Json::Object();
  std::vector<OfferedProvider> out;
  for (const base::Json& item : listOf(args["providers"])) {
    // A non-object entry reads as empty, and its empty kind then refuses the whole offer.
    const base::Json& e = item.is_object() ? item : empty;
    OfferedProvider p;
    p.Plugin = plugin;
    p.Name = firstChars(text(e, "name"), kNameChars);
    p.Kind = text(e, "kind");
    p.URL = text(e, "url");
    // The address must also be one the settings would take, so an offer can never name
    // a file: or javascript: address that a picker would save.
    if ((p.Kind != "ollama" && p.Kind != "openai") || !localModelURL(p.URL) || !checkModelURL(p.URL).ok())
      return base::Error::Code("bad_request", std::string(kOfferRefused));
    for (const base::Json& mi : listOf(e["models"])) {
      const base::Json& me = mi.is_object() ? mi : empty;
      OfferedModel m;
      m.Name = firstChars(text(me, "name"), kModelChars);
      m.Context = contextOf(me["context"]);
      for (const base::Json& c : listOf(me["capabilities"]))
        if (c.is_string() && !c.string_value().empty() && m.Capabilities.size() < kMaxCapabilities)
          m.Capabilities.push_back(c.string_value());
      // Unnamed models are dropped, and models past the hundredth are dropped without refusing the
      // offer.
      if (!m.Name.empty() && p.Models.size() < kMaxModels) p.Models.push_back(std::move(m));
    }
    p.At = now.UTC();
    // Providers past the tenth are still checked, so a bad eleventh provider refuses the offer,
    // but they are not kept.
    if (out.size() < kMaxProviders) out.push_back(std::move(p));
  }
  return out;
}

void Offers::Set(const std::string& plugin, std::vector<OfferedProvider> providers) {
  std::lock_guard<std::mutex> lock(mu_);
  table_[plugin] = std::move(providers);
}

std::vector<OfferedProvider> Offers::List(const std::function<bool(const std::string& plugin)>& running) const {
  std::vector<OfferedProvider> out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [plugin, providers] : table_)
      if (running(plugin)) out.insert(out.end(), providers.begin(), providers.end());
  }
  // The sort runs after the lock is released; stable_sort keeps plugin-id order among equal names,
  // because the map iterates its keys in order.
  std::stable_sort(out.begin(), out.end(),
                   [](const OfferedProvider& a, const OfferedProvider& b) { return a.Name < b.Name; });
  return out;
}

}  // namespace tarvel::ai
