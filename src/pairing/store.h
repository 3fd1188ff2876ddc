// The pairing store: the one record of which client apps hold a bearer token for this
// hub. It owns the pairing file (the hub's pairing identity and the paired clients, one
// JSON document indented by two spaces, mode 0600) and, in memory only, the one-time
// pairing code and the approval requests. Only the SHA-256 hex of a token is stored;
// the token itself is handed out once (an approved request keeps it until the one poll
// that fetches it).
//
// Clients are paired with the owner's code (Claim, "code"), by the owner's approval of a
// request (Decide, "approval"), and directly by the setup and sign-in routes (AddClient,
// "account" or "setup"). The store does no background work: expired requests are swept
// by NewRequest, Pending and Decide (2 minutes after their expiry), never by Poll.
//
// Thread-safe: one mutex guards everything and is held for each whole operation, the
// file write included. Changed, when set, runs on a thread of its own after each change
// and never under the mutex.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/pairing.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"

namespace tarvel::pairing {

using api::PairedClient;
using api::PairingRequest;
using api::PairingServer;
using api::PollResult;

// One paired client as the pairing file holds it.
struct Client {
  std::string ID;
  std::string Name;
  std::string Platform;   // left out of the file when empty
  std::string TokenHash;  // lowercase hex SHA-256 of the whole token
  base::Time PairedAt;
  std::string PairedBy;
  std::string Member;  // left out of the file when empty
  base::Time LastSeen;  // the zero time until the first use
};
void jsonFields(base::JsonRecord& r, Client& c);

// A full copy of the store (token hashes included), for the edge link's local fallback.
struct Snapshot {
  PairingServer Server;
  std::vector<Client> Clients;
};

// The writer of the pairing file; tests make it fail.
using SaveFn = std::function<base::Status(const std::string& path, std::string_view data)>;

// The platform of an edge agent's client.
inline constexpr std::string_view kEdgePlatform = "tarvel-edge";

// SHA-256 of text as 64 lowercase hex digits.
std::string hashHex(std::string_view text);
// Trimmed, characters below 32 and 127 removed, then the first 64 code points.
std::string cleanName(std::string_view text);
// The client id a token names ("tvc_" + id + "."), or "" when it has not that form.
std::string tokenClientID(std::string_view token);

class Store final : public api::PairingStore {
 public:
  // Opens the pairing file at path, making the identity (and the file) when it does not
  // exist; a file that cannot be read as a pairing file is set aside and replaced.
  // clock may be null for the wall clock; it must outlive the store. A read-only store
  // is the local fallback's copy. Fails when a new file cannot be written.
  static base::Result<std::shared_ptr<Store>> Open(std::string path, const base::Clock* clock = nullptr,
                                                   bool readOnly = false, SaveFn save = nullptr);

  // Told of every change (a client paired or revoked); set before the store is shared.
  std::function<void()> Changed;

  PairingServer ServerInfo() const override;
  Snapshot Export() const;
  std::optional<std::string> ExportJSON() const override;
  bool ReadOnly() const override { return readOnly_; }
  std::pair<std::string, base::Time> NewCode() override;
  void CancelCode() override;
  base::Result<std::pair<PairedClient, std::string>> Claim(std::string_view code, std::string_view name,
                                                           std::string_view platform) override;
  base::Result<std::pair<PairedClient, std::string>> AddClient(std::string_view name, std::string_view platform,
                                                               std::string_view pairedBy,
                                                               std::string_view member) override;
  base::Result<std::pair<PairingRequest, std::string>> NewRequest(std::string_view name, std::string_view platform,
                                                                  std::string_view remoteAddr) override;
  std::vector<PairingRequest> Pending() override;
  base::Result<std::optional<PairedClient>> Decide(std::string_view id, bool approve) override;
  base::Result<PollResult> Poll(std::string_view id, std::string_view secret) override;
  std::vector<PairedClient> Clients() const override;
  base::Status Revoke(std::string_view id) override;
  std::optional<PairedClient> Lookup(std::string_view token) override;
  void Flush() override;

 private:
  struct Request {
    PairingRequest pub;
    std::string secretHash;
    std::string token;  // from approval until the poll that hands it out
  };
  struct FileState {
    PairingServer server;
    std::vector<Client> clients;
  };
  friend void jsonFields(base::JsonRecord& r, FileState& f);

  Store(std::string path, const base::Clock* clock, bool readOnly, SaveFn save);
  base::Time now() const;
  base::Status save();                 // mu_ held
  void expire();                       // mu_ held
  void notify();                       // mu_ held; starts Changed on its own thread
  base::Result<std::pair<PairedClient, std::string>> addClientAs(std::string_view name, std::string_view platform,
                                                                 std::string_view pairedBy,
                                                                 std::string_view member);  // mu_ held

  const std::string path_;
  const base::Clock* const clock_;
  const bool readOnly_;
  const SaveFn save_;

  mutable std::mutex mu_;
  FileState state_;                          // guarded by mu_
  std::string code_;                         // guarded by mu_; "" when none
  base::Time codeUntil_;                     // guarded by mu_
  int codeTries_ = 0;                        // guarded by mu_
  std::map<std::string, Request> requests_;  // guarded by mu_
  bool seenDirty_ = false;                   // guarded by mu_: lastSeen changed since the last write
  bool unsaved_ = false;                     // guarded by mu_: a revocation the file does not show yet
};

}  // namespace tarvel::pairing
