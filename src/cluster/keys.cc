// The node key, the Home secret and its rotation; signing, sealing and key derivation.
#include <charconv>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "cluster/store.h"

namespace tarvel::cluster {
namespace {

// Domain-separation texts; every node of a Home must use the same ones.
constexpr std::string_view kBodyLabel = "tarvel-node-body-v1\n";    // 20 bytes
// The derivation label for DeriveKey.
constexpr std::string_view kDeriveLabel = "tarvel-node-kdf-v1\n";
constexpr std::string_view kBoxLabel = "tarvel-rekey-v1\n";         // 16 bytes
constexpr std::string_view kBoxTag = "rekey";                      // associated data

// After a rotation, the previous secret is still used to sign for 60 seconds and still accepted
// for 150. Nodes that have not yet opened their box can keep verifying during that time.
constexpr auto kSignOld = std::chrono::seconds(60);
constexpr auto kAcceptOld = std::chrono::seconds(150);
// Signed times may differ from this node's clock by up to 120 seconds either way.
constexpr auto kMaxSkew = std::chrono::seconds(120);

base::Result<std::string> newSecret() {
  TRY(std::string b, base::RandomBytes(32));
  return base::HexEncode(b);
}

// HMAC-SHA256 over node, time and body joined by newlines, hex-encoded. Sign and Verify must build
// the message the same way.
std::string mac(std::string_view key, std::string_view node, std::string_view time, std::string_view body) {
  std::string msg;
  msg.reserve(node.size() + time.size() + body.size() + 2);
  msg.append(node).append("\n").append(time).append("\n").append(body);
  return base::HexEncode(base::HmacSha256(key, msg));
}

// The AES-GCM key for Seal and Open: SHA-256 of the label followed by the secret.
std::string bodyKey(std::string_view secret) {
  std::string in(kBodyLabel);
  in.append(secret);
  return base::Sha256(in);
}

// Hashes the label, the shared secret, the ephemeral public key and the recipient's public key
// together. The box key is then tied to both public keys as well as the agreement.
std::string boxKey(std::string_view shared, std::string_view epk, std::string_view recipient) {
  base::Sha256Hasher h;
  h.Update(kBoxLabel);
  h.Update(shared);
  h.Update(epk);
  h.Update(recipient);
  return h.Finish();
}

// The box of secret for the node whose public key is kx (standard Base64).
base::Result<std::string> sealTo(std::string_view kx, std::string_view secret) {
  TRY(std::string recipient, base::Base64Decode(kx));
  TRY(base::X25519KeyPair eph, base::X25519Generate());
  TRY(std::string shared, base::X25519SharedSecret(eph.private_key, recipient));
  TRY(std::string nonce, base::RandomBytes(base::kGcmNonceSize));
  TRY(std::string ct, base::AesGcmSeal(boxKey(shared, eph.public_key, recipient), nonce, secret, kBoxTag));
  // Layout: ephemeral public key, nonce, then ciphertext with tag, all Base64-encoded together.
  return base::Base64Encode(eph.public_key + nonce + ct);
}

// A decimal 64-bit integer with an optional sign.
std::optional<std::int64_t> parseUnix(std::string_view s) {
  // One leading plus is dropped because std::from_chars does not accept it; for example "+42"
  // gives 42.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  std::string_view digits = !s.empty() && s[0] == '-' ? s.substr(1) : s;
  // The digit check rejects empty input, a lone sign, "+-" forms other than one plus before a
  // minus, spaces and other text. from_chars then rejects values that overflow 64 bits.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// Loads or creates the node key and publishes its public key in this node's record. Returns true
// only when that record's kx changed and got a new version. Failures and an unchanged key both
// return false.
bool Store::loadNodeKeyLocked(bool create) {
  std::string keyPath = base::JoinPath(dir_, "node_key");
  if (base::Result<std::string> text = base::ReadFile(keyPath); text.ok()) {
    base::Result<std::string> raw = base::Base64Decode(*text);
    // A file that fails to decode, has the wrong size or gives no public key is ignored; with
    // create set, it is then replaced by a new key.
    if (raw.ok() && raw->size() == base::kX25519KeySize && base::X25519PublicKey(*raw).ok()) nodeKey_ = *raw;
  }
  if (!nodeKey_) {
    if (!create) return false;
    base::Result<base::X25519KeyPair> kp = base::X25519Generate();
    if (!kp.ok()) return false;
    // The new key is stored durably before it is used, so a restart finds the same key.
    if (!base::WriteFileDurable(keyPath, base::Base64Encode(kp->private_key)).ok()) return false;
    nodeKey_ = kp->private_key;
  }
  base::Result<std::string> pub = base::X25519PublicKey(*nodeKey_);
  Node* self = findLocked(st_.self);
  if (!pub.ok() || self == nullptr) return false;
  std::string kx = base::Base64Encode(*pub);
  if (self->kx == kx) return false;
  Version v = stampLocked();
  self->kx = kx;
  self->v = v;
  return true;
}

base::Result<std::string> Store::openBoxLocked(std::string_view box) const {
  if (!nodeKey_) return base::Error("no node key");
  base::Result<std::string> raw = base::Base64Decode(box);
  // 44 bytes is the smallest input holding the 32-byte ephemeral key and the 12-byte nonce that
  // the offsets below read, matching sealTo's layout.
  if (!raw.ok() || raw->size() < 44) return base::Error("bad box");
  std::string_view b = *raw;
  std::string_view epk = b.substr(0, 32);
  TRY(std::string shared, base::X25519SharedSecret(*nodeKey_, epk));
  TRY(std::string self, base::X25519PublicKey(*nodeKey_));
  return base::AesGcmOpen(boxKey(shared, epk, self), b.substr(32, 12), b.substr(44), kBoxTag);
}

base::Result<std::string> Store::OpenBox(std::string_view box) const {
  std::lock_guard<std::mutex> l(mu_);
  return openBoxLocked(box);
}

base::Status Store::writeSecretLocked(const std::string& secret) {
  return base::WriteFileDurable(base::JoinPath(dir_, "cluster_secret"), secret);
}

base::Status Store::installSecretLocked(const std::string& secret, std::int64_t epoch) {
  // The secret is written before memory changes; a failed write leaves the current secrets as they
  // were.
  RETURN_IF_ERROR(writeSecretLocked(secret));
  prevSecret_ = secret_;
  secret_ = secret;
  base::Time t = now();
  // Both windows count from the install time on this node.
  signOldUntil_ = t.Add(kSignOld);
  acceptOldUntil_ = t.Add(kAcceptOld);
  st_.secretEpoch = epoch;
  return base::Ok();
}

void Store::applyRekeyLocked() {
  // Only a rekey for a later epoch than the installed one is opened. A missing box or a bad or
  // short secret is ignored, and so is a failure to install.
  if (!st_.rekey || st_.rekey->epoch <= st_.secretEpoch) return;
  auto box = st_.rekey->boxes.find(st_.self);
  if (box == st_.rekey->boxes.end()) return;
  base::Result<std::string> secret = openBoxLocked(box->second);
  if (!secret.ok() || secret->size() < 32) return;
  (void)installSecretLocked(*secret, st_.rekey->epoch);
}

std::optional<std::string> Store::signingSecretLocked() const {
  // The previous secret is used only while now is before signOldUntil_.
  if (prevSecret_ && now().Sub(signOldUntil_) < base::Duration::zero()) return prevSecret_;
  return secret_;
}

std::vector<std::string> Store::acceptedSecretsLocked() const {
  std::vector<std::string> out;
  // The current secret is tried first.
  if (secret_) out.push_back(*secret_);
  if (prevSecret_ && now().Sub(acceptOldUntil_) < base::Duration::zero()) out.push_back(*prevSecret_);
  return out;
}

std::int64_t Store::SecretEpoch() const {
  std::lock_guard<std::mutex> l(mu_);
  return st_.secretEpoch;
}

std::pair<std::int64_t, base::Status> Store::RotateSecret() {
  std::lock_guard<std::mutex> l(mu_);
  // Returns epoch 0 with no error when there is no secret or this node is alone in its Home.
  if (!secret_ || standaloneLocked()) return {0, base::Ok()};
  for (const Node& n : st_.nodes)
    if (!n.removed && n.kx.empty())
      return {0, base::Error("a node of this Home has no node key yet (an older version): the secret was not changed")};
  base::Result<std::string> secret = newSecret();
  if (!secret.ok()) return {0, secret.error()};
  std::map<std::string, std::string> boxes;
  // A box is sealed for every live node, this one included, using each node's published public
  // key.
  for (const Node& n : st_.nodes) {
    if (n.removed) continue;
    base::Result<std::string> box = sealTo(n.kx, *secret);
    if (!box.ok()) return {0, box.error()};
    boxes[n.id] = *box;
  }
  Version v = stampLocked();
  std::int64_t epoch = st_.secretEpoch + 1;
  st_.rekey = RekeyRecord{epoch, st_.self, std::move(boxes), v};
  // Installed locally before saving, so this node signs with the old secret for kSignOld while the
  // others open their boxes.
  if (base::Status st = installSecretLocked(*secret, epoch); !st.ok()) return {0, st};
  return {epoch, saveDurableLocked()};
}

std::optional<Signature> Store::Sign(std::string_view body) const {
  std::lock_guard<std::mutex> l(mu_);
  std::optional<std::string> key = signingSecretLocked();
  if (!key) return std::nullopt;
  // The decimal Unix seconds, the form parseUnix accepts.
  std::string time = std::to_string(now().sec);
  return Signature{st_.self, time, mac(*key, st_.self, time, body)};
}

base::Status Store::Verify(std::string_view node, std::string_view time, std::string_view sig,
                           std::string_view body) const {
  std::lock_guard<std::mutex> l(mu_);
  if (!secret_) return base::Error("this node is not in a Home with other nodes");
  std::optional<std::int64_t> unix = parseUnix(time);
  if (!unix) return base::Error("bad time");
  // The skew is signed: a positive value is a message from the past, a negative one from the
  // future.
  base::Duration skew = now().Sub(base::Time::Unix(*unix));  // saturated, never overflows
  if (skew > kMaxSkew || skew < -kMaxSkew) return base::Error("stale or future message");
  bool match = false;
  // All accepted secrets are compared in constant time, without stopping at the first match.
  for (const std::string& key : acceptedSecretsLocked())
    if (base::ConstantTimeEqual(sig, mac(key, node, time, body))) match = true;
  if (!match) return base::Error("bad signature");
  const Node* n = findLocked(node);
  // The removed check comes after the signature check. A node without a record is only warned
  // about and still accepted.
  if (n != nullptr && n->removed) return base::Error("that node was removed from this Home");
  if (n == nullptr) log_.Warn("cluster: a signed request from an unknown node", {{"node", std::string(node)}});
  // A signature is accepted once: a copy sent again within the window is a replay.
  base::Time t = now();
  // Entries older than kReplayMemory are pruned on every call, so seenSigs_ holds only recent
  // signatures.
  for (auto it = seenSigs_.begin(); it != seenSigs_.end();) {
    if (t.Sub(it->second) >= kReplayMemory) it = seenSigs_.erase(it);
    else ++it;
  }
  // The key joins node, time and signature, so the same signature with another time or node counts
  // separately.
  std::string key = std::string(node) + "\n" + std::string(time) + "\n" + std::string(sig);
  if (!seenSigs_.emplace(std::move(key), t).second) return base::Error("replayed message");
  return base::Ok();
}

base::Result<std::string> Store::Seal(std::string_view plain) const {
  std::optional<std::string> secret;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Only the secret is copied under the lock; the encryption runs without it.
    secret = signingSecretLocked();
  }
  if (!secret) return base::Error("no Home secret");
  TRY(std::string nonce, base::RandomBytes(base::kGcmNonceSize));
  TRY(std::string ct, base::AesGcmSeal(bodyKey(*secret), nonce, plain));
  // The output is the nonce followed by ciphertext and tag; Open splits it at kGcmNonceSize.
  return nonce + ct;
}

base::Result<std::string> Store::Open(std::string_view sealed) const {
  std::vector<std::string> secrets;
  {
    std::lock_guard<std::mutex> l(mu_);
    secrets = acceptedSecretsLocked();
  }
  base::Error last("no Home secret");
  for (const std::string& secret : secrets) {
    // The length check sits inside the loop. With no accepted secrets, even short input gets "no
    // Home secret".
    if (sealed.size() < base::kGcmNonceSize) return base::Error("short message");
    base::Result<std::string> plain =
        base::AesGcmOpen(bodyKey(secret), sealed.substr(0, base::kGcmNonceSize), sealed.substr(base::kGcmNonceSize));
    if (plain.ok()) return plain;
    // When every secret fails, the last secret's error is returned.
    last = plain.error();
  }
  return last;
}

std::optional<std::string> Store::DeriveKey(std::string_view label, const std::vector<std::string>& parts) const {
  std::optional<std::string> secret;
  {
    std::lock_guard<std::mutex> l(mu_);
    secret = signingSecretLocked();
  }
  if (!secret) return std::nullopt;
  std::string msg(kDeriveLabel);
  msg.append(label).append("\n");
  // Each part is preceded by its length as four big-endian bytes, so parts cannot run together.
  // For example, "ab","c" gives 00 00 00 02 'a' 'b' 00 00 00 01 'c', which differs from "a","bc".
  for (const std::string& p : parts) {
    std::uint32_t n = static_cast<std::uint32_t>(p.size());
    msg.push_back(static_cast<char>(n >> 24));
    msg.push_back(static_cast<char>(n >> 16));
    msg.push_back(static_cast<char>(n >> 8));
    msg.push_back(static_cast<char>(n));
    msg.append(p);
  }
  // Returns the HMAC as returned by HmacSha256, not hex-encoded as mac does. The key is the
  // signing secret, so it changes with rotation after kSignOld.
  return base::HmacSha256(*secret, msg);
}

}  // namespace tarvel::cluster
