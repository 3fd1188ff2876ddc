/*
 * Checks that the switch is kept in mcp.json and read back, and that a failed write leaves it
 * unchanged. Checks the log's trim to 200 lines and the inclusive 30-minute window of held calls
 * in take and pending.
 */
#include "mcp/state.h"

#include <gtest/gtest.h>

#include "base/files.h"

namespace tarvel::mcp {
namespace {

TEST(State, SwitchIsKeptInMcpJson) {
  base::TempDir dir = *base::TempDir::Make("mcp-");
  {
    State st(dir.path());
    EXPECT_FALSE(st.enabled());  // no file: off
    ASSERT_TRUE(st.setEnabled(true).ok());
  }
  // The file is written indented, with a trailing newline.
  EXPECT_EQ(base::ReadFile(dir.Join("mcp.json")).value_or(""), "{\n  \"enabled\": true\n}\n");
  State again(dir.path());
  EXPECT_TRUE(again.enabled());

  ASSERT_TRUE(base::WriteFileDurable(dir.Join("mcp.json"), "not json").ok());
  EXPECT_FALSE(State(dir.path()).enabled());  // unreadable: off
}

TEST(State, AFailedWriteKeepsTheSwitch) {
  base::TempDir dir = *base::TempDir::Make("mcp-");
  ASSERT_TRUE(base::WriteFileDurable(dir.Join("file"), "x").ok());
  State st(dir.Join("file"));  // a data directory that is a file cannot take mcp.json
  base::Status saved = st.setEnabled(true);
  EXPECT_FALSE(saved.ok());
  // The switch stays off: setEnabled did not change it, and the file under a non-directory cannot
  // be read.
  EXPECT_FALSE(st.enabled());
}

TEST(State, TheLogKeepsTheNewest200) {
  State st("");
  // 201 records, so the first, "t1", is dropped.
  for (int i = 1; i <= 201; ++i) st.record({base::Time::Unix(i), "c", "t" + std::to_string(i), true, ""});
  std::vector<Call> calls = st.calls();
  ASSERT_EQ(calls.size(), 200u);
  EXPECT_EQ(calls.front().Tool, "t2");
  EXPECT_EQ(calls.back().Tool, "t201");
}

TEST(State, HeldCallsAreValidForExactly30Minutes) {
  State st("");
  const base::Clock::TimePoint t0{};
  st.hold({"a", "lamp → turnOff", "c", t0, {}});
  st.hold({"b", "kettle → turnOff", "c", t0 + std::chrono::seconds(1), {}});
  EXPECT_TRUE(st.holds("a"));

  // 1800 s is exactly 30 minutes, still valid.
  auto a = st.take("a", t0 + std::chrono::seconds(1800));
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->second);
  EXPECT_FALSE(st.take("a", t0));  // taken once only

  // b was held at 1 s, so at 1802 s it is 1801 s old.
  auto b = st.take("b", t0 + std::chrono::seconds(1802));
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->second);  // found too old, and gone all the same
  EXPECT_FALSE(st.holds("b"));

  st.hold({"c", "x", "c", t0 + std::chrono::seconds(10), {}});
  st.hold({"d", "y", "c", t0, {}});
  // At 1801 s, d (held at t0) has expired and is erased; c is 1791 s old and kept.
  std::vector<Held> view = st.pending(t0 + std::chrono::seconds(1801));
  ASSERT_EQ(view.size(), 1u);
  EXPECT_EQ(view[0].ID, "c");
  EXPECT_FALSE(st.holds("d"));
}

}  // namespace
}  // namespace tarvel::mcp
