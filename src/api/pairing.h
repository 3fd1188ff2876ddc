// The pairing store as the hub uses it: the companion apps (phone apps, edge agents)
// that hold a bearer token of their own for this hub, the one-time pairing code and the
// approval requests of apps that ask to be paired. The store in pairing/store.h keeps
// them in the pairing file; Server::Pairing is null on a hub without one (the plugin
// lab), and then there are no paired clients and the pairing routes are off.
//
// Tokens have the form "tvc_" + client id + "." + 43 characters of unpadded URL-safe
// Base64; a store keeps only their SHA-256 and hands a token out exactly once.
//
// Errors that callers tell apart carry the codes below; any other error (a failed write
// of the pairing file) has none and its text names what failed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"

namespace tarvel::api {

// "no pairing code is active; create one in Tarvel Web"
inline constexpr std::string_view kPairNoCode = "no_code";
// "wrong pairing code"
inline constexpr std::string_view kPairWrongCode = "wrong_code";
// "too many wrong codes; create a new one in Tarvel Web"
inline constexpr std::string_view kPairTooManyWrong = "too_many_wrong";
// "too many pairing requests are waiting; try again in a few minutes"
inline constexpr std::string_view kPairTooManyRequests = "too_many_requests";
// "no such pairing request" (also for an unknown client)
inline constexpr std::string_view kPairNotFound = "not_found";

// One paired app as it leaves the store; never its token.
struct PairedClient {
  std::string ID;  // "c_" + 11 characters
  std::string Name;
  base::Time PairedAt;
  std::optional<base::Time> LastSeen;  // none until it first signs in
  std::string Platform;                // "tarvel-edge" for an edge agent
  std::string PairedBy;                // "code", "approval", "account" or "setup"
  std::string Member;                  // the family member whose app it is; "" for the owner
};

// The hub's pairing identity.
struct PairingServer {
  std::string ID;  // "" when the store has none
  base::Time CreatedAt;
};

// One approval request, in memory only; never its poll secret or token.
struct PairingRequest {
  std::string ID;  // "pr_" + 11 characters
  std::string Name;
  std::string Platform;
  std::string CheckCode;  // 4 digits
  std::string RemoteAddr;
  base::Time CreatedAt;
  base::Time ExpiresAt;
  std::string Status;  // "pending", "approved" or "denied"
};

// What a poll found: "pending", "approved" (with the token, given out this once),
// "denied" or "expired".
struct PollResult {
  std::string Status;
  std::string Token;
};

// The JSON forms: a client and a request as the routes answer them ("lastSeen" is the
// zero time until the first use; "platform" and "member" are left out when empty).
inline void jsonFields(base::JsonRecord& r, PairedClient& c) {
  r.Name("api.PairedClient")
      .Field("id", c.ID)
      .Field("name", c.Name)
      .Field("platform", c.Platform, base::kJsonOmitEmpty)
      .Field("pairedAt", c.PairedAt)
      .Field("pairedBy", c.PairedBy)
      .Field("member", c.Member, base::kJsonOmitEmpty)
      .Custom("lastSeen", nullptr, [&c](base::JsonWriter& w) { toJson(c.LastSeen.value_or(base::Time()), w); });
}
inline void jsonFields(base::JsonRecord& r, PairingServer& s) {
  r.Name("api.PairingServer").Field("id", s.ID).Field("createdAt", s.CreatedAt);
}
inline void jsonFields(base::JsonRecord& r, PairingRequest& q) {
  r.Name("api.PairingRequest")
      .Field("id", q.ID)
      .Field("name", q.Name)
      .Field("platform", q.Platform, base::kJsonOmitEmpty)
      .Field("checkCode", q.CheckCode)
      .Field("remoteAddr", q.RemoteAddr)
      .Field("createdAt", q.CreatedAt)
      .Field("expiresAt", q.ExpiresAt)
      .Field("status", q.Status);
}

// Thread-safe: every method may be called from any request; none calls out while it
// holds the store's lock.
class PairingStore {
 public:
  virtual ~PairingStore() = default;
  // Every paired client, oldest pairing first.
  virtual std::vector<PairedClient> Clients() const = 0;
  // Removes the client, whose token stops working at once; kPairNotFound for an unknown
  // id, or the write's error with the client removed all the same.
  virtual base::Status Revoke(std::string_view id) = 0;
  // The hub's pairing identity.
  virtual PairingServer ServerInfo() const { return {}; }
  // The local fallback's copy, on which the routes refuse every change.
  virtual bool ReadOnly() const { return false; }
  // The whole store for the local fallback, token hashes included, as JSON:
  // {"server": {"id", "createdAt"}, "clients": [...]}; none from a store that keeps none.
  virtual std::optional<std::string> ExportJSON() const { return std::nullopt; }

  // A new 6-digit code valid for 5 minutes, replacing any active one, and its expiry.
  virtual std::pair<std::string, base::Time> NewCode() = 0;
  virtual void CancelCode() = 0;
  // Pairs one app with the active code: kPairNoCode, kPairWrongCode, kPairTooManyWrong
  // or the write's error.
  virtual base::Result<std::pair<PairedClient, std::string>> Claim(std::string_view code, std::string_view name,
                                                                   std::string_view platform) = 0;
  // Pairs an app directly (account sign-in, setup claim); the write's error.
  virtual base::Result<std::pair<PairedClient, std::string>> AddClient(std::string_view name,
                                                                       std::string_view platform,
                                                                       std::string_view pairedBy,
                                                                       std::string_view member) = 0;
  // A new approval request and its poll secret; kPairTooManyRequests.
  virtual base::Result<std::pair<PairingRequest, std::string>> NewRequest(std::string_view name,
                                                                          std::string_view platform,
                                                                          std::string_view remoteAddr) = 0;
  // The pending requests, oldest first.
  virtual std::vector<PairingRequest> Pending() = 0;
  // Approves (the new client) or denies (none) a pending request; kPairNotFound or the
  // write's error.
  virtual base::Result<std::optional<PairedClient>> Decide(std::string_view id, bool approve) = 0;
  // kPairNotFound for an unknown id and for a wrong secret alike.
  virtual base::Result<PollResult> Poll(std::string_view id, std::string_view secret) = 0;
  // The client that holds this token, its last use recorded; none for any other text.
  virtual std::optional<PairedClient> Lookup(std::string_view token) = 0;
  // Writes what is not saved yet (last uses, a revocation whose write failed); a failed
  // write is ignored.
  virtual void Flush() = 0;
};

}  // namespace tarvel::api
