/*
 * Runs the device-code approval loop on the given clock. Each round sleeps first and then polls,
 * so the first poll comes one wait after the start. The deadline is fixed before any wait.
 */
#include "cmd/tarvel-plugin/store_login.h"

#include <algorithm>

namespace tarvel::cmd {

base::Status WaitForApproval(const DeviceSchedule& schedule, std::int64_t interval, std::int64_t expires_in,
                             const std::function<base::Result<DevicePoll>()>& poll) {
  const auto deadline = schedule.now() + std::chrono::seconds(std::max<std::int64_t>(expires_in, 300));
  auto wait = std::chrono::seconds(std::max<std::int64_t>(interval, 5));
  while (schedule.now() < deadline) {
    schedule.sleep(wait);
    TRY(auto reply, poll());
    if (!reply.pending) return base::Ok();
    // The growth is permanent: every later wait keeps the extra 5 s, so waits run 5, 10, 15 and so
    // on.
    if (reply.slow_down) wait += std::chrono::seconds(5);
  }
  return base::Error("the code expired before it was approved: run `tarvel-plugin login` again");
}

}  // namespace tarvel::cmd
