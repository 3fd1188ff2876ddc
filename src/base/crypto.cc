/*
 * Wraps OpenSSL's EVP interface for SHA-1 and SHA-256 hashing (one-shot and streaming), HMAC,
 * PBKDF2, random bytes, constant-time comparison, Ed25519 signing, X25519 key agreement and
 * AES-256-GCM. OpenSSL objects live in unique_ptr types whose deleters call the matching free
 * function, so every early return releases them. Key and nonce lengths are checked before OpenSSL
 * sees them and fail with code bad_key. Library failures become code crypto, and any GCM
 * authentication failure becomes auth_failed. Ed25519 private keys are the seed followed by the
 * public key, and each use checks that the halves agree.
 */
#include "base/crypto.h"

#include <cstring>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <fmt/format.h>

namespace tarvel::base {
namespace {

// Views the bytes as unsigned char for OpenSSL; no copy is made.
const unsigned char* u8(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* u8(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// Example: a 16-byte AES key gives code bad_key with the message "aes-256 key: bad length 16, want
// N", where N is kAes256KeySize.
Error lengthError(std::string_view what, std::size_t got, std::size_t want) {
  return Error::Code("bad_key", fmt::format("{}: bad length {}, want {}", what, got, want));
}

Error cryptoError(std::string_view what) {
  return Error::Code("crypto", fmt::format("{} failed", what));
}

// SHA-256 fetched once: OpenSSL's one-shot helpers look the algorithm up on every call,
// which costs more than hashing the few bytes of a session cookie.
const EVP_MD* fetchedSha256() {
  // If the fetch fails and returns null, HmacSha256 sees that and falls back to the one-shot HMAC.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);  // never freed
  return md;
}

// HMAC-SHA256 (RFC 2104) over the fetched digest, with one digest context per thread.
std::string hmacSha256(std::string_view key, std::string_view data) {
  constexpr std::size_t kBlock = 64;
  const EVP_MD* md = fetchedSha256();
  // thread_local: each thread reuses its own digest context across calls and never shares it with
  // another thread, so no lock is needed.
  thread_local std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  unsigned char k[kBlock] = {0};
  unsigned int len = 0;
  // A key longer than the 64-byte SHA-256 block is first hashed down to 32 bytes, and a shorter
  // key is copied as is. Either way k stays zero-padded to 64 bytes, as HMAC requires.
  if (key.size() > kBlock) {
    EVP_DigestInit_ex(ctx.get(), md, nullptr);
    EVP_DigestUpdate(ctx.get(), key.data(), key.size());
    EVP_DigestFinal_ex(ctx.get(), k, &len);
  } else {
    std::memcpy(k, key.data(), key.size());
  }
  unsigned char pad[kBlock];
  // The inner pass hashes (k xor ipad) followed by data; the outer pass below hashes (k xor opad)
  // followed by the inner digest.
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x36;
  unsigned char inner[EVP_MAX_MD_SIZE];
  EVP_DigestInit_ex(ctx.get(), md, nullptr);
  EVP_DigestUpdate(ctx.get(), pad, kBlock);
  EVP_DigestUpdate(ctx.get(), data.data(), data.size());
  EVP_DigestFinal_ex(ctx.get(), inner, &len);
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x5c;
  std::string out(kSha256Size, '\0');
  EVP_DigestInit_ex(ctx.get(), md, nullptr);
  EVP_DigestUpdate(ctx.get(), pad, kBlock);
  // len still holds the inner digest size from the previous Final, which is 32 bytes for SHA-256.
  EVP_DigestUpdate(ctx.get(), inner, len);
  EVP_DigestFinal_ex(ctx.get(), u8(out), &len);
  return out;
}

std::string hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  // Sized for the largest digest, then shrunk to the length HMAC reports, so one path serves SHA-1
  // (20 bytes) and SHA-256 (32 bytes).
  std::string out(EVP_MAX_MD_SIZE, '\0');
  unsigned int len = 0;
  // An empty key is a valid HMAC key; OpenSSL wants a non-null pointer for it.
  static const unsigned char kEmpty = 0;
  HMAC(md, key.empty() ? &kEmpty : u8(key), static_cast<int>(key.size()), u8(data), data.size(),
       u8(out), &len);
  out.resize(len);
  return out;
}

Result<std::string> rawPublic(EVP_PKEY* key) {
  // Ed25519 and X25519 public keys are both 32 bytes; any other length that OpenSSL reports is
  // treated as a failure.
  std::string pub(32, '\0');
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key, u8(pub), &len) != 1 || len != 32)
    return cryptoError("reading the public key");
  return pub;
}

}  // namespace

