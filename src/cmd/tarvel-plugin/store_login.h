// The waiting part of the community store's device-code sign-in: how often the store is
// asked whether the developer approved the code, and when the code counts as expired.
// The clock and the sleep are parameters so that tests can run the whole schedule at
// once; login passes the steady clock and a real sleep.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/result.h"

namespace tarvel::cmd {

// One poll of the store: whether the approval is still pending (202), and whether the
// store asked to slow down.
struct DevicePoll {
  bool pending = false;
  bool slow_down = false;
};

struct DeviceSchedule {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::seconds)> sleep;
};

// Polls until a reply that is not pending, which is returned as success. The code
// expires after expires_in seconds but never before 300; the wait between polls is
// interval seconds but at least 5, and grows by 5 after every reply that asks to slow
// down. A poll error ends the waiting with that error; expiry is the error asking to run
// login again.
base::Status WaitForApproval(const DeviceSchedule& schedule, std::int64_t interval, std::int64_t expires_in,
                             const std::function<base::Result<DevicePoll>()>& poll);

}  // namespace tarvel::cmd
