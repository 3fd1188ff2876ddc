/*
 * Feeds localAddresses one reported address at a time and checks what it keeps, then checks that
 * five kept addresses are cut to four.
 */
#include "edge/link.h"

#include <gtest/gtest.h>

namespace tarvel::edge {
namespace {

TEST(LocalAddresses, KeepsPrivateHTTPAddressesWithAPort) {
  struct Case {
    std::string reported;
    std::string kept;  // "" when dropped
  };
  const Case cases[] = {
      {"http://192.168.1.20:8099", "http://192.168.1.20:8099"},
      {"HTTP://10.1.2.3:80/path?q", "http://10.1.2.3:80"},
      {"http://user@172.31.0.1:1", "http://172.31.0.1:1"},
      {"http://[fd12::1]:8099", "http://[fd12::1]:8099"},
      {"https://192.168.1.20:8099", ""},
      {"http://192.168.1.20", ""},
      {"http://192.168.1.20:", ""},
      {"http://172.32.0.1:80", ""},
      {"http://8.8.8.8:80", ""},
      {"http://fallback.local:8099", ""},
      {"http://[fe80::1]:80", ""},
      {"192.168.1.20:8099", ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got = localAddresses({c.reported});
    // An empty result means the address was dropped, so each case compares the first kept address,
    // or "", with the expected text.
    EXPECT_EQ(got.empty() ? "" : got[0], c.kept) << c.reported;
  }
  // All five copies qualify on their own, so only the limit of 4 can shorten the list.
  const std::vector<std::string> five(5, "http://10.0.0.1:1");
  EXPECT_EQ(localAddresses(five).size(), 4u);
}

}  // namespace
}  // namespace tarvel::edge
