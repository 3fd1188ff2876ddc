/*
 * Adapts the home state store to StateSource. State reads go straight to the store, and each
 * change signal wraps one store link watcher together with its cancel function.
 */
#include "live/store_states.h"

#include <functional>
#include <utility>

#include "store/store.h"

namespace tarvel::live {

namespace {

// One link watcher of the store, removed again when the signal is dropped.
class WatcherSignal : public ChangeSignal {
 public:
  explicit WatcherSignal(std::pair<store::WakeSignalPtr, std::function<void()>> w)
      : wake_(std::move(w.first)), cancel_(std::move(w.second)) {}
  // Dropping the signal runs the watcher's cancel function.
  ~WatcherSignal() override { cancel_(); }

  bool Wait(const base::Context& ctx, base::Duration d) override { return wake_->Wait(ctx, d); }

 private:
  store::WakeSignalPtr wake_;
  std::function<void()> cancel_;
};

}  // namespace

std::optional<ha::State> StoreStates::RawState(const std::string& entityID) const {
  return store_.StateOf(entityID);
}

ChangeSignalPtr StoreStates::Changed() const { return std::make_unique<WatcherSignal>(store_.WatchLink()); }

}  // namespace tarvel::live
