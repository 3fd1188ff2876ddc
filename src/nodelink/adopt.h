// The seal of an adoption request. A standalone node shares no secret with anyone, yet
// the node that adopts it sends the owner's user name and password along with the
// invitation; so every process makes one X25519 key pair for adoption, publishes the
// public half in its node greeting ("kx"), and the adopting node seals the request to it
// with an ephemeral key (the form is in wire.h). The key is never stored: after a restart
// the node has a new one, and requests sealed to the old key no longer open.
//
// A sealed request is the JSON object {"v":1,"epk":B64,"sealed":B64}: epk the sender's
// ephemeral public key, sealed the 12-byte GCM nonce followed by ciphertext and tag, both
// in standard Base64 with padding.
//
// Thread-safe: the key is made exactly once, on the first call that needs it, however
// many threads ask at the same time; afterwards it is only read.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/result.h"

namespace tarvel::nodelink {

// What openAdopt found: the request bytes, and whether they came sealed. A body that was
// not a sealed request comes back unchanged with sealed false; the caller decides what
// it accepts in the clear (never credentials).
struct OpenedAdopt {
  std::string plain;
  bool sealed = false;
};

inline constexpr std::string_view kSealedForAnotherKey =
    "the request was sealed for another key (this Tarvel restarted meanwhile): search again and add it";

// One adoption key pair. The process has one (processAdoptKey); tests make others to
// stand for an earlier run of the process.
class AdoptKey {
 public:
  AdoptKey() = default;
  AdoptKey(const AdoptKey&) = delete;
  AdoptKey& operator=(const AdoptKey&) = delete;

  // The public key in standard Base64 (44 characters); empty when the key could not be
  // made, which then stays so for the key's life.
  std::string PublicKey() const;
  // Opens a received body. Errors: "bad sealed request" (code "bad_request") when epk or
  // sealed is not Base64; kSealedForAnotherKey (code "sealed_for_another_key") for every
  // other failure, a wrong or low-order epk and a seal that does not open alike.
  base::Result<OpenedAdopt> Open(std::string_view body) const;

 private:
  const base::X25519KeyPair* pair() const;

  mutable std::once_flag once_;
  mutable std::optional<base::X25519KeyPair> pair_;  // set once under once_
};

// This process's adoption key.
const AdoptKey& processAdoptKey();

// processAdoptKey().PublicKey(): published as "kx" by a standalone node's greeting.
std::string adoptPublicKey();
// The sealed request (JSON bytes) of plain for the recipient's public key (standard
// Base64). Errors: the key's Base64 error, "adoption key must be 32 bytes", the curve's
// (a low-order key) and the random source's.
base::Result<std::string> sealAdopt(std::string_view recipientKey, std::string_view plain);
// processAdoptKey().Open(body).
base::Result<OpenedAdopt> openAdopt(std::string_view body);

}  // namespace tarvel::nodelink
