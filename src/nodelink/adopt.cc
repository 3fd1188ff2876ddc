/*
 * Seals and opens adoption requests with X25519 and AES-GCM. sealAdopt makes an ephemeral key
 * pair, agrees a secret with the recipient's public key, hashes it into the GCM key and emits the
 * JSON with the nonce in front of ciphertext and tag. AdoptKey::Open does the reverse with a key
 * pair that is made lazily by pair(). A failed generation leaves that pair empty for the key's
 * life, so PublicKey gives "" and Open reports a seal for another key. Bodies that do not decode
 * as a sealed request, or carry an empty sealed, come back untouched.
 */
#include "nodelink/adopt.h"

#include <cstdint>

#include "base/encoding.h"
#include "base/json.h"
#include "base/json_record.h"
#include "nodelink/wire.h"

namespace tarvel::nodelink {
namespace {

struct SealedAdopt {
  std::int64_t v = 0;
  std::string epk;
  std::string sealed;
};

void jsonFields(base::JsonRecord& r, SealedAdopt& s) {
  r.Name("nodelink.sealedAdopt").Field("v", s.v).Field("epk", s.epk).Field("sealed", s.sealed);
}

// The GCM key is SHA-256 over the label, the shared secret, the ephemeral public key and the
// recipient's key in that order. sealAdopt and Open must feed the same four values in the same
// order, or no seal opens.
std::string adoptKey(std::string_view shared, std::string_view epk, std::string_view recipient) {
  base::Sha256Hasher h;
  h.Update(kAdoptLabel);
  h.Update(shared);
  h.Update(epk);
  h.Update(recipient);
  return h.Finish();
}

base::Error sealedForAnotherKey() { return base::Error::Code("sealed_for_another_key", std::string(kSealedForAnotherKey)); }

}  // namespace

// call_once runs the generation once even when many threads arrive together. A failed generation
// still uses up the once, so pair_ stays empty and every later call returns null.
const base::X25519KeyPair* AdoptKey::pair() const {
  std::call_once(once_, [this] {
    base::Result<base::X25519KeyPair> kp = base::X25519Generate();
    if (kp.ok()) pair_ = std::move(*kp);
  });
  return pair_ ? &*pair_ : nullptr;
}

std::string AdoptKey::PublicKey() const {
  const base::X25519KeyPair* kp = pair();
  return kp != nullptr ? base::Base64Encode(kp->public_key) : std::string();
}

base::Result<OpenedAdopt> AdoptKey::Open(std::string_view body) const {
  SealedAdopt req;
  base::JsonDecodeOptions opts;
  opts.first_value_only = false;  // trailing bytes make a body that is not a sealed request
  // A body that does not decode into SealedAdopt, or whose sealed is empty, passes through as a
  // plain request.
  if (!base::DecodeJson(body, req, opts).ok() || req.sealed.empty()) return OpenedAdopt{std::string(body), false};
  const base::X25519KeyPair* kp = pair();
  // With no key pair, nothing can have been sealed to this process, so the answer is the same as
  // for any foreign seal.
  if (kp == nullptr) return sealedForAnotherKey();
  base::Result<std::string> epk = base::Base64Decode(req.epk);
  base::Result<std::string> sealed = base::Base64Decode(req.sealed);
  if (!epk.ok() || !sealed.ok()) return base::Error::Code("bad_request", "bad sealed request");
  // A wrong, short or low-order epk says no more to the sender than a seal that does not
  // open: both come back as the one message.
  base::Result<std::string> shared = base::X25519SharedSecret(kp->private_key, *epk);
  // A sealed shorter than kGcmNonceSize cannot even hold the nonce; 11 bytes, for example, stops
  // here with the foreign-seal message.
  if (!shared.ok() || sealed->size() < base::kGcmNonceSize) return sealedForAnotherKey();
  std::string_view s = *sealed;
  // The first kGcmNonceSize bytes are the nonce and the rest is ciphertext plus tag. This
  // process's own public key stands in the recipient slot, matching the recipient that sealAdopt
  // hashed.
  base::Result<std::string> plain = base::AesGcmOpen(adoptKey(*shared, *epk, kp->public_key),
                                                     s.substr(0, base::kGcmNonceSize), s.substr(base::kGcmNonceSize),
                                                     kAdoptAAD);
  if (!plain.ok()) return sealedForAnotherKey();
  return OpenedAdopt{std::move(*plain), true};
}

const AdoptKey& processAdoptKey() {
  static const AdoptKey* key = new AdoptKey();  // lives until the process ends
  return *key;
}

std::string adoptPublicKey() { return processAdoptKey().PublicKey(); }

base::Result<OpenedAdopt> openAdopt(std::string_view body) { return processAdoptKey().Open(body); }

base::Result<std::string> sealAdopt(std::string_view recipientKey, std::string_view plain) {
  TRY(std::string recipient, base::Base64Decode(recipientKey));
  // Only 32-byte keys pass. The Base64 of "short" decodes to 5 bytes and fails here with this
  // message.
  if (recipient.size() != base::kX25519KeySize) return base::Error("adoption key must be 32 bytes");
  TRY(base::X25519KeyPair eph, base::X25519Generate());
  TRY(std::string shared, base::X25519SharedSecret(eph.private_key, recipient));
  TRY(std::string nonce, base::RandomBytes(base::kGcmNonceSize));
  // Each call draws a fresh ephemeral pair and nonce, so sealing the same plain twice gives a
  // different epk and sealed every time.
  TRY(std::string ct, base::AesGcmSeal(adoptKey(shared, eph.public_key, recipient), nonce, plain, kAdoptAAD));
  // Nonce and ciphertext go into one Base64 member, the layout Open splits at kGcmNonceSize.
  SealedAdopt out{1, base::Base64Encode(eph.public_key), base::Base64Encode(nonce + ct)};
  return base::ToJson(out);
}

}  // namespace tarvel::nodelink
