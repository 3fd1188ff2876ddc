/*
 * Checks the discovery helpers on fixed inputs. It runs the gateway parser on a table with a
 * non-default route, a short line and two default routes, tests privateHost across IPv4, IPv6,
 * bracketed and host-name forms, and checks the order, de-duplication and cap of
 * discoveryCandidates.
 */
#include "netmodel/discover.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

namespace tarvel::netmodel {
namespace {

using ::testing::ElementsAre;

TEST(DefaultGateway, FirstDefaultRouteOfTheTableInLittleEndian) {
  const char* table =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t0032A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
      "short\t00000000\n"
      "eth1\t00000000\t0132A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
      "eth2\t00000000\t01000A0A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
  // The eth0 line is not a default route and the short line has too few fields, so eth1's gateway
  // wins and eth2's is never read.
  EXPECT_EQ(defaultGatewayIn(table), "192.168.50.1");
  EXPECT_EQ(defaultGatewayIn("Iface\tDestination\tGateway\neth0\t0032A8C0\t00000000\n"), "");
  EXPECT_EQ(defaultGatewayIn(""), "");
}

TEST(PrivateHost, PrivateAndLoopbackAddressesWithOrWithoutPort) {
  struct Case {
    const char* address;
    bool ok;
  } cases[] = {
      {"192.168.1.1", true},     {"192.168.1.1:8080", true}, {"10.0.0.5", true},       {"172.16.3.4", true},
      {"127.0.0.1:5000", true},  {"[fc00::1]:80", true},     {"fd12::1", true},        {"::1", true},
      {"8.8.8.8", false},        {"172.32.0.1", false},      {"router.lan", false},    {"router.lan:80", false},
      {"", false},               {"[2001:db8::1]:80", false}};
  for (const Case& c : cases) EXPECT_EQ(privateHost(c.address), c.ok) << c.address;
}

TEST(DiscoveryCandidates, CallerGatewayNeighboursThenCommonOnceEachAtMostTen) {
  EXPECT_THAT(discoveryCandidates({"192.168.50.7:8080", "router.lan", "8.8.8.8", "192.168.1.1"}, "192.168.50.1"),
              ElementsAre("192.168.50.7:8080", "192.168.1.1", "192.168.50.1", "192.168.50.2", "192.168.50.3",
                          "192.168.50.254", "192.168.1.2", "192.168.0.1", "192.168.31.1"));
  // Without a gateway only the caller's and the common addresses.
  EXPECT_THAT(discoveryCandidates({}, ""), ElementsAre("192.168.1.1", "192.168.1.2", "192.168.0.1", "192.168.31.1"));
  std::vector<std::string> twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back("10.1.1." + std::to_string(i + 10));
  const std::vector<std::string> got = discoveryCandidates(twelve, "192.168.50.1");
  // Twelve private caller addresses fill all ten slots, leaving no room for the gateway, its
  // neighbours or the common addresses.
  EXPECT_EQ(got, std::vector<std::string>(twelve.begin(), twelve.begin() + 10));
}

}  // namespace
}  // namespace tarvel::netmodel
