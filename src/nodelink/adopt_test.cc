/*
 * Tests the adoption seal against node_link.py run through runPython: C++ seals and the script
 * opens, the script seals and this process opens, repeated seals differ, and malformed recipient
 * keys are refused. A table of bodies checks that Open tells plain, malformed and foreign bodies
 * apart, by message and then by error code. Sixteen threads racing on one fresh AdoptKey must all
 * see the same 44-character key. The helpers rebuild a sealed request with one member replaced, or
 * with one decoded byte flipped.
 */
#include "nodelink/adopt.h"

#include <atomic>
#include <set>
#include <thread>

#include "base/encoding.h"
#include "base/json.h"
#include "gtest/gtest.h"
#include "nodelink/test_support.h"

namespace tarvel::nodelink {
namespace {

// It has the shape of an adoption request with credentials; after each round trip it is compared
// byte for byte.
const std::string kRequest = R"({"user":"owner","password":"correct horse","invite":{"home":"h_1"}})";

// The sealed request with one member replaced.
std::string withMember(const std::string& sealedJson, const std::string& key, const std::string& value) {
  base::Json j = base::ParseJson(sealedJson).value();
  // Only the named member changes and the others stay, so each table case differs from the good
  // seal in one thing.
  j.Set(key, value);
  return base::ToJson(j).value();
}

std::string member(const std::string& sealedJson, const std::string& key) {
  return base::ParseJson(sealedJson).value()[key].string_value();
}

// The lowest bit of decoded byte at is flipped and the bytes are re-encoded, so the result is
// still Base64 of the same length. At offset 20, sealed's flip lands past the 12-byte nonce, in
// ciphertext or tag.
std::string flipByte(const std::string& b64, std::size_t at) {
  std::string raw = base::Base64Decode(b64).value();
  raw[at] ^= 0x01;
  return base::Base64Encode(raw);
}

TEST(AdoptSeal, OpensAcrossPythonAndNeverTwiceTheSame) {
  std::string kx = adoptPublicKey();
  // A 32-byte key in padded standard Base64 takes 11 groups of 4, that is 44 characters. The next
  // line checks that the process key stays the same between calls.
  ASSERT_EQ(kx.size(), 44u);
  EXPECT_EQ(adoptPublicKey(), kx);

  // C++ seals, python opens with the recipient's private key.
  std::string keys = runPython({"keypair"});
  // The helper prints the private and the public key separated by one blank.
  std::string priv = keys.substr(0, keys.find(' ')), pub = keys.substr(keys.find(' ') + 1);
  auto sealed = sealAdopt(pub, kRequest);
  ASSERT_TRUE(sealed.ok()) << sealed.error().message();
  EXPECT_EQ(base::ParseJson(*sealed).value()["v"].Int64(), 1);
  // Both sides hex-encode, so the request's bytes pass through the command line and the output
  // unchanged.
  EXPECT_EQ(runPython({"open", priv, base::HexEncode(*sealed)}), base::HexEncode(kRequest));

  // Python seals to this process's key, which opens it.
  auto opened = openAdopt(runPython({"seal", kx, base::HexEncode(kRequest)}));
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(opened->plain, kRequest);
  EXPECT_TRUE(opened->sealed);

  auto again = sealAdopt(pub, kRequest);
  ASSERT_TRUE(again.ok());
  // A fresh ephemeral key and nonce make both members differ from the first seal.
  EXPECT_NE(member(*again, "epk"), member(*sealed, "epk"));
  EXPECT_NE(member(*again, "sealed"), member(*sealed, "sealed"));

  // "%%%" is not Base64, so the decode error comes back before the length check.
  EXPECT_FALSE(sealAdopt("%%%", kRequest).ok());
  EXPECT_EQ(sealAdopt(base::Base64Encode("short"), kRequest).error().message(), "adoption key must be 32 bytes");
}

TEST(AdoptSeal, OpenTellsPlainBadAndForeignBodiesApart) {
  std::string kx = adoptPublicKey();
  std::string good = sealAdopt(kx, kRequest).value();
  std::string epk = member(good, "epk"), sealed = member(good, "sealed");
  // A second AdoptKey has its own pair, so a request sealed to it cannot open with the process
  // key, just as after a restart.
  AdoptKey earlier;  // the key of a run of this process before a restart
  const std::string kForeign(kSealedForAnotherKey);
  struct Case {
    std::string name, body;
    std::string want;  // "" for success
    bool sealed;
  };
  // Cases with an empty want succeed. "empty sealed" passes through as plain because Open takes an
  // empty sealed as no sealed request. Thirty-two zero bytes make the low-order epk, and "other
  // additional data" seals with different additional data. Each of these must give the single
  // foreign message.
  std::vector<Case> cases = {
      {"plain request", kRequest, "", false},
      {"not JSON", "user=owner", "", false},
      {"empty sealed", R"({"v":1,"epk":")" + epk + R"(","sealed":""})", "", false},
      {"sealed", good, "", true},
      {"epk not base64", withMember(good, "epk", "%%%"), "bad sealed request", false},
      {"sealed not base64", withMember(good, "sealed", "%%%"), "bad sealed request", false},
      {"sealed of 11 bytes", withMember(good, "sealed", base::Base64Encode(std::string(11, 'x'))), kForeign, false},
      {"ciphertext byte flipped", withMember(good, "sealed", flipByte(sealed, 20)), kForeign, false},
      {"epk byte flipped", withMember(good, "epk", flipByte(epk, 5)), kForeign, false},
      {"low-order epk", withMember(good, "epk", base::Base64Encode(std::string(32, '\0'))), kForeign, false},
      {"epk of 31 bytes", withMember(good, "epk", base::Base64Encode(std::string(31, 'e'))), kForeign, false},
      {"other additional data",
       runPython({"seal", kx, base::HexEncode(kRequest), base::HexEncode("adopX")}), kForeign, false},
      {"sealed to an earlier key", sealAdopt(earlier.PublicKey(), kRequest).value(), kForeign, false},
  };
  // Failing cases compare only the message here; two codes are checked after the loop.
  for (const Case& c : cases) {
    auto got = openAdopt(c.body);
    if (!c.want.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().message(), c.want) << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    // Plain bodies must come back byte for byte, and the sealed one as the original request.
    EXPECT_EQ(got->plain, c.sealed ? kRequest : c.body) << c.name;
    EXPECT_EQ(got->sealed, c.sealed) << c.name;
  }
  EXPECT_EQ(openAdopt(withMember(good, "epk", "%%%")).error().code(), "bad_request");
  // cases.back() is the request sealed to the earlier key.
  EXPECT_EQ(openAdopt(cases.back().body).error().code(), "sealed_for_another_key");
}

// The threads spin on go so that their PublicKey calls on a key nobody has used yet come as close
// together as possible.
TEST(AdoptSeal, SixteenThreadsSeeOneKey) {
  AdoptKey key;
  std::atomic<bool> go{false};
  std::vector<std::string> seen(16);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      seen[i] = key.PublicKey();
    });
  go = true;
  for (std::thread& t : threads) t.join();
  // One distinct value means a single key was made. The 44-character length rules out all threads
  // sharing the empty result of a failed generation.
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_EQ(seen[0].size(), 44u);
}

}  // namespace
}  // namespace tarvel::nodelink
