/*
 * Checks the log records the recovering runners write, through RecordingSink, which keeps every
 * record under a mutex because KeepRunning logs from another thread while the test reads them.
 * field returns "<absent>" for a missing key, so a missing field shows plainly in a failed
 * expectation. The KeepRunning tests cancel the context from the test thread and join the runner
 * before counting runs.
 */
#include "base/recover.h"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace tarvel::base {
namespace {

using namespace std::chrono_literals;

class RecordingSink : public LogSink {
 public:
  void Write(const LogRecord& r) override {
    // Locked because KeepRunning writes from the runner thread.
    std::lock_guard<std::mutex> lock(mu_);
    records_.push_back(r);
  }
  std::vector<LogRecord> records() {
    std::lock_guard<std::mutex> lock(mu_);
    // A copy, so the caller reads it without holding the lock.
    return records_;
  }

 private:
  std::mutex mu_;
  std::vector<LogRecord> records_;
};

std::string field(const LogRecord& r, std::string_view key) {
  for (const auto& f : r.fields)
    if (f.key == key) return f.value;
  return "<absent>";
}

[[gnu::noinline]] void throwFromDeepInside() { throw std::runtime_error("index out of range"); }

TEST(RunRecovered, LogsTheCrashWithNamePanicAndStack) {
  auto sink = std::make_shared<RecordingSink>();
  Logger log(sink);
  // Three runs, two of them crash, so two records; the normal return logs nothing.
  EXPECT_TRUE(RunRecovered(log, "automation tick", [] { throwFromDeepInside(); }));
  EXPECT_FALSE(RunRecovered(log, "intel tick", [] {}));
  EXPECT_TRUE(RunRecovered(log, "guardian tick", [] { throw 42; }));
  auto records = sink->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, LogLevel::kError);
  EXPECT_EQ(records[0].message, "recovered from a panic");
  EXPECT_EQ(field(records[0], "in"), "automation tick");
  EXPECT_EQ(field(records[0], "panic"), "index out of range");
  // The stack names the runner that caught the crash.
  EXPECT_NE(field(records[0], "stack").find("RunRecovered"), std::string::npos)
      << field(records[0], "stack");
  EXPECT_EQ(field(records[1], "in"), "guardian tick");
  EXPECT_EQ(field(records[1], "panic"), "exception of type int");
}

TEST(KeepRunning, RestartsAfterEachCrashUntilCancelled) {
  auto sink = std::make_shared<RecordingSink>();
  Logger log(sink);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> runs{0};
  std::thread runner([&, c = ctx] {
    KeepRunning(c, log, "live engine", [&](const Context&) {
      // Every run crashes, so each run writes one record and the count of records equals the count
      // of runs.
      runs++;
      throw std::logic_error("boom");
    }, 20ms);
  });
  while (runs < 3) std::this_thread::sleep_for(1ms);
  cancel();
  runner.join();
  // Read after join, so no run is still in flight when records are counted.
  int after_cancel = runs;
  EXPECT_GE(after_cancel, 3);
  auto records = sink->records();
  EXPECT_EQ(static_cast<int>(records.size()), after_cancel);
  for (const auto& r : records) EXPECT_EQ(field(r, "in"), "live engine");
}

TEST(KeepRunning, NormalReturnRunsOnceAndEndedContextRunsNothing) {
  Logger log(DiscardSink());
  int runs = 0;
  KeepRunning(Context::Background(), log, "once", [&](const Context&) { runs++; }, 1ms);
  EXPECT_EQ(runs, 1);

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  KeepRunning(ctx, log, "never", [&](const Context&) { runs++; }, 1ms);
  EXPECT_EQ(runs, 1);
}

TEST(KeepRunning, CancelDuringTheWaitEndsWithoutAnotherRun) {
  Logger log(DiscardSink());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> runs{0};
  std::thread runner([&, c = ctx] {
    KeepRunning(c, log, "waits", [&](const Context&) {
      runs++;
      throw std::runtime_error("crash");
    });  // the real 5 s pause
  });
  while (runs < 1) std::this_thread::sleep_for(1ms);
  // Gives the runner time to log the crash and enter its pause before cancel.
  std::this_thread::sleep_for(20ms);
  // The pause is 5 s; the runner must end well before it would have run again.
  auto cancelled = std::chrono::steady_clock::now();
  cancel();
  runner.join();
  EXPECT_EQ(runs, 1);
  // Joining well under the 5 s pause shows that cancel woke the wait rather than the pause running
  // out.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 4s);
}

}  // namespace
}  // namespace tarvel::base