std::string Sha256(std::string_view data) {
  std::string out(kSha256Size, '\0');
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), u8(out), &len, EVP_sha256(), nullptr);
  return out;
}

std::string Sha1Hex(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  unsigned char sum[20];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), sum, &len, EVP_sha1(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // High nibble first, in lowercase, so the byte 0xab becomes "ab".
    out += kDigits[sum[i] >> 4];
    out += kDigits[sum[i] & 15];
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string sum = Sha256(data);
  std::string out;
  // 64 is the 32 digest bytes times two hex digits each.
  out.reserve(64);
  for (unsigned char c : sum) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

struct Sha256Hasher::Impl {
  MdCtxPtr ctx{EVP_MD_CTX_new()};
};

// The digest is set up once here; Update streams data into it and Finish writes the 32-byte
// result. Finish does not set the digest up again.
Sha256Hasher::Sha256Hasher() : impl_(std::make_unique<Impl>()) {
  EVP_DigestInit_ex(impl_->ctx.get(), EVP_sha256(), nullptr);
}
Sha256Hasher::~Sha256Hasher() = default;
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

void Sha256Hasher::Update(std::string_view data) {
  EVP_DigestUpdate(impl_->ctx.get(), data.data(), data.size());
}

std::string Sha256Hasher::Finish() {
  std::string out(kSha256Size, '\0');
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx.get(), u8(out), &len);
  return out;
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  // The fast path runs when SHA-256 was fetched once; otherwise the one-shot HMAC looks the digest
  // up on every call. Both paths give the same RFC 2104 result.
  return fetchedSha256() != nullptr ? hmacSha256(key, data) : hmac(EVP_sha256(), key, data);
}

std::string HmacSha1(std::string_view key, std::string_view data) {
  return hmac(EVP_sha1(), key, data);
}

Result<std::string> Pbkdf2Sha256(std::string_view password, std::string_view salt,
                                 int iterations, std::size_t key_len) {
  // Zero or negative iteration counts and an empty output are refused before OpenSSL is called,
  // with code bad_request.
  if (iterations < 1) return Error::Code("bad_request", "pbkdf2: iteration count must be positive");
  if (key_len == 0) return Error::Code("bad_request", "pbkdf2: key length must be positive");
  std::string out(key_len, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), u8(salt),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(),
                        static_cast<int>(key_len), u8(out)) != 1)
    return cryptoError("pbkdf2");
  return out;
}

void ReleaseThreadCrypto() { OPENSSL_thread_stop(); }

Result<std::string> RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  // When n is 0, RAND_bytes is skipped and an empty string is returned.
  if (n > 0 && RAND_bytes(u8(out), static_cast<int>(n)) != 1)
    return Error::Code("crypto", "reading the secure random source failed");
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Lengths are compared first in ordinary time; CRYPTO_memcmp then takes the same time wherever
  // the bytes differ.
  if (a.size() != b.size()) return false;
  // Two empty views compare equal without touching their data pointers, which may be null.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<Ed25519KeyPair> Ed25519FromSeed(std::string_view seed) {
  if (seed.size() != kEd25519SeedSize)
    return lengthError("ed25519 seed", seed.size(), kEd25519SeedSize);
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, u8(seed), seed.size()));
  if (!key) return cryptoError("making the ed25519 key");
  TRY(std::string pub, rawPublic(key.get()));
  Ed25519KeyPair pair;
  // The private key is stored as the seed followed by the public key, which is the layout
  // Ed25519PublicKey and Ed25519Sign expect.
  pair.private_key = std::string(seed) + pub;
  pair.public_key = std::move(pub);
  return pair;
}

