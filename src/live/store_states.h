// The home state store as the state source of verified actions, until the live engine
// serves as one: RawState is the store's copy of the entity, and Changed fires at the
// next state the store applies (or the next install), through the store's link
// watchers, which are woken after the new state is readable.
//
// The store must outlive the source and every signal taken from it. Thread-safe.
#pragma once

#include <optional>
#include <string>

#include "live/verify.h"

namespace tarvel::store {
class Store;
}

namespace tarvel::live {

class StoreStates : public StateSource {
 public:
  explicit StoreStates(store::Store& s) : store_(s) {}

  std::optional<ha::State> RawState(const std::string& entityID) const override;
  ChangeSignalPtr Changed() const override;

 private:
  store::Store& store_;
};

}  // namespace tarvel::live
