/*
 * Implements the clocks declared in clock.h. OffsetClock adds a mutex-guarded offset to the system
 * clock on each read, and ManualClock returns a stored time under its mutex. SystemClock hands out
 * one shared RealClock, and two helpers turn a time point into Unix seconds or milliseconds.
 */
#include "base/clock.h"

namespace tarvel::base {

Clock::TimePoint OffsetClock::Now() const {
  std::lock_guard<std::mutex> lock(mu_);
  return std::chrono::system_clock::now() + off_;
}

Clock::Duration OffsetClock::Offset() const {
  std::lock_guard<std::mutex> lock(mu_);
  return off_;
}

void OffsetClock::Advance(Duration d) {
  std::lock_guard<std::mutex> lock(mu_);
  off_ += d;
}

Clock::TimePoint ManualClock::Now() const {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

void ManualClock::Set(TimePoint t) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ = t;
}

void ManualClock::Advance(Duration d) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ += d;
}

const Clock& SystemClock() {
  static const RealClock clock;
  return clock;
}

std::int64_t UnixSeconds(Clock::TimePoint t) {
  // floor rather than a plain cast, so a time 1.5 seconds before the epoch gives -2 and not -1.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::int64_t UnixMillis(Clock::TimePoint t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace tarvel::base
