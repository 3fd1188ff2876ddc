// The language-model settings: the record kept in ai.json (AISettings, with the measured
// capabilities AICaps and the privacy switches AIPrivacy), the twelve feature keys, the
// body of a settings write and its check (AIBody), and the address rules of a model's
// base address (checkModelURL normalises and validates one, localModelURL says whether
// it names a machine at home).
//
// The key is not part of these records: it lives in its own file and is read only
// through Assistant::key (assistant.h). Plain records and pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"

namespace tarvel::ai {

// The files of the data directory.
inline constexpr std::string_view kSettingsFile = "ai.json";
inline constexpr std::string_view kKeyFile = "ai_key";

// What may go to a hosted model (one whose address is not local); all false by default.
struct AIPrivacy {
  bool History = false;
  bool Logs = false;
  bool CloudCamera = false;
};
void jsonFields(base::JsonRecord& r, AIPrivacy& p);

// What the last check-up measured, for one model at one address.
struct AICaps {
  std::string Model;
  std::string BaseURL;
  bool Reply = false;
  bool JSON = false;
  bool Tools = false;
  bool Vision = false;
  std::int64_t LatencyMs = 0;
  base::Time CheckedAt;
  std::vector<std::string> Errors;  // one per probe that got no answer; left out when empty
};
void jsonFields(base::JsonRecord& r, AICaps& c);

// The settings, members in the order of the file and of replies. HasKey and Local are
// derived on every read and always written as false to the file.
struct AISettings {
  bool Enabled = false;
  std::string Provider;
  std::string BaseURL;
  std::string Model;
  bool HasKey = false;
  std::optional<AICaps> Caps;
  AIPrivacy Privacy;
  std::vector<std::string> Off;
  bool FloorPlanLocal = false;
  bool Local = false;

  // Enabled and the key not in Off (exact match).
  bool FeatureOn(std::string_view key) const;
};
void jsonFields(base::JsonRecord& r, AISettings& s);

// The twelve feature keys, in their order: ask, act, write, explain, digest, organize,
// energy, suggest, camera, voice, memory, push.
const std::vector<std::string_view>& featureKeys();

// The body of a settings write and of the model test. An optional member counts as not
// given when absent or null.
struct AIBody {
  bool Enabled = false;
  std::string Provider;
  std::string BaseURL;
  std::string Model;
  std::optional<std::string> APIKey;
  bool ClearKey = false;
  std::optional<AIPrivacy> Privacy;
  std::optional<std::vector<std::string>> Off;
  std::optional<bool> FloorPlanLocal;

  // "" when the body is valid, else the message to show. On the way it normalises
  // BaseURL (when Enabled or not empty) and trims Model.
  std::string check();
};
void jsonFields(base::JsonRecord& r, AIBody& b);

// The text of the address error: "the address must look like https://models.example.com/v1".
const std::string& addressError();

// The address trimmed, every trailing "/" removed: accepted when it is an absolute http
// or https address with a host, without user information or fragment, of at most 300
// bytes; a path and a query are kept. Refused with addressError().
base::Result<std::string> checkModelURL(std::string_view text);

// Whether the address names a machine at home: localhost or the container host alias;
// a name ending in ".local", ".lan" or ".home.arpa", or a single-label name; a loopback,
// private (unique-local for IPv6) or link-local address, or 100.64.0.0/10. An empty
// host, a parse failure or any other IPv6 literal is not local.
bool localModelURL(std::string_view address);

// The scheme, host and port of an address (lower-cased, the scheme's default port made
// explicit), so two addresses can be compared for where they send a key; "" when the
// address does not parse.
std::string addressOrigin(std::string_view address);

}  // namespace tarvel::ai
