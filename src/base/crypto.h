// Cryptographic primitives of the hub and the tool: SHA-256, HMAC, PBKDF2, Ed25519,
// X25519, AES-256-GCM, secure random bytes and constant-time comparison. Everything
// works on byte strings held in std::string, so keys, digests and signatures travel
// through the same type as file contents and network bodies.
//
// Key and signature forms follow the ones the plugin format and the cluster store:
// an Ed25519 private key is 64 bytes, the 32-byte seed followed by the 32-byte public
// key; X25519 keys are the raw 32 bytes; a sealed AES-GCM message is the ciphertext
// followed by the 16-byte tag. A key, nonce or signature of the wrong length is an
// error (or, for Verify, a plain false), never a crash.
//
// Thread-safe: every function may be called from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tarvel::base {

inline constexpr std::size_t kSha256Size = 32;
inline constexpr std::size_t kEd25519SeedSize = 32;
inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519PrivateKeySize = 64;
inline constexpr std::size_t kEd25519SignatureSize = 64;
inline constexpr std::size_t kX25519KeySize = 32;
inline constexpr std::size_t kAes256KeySize = 32;
inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;

// The 32-byte SHA-256 digest of data.
std::string Sha256(std::string_view data);
// The digest as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view data);
// The SHA-1 digest as 40 lower-case hex digits (names only, never for security).
std::string Sha1Hex(std::string_view data);

// SHA-256 over data given in pieces. Finish may be called once; the hasher is then spent.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;

  void Update(std::string_view data);
  // The 32-byte digest of everything given so far.
  std::string Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// HMAC-SHA256 (32 bytes) and HMAC-SHA1 (20 bytes) of data under key; any key length.
std::string HmacSha256(std::string_view key, std::string_view data);
std::string HmacSha1(std::string_view key, std::string_view data);

// PBKDF2 with HMAC-SHA256. Fails only for an iteration count below 1 or a key length of 0.
Result<std::string> Pbkdf2Sha256(std::string_view password, std::string_view salt,
                                 int iterations, std::size_t key_len);

// n bytes from the operating system's secure random source.
Result<std::string> RandomBytes(std::size_t n);
// Frees what the cipher library keeps for the calling thread (its random generator and
// error queue). A thread that ends while the program goes on frees it on its way out
// anyway; a pool's worker calls this before it counts itself gone, so that nothing of
// it is left once the pool has stopped.
void ReleaseThreadCrypto();

// Compares in time that depends only on the lengths; strings of different lengths are unequal.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

struct Ed25519KeyPair {
  std::string private_key;  // 64 bytes: seed then public key
  std::string public_key;   // 32 bytes
};

// A fresh key pair from the secure random source.
Result<Ed25519KeyPair> Ed25519Generate();
// The key pair of a 32-byte seed.
Result<Ed25519KeyPair> Ed25519FromSeed(std::string_view seed);
// The public key of a 64-byte private key, derived again from its seed. A private key
// whose second half does not match its seed is refused, since signing with it would
// produce signatures that no one can verify.
Result<std::string> Ed25519PublicKey(std::string_view private_key);
// The 64-byte signature of message under a 64-byte private key.
Result<std::string> Ed25519Sign(std::string_view private_key, std::string_view message);
// True only for a valid 64-byte signature under a 32-byte public key.
bool Ed25519Verify(std::string_view public_key, std::string_view message,
                   std::string_view signature);

struct X25519KeyPair {
  std::string private_key;  // 32 bytes
  std::string public_key;   // 32 bytes
};

Result<X25519KeyPair> X25519Generate();
// The public key of a 32-byte private key.
Result<std::string> X25519PublicKey(std::string_view private_key);
// The 32-byte shared secret; fails for keys of the wrong length and for a peer key of
// low order (an all-zero secret).
Result<std::string> X25519SharedSecret(std::string_view private_key,
                                       std::string_view peer_public_key);

// AES-256-GCM with a 12-byte nonce: the ciphertext followed by the 16-byte tag.
Result<std::string> AesGcmSeal(std::string_view key, std::string_view nonce,
                               std::string_view plaintext, std::string_view aad = {});
// Opens what AesGcmSeal made. A wrong key, nonce, associated data or any changed byte
// fails with "cipher: message authentication failed" (code "auth_failed").
Result<std::string> AesGcmOpen(std::string_view key, std::string_view nonce,
                               std::string_view sealed, std::string_view aad = {});

// AES-256-GCM under one key that is set up once, for many messages in a row (a
// connection's frames): the same bytes as AesGcmSeal and AesGcmOpen without their
// per-message set-up. Not thread-safe: one per direction, used under its owner's lock.
class AesGcmKey {
 public:
  // "aes-256 key" length error when key is not 32 bytes.
  static Result<AesGcmKey> New(std::string_view key);
  AesGcmKey(AesGcmKey&&) noexcept;
  AesGcmKey& operator=(AesGcmKey&&) noexcept;
  ~AesGcmKey();

  // Seals the concatenation of parts into out, which has room for their size plus the
  // 16-byte tag: the ciphertext, then the tag. out may be the memory of the parts
  // themselves (sealing in place). At most 2 GiB in all.
  Status Seal(std::string_view nonce, std::span<const std::string_view> parts, char* out);
  // Opens the n sealed bytes at p in place: the n - 16 bytes of plaintext replace the
  // ciphertext. Fails as AesGcmOpen does, leaving p's bytes unspecified.
  Status Open(std::string_view nonce, char* p, std::size_t n);

 private:
  struct Ctx;
  explicit AesGcmKey(std::unique_ptr<Ctx> c);
  std::unique_ptr<Ctx> c_;
};

}  // namespace tarvel::base
