#include "api/pairing_routes.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"

namespace tarvel::api {
namespace {

TEST(PairingLimiter, TenAttemptsPerAddressInAnySixtySeconds) {
  PairingFront front;
  const base::Time t0 = base::Time::Unix(1700000000);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(front.allow("10.0.0.1", t0.Add(std::chrono::seconds(i)))) << i;
  // Refused attempts are not recorded; another address has its own count.
  EXPECT_FALSE(front.allow("10.0.0.1", t0.Add(std::chrono::seconds(30))));
  EXPECT_FALSE(front.allow("10.0.0.1", t0.Add(std::chrono::seconds(59))));
  EXPECT_TRUE(front.allow("10.0.0.2", t0.Add(std::chrono::seconds(30))));
  // A minute after the first attempt one more is allowed, then a minute after the second.
  EXPECT_TRUE(front.allow("10.0.0.1", t0.Add(std::chrono::seconds(60))));
  EXPECT_FALSE(front.allow("10.0.0.1", t0.Add(std::chrono::seconds(60))));
  EXPECT_TRUE(front.allow("10.0.0.1", t0.Add(std::chrono::seconds(61))));
}

TEST(PairingCA, FingerprintOfTheFirstCertificateBlock) {
  const std::string der = "\x30\x03\x02\x01\x01";
  const std::string b64 = base::Base64Encode(der);
  const std::string want = base::Sha256Hex(der);
  struct Case {
    std::string text;
    std::optional<std::string> fp;
  } cases[] = {
      {"-----BEGIN CERTIFICATE-----\n" + b64 + "\n-----END CERTIFICATE-----\n", want},
      {"leading text\n-----BEGIN CERTIFICATE-----\r\n" + b64 + "\r\n-----END CERTIFICATE-----\n"
       "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       want},
      {"-----BEGIN PRIVATE KEY-----\n" + b64 + "\n-----END PRIVATE KEY-----\n-----BEGIN CERTIFICATE-----\n" + b64 +
           "\n-----END CERTIFICATE-----\n",
       std::nullopt},
      {"-----BEGIN CERTIFICATE-----\n" + b64 + "\n", std::nullopt},
      {"not a certificate", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(certificateFingerprint(c.text), c.fp) << c.text;
}

}  // namespace
}  // namespace tarvel::api
