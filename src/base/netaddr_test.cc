/*
 * Table tests for ParseIP, the address class predicates and ParsePrefix membership, plus lookups
 * against the system resolver. Each case pushes its text with SCOPED_TRACE so a failing
 * expectation names the input.
 */
#include "base/netaddr.h"

#include <gtest/gtest.h>

namespace tarvel::base {
namespace {

// Covers upper-case input printed in lower case, both spellings of a mapped address, an address in
// 64:ff9b::/96 that must stay IPv6, and texts with leading zeros, short forms, brackets, zones,
// empty text or a name, which must all fail.
TEST(ParseIP, TextsAndMappedAddresses) {
  struct Case {
    std::string text;
    std::string want;  // "" for none
    bool v4;
  } cases[] = {
      {"192.168.1.20", "192.168.1.20", true},
      {"::1", "::1", false},
      {"FE80::1", "fe80::1", false},
      {"::ffff:127.0.0.1", "127.0.0.1", true},  // unwrapped
      {"::FFFF:7f00:1", "127.0.0.1", true},
      {"64:ff9b::7f00:1", "64:ff9b::7f00:1", false},  // not mapped: stays IPv6
      {"01.2.3.4", "", false},
      {"1.2.3", "", false},
      {"127.1", "", false},
      {"[::1]", "", false},
      {"fe80::1%eth0", "", false},
      {"", "", false},
      {"example.com", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<IPAddr> ip = ParseIP(c.text);
    if (c.want.empty()) {
      EXPECT_FALSE(ip);
      continue;
    }
    // ASSERT ends the test here, so the lines below never dereference an empty optional.
    ASSERT_TRUE(ip);
    EXPECT_EQ(ip->String(), c.want);
    EXPECT_EQ(ip->v4, c.v4);
  }
}

TEST(ParseIP, Classes) {
  // loopback, unspecified, link-local unicast, link-local multicast, multicast, private
  struct Case {
    const char* ip;
    bool loop, unspec, llu, llm, multi, priv;
  } cases[] = {
      {"127.0.0.1", true, false, false, false, false, false},
      {"127.255.0.9", true, false, false, false, false, false},
      {"::1", true, false, false, false, false, false},
      {"0.0.0.0", false, true, false, false, false, false},
      {"::", false, true, false, false, false, false},
      {"169.254.1.1", false, false, true, false, false, false},
      {"fe80::1", false, false, true, false, false, false},
      {"febf::1", false, false, true, false, false, false},
      {"fec0::1", false, false, false, false, false, false},
      {"224.0.0.1", false, false, false, true, true, false},
      {"224.0.1.1", false, false, false, false, true, false},
      {"239.1.1.1", false, false, false, false, true, false},
      {"ff02::1", false, false, false, true, true, false},
      {"ff05::1", false, false, false, false, true, false},
      {"10.200.0.2", false, false, false, false, false, true},
      {"172.16.0.1", false, false, false, false, false, true},
      {"172.32.0.1", false, false, false, false, false, false},
      {"192.168.1.20", false, false, false, false, false, true},
      {"fd00::1", false, false, false, false, false, true},
      {"203.0.113.10", false, false, false, false, false, false},
      {"2001:db8::1", false, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    // Dereferenced without a check: every text in this table is a valid address.
    IPAddr ip = *ParseIP(c.ip);
    EXPECT_EQ(ip.IsLoopback(), c.loop);
    EXPECT_EQ(ip.IsUnspecified(), c.unspec);
    EXPECT_EQ(ip.IsLinkLocalUnicast(), c.llu);
    EXPECT_EQ(ip.IsLinkLocalMulticast(), c.llm);
    EXPECT_EQ(ip.IsMulticast(), c.multi);
    EXPECT_EQ(ip.IsPrivate(), c.priv);
  }
}

TEST(ParsePrefix, Membership) {
  struct Case {
    const char* net;
    const char* ip;
    bool in;
  } cases[] = {
      {"100.64.0.0/10", "100.127.255.255", true}, {"100.64.0.0/10", "100.128.0.0", false},
      {"198.18.0.0/15", "198.19.1.1", true},      {"198.18.0.0/15", "198.20.0.1", false},
      {"64:ff9b::/96", "64:ff9b::a00:1", true},   {"64:ff9b:1::/48", "64:ff9b:1:ffff::1", true},
      {"64:ff9b:1::/48", "64:ff9b:2::1", false},  {"2002::/16", "2002:7f00:1::1", true},
      {"0.0.0.0/0", "8.8.8.8", true},             {"0.0.0.0/0", "::1", false},  // families never mix
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.net) + " " + c.ip);
    std::optional<IPPrefix> p = ParsePrefix(c.net);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Contains(*ParseIP(c.ip)), c.in);
  }
  // Rejected forms: no slash, a length above the family's bits, an empty length, a non-address and
  // a non-digit length.
  for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "::/129", "10.0.0.0/", "x/8", "10.0.0.0/1a"})
    EXPECT_FALSE(ParsePrefix(bad)) << bad;
}

TEST(SystemLookup, HostsFileAndCancellation) {
  // Depends on the system resolving localhost, and only to loopback addresses.
  auto r = SystemLookup(Context::Background(), "localhost");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_FALSE(r->empty());
  for (const IPAddr& ip : *r) EXPECT_TRUE(ip.IsLoopback()) << ip.String();

  // The .invalid top-level name is reserved and resolves nowhere, so this must fail.
  auto none = SystemLookup(Context::Background(), "no-such-name.invalid");
  ASSERT_FALSE(none.ok());

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancelled before the call, so SystemLookup takes its early return, starts no thread and gives
  // the context's "canceled" code.
  cancel();
  auto cancelled = SystemLookup(ctx, "localhost");
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().code(), "canceled");
}

}  // namespace
}  // namespace tarvel::base