Result<Ed25519KeyPair> Ed25519Generate() {
  TRY(std::string seed, RandomBytes(kEd25519SeedSize));
  return Ed25519FromSeed(seed);
}

Result<std::string> Ed25519PublicKey(std::string_view private_key) {
  if (private_key.size() != kEd25519PrivateKeySize)
    return lengthError("ed25519 private key", private_key.size(), kEd25519PrivateKeySize);
  // The public key is recomputed from the seed and compared with the stored half, so a key whose
  // halves disagree fails with bad_key.
  TRY(Ed25519KeyPair pair, Ed25519FromSeed(private_key.substr(0, kEd25519SeedSize)));
  if (!ConstantTimeEqual(pair.public_key, private_key.substr(kEd25519SeedSize)))
    return Error::Code("bad_key", "ed25519 private key: public half does not match the seed");
  return pair.public_key;
}

Result<std::string> Ed25519Sign(std::string_view private_key, std::string_view message) {
  if (private_key.size() != kEd25519PrivateKeySize)
    return lengthError("ed25519 private key", private_key.size(), kEd25519PrivateKeySize);
  // Checking the whole key first means a mismatched public half fails here, rather than yielding a
  // signature made from the seed alone.
  RETURN_IF_ERROR(Ed25519PublicKey(private_key));
  // Only the seed is given to OpenSSL, which derives the public key itself.
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, u8(private_key),
                                           kEd25519SeedSize));
  if (!key) return cryptoError("making the ed25519 key");
  MdCtxPtr ctx(EVP_MD_CTX_new());
  std::string sig(kEd25519SignatureSize, '\0');
  size_t len = sig.size();
  // Ed25519 signs the whole message, so the digest and engine arguments are null and
  // EVP_DigestSign does the work in one call.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), u8(sig), &len, u8(message), message.size()) != 1 ||
      len != kEd25519SignatureSize)
    return cryptoError("ed25519 signing");
  return sig;
}

bool Ed25519Verify(std::string_view public_key, std::string_view message,
                   std::string_view signature) {
  // Wrong sizes return false rather than an error, so callers see a single outcome for any bad
  // signature.
  if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize)
    return false;
  PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, u8(public_key),
                                          public_key.size()));
  if (!key) return false;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return false;
  return EVP_DigestVerify(ctx.get(), u8(signature), signature.size(), u8(message),
                          message.size()) == 1;
}

Result<X25519KeyPair> X25519Generate() {
  TRY(std::string priv, RandomBytes(kX25519KeySize));
  // The private key is just random bytes, because X25519 clamps the scalar itself when it is used.
  TRY(std::string pub, X25519PublicKey(priv));
  return X25519KeyPair{std::move(priv), std::move(pub)};
}

Result<std::string> X25519PublicKey(std::string_view private_key) {
  if (private_key.size() != kX25519KeySize)
    return lengthError("x25519 private key", private_key.size(), kX25519KeySize);
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, u8(private_key),
                                           private_key.size()));
  if (!key) return cryptoError("making the x25519 key");
  return rawPublic(key.get());
}

