// The pairing store as the rest of the hub reads it: the companion apps paired with the
// hub, each signed in with a token of its own. The store itself (pairing by code,
// approval or account) is not part of this program; Server::Pairing stays null here,
// and then there are no paired clients.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/timefmt.h"

namespace tarvel::api {

// One paired app; never its token.
struct PairedClient {
  std::string ID;
  std::string Name;
  base::Time PairedAt;
  std::optional<base::Time> LastSeen;  // none until it first connects
};

// The home server as the pairing store knows it.
struct PairingServer {
  std::string ID;  // the home server's id; "" when the store has none
  base::Time CreatedAt;
};

// Thread-safe: every method may be called from any request.
class PairingStore {
 public:
  virtual ~PairingStore() = default;
  // Every paired client, in the store's own order.
  virtual std::vector<PairedClient> Clients() const = 0;
  // Removes the client, which is thereby signed out; an error for an unknown id.
  virtual base::Status Revoke(std::string_view id) = 0;
  // The home server's id and creation time.
  virtual PairingServer ServerInfo() const { return {}; }
};

}  // namespace tarvel::api
