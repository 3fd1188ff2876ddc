// Paired apps' tokens signing in on the whole hub: the owner's app at admin scope, a
// family member's app with the member's restrictions (a guest's here) (and nothing once the member is
// gone), an edge agent's at read scope, and every one refused once revoked.
#include <gtest/gtest.h>

#include <string>

#include "api/pairing_routes.h"
#include "api/server.h"
#include "auth/auth.h"
#include "hubkit.h"
#include "pairing/store.h"

namespace tarvel {
namespace {

using hubkit::Hub;

TEST(HubPairing, TokensSignInAsTheirClients) {
  std::shared_ptr<pairing::Store> store;
  hubkit::HubOptions o;
  o.setup = [&store](Hub& hub) {
    auto opened = pairing::Store::Open(hub.dir.Join("pairing.json"), &hub.clock);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    store = *opened;
    api::attachPairing(*hub.server, hub.context(), store);
  };
  Hub hub(std::move(o));
  ASSERT_TRUE(store);
  auth::MemberAccess kidAccess;
  kidAccess.Guest = true;
  kidAccess.ExpiresAt = base::Time::FromSys(hub.clock.Now()).Add(std::chrono::hours(1));
  ASSERT_TRUE(hub.server->auth->AddMemberWith("kid", "kid-password", kidAccess).ok());

  auto owner = store->AddClient("Owner phone", "ios", "account", "");
  auto kid = store->AddClient("Kid tablet", "", "account", "kid");
  auto edge = store->AddClient("Garage", "tarvel-edge", "account", "");
  ASSERT_TRUE(owner.ok() && kid.ok() && edge.ok());
  auto as = [&](const std::string& token, const std::string& path) {
    return hub.Curl("-H 'Authorization: Bearer " + token + "' '" + hub.url + path + "'", "");
  };
  struct Case {
    std::string who, token, path;
    int status;
  } cases[] = {
      {"owner", owner->second, "/api/v1/members", 200},
      {"kid", kid->second, "/api/v1/members", 403},
      {"kid", kid->second, "/api/v1/home", 200},
      {"edge", edge->second, "/api/v1/home", 200},
      {"edge", edge->second, "/api/v1/members", 403},
      {"a made-up token", "tvc_" + owner->first.ID + ".AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "/api/v1/home", 401},
  };
  for (const Case& c : cases) EXPECT_EQ(as(c.token, c.path).status, c.status) << c.who << " " << c.path;

  // The member's restrictions travel with the app: a guest sees none of the devices.
  base::Json all = *base::ParseJson(as(owner->second, "/api/v1/devices").body);
  base::Json kids = *base::ParseJson(as(kid->second, "/api/v1/devices").body);
  EXPECT_GT(all["devices"].size(), 0u) << all.size();
  EXPECT_EQ(kids["devices"].size(), 0u);

  // A use is recorded as the client's last use.
  EXPECT_TRUE(store->Clients()[0].LastSeen);

  ASSERT_TRUE(hub.server->auth->RemoveMember("kid").ok());
  EXPECT_EQ(as(kid->second, "/api/v1/home").status, 401);
  ASSERT_TRUE(store->Revoke(owner->first.ID).ok());
  EXPECT_EQ(as(owner->second, "/api/v1/home").status, 401);
}

}  // namespace
}  // namespace tarvel
