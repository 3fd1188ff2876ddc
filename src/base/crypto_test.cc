/*
 * Tests the crypto primitives against published vectors, against each other and against the
 * openssl command-line tool acting as an outside verifier. Most checks compare a result, turned to
 * hex with HexEncode, against a hex literal decoded with unhex, so a mismatch shows as two hex
 * strings. The tests also pin the failure side: keys, nonces and signatures of the wrong length
 * must come back as errors with code "bad_key" or as false from Verify, and changed sealed data
 * must fail with code "auth_failed".
 */
#include "base/crypto.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace tarvel::base {
namespace {

// Only for literals known to be valid hex of even length, since the result is taken with value()
// without checking ok().
std::string unhex(std::string_view h) { return HexDecode(h).value(); }

TEST(Crypto, DigestsMatchPublishedVectors) {
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Three Updates, one of them empty, must give the digest of the whole input, so Update appends
  // and an empty piece changes nothing.
  Sha256Hasher h;
  h.Update("a");
  h.Update("");
  h.Update("bc");
  EXPECT_EQ(HexEncode(h.Finish()), Sha256Hex("abc"));
  // RFC 4231 case 2 and RFC 2202 case 2.
  EXPECT_EQ(HexEncode(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(HexEncode(HmacSha1("Jefe", "what do ya want for nothing?")),
            "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  EXPECT_EQ(HmacSha256("", "x").size(), 32u);
}

TEST(Crypto, Pbkdf2) {
  EXPECT_EQ(HexEncode(*Pbkdf2Sha256("password", "salt", 1, 32)),
            "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b");
  EXPECT_EQ(HexEncode(*Pbkdf2Sha256("password", "salt", 4096, 32)),
            "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a");
  // An iteration count of 0 and a key length of 0 are the two refused inputs.
  EXPECT_FALSE(Pbkdf2Sha256("p", "s", 0, 32).ok());
  EXPECT_FALSE(Pbkdf2Sha256("p", "s", 1, 0).ok());
}

TEST(Crypto, RandomAndConstantTimeCompare) {
  auto a = RandomBytes(32), b = RandomBytes(32);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 32u);
  // Two equal 32-byte draws would mean the source repeats; for a working source the chance is
  // 2^-256.
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  // Empty strings have equal lengths and no bytes to differ, so they are equal; "ab" differs from
  // "abc" by length alone.
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
}

// RFC 8032, test 1.
constexpr char kSeed[] = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr char kPub[] = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr char kSig[] =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
    "b46bd25bf5f0595bbe24655141438e7a100b";

TEST(Ed25519, KnownVectorAndPrivateForm) {
  auto pair = Ed25519FromSeed(unhex(kSeed));
  ASSERT_TRUE(pair.ok());
  EXPECT_EQ(HexEncode(pair->public_key), kPub);
  // The private form is the seed followed by the public key, so its hex is the two 64-digit
  // constants joined.
  EXPECT_EQ(HexEncode(pair->private_key), std::string(kSeed) + kPub);
  EXPECT_EQ(*Ed25519PublicKey(pair->private_key), pair->public_key);
  // Ed25519 signing is deterministic, so the empty message under this seed must give the published
  // signature byte for byte.
  EXPECT_EQ(HexEncode(*Ed25519Sign(pair->private_key, "")), kSig);
  EXPECT_TRUE(Ed25519Verify(pair->public_key, "", unhex(kSig)));
  EXPECT_FALSE(Ed25519Verify(pair->public_key, "x", unhex(kSig)));
}

TEST(Ed25519, WrongLengthsAreErrorsNotCrashes) {
  auto pair = Ed25519Generate().value();
  std::string sig = Ed25519Sign(pair.private_key, "m").value();
  EXPECT_TRUE(Ed25519Verify(pair.public_key, "m", sig));
  // Signatures of 63 and 65 bytes and a 31-byte public key must give false rather than read out of
  // range.
  EXPECT_FALSE(Ed25519Verify(pair.public_key, "m", sig.substr(0, 63)));
  EXPECT_FALSE(Ed25519Verify(pair.public_key, "m", sig + "x"));
  EXPECT_FALSE(Ed25519Verify(pair.public_key.substr(0, 31), "m", sig));
  EXPECT_FALSE(Ed25519Verify("", "m", ""));
  std::string tampered = sig;
  tampered[10] ^= 1;
  EXPECT_FALSE(Ed25519Verify(pair.public_key, "m", tampered));

  auto short_key = Ed25519Sign(pair.private_key.substr(0, 32), "m");
  ASSERT_FALSE(short_key.ok());
  EXPECT_EQ(short_key.error().message(), "ed25519 private key: bad length 32, want 64");
  EXPECT_EQ(short_key.error().code(), "bad_key");
  EXPECT_FALSE(Ed25519FromSeed("short").ok());
  EXPECT_FALSE(Ed25519PublicKey(std::string(65, 'a')).ok());
  std::string mismatched = pair.private_key;
  // Byte 40 lies in the public-key half (bytes 32 to 63), so the stored public key no longer
  // matches the seed and Sign refuses it.
  mismatched[40] ^= 1;
  EXPECT_FALSE(Ed25519Sign(mismatched, "m").ok());
}

// openssl, as an outside peer, verifies a signature made here.
TEST(Ed25519, OpenSslVerifiesOurSignature) {
  auto dir = std::filesystem::temp_directory_path() /
             ("ed25519-" + HexEncode(RandomBytes(6).value()));
  std::filesystem::create_directories(dir);
  auto pair = Ed25519Generate().value();
  std::string msg = "plugin package bytes";
  // The fixed bytes put before the raw 32-byte key form the DER public-key file that openssl pkey
  // reads with -inform DER.
  std::string spki = unhex("302a300506032b6570032100") + pair.public_key;
  auto write = [&](const char* name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
  };
  write("pub.der", spki);
  write("msg", msg);
  write("sig", Ed25519Sign(pair.private_key, msg).value());
  // pkey converts the DER key to PEM, then pkeyutl verifies the message itself (-rawin, as Ed25519
  // signs the message, not a digest); the shell returns 0 only when both steps succeed.
  std::string cmd = "cd " + dir.string() +
                    " && openssl pkey -pubin -inform DER -in pub.der -out pub.pem 2>/dev/null"
                    " && openssl pkeyutl -verify -pubin -inkey pub.pem -rawin -in msg -sigfile sig"
                    " >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  // One extra byte in the message must make openssl refuse, showing the first check did not pass
  // by default.
  write("msg", msg + "!");
  EXPECT_NE(std::system(cmd.c_str()), 0);
  std::filesystem::remove_all(dir);
}

TEST(X25519, Rfc7748AgreementAndBadKeys) {
  // The two private keys of the RFC 7748 agreement example; each public key and the shared secret
  // are checked against the published values.
  std::string alice = unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  std::string bob = unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(HexEncode(*X25519PublicKey(alice)),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  std::string bob_pub = X25519PublicKey(bob).value();
  EXPECT_EQ(HexEncode(bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  EXPECT_EQ(HexEncode(*X25519SharedSecret(alice, bob_pub)), shared);
  // Agreement is symmetric: Bob with Alice's public key reaches the same secret as Alice with
  // Bob's.
  EXPECT_EQ(HexEncode(*X25519SharedSecret(bob, *X25519PublicKey(alice))), shared);

  auto fresh = X25519Generate().value();
  EXPECT_EQ(*X25519PublicKey(fresh.private_key), fresh.public_key);
  EXPECT_FALSE(X25519SharedSecret(alice, bob_pub.substr(1)).ok());
  EXPECT_FALSE(X25519SharedSecret("short", bob_pub).ok());
  // A low-order point gives an all-zero secret, which must be refused.
  auto low = X25519SharedSecret(alice, std::string(32, '\0'));
  ASSERT_FALSE(low.ok());
  EXPECT_EQ(low.error().code(), "bad_key");
}

TEST(AesGcm, KnownVectorsAndTampering) {
  std::string key(32, '\0'), nonce(12, '\0');
  // NIST GCM test cases 13 and 14.
  EXPECT_EQ(HexEncode(*AesGcmSeal(key, nonce, "")), "530f8afbc74536b9a963b4f1c4cb738b");
  // With an all-zero key and nonce, the empty plaintext seals to the 16-byte tag alone, and 16
  // zero bytes seal to 16 bytes of ciphertext followed by the tag.
  EXPECT_EQ(HexEncode(*AesGcmSeal(key, nonce, std::string(16, '\0'))),
            "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");

  key = RandomBytes(32).value();
  nonce = RandomBytes(12).value();
  std::string sealed = AesGcmSeal(key, nonce, "secret home data", "aad").value();
  EXPECT_EQ(*AesGcmOpen(key, nonce, sealed, "aad"), "secret home data");
  auto expectAuthFailure = [](const Result<std::string>& r) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "cipher: message authentication failed");
    EXPECT_EQ(r.error().code(), "auth_failed");
  };
  expectAuthFailure(AesGcmOpen(key, nonce, sealed, "other"));
  std::string flipped = sealed;
  flipped[0] ^= 1;
  expectAuthFailure(AesGcmOpen(key, nonce, flipped, "aad"));
  // A 10-byte input is shorter than the 16-byte tag and must still fail as an authentication
  // failure, not as a length error.
  expectAuthFailure(AesGcmOpen(key, nonce, sealed.substr(0, 10), "aad"));
  EXPECT_EQ(AesGcmSeal(key.substr(1), nonce, "x").error().code(), "bad_key");
  EXPECT_EQ(AesGcmOpen(key, nonce.substr(1), sealed).error().code(), "bad_key");
}

// A key set up once seals and opens message after message exactly as the one-shot
// calls do, whether the message comes in pieces or is sealed and opened in place, and a
// failed open leaves the key usable for the next message.
TEST(AesGcm, KeySetUpOnceMatchesOneShot) {
  std::string raw = RandomBytes(32).value();
  AesGcmKey key = AesGcmKey::New(raw).value();
  // Each message gets the same 18-byte tail, giving lengths 18, 19 and 70018.
  for (std::string msg : {std::string(), std::string("x"), std::string(70000, 'h')}) {
    msg += "tail of odd length";
    std::string nonce = RandomBytes(12).value();
    std::string want = AesGcmSeal(raw, nonce, msg).value();
    // Pieces of 10 bytes, then 0, then the rest, as a frame header and its payload.
    std::string_view m = msg;
    std::string_view parts[] = {m.substr(0, 10), m.substr(10, 0), m.substr(10)};
    std::string out(msg.size() + kGcmTagSize, '\0');
    ASSERT_TRUE(key.Seal(nonce, parts, out.data()).ok());
    EXPECT_EQ(out, want);
    // For sealing in place the buffer holds the message followed by room for the tag, and the
    // single part views the message bytes in that same buffer.
    std::string in_place = msg + std::string(kGcmTagSize, '\0');
    std::string_view whole[] = {std::string_view(in_place).substr(0, msg.size())};
    ASSERT_TRUE(key.Seal(nonce, whole, in_place.data()).ok());
    EXPECT_EQ(in_place, want);

    std::string flipped = want;
    flipped.back() ^= 1;
    // This Open fails; the next Open with the same key must still succeed, so a failure does not
    // leave the key unusable.
    Status bad = key.Open(nonce, flipped.data(), flipped.size());
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().code(), "auth_failed");
    std::string opened = want;
    ASSERT_TRUE(key.Open(nonce, opened.data(), opened.size()).ok());
    // Open keeps the buffer's size; only its first n - 16 bytes are plaintext, so the comparison
    // takes that prefix.
    EXPECT_EQ(opened.substr(0, msg.size()), msg);
  }
  char tiny[8] = {};
  EXPECT_EQ(key.Open(RandomBytes(12).value(), tiny, sizeof tiny).error().code(), "auth_failed");
  EXPECT_EQ(AesGcmKey::New(raw.substr(1)).error().code(), "bad_key");
  std::string_view x[] = {"x"};
  char out[17];
  // A 5-byte nonce is refused with "bad_key"; out has 17 bytes, room for the one-byte message and
  // its tag.
  EXPECT_EQ(key.Seal("short", x, out).error().code(), "bad_key");
}

}  // namespace
}  // namespace tarvel::base
