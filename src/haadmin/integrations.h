// What the hub knows of Home Assistant's integrations, shared by the integration pages:
// the language integration texts are asked in, the translated texts of one integration
// for one category (kept until forgotten), the integrations Home Assistant can add
// (their descriptions kept for an hour), and the flag saying that Home Assistant must
// restart before changed integrations take effect. Everything is fetched through a
// command function the caller gives, which sends one WebSocket command to Home
// Assistant; this file sends nothing itself.
//
// Thread-safe: any number of requests use one Integrations at once. Its lock guards
// the cache only while reading or writing it, never during a command.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/result.h"

namespace tarvel::haadmin {

// Sends one WebSocket command to Home Assistant and gives the reply's result.
using CommandFn = std::function<base::Result<base::Json>(const base::Context& ctx, base::Json command)>;

// The language tag for Home Assistant texts of a request's `lang` value: "zh-Hans" for
// Chinese and for an empty value, else "en", "ja" or "ko" as base::LangIndex picks.
std::string HALang(std::string_view lang);

// One integration that Home Assistant can add through a configuration flow.
struct IntegrationInfo {
  std::string Domain;
  std::string Name;
  std::string Type;  // Home Assistant's integration type
  bool ConfigFlow = true;
  bool Custom = false;
  std::string IoTClass;
};
void jsonFields(base::JsonRecord& r, IntegrationInfo& i);

class Integrations {
 public:
  static constexpr std::chrono::hours kDescriptionsFor{1};

  // clock may be null (the wall clock); it must outlive this object.
  explicit Integrations(const base::Clock* clock = nullptr) : clock_(clock) {}

  // The translated texts of domain for category in language: from the cache, else from
  // Home Assistant, with every key the language lacks filled in from English. Never
  // fails: a failed fetch gives an empty object and is not kept, so the next call asks
  // again; an empty answer is kept.
  base::Json TranslationsIn(const base::Context& ctx, const CommandFn& command, const std::string& language,
                            const std::string& domain, const std::string& category);

  // The integrations Home Assistant can add, sorted by lower-cased name. The raw
  // descriptions are fetched when missing or an hour old and decoded on every call;
  // nameless entries are given their English title (asked each time) or their domain.
  // Errors: the command's (the cache then stays as it was) or the decoding error.
  base::Result<std::vector<IntegrationInfo>> Available(const base::Context& ctx, const CommandFn& command);

  // Empties the translations and drops the cached descriptions.
  void ForgetTranslations();

  // Home Assistant must restart before changed integrations take effect. Not stored.
  std::atomic<bool> restartRequired{false};

 private:
  std::chrono::system_clock::time_point now() const;

  const base::Clock* clock_;
  std::mutex mu_;
  std::map<std::string, base::Json> translations_;  // "lang/domain/category"; guarded by mu_
  std::string descriptions_;                         // raw result bytes, "" for none; guarded by mu_
  std::chrono::system_clock::time_point fetched_{};  // guarded by mu_
};

// The listing of the integrations Home Assistant can add from the raw bytes of an
// "integration/descriptions" result, before nameless entries get their titles and
// before sorting: core then custom, brands walked, one set of seen domains.
base::Result<std::vector<IntegrationInfo>> ListDescriptions(std::string_view bytes);

// --- the integrations page ----------------------------------------------------------

// One Home Assistant configuration entry as the hub reads it.
struct ConfigEntry {
  std::string EntryID;
  std::string Domain;
  std::string Title;
  std::string Source;
  std::string State;
  std::optional<std::string> Reason;
  std::optional<std::string> DisabledBy;
  bool SupportsOptions = false;
};
void jsonFields(base::JsonRecord& r, ConfigEntry& e);

// The entries list as the page shows it, from the entry list, the device registry (a
// list of devices with config_entries; null when unread), the flows in progress (null
// when unread) and the display names (domain to name): entries of the hub's hidden
// domains and of source "system" left out, sorted by title byte by byte; discovered flows
// of any source but "user", in Home Assistant's order.
base::Json ListEntries(const std::vector<ConfigEntry>& entries, const base::Json& devices, const base::Json& flows,
                       const std::map<std::string, std::string>& names);

// One row of the featured catalog.
struct Featured {
  const char* domain;
  const char* nameEN;
  const char* nameZH;
  const char* plugin;  // "" for none
  const char* noteEN;
  const char* noteZH;
};
const std::vector<Featured>& FeaturedIntegrations();

// The featured rows in Chinese (zh true) or English: ready when the domain is in
// available; plugin for rows with one, pluginInstalled when plugins (id to plugin object)
// lists it.
base::Json FeaturedRows(bool zh, const std::vector<IntegrationInfo>& available,
                        const std::map<std::string, base::Json>& plugins);

// Whether text matches ^[A-Za-z0-9_-]{1,64}$ (flow, entry and plugin ids).
bool FlowIDOK(std::string_view text);
// Whether text matches ^[a-z0-9_]{1,64}$ (a domain to start a flow for).
bool DomainOK(std::string_view text);

}  // namespace tarvel::haadmin
