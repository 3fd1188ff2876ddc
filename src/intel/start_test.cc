/*
 * Exercises StartIntel and its loop against a fake live engine that has one light, a temporary
 * data directory and a log recorder. The fixture's go runs the loop on a real thread; stop cancels
 * the context and joins that thread, and TearDown calls it, so every test ends with the loop
 * stopped. The loop periods are short, and eventually polls for outcomes instead of sleeping a
 * fixed time.
 */
#include "intel/start.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "intel/spatial.h"
#include "intel/test_support.h"

namespace tarvel::intel {
namespace {

using std::chrono::milliseconds;

// The loop thread writes records while the test reads them, so both sides take mu.
class Recorder : public base::LogSink {
 public:
  void Write(const base::LogRecord& r) override {
    std::lock_guard lock(mu);
    records.push_back(r);
  }
  // Returns a copy, so the caller can read it without holding the lock.
  std::vector<base::LogRecord> all() {
    std::lock_guard lock(mu);
    return records;
  }
  std::mutex mu;
  std::vector<base::LogRecord> records;
};

// Waits up to 20 s for cond.
bool eventually(const std::function<bool()>& cond) {
  // 2000 tries of 10 ms give the 20 s; a last check follows the final sleep.
  for (int i = 0; i < 2000; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return cond();
}

class StartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // light.a gives a tick something to record, which the tests see as UsageToday going from 0 to
    // 1.
    live_.obs["light.a"] = testing::Device("light.a", live::kKindLight, true);
  }
  void TearDown() override { stop(); }

  std::shared_ptr<Intel> start(std::chrono::milliseconds period, std::function<bool()> jobs = nullptr) {
    StartOptions o;
    o.dataDir = tmp_.path();
    o.zone = base::TimeZone::UTC();
    o.homeJobsHere = std::move(jobs);
    o.log = base::Logger(rec_);
    o.period = period;
    o.go = [this](std::string name, std::function<void()> fn) {
      names_.push_back(name);
      task_ = std::thread(std::move(fn));
    };
    return StartIntel(ctx_, live_, std::move(o));
  }
  // The joinable check lets stop run again in TearDown after a test has already stopped.
  void stop() {
    cancel_();
    if (task_.joinable()) task_.join();
  }

  base::TempDir tmp_ = *base::TempDir::Make("intel-start-");
  testing::FakeLive live_;
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  // ctx_ and cancel_ are references into this pair, so the pair must be declared before them.
  std::pair<base::Context, std::function<void()>> ctxCancel_ = base::Context::WithCancel(base::Context::Background());
  base::Context& ctx_ = ctxCancel_.first;
  std::function<void()>& cancel_ = ctxCancel_.second;
  std::thread task_;
  std::vector<std::string> names_;
};

// The flags file turns off only transitions, so episodes keep their default. The topology pair
// comes from an opening in room "a", which has no outline. A 10-minute period means no tick
// happens before stop, so no usage is recorded and no intel directory is created.
TEST_F(StartTest, ReadsTheSwitchesAndTheTopologyAndDoesNotTickAtStart) {
  ASSERT_TRUE(base::WriteFileDurable(tmp_.Join(kFlagsFile), R"({"transitions":false})").ok());
  ASSERT_TRUE(base::WriteFileDurable(tmp_.Join(kSpatialFile),
                                     R"({"version":1,"rooms":[{"id":"b","outline":[[0,0],[3,0],[3,3],[0,3]]}],
                                         "openings":[{"roomId":"a","kind":"door","start":[-0.1,1],"end":[-0.1,2]}]})")
                  .ok());
  std::shared_ptr<Intel> in = start(std::chrono::minutes(10));
  EXPECT_FALSE(in->flags().Transitions);
  EXPECT_TRUE(in->flags().Episodes);
  EXPECT_EQ(live_.handlers.size(), 1u);
  EXPECT_EQ(in->topology().Pairs(), (std::vector<RoomPair>{{"a", "b"}}));
  EXPECT_EQ(names_, std::vector<std::string>{"intel tick"});
  EXPECT_EQ(in->UsageToday("light.a"), 0);  // no tick yet
  stop();                                   // ends within the first wait
  EXPECT_EQ(in->UsageToday("light.a"), 0);
  EXPECT_FALSE(base::Exists(tmp_.Join(kIntelDir)));
}

// Even when switched off, the loop keeps asking homeJobsHere, but no handler is installed and no
// file is written.
TEST_F(StartTest, SwitchedOffThereIsNoHandlerAndNoFile) {
  ASSERT_TRUE(base::WriteFileDurable(tmp_.Join(kFlagsFile), R"({"enabled":false})").ok());
  std::atomic<int> asked{0};
  std::shared_ptr<Intel> in = start(milliseconds(5), [&] { return ++asked > 0; });
  ASSERT_TRUE(eventually([&] { return asked >= 5; }));
  stop();
  EXPECT_TRUE(live_.handlers.empty());
  EXPECT_FALSE(base::Exists(tmp_.Join(kIntelDir)));
}

// While here is false, five answers pass without any usage being recorded; once it is true, the
// next tick records usage and writes the usage file.
TEST_F(StartTest, TicksOnlyWhileThisNodeRunsTheHomesJobs) {
  std::atomic<bool> here{false};
  std::atomic<int> asked{0};
  std::shared_ptr<Intel> in = start(milliseconds(5), [&] {
    asked++;
    return here.load();
  });
  ASSERT_TRUE(eventually([&] { return asked >= 5; }));
  EXPECT_EQ(in->UsageToday("light.a"), 0);
  here = true;
  ASSERT_TRUE(eventually([&] { return in->UsageToday("light.a") == 1; }));
  EXPECT_TRUE(base::Exists(base::JoinPath(tmp_.Join(kIntelDir), kUsageFile)));
}

// failNow makes the tick fail; the first record must be the recovery log naming "intel tick", and
// ticks after it succeed.
TEST_F(StartTest, ACrashInATickIsLoggedAndTheLoopGoesOn) {
  live_.failNow = true;
  std::shared_ptr<Intel> in = start(milliseconds(5));
  ASSERT_TRUE(eventually([&] { return !rec_->all().empty(); }));
  live_.failNow = false;
  ASSERT_TRUE(eventually([&] { return in->UsageToday("light.a") == 1; }));
  base::LogRecord r = rec_->all().front();
  EXPECT_EQ(r.message, "recovered from a panic");
  ASSERT_FALSE(r.fields.empty());
  EXPECT_EQ(r.fields[0].key, "in");
  EXPECT_EQ(r.fields[0].value, "intel tick");
}

}  // namespace
}  // namespace tarvel::intel
