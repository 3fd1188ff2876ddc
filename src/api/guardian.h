// The guardian in the hub: the gate its routes share and the start of the device
// cabinet.
//
// notGuest wraps a guardian read route (behind the route guard): a guest gets 403
// "forbidden" "not for guests", then a hub without a guardian 503 "not_ready"; the
// guardian's other routes call guardianReady first themselves. The hub "holds a
// guardian" while Server::cabinet is set: the cabinet is the part of the guardian built
// so far, and the guardian's own start takes over startCabinet's work when it comes.
//
// startCabinet builds the cabinet over the setup directory and the live clock with the
// seams it is given, each defaulting to the hub's own: the device identities (the live
// engine's), the usage summaries for the use-based estimates (the intelligence's; none
// without it) and the registration of its attention source (with the intelligence's
// feed; nothing without it). The live start calls it where the guardian starts, after the
// intelligence, only while the live world is on.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/http.h"
#include "guardian/cabinet.h"

namespace tarvel::live {
class Engine;
}
namespace tarvel::intel {
class Intel;
}

namespace tarvel::api {

class Server;

inline constexpr std::string_view kGuardianNotRunning = "Guardian is not running (Roda Zadov off)";

// True when the server holds a guardian; otherwise answers 503 "not_ready" and returns
// false.
bool guardianReady(Server& s, base::ResponseWriter& w);

// The guest refusal, then guardianReady, then next.
base::Handler notGuest(Server& s, base::Handler next);

// Adds one source of items to the home's attention feed (the intelligence's
// AddAttentionSource); the feed calls it without any lock of the intelligence held.
using AttentionRegistrar = std::function<void(std::function<std::vector<guardian::AttentionEntry>()>)>;

struct CabinetSeams {
  guardian::IdentityResolver ids;   // unset: the live engine's (liveIdentities)
  guardian::UsageSource usage;      // unset: the intelligence's (intelUsage), none without it
  AttentionRegistrar addAttention;  // unset: the intelligence's feed (intelAttention), none without it
};

// The live engine's device identities (Identities::Resolve: stable device ids, entity
// ids, Home Assistant device ids and, with aliasing on, former ids); the resolver keeps
// the engine alive.
guardian::IdentityResolver liveIdentities(std::shared_ptr<live::Engine> engine);

// The intelligence's usage summaries (Intel::Usage) as the cabinet reads them; none
// once the intelligence is gone.
guardian::UsageSource intelUsage(std::weak_ptr<intel::Intel> in);

// Registers a guardian attention source with the intelligence's feed, its entries turned
// into the feed's items.
AttentionRegistrar intelAttention(std::shared_ptr<intel::Intel> in);

// Builds the cabinet and sets Server::cabinet (with its home view); nothing without a
// store. Called once when the hub is built, before it serves; a second call replaces
// the cabinet (tests give it other seams).
void startCabinet(Server& s, CabinetSeams seams = {});

}  // namespace tarvel::api
