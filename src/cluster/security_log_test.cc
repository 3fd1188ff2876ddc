/*
 * Tests SecurityLog against a temporary directory and a manual clock: the in-memory cap of 200
 * while the file keeps every line, the file mode, reading back after a restart, rotation over the
 * size limit, skipping bad lines, refusal throttling and the memory-only mode.
 */
#include "cluster/security_log.h"

#include <sys/stat.h>

#include "base/files.h"
#include "gtest/gtest.h"

namespace tarvel::cluster {
namespace {

class Security : public ::testing::Test {
 protected:
  void SetUp() override { dir = base::MakeTempDir("security_test").value(); }
  void TearDown() override { (void)base::RemoveAll(dir); }
  std::unique_ptr<SecurityLog> open() {
    return std::make_unique<SecurityLog>(dir, clock, base::Logger(base::DiscardSink()));
  }
  std::string path() const { return base::JoinPath(dir, "cluster_security.jsonl"); }
  std::size_t lines() const {
    std::string text = base::ReadFile(path()).value_or("");
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  std::string dir;
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
};

TEST_F(Security, KeepsTheNewest200AndEveryLine) {
  auto log = open();
  // 201 events push the first one (n_0) out of memory, while the file keeps all 201 lines.
  for (int i = 0; i < 201; i++) log->securityEvent("node_added", {{"node", base::Json("n_" + std::to_string(i))}});
  auto events = log->securityEvents(1000);
  ASSERT_EQ(events.size(), 200u);
  EXPECT_EQ(events.front().detail["node"].string_value(), "n_200");  // newest first
  EXPECT_EQ(events.back().detail["node"].string_value(), "n_1");
  EXPECT_EQ(log->securityEvents(30).size(), 30u);
  EXPECT_EQ(lines(), 201u);
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An event without detail has no "detail" key; a restart reads the file back once.
  log->securityEvent("rekey_skipped", {});
  std::string text = base::ReadFile(path()).value();
  EXPECT_NE(text.rfind("\"kind\":\"rekey_skipped\"}\n"), std::string::npos);
  // A new log reads the file's 202 lines and keeps the newest 200, so the last event written comes
  // first.
  auto again = open()->securityEvents(1000);
  ASSERT_EQ(again.size(), 200u);
  EXPECT_EQ(again.front().kind, "rekey_skipped");
}

TEST_F(Security, RotatesOverOneMiBBeforeTheNextAppend) {
  ASSERT_TRUE(base::MkdirAll(dir, 0700).ok());
  // One valid old event, padded past the limit by a line that does not decode.
  std::string big = "{\"at\":\"2024-01-01T00:00:00Z\",\"kind\":\"joined\"}\n";
  // The padding length is the limit plus one, minus the first line and the final newline, which
  // makes the file exactly one byte over the limit so that the size check fires.
  big += std::string(kSecurityRotateBytes + 1 - big.size() - 1, 'x') + "\n";
  ASSERT_EQ(big.size(), static_cast<std::size_t>(kSecurityRotateBytes + 1));
  ASSERT_TRUE(base::WriteFileDurable(path(), big).ok());
  open()->securityEvent("node_removed", {{"node", base::Json("n_1")}});
  // The rotated file is the old content byte for byte, and the new file holds only the new event.
  EXPECT_EQ(base::ReadFile(path() + ".1").value(), big);
  EXPECT_EQ(lines(), 1u);
  // Only the current file is read back, so the old event in the ".1" file is not seen.
  auto events = open()->securityEvents(30);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "node_removed");
}

TEST_F(Security, SkipsUndecodableLinesOnLoading) {
  ASSERT_TRUE(base::MkdirAll(dir, 0700).ok());
  // Three lines are rejected: one that is not JSON, an empty one, and one with no kind.
  ASSERT_TRUE(base::WriteFileDurable(path(),
                                     "not json\n\n{\"at\":\"2024-01-01T00:00:00Z\"}\n"
                                     "{\"at\":\"2024-01-01T00:00:00Z\",\"kind\":\"joined\",\"detail\":{\"home\":\"h\"}}\n")
                  .ok());
  auto events = open()->securityEvents(30);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].detail["home"].string_value(), "h");
}

TEST_F(Security, RefusalsOncePerMinutePerKindAndAddress) {
  auto log = open();
  log->securityRefusal("tunnel_refused", "127.0.0.2", {{"service", base::Json("node")}});
  clock->Advance(std::chrono::seconds(30));
  // At 30 s the same kind and address is throttled, while another address or another kind passes;
  // at 60 s the first pair passes again, which gives four events.
  log->securityRefusal("tunnel_refused", "127.0.0.2");
  log->securityRefusal("tunnel_refused", "127.0.0.3");
  log->securityRefusal("adopt_refused", "127.0.0.2");
  clock->Advance(std::chrono::seconds(30));
  log->securityRefusal("tunnel_refused", "127.0.0.2");
  auto events = log->securityEvents(30);
  ASSERT_EQ(events.size(), 4u);
  // The back is the oldest entry, the first refusal, which has the caller's detail plus "from".
  EXPECT_EQ(events.back().detail["from"].string_value(), "127.0.0.2");
  EXPECT_EQ(events.back().detail["service"].string_value(), "node");
}

TEST_F(Security, MemoryOnlyWithoutADirectory) {
  // A null clock falls back to the real clock.
  SecurityLog log("", nullptr, base::Logger(base::DiscardSink()));
  log.securityEvent("joined", {{"home", base::Json("h_1")}});
  ASSERT_EQ(log.securityEvents(30).size(), 1u);
}

}  // namespace
}  // namespace tarvel::cluster
