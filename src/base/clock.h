// The source of "now" for the live engine and everything that reads the engine's clock
// (spatial automations, intelligence, guardian), so that the plugin lab can run the hub
// on a clock of its own and tests on one they move by hand. Wall-clock uses that must
// not follow the lab's clock (log times, pruning, names of set-aside files) call
// std::chrono::system_clock directly.
//
// Thread-safe: every clock may be read from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

namespace tarvel::base {

class Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  using Duration = std::chrono::system_clock::duration;

  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
};
using ClockPtr = std::unique_ptr<Clock>;

// The system's wall clock; the clock of a hub that is given no other.
class RealClock : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
};

// The wall clock moved by an offset (zero unless given); the lab's live clock. The hub
// itself never moves it; test tools move it forward with Advance.
class OffsetClock : public Clock {
 public:
  explicit OffsetClock(Duration offset = Duration::zero()) : off_(offset) {}
  TimePoint Now() const override;
  Duration Offset() const;
  void Advance(Duration d);

 private:
  mutable std::mutex mu_;
  Duration off_;  // guarded by mu_
};

// A clock for tests: it stands still until Set or Advance moves it.
class ManualClock : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint(std::chrono::seconds(1700000000)))
      : now_(start) {}
  TimePoint Now() const override;
  void Set(TimePoint t);
  void Advance(Duration d);

 private:
  mutable std::mutex mu_;
  TimePoint now_;  // guarded by mu_
};

// A process-wide RealClock for code that is handed no clock.
const Clock& SystemClock();

// Whole seconds since the Unix epoch, rounded down (also before 1970).
std::int64_t UnixSeconds(Clock::TimePoint t);
// Milliseconds since the Unix epoch, rounded down.
std::int64_t UnixMillis(Clock::TimePoint t);

}  // namespace tarvel::base
