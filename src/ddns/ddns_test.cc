/*
 * Tests the settings checks and Aliyun's escaping and signing, with no network. cfg builds a
 * Config with IPv4 on and empty credentials by default. The table runs each case through normalise
 * and then problem. Only cases without a problem go on to compare the normalised zone, name and
 * full name.
 */
#include "ddns/ddns.h"

#include <gtest/gtest.h>

namespace tarvel::ddns {
namespace {

Config cfg(std::string provider, std::string zone, std::string name, std::string token = "", std::string keyID = "",
           std::string secret = "", bool ipv4 = true, bool ipv6 = false) {
  Config c;
  c.Provider = std::move(provider);
  c.Zone = std::move(zone);
  c.Name = std::move(name);
  c.Token = std::move(token);
  c.KeyID = std::move(keyID);
  c.Secret = std::move(secret);
  c.IPv4 = ipv4;
  c.IPv6 = ipv6;
  return c;
}

TEST(DDNSSettings, NormaliseChecksAndFullNames) {
  struct Case {
    Config in;
    std::string problem, zone, name, fqdn;
  };
  // Failing cases leave zone, name and fqdn empty because those are never compared. In the
  // "*.test" case, '*' may lead the first label and the empty name becomes "@", so fqdn is the
  // zone alone.
  const Case cases[] = {
      {cfg("cloudflare", "  Fake.Test. ", "", "t"), "", "fake.test", "@", "fake.test"},
      {cfg("cloudflare", "fake.test", ".Home.", "t", "", "", false, true), "", "fake.test", "home", "home.fake.test"},
      {cfg("aliyun", "fake.test", "*.home", "", "k", "s"), "", "fake.test", "*.home", "*.home.fake.test"},
      {cfg("duckdns", "", "myhome.duckdns.org", "t"), "", "", "myhome.duckdns.org", "myhome.duckdns.org"},
      {cfg("duckdns", "", "myhome", "t"), "", "", "myhome", "myhome.duckdns.org"},
      {cfg("duckdns", "", "@", "t"), "the DuckDNS subdomain and token", "", "", ""},
      {cfg("duckdns", "", "x"), "the DuckDNS subdomain and token", "", "", ""},
      {cfg("dnspod", "fake.test", "", "abc"), "the DNSPod token as ID,Token", "", "", ""},
      {cfg("aliyun", "fake.test", "", "", "k"), "the AccessKey ID and secret", "", "", ""},
      {cfg("cloudflare", "fake.test", ""), "a Cloudflare API token (Zone · DNS · Edit)", "", "", ""},
      {cfg("route53", "fake.test", "", "t"), "a provider: cloudflare, duckdns, dnspod or aliyun", "", "", ""},
      {cfg("dnspod", "", "", "1,t"), "the domain (zone), e.g. example.com", "", "", ""},
      {cfg("dnspod", "fa_ke.test", "", "1,t"), "the domain (zone), e.g. example.com", "", "", ""},
      {cfg("dnspod", "*.test", "", "1,t"), "", "*.test", "@", "*.test"},
      {cfg("dnspod", "fake.test", "a..b", "1,t"), "a record name, e.g. home (or @)", "", "", ""},
      {cfg("dnspod", "fake.test", "-a", "1,t"), "a record name, e.g. home (or @)", "", "", ""},
      {cfg("dnspod", "fake.test", "a.*", "1,t"), "a record name, e.g. home (or @)", "", "", ""},
      {cfg("dnspod", "fake.test", std::string(64, 'a'), "1,t"), "a record name, e.g. home (or @)", "", "", ""},
      {cfg("dnspod", "fake.test", "", "1,t", "", "", false, false), "IPv4, IPv6 or both", "", "", ""},
  };
  for (const Case& c : cases) {
    Config got = c.in;
    normalise(got);
    // The streamed provider, zone and name identify which case failed.
    EXPECT_EQ(problem(got), c.problem) << c.in.Provider << " " << c.in.Zone << " " << c.in.Name;
    if (!c.problem.empty()) continue;
    EXPECT_EQ(got.Zone, c.zone);
    EXPECT_EQ(got.Name, c.name);
    EXPECT_EQ(got.fqdn(), c.fqdn);
  }
  // 63 characters is the longest label allowed; the table's 64-character name fails.
  EXPECT_TRUE(dnsName(std::string(63, 'a') + ".b"));
}

TEST(DDNSAliyun, EscapesAndSignsByteSortedParameters) {
  // The '+' in the input is escaped to %2B first, so it never turns into %20. The é becomes its
  // two UTF-8 bytes, each escaped.
  EXPECT_EQ(aliEscape("a b*c~d+e/é"), "a%20b%2Ac~d%2Be%2F%C3%A9");
  // Upper-case names sort before lower-case ones; a blank is signed as %20 and '*' as %2A.
  // The signature was worked out independently with Python's hmac and urllib.
  EXPECT_EQ(aliSign({{"lower", "x"},
                     {"Value", "a b~c"},
                     {"RR", "*.home"},
                     {"Action", "UpdateDomainRecord"},
                     {"AccessKeyId", "testid"}},
                    "testsecret"),
            "PFpfWj8s5FcUFzVhazUvf+aFObo=");
}

}  // namespace
}  // namespace tarvel::ddns
