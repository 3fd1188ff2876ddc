// The hub's probes over the synthetic home.
#include <gtest/gtest.h>

#include "hubkit.h"

namespace tarvel::hubkit {
namespace {

TEST(HubProbe, HealthBeforeAndAfterTheFirstSnapshot) {
  Hub hub({.load = false});
  // The probe needs no credentials; before the first snapshot it already answers ok, with both
  // flags false.
  hub.ha.connected = false;
  EXPECT_EQ(hub.Get("/healthz", "").body, "{\"status\":\"ok\",\"homeAssistant\":false,\"modelReady\":false}\n");
  // After the snapshot loads and the connection flag is set, both flags report true.
  hub.Load();
  hub.ha.connected = true;
  EXPECT_EQ(hub.Get("/healthz", "").body, "{\"status\":\"ok\",\"homeAssistant\":true,\"modelReady\":true}\n");
  Reply r = hub.LoginAdmin();
  EXPECT_EQ(r.status, 200) << r.body;
}

}  // namespace
}  // namespace tarvel::hubkit
