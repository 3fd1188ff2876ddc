// A pairing store with no clients that pairs nothing: every pairing step fails with "no
// pairing here". Tests derive from it and override only what their case needs (the
// clients, the hub's identity).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/pairing.h"

namespace tarvel::api {

class StubPairing : public PairingStore {
 public:
  std::vector<PairedClient> Clients() const override { return {}; }
  base::Status Revoke(std::string_view) override { return base::Error("unknown client"); }
  std::pair<std::string, base::Time> NewCode() override { return {}; }
  void CancelCode() override {}
  base::Result<std::pair<PairedClient, std::string>> Claim(std::string_view, std::string_view,
                                                           std::string_view) override {
    return none();
  }
  base::Result<std::pair<PairedClient, std::string>> AddClient(std::string_view, std::string_view, std::string_view,
                                                               std::string_view) override {
    return none();
  }
  base::Result<std::pair<PairingRequest, std::string>> NewRequest(std::string_view, std::string_view,
                                                                  std::string_view) override {
    return none();
  }
  std::vector<PairingRequest> Pending() override { return {}; }
  base::Result<std::optional<PairedClient>> Decide(std::string_view, bool) override { return none(); }
  base::Result<PollResult> Poll(std::string_view, std::string_view) override { return none(); }
  std::optional<PairedClient> Lookup(std::string_view) override { return std::nullopt; }
  void Flush() override {}

 private:
  static base::Error none() { return base::Error("no pairing here"); }
};

}  // namespace tarvel::api
