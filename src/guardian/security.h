// The security checkup: what stands between the home and a bad day, read from the hub's
// own settings and versions (no network scan, no vulnerability database). The hub
// gathers SecurityInputs afresh for each run (api/security.h); securityFindings turns
// them into a list of SecFinding records, each with a severity, a two-language title
// and detail and, where the owner can act at once, a one-click fix.
//
// The findings are built in a fixed order (backup, off-site backup, hub update, Home
// Assistant update, developer tokens, paired devices, expired guests, access, account
// recovery, HTTPS certificate) and then sorted stably by severity rank, highest first,
// so equal severities keep that order.
//
// Everything here is a pure function of its inputs.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"
#include "guardian/home.h"
#include "setup/versions.h"

namespace tarvel::guardian {

// Severity words and their ranks.
inline constexpr std::string_view kSevCritical = "critical";        // 5
inline constexpr std::string_view kSevImportant = "important";      // 4
inline constexpr std::string_view kSevRecommended = "recommended";  // 3
inline constexpr std::string_view kSevUnknown = "unknown";          // 2
inline constexpr std::string_view kSevOK = "ok";                    // 1

// The rank of a severity word; 0 for any other word.
int severityRank(std::string_view severity);

// The three fix actions.
inline constexpr std::string_view kFixRevokeToken = "revoke_token";
inline constexpr std::string_view kFixRevokeClient = "revoke_client";
inline constexpr std::string_view kFixRemoveGuest = "remove_guest";

// JSON "action", "ref" (a token id, a paired client id or a guest's name), "effect".
struct SecFix {
  std::string Action;
  std::string Ref;
  std::string Effect;  // an English sentence saying what the fix does

  friend bool operator==(const SecFix&, const SecFix&) = default;
};
void jsonFields(base::JsonRecord& r, SecFix& f);

// JSON "id", "area", "severity", "title", "detail", "evidence" (left out when empty),
// "fix" and "advice" (left out when absent).
struct SecFinding {
  std::string ID;    // the check's id; "prefix:" + the object's id for one object
  std::string Area;  // "backup", "updates", "access", "recovery" or "transport"
  std::string Severity;
  Text Title;
  Text Detail;  // may be empty
  std::vector<std::string> Evidence;
  std::optional<SecFix> Fix;
  std::optional<Text> Advice;

  friend bool operator==(const SecFinding&, const SecFinding&) = default;
};
void jsonFields(base::JsonRecord& r, SecFinding& f);

struct SecToken {
  std::string ID;
  std::string Name;
  std::string Scope;  // "read", "control" or "admin"
  bool Sensitive = false;
  base::Time Created;
  std::optional<base::Time> LastUsed;
  std::optional<base::Time> Expires;
};

struct SecClient {
  std::string ID;
  std::string Name;
  base::Time PairedAt;
  std::optional<base::Time> LastSeen;
};

struct SecGuest {
  std::string Name;
  bool Expired = false;
};

// The last off-site run the host agent reported.
struct OffsiteRun {
  std::string Result;  // "error", "ok", ...
  base::Time At;
};

// The hub's own certificate as the request showed it.
struct OwnCert {
  bool Known = false;  // a certificate could be read at all
  base::Time Expiry;
  bool Trusted = false;  // it chains to a trusted root for the host name
  std::string Problem;   // why it is not trusted, in the verifier's words
};

struct SecurityInputs {
  base::Time Now;  // the wall clock
  std::string Version;  // the running hub
  std::string Latest;   // the newest known hub version; "" when not known
  bool CanApply = false;  // host actions are possible
  std::vector<base::Time> Backups;
  bool OffsiteEnabled = false;
  std::optional<OffsiteRun> OffsiteLast;
  std::string HAVersion;  // "" until connected
  std::string HALatest;   // "" when not known
  std::vector<SecToken> Tokens;    // in the store's order
  std::vector<SecClient> Clients;  // in the store's order
  std::vector<SecGuest> Guests;
  int RecoveryCodesLeft = 0;
  bool QuestionsSet = false;
  bool QuestionsUsedRecently = false;  // used to reset the password within 7 days
  OwnCert Cert;
};

// The findings, ordered as above.
std::vector<SecFinding> securityFindings(const SecurityInputs& in);

// The number of findings per severity word, keys in byte order; severities that do not
// occur are absent.
std::map<std::string, int> severityCounts(const std::vector<SecFinding>& findings);

// The hub's one comparison of versions (setup/versions.h).
using setup::newerVersion;

}  // namespace tarvel::guardian