Result<std::string> X25519SharedSecret(std::string_view private_key,
                                       std::string_view peer_public_key) {
  if (private_key.size() != kX25519KeySize)
    return lengthError("x25519 private key", private_key.size(), kX25519KeySize);
  if (peer_public_key.size() != kX25519KeySize)
    return lengthError("x25519 public key", peer_public_key.size(), kX25519KeySize);
  PkeyPtr priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, u8(private_key),
                                            private_key.size()));
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u8(peer_public_key),
                                           peer_public_key.size()));
  if (!priv || !peer) return cryptoError("making the x25519 keys");
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
  std::string secret(kX25519KeySize, '\0');
  size_t len = secret.size();
  // Any derive failure, including a peer key that OpenSSL rejects, is reported as a bad peer
  // public key with code bad_key.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), u8(secret), &len) != 1 || len != kX25519KeySize)
    return Error::Code("bad_key", "x25519: bad peer public key");
  // OpenSSL already refuses an all-zero secret; keep the check here so the contract
  // does not depend on the library version.
  if (ConstantTimeEqual(secret, std::string(kX25519KeySize, '\0')))
    return Error::Code("bad_key", "x25519: bad peer public key");
  return secret;
}

Result<std::string> AesGcmSeal(std::string_view key, std::string_view nonce,
                               std::string_view plaintext, std::string_view aad) {
  if (key.size() != kAes256KeySize) return lengthError("aes-256 key", key.size(), kAes256KeySize);
  if (nonce.size() != kGcmNonceSize) return lengthError("gcm nonce", nonce.size(), kGcmNonceSize);
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  // The output is the ciphertext, which GCM makes the same length as the plaintext, followed by
  // the tag.
  std::string out(plaintext.size() + kGcmTagSize, '\0');
  int len = 0, total = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, u8(key), u8(nonce)) != 1)
    return cryptoError("aes-gcm setup");
  // AAD goes in with a null output buffer, which GCM treats as data that is authenticated but not
  // encrypted. Empty AAD or plaintext skips its Update call.
  if (!aad.empty() &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, u8(aad), static_cast<int>(aad.size())) != 1)
    return cryptoError("aes-gcm");
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), u8(out), &len, u8(plaintext),
                          static_cast<int>(plaintext.size())) != 1)
      return cryptoError("aes-gcm");
    total = len;
  }
  // GCM writes nothing at Final, so total stays the plaintext length and the tag lands right after
  // the ciphertext.
  if (EVP_EncryptFinal_ex(ctx.get(), u8(out) + total, &len) != 1) return cryptoError("aes-gcm");
  total += len;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize, u8(out) + total) != 1)
    return cryptoError("aes-gcm");
  return out;
}

Result<std::string> AesGcmOpen(std::string_view key, std::string_view nonce,
                               std::string_view sealed, std::string_view aad) {
  if (key.size() != kAes256KeySize) return lengthError("aes-256 key", key.size(), kAes256KeySize);
  if (nonce.size() != kGcmNonceSize) return lengthError("gcm nonce", nonce.size(), kGcmNonceSize);
  const Error auth_failed = Error::Code("auth_failed", "cipher: message authentication failed");
  // Input shorter than a tag cannot be a valid message, so it fails like any forgery rather than
  // as a length error.
  if (sealed.size() < kGcmTagSize) return auth_failed;
  std::string_view body = sealed.substr(0, sealed.size() - kGcmTagSize);
  // Copied because SET_TAG takes a non-const pointer.
  std::string tag(sealed.substr(body.size()));
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  std::string out(body.size(), '\0');
  int len = 0, total = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, u8(key), u8(nonce)) != 1)
    return cryptoError("aes-gcm setup");
  if (!aad.empty() &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, u8(aad), static_cast<int>(aad.size())) != 1)
    return auth_failed;
  if (!body.empty()) {
    if (EVP_DecryptUpdate(ctx.get(), u8(out), &len, u8(body), static_cast<int>(body.size())) != 1)
      return auth_failed;
    total = len;
  }
  // The expected tag must be set before DecryptFinal checks it. On a mismatch the decrypted bytes
  // in out are dropped along with the error.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize, u8(tag)) != 1)
    return auth_failed;
  if (EVP_DecryptFinal_ex(ctx.get(), u8(out) + total, &len) != 1) return auth_failed;
  out.resize(total + len);
  return out;
}

// Each context keeps the key that New set; each message only supplies a fresh nonce and restarts
// the GCM state.
struct AesGcmKey::Ctx {
  CipherCtxPtr seal;
  CipherCtxPtr open;
};

