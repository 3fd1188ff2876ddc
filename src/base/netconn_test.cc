#include "base/netconn.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tarvel::base {
namespace {

// Many parts (more than one gathering call takes, some empty) and more bytes than the
// socket buffer holds, so the kernel takes them in partial writes that end mid-part.
TEST(NetConn, WritePartsArrivesWhole) {
  auto pair = SocketPair();
  ASSERT_TRUE(pair.ok());
  std::string all;
  for (int i = 0; i < 300; ++i) all += std::string(static_cast<std::size_t>(i * 37 % 20011), static_cast<char>(i));
  std::vector<std::string_view> parts;
  std::string_view rest = all;
  for (int i = 0; !rest.empty(); ++i) {
    std::size_t n = std::min<std::size_t>(rest.size(), static_cast<std::size_t>(i * 7919 % 30011));
    parts.push_back(rest.substr(0, n));
    rest.remove_prefix(n);
  }
  ASSERT_GT(parts.size(), 100u);
  std::string got;
  std::thread r([&] {
    char buf[4096];
    for (;;) {
      auto n = pair->second->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) return;
      got.append(buf, *n);
    }
  });
  ASSERT_TRUE(pair->first->WriteParts(parts).ok());
  ASSERT_TRUE(pair->first->CloseWrite().ok());
  r.join();
  EXPECT_EQ(got.size(), all.size());
  EXPECT_TRUE(got == all);
}

}  // namespace
}  // namespace tarvel::base