AesGcmKey::AesGcmKey(std::unique_ptr<Ctx> c) : c_(std::move(c)) {}
AesGcmKey::AesGcmKey(AesGcmKey&&) noexcept = default;
AesGcmKey& AesGcmKey::operator=(AesGcmKey&&) noexcept = default;
AesGcmKey::~AesGcmKey() = default;

Result<AesGcmKey> AesGcmKey::New(std::string_view key) {
  if (key.size() != kAes256KeySize) return lengthError("aes-256 key", key.size(), kAes256KeySize);
  auto c = std::make_unique<Ctx>();
  c->seal.reset(EVP_CIPHER_CTX_new());
  c->open.reset(EVP_CIPHER_CTX_new());
  // The key schedule is computed here once; each message then only sets its nonce.
  if (!c->seal || !c->open ||
      EVP_EncryptInit_ex(c->seal.get(), EVP_aes_256_gcm(), nullptr, u8(key), nullptr) != 1 ||
      EVP_DecryptInit_ex(c->open.get(), EVP_aes_256_gcm(), nullptr, u8(key), nullptr) != 1)
    return cryptoError("aes-gcm setup");
  return AesGcmKey(std::move(c));
}

// The parts are encrypted in order as one plaintext, with no AAD. out must hold the sum of their
// sizes plus kGcmTagSize bytes, and the tag goes right after the ciphertext.
Status AesGcmKey::Seal(std::string_view nonce, std::span<const std::string_view> parts, char* out) {
  if (nonce.size() != kGcmNonceSize) return lengthError("gcm nonce", nonce.size(), kGcmNonceSize);
  EVP_CIPHER_CTX* ctx = c_->seal.get();
  auto* dst = reinterpret_cast<unsigned char*>(out);
  int len = 0;
  // Setting only the nonce starts a fresh GCM message on the key schedule that New prepared.
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, u8(nonce)) != 1) return cryptoError("aes-gcm setup");
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (EVP_EncryptUpdate(ctx, dst, &len, u8(part), static_cast<int>(part.size())) != 1)
      return cryptoError("aes-gcm");
    // dst moves on by what each Update wrote, so the ciphertexts of consecutive parts sit back to
    // back.
    dst += len;
  }
  if (EVP_EncryptFinal_ex(ctx, dst, &len) != 1) return cryptoError("aes-gcm");
  dst += len;
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kGcmTagSize, dst) != 1) return cryptoError("aes-gcm");
  return Ok();
}

// Decrypts in place: p holds the ciphertext followed by the tag, and n counts both. On success the
// first n minus kGcmTagSize bytes of p are plaintext.
Status AesGcmKey::Open(std::string_view nonce, char* p, std::size_t n) {
  if (nonce.size() != kGcmNonceSize) return lengthError("gcm nonce", nonce.size(), kGcmNonceSize);
  const Error auth_failed = Error::Code("auth_failed", "cipher: message authentication failed");
  if (n < kGcmTagSize) return auth_failed;
  std::size_t body = n - kGcmTagSize;
  auto* buf = reinterpret_cast<unsigned char*>(p);
  EVP_CIPHER_CTX* ctx = c_->open.get();
  int len = 0, total = 0;
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, u8(nonce)) != 1) return cryptoError("aes-gcm setup");
  if (body > 0) {
    // The input and output pointers are the same buffer, and EVP accepts that when they coincide
    // exactly.
    if (EVP_DecryptUpdate(ctx, buf, &len, buf, static_cast<int>(body)) != 1) return auth_failed;
    total = len;
  }
  // On failure p already holds plaintext that was never authenticated, so callers must go by the
  // returned status and not by the bytes.
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kGcmTagSize, buf + body) != 1 ||
      EVP_DecryptFinal_ex(ctx, buf + total, &len) != 1)
    return auth_failed;
  return Ok();
}

}  // namespace tarvel::base
