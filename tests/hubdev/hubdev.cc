// hubdev: the whole hub on a loopback port, for tests that drive it from outside (curl,
// python clients, fixture plugins). It builds the hub the way the plugin lab builds its
// own, with the hub kit's builder (tests/hubkit/hub_core.h):
//
//   hubdev --data DIR [--port N] [--listen ADDR] [--admin-password PW] [--flags KEY=BOOL,...]
//          [--plugin-flags KEY=BOOL,...] [--intel-flags KEY=BOOL,...] [--ha-ws URL]
//          [--registry DIR] [--hold-update STAGE] [--official-key FILE] [--ha-rest URL]
//          [--no-intel] [--intel-token TOKEN] [--cfg KEY=VALUE]... [--set host.NAME=ADDR]...
//          [--pairing] [--apps-port N] [--no-admin] [--with-edge] [--wait-scale F]
//          [--cluster-dir DIR --node-url URL] [--clock-at TIME] [--client TOKEN:SCOPE]...
//          [--session-watch DURATION] [--peer-keepalive DURATION] [--ha-proxy-limits exchange=DURATION,signin=DURATION]
//
//   --data DIR            the data and setup directory (made with mode 0700; it stays
//                         after hubdev ends): the sign-in files, live_flags.json,
//                         plugin_flags.json and whatever the hub writes
//   --port N              the port on 127.0.0.1; 0 (the default) takes a free one
//   --listen ADDR         serve on the address ADDR (an IPv4 address) instead of 127.0.0.1,
//                         for hubs in network namespaces; the first line names it
//   --ha-device-suffix S  every device of the synthetic home's registry has S appended to
//                         its id, so that two hubs of one Home hold devices of their own
//   --ha-connection ENTITY=KIND:VALUE
//                         the registry device of ENTITY gets the connection [KIND, VALUE]
//                         (such as mac:aa:bb:cc:dd:ee:ff); repeatable
//   --admin-password PW   the administrator "admin"'s password; "right-password" by default
//   --flags               pairs set in live_flags.json over the lab's {"spatialAutomation":true};
//                         each KEY must be a live flag
//   --plugin-flags        pairs set in plugin_flags.json over the lab's
//                         {"pluginPlatform":true,"pluginStore":true,"localPluginDevelopment":true}
//   --intel-flags         pairs written as intel_flags.json (the intelligence's switches;
//                         no file without the option)
//   --ha-ws URL           service calls go to a real Home Assistant over its WebSocket API
//                         (ws:// or wss://; the token is $HUBDEV_HA_TOKEN, empty when
//                         unset) instead of the lab's answer; its connection also reloads
//                         the home from it, and the hub counts the home as real (no
//                         service hook)
//   --registry DIR        the store's registry is that directory (as `tarvel-plugin registry
//                         add` makes it), read once at start and again at each refresh;
//                         its cache is plugins/store-cache.json under --data
//   --hold-update STAGE   test support: a plugin update waits, right after it saved the
//                         journal stage STAGE (staged, snapshotted, migrated or
//                         activating), until hubdev is killed
//   --official-key FILE   test support: the file holds a standard base64 Ed25519 public
//                         key (as `tarvel-plugin keygen` prints it), trusted at install
//                         for the official key id, so a test package of publisher
//                         com.tarvel signed with it installs as OFFICIAL
//   --ha-rest URL         Home Assistant's REST requests (the scene configurations among
//                         them) go to this http:// base address (token $HUBDEV_HA_TOKEN);
//                         service calls stay with the lab, which answers scene.turn_on by
//                         making, entity by entity, the calls that reach the states the
//                         scene's configuration sets
//   --no-intel            the home intelligence is switched off ("enabled" false in
//                         intel_flags.json, over any --intel-flags)
//   --intel-token TOKEN   the intelligence service's bearer token: its SHA-256 goes to
//                         DIR/intelligence_token_hash, so a request with
//                         "Authorization: Bearer TOKEN" is the service tarvel-intelligence
//   --cfg KEY=VALUE       sets one field of the hub's start-up settings (api::Config) over
//                         the lab's, by its name: Deployment, Role, HAMode, Edition,
//                         AgentURL, IntelligenceURL, CAURL, Version, Downloads, PluginsURL,
//                         SyncDir, HAPublicPort, HAFrontendURL, HAFeed or SupervisorURL;
//                         repeatable
//   --map-hosts FILE      a JSON object from map service name (amap, tencent, tianditu, google,
//                         mapbox, maptiler, osm, amapGeocode, ...) to its base address, "{n}"
//                         standing for the host number; each becomes host.map.NAME
//   --set host.NAME=ADDR  the address of the outside service NAME (Config::Hosts), such as
//                         a small fake on loopback; host.haFeed (the Home Assistant
//                         version feed), host.supervisor (the Supervisor API) and
//                         host.downloads (the hub's releases) also set HAFeed,
//                         SupervisorURL and Downloads; host.githubArchive is where add-on
//                         repositories are downloaded from; host.web.ID is the whole
//                         address of component ID's web pages; repeatable
//   --pairing             the hub gets a pairing store over DIR/pairing.json (on hubdev's
//                         clock, which `clock` moves): apps pair by code or approval and
//                         sign in with their tokens; without it the pairing routes are off.
//                         The hub's own clock is then hubdev's too, so `clock` also moves
//                         the 30 minutes after the start in which a new hub can be claimed
//   --with-edge           the hub has an edge link (edge::Link): a paired edge agent
//                         (pair-edge) connects to /api/v1/edge/connect, and the local
//                         fallback's sync goes to it; the Home Assistant token source
//                         (the backup and the sync hand it out) is $HUBDEV_HA_TOKEN when
//                         set; without the option the edge routes answer "edge_disabled"
//   --wait-scale F        test support: multiplies the waits for the edge's update
//                         answers (15 s, 25 minutes) by F (a positive number), the
//                         Xiaomi Home repair's wait after reloading (8 s), and every
//                         wait, poll and deadline of the update job and of the check
//                         after it, the outside-address check's 10 s and the offline
//                         map's waits between a tile's tries (1, 2, 3 s) (Home
//                         Assistant commands keep their limits)
//   --apps-port N         the hub's apps origin, where add-on and component pages open,
//                         listens on 127.0.0.1:N (0: a free port); the second line of
//                         standard output is then "apps on http://127.0.0.1:PORT"
//   --no-admin            no administrator password file: the hub waits for its first-run
//                         setup (with setup.json and setup_code put into DIR beforehand)
//   --cluster-dir CDIR    the hub gets a cluster membership store: it opens (or creates) the
//                         store, the node key and the security log in CDIR, on hubdev's
//                         clock; --node-url URL is this node's address in it
//   --clock-at TIME       hubdev's clock starts at TIME (RFC 3339) instead of now, and is
//                         the hub's own clock too; `clock` moves it on from there
//   --client TOKEN:SCOPE  test support for a hub without --pairing: a paired app whose
//                         bearer token is TOKEN, with the scope read, control or admin
//                         (the sign-in component's client lookup answers it, kind
//                         "client", and the hub's pairing store lists it); repeatable;
//                         `revoke` removes one
//   --session-watch DURATION
//                         how often relayed WebSockets check their callers again (25s)
//   --peer-keepalive DURATION
//                         the peer links' keep-alive (5s); a link silent for three is dropped
//   --ha-proxy-limits exchange=DURATION,signin=DURATION
//                         the Home Assistant pass-through's limits: one REST exchange
//                         (60s) and the app's WebSocket sign-in (10s); either may be left out
// BOOL is "true" or "false". A bad option or pair exits with status 2 before anything is
// served; a hub that cannot be built exits with 1. Options take "--name value" or
// "--name=value".
//
// The hub: the synthetic home through the replay player, an offset clock as the live
// clock, the plugin runtime over DIR/plugins (a setting of type "host" may name
// 127.0.0.1 or localhost, and an update waits 8 s for the new version's health, as in
// the lab; at start it recovers interrupted work and starts the installed plugins; process
// plugins run as hubdev itself in the
// child mode "__plugin-exec", in DIR/plugins/work/ID, and reach the Plugin API on
// hubdev's port), and by default the lab's synthetic devices (replay/lab_devices.h)
// answering every service call: recorded, and the entity's new state 40 ms later (behind
// the client's before-call hook, so the change is attributed as a real call's would be),
// with the engine ticked after every change. The live world runs on DIR (events/,
// identity.json, world_bindings.json), and the guardian's device cabinet keeps
// DIR/guardian/cabinet.json and DIR/documents/. Home Assistant is the hub kit's recording
// client, connected until "ha down". The developer API keeps its tokens in
// DIR/developer.json, so a token an administrator made signs the tool in. The setup store
// reads DIR (offsite.json, apply/); host requests are possible once DIR/apply exists. The
// host agent (--cfg AgentURL) and the intelligence service are asked with an outgoing
// client of the hub's own, as in the lab.
// Log lines go to standard error only when TARVEL_LAB_LOG is set.
//
// The first line of standard output is "listening on http://127.0.0.1:PORT". Then each
// line of standard input is one command, answered by one line: "ok", "ok JSON" or
// "error: TEXT" (blank lines are skipped):
//   state ENTITY_ID STATE [ATTRIBUTES_JSON]   the entity's new state now, as the lab's
//                                             SetState makes it (attributes: an object
//                                             overlaid on the previous ones)
//   clock +DURATION                           moves the live clock forward (90s, 15m, 2h)
//   ha down | ha up                           the store's disconnect and connect hooks
//                                             (up reloads the home as the store holds
//                                             it; its notify services are then
//                                             persistent_notification, send_message and
//                                             mobile_app_NAME for each device_tracker.NAME)
//   tick live|automations|intel|guardian|once one pass of that background loop (live: one
//                                             engine tick; automations: one room-empty
//                                             tick of the spatial rules; intel: one Tick
//                                             of the intelligence; guardian: one pass of
//                                             the guardian loop, its Tick among them;
//                                             once: one pass over the assistant's one-off
//                                             requests, carrying out the due ones)
//   mode MODE                                 sets the home mode (home, away, vacation, ...)
//                                             as the owner would
//   world OBJECTS_JSON                        the spatial model's objects, a list of world
//                                             entities ({"id","roomId","category",
//                                             "position":[x,y,z],"size":[w,h,d],"yaw"}),
//                                             projected into the live world at the next
//                                             spatial revision, as a saved model would be
//   calls                                     the service calls so far (raw call_service
//                                             commands among them), as
//                                             [{"domain","service","entities","data"}]
//   fail ENTITY MODE                          the lab device's failure mode: timeout,
//                                             unavailable or error (see
//                                             replay/lab_devices.h); "none" clears it
//   guardian down | guardian up               whether the guardian counts as running for
//                                             the routes that need it (up at start)
//   homesync                                  records the home files' local changes now
//                                             and spreads them, as after a local write
//   journal TARGET                            one entry in the change journal
//                                             (versions.jsonl) through the hub's own
//                                             writer, as an owner's automation edit
//                                             journals it (target and name TARGET), then
//                                             the home files' sync as after a local
//                                             write: {"id": ID}
//   nodesync                                  measures this node's resources again and
//                                             syncs with every other node of the Home,
//                                             as a heartbeat would
//   wasm                                      {"modules": N, "decodes": D}: how many
//                                             WebAssembly modules the program keeps
//                                             compiled, and how often it has decoded one
//   attention                                 the items of the intelligence's attention
//                                             sources, in registration order, as a JSON
//                                             list (the guardian's cabinet among them)
//   tools                                     the assistant tools of the running plugins'
//                                             skills, as a list of names
//   tool NAME [ARGS_JSON]                     runs that tool as the lab's owner (30 s
//                                             at most): its result object, or the error
//   notices                                   the notification path's delivery log and
//                                             the smart center's notes, oldest first, as
//                                             {"notifications": [...], "notes": [...]}
//   push fail TEXT | push ok                  whether every notify service call of the
//                                             synthetic home from now on fails with TEXT,
//                                             or is answered (at start); recorded either way
//   notify MESSAGE_JSON                       one message through the notification path
//                                             (api::NotifyMessage by its field names:
//                                             {"Cat","Level","HomeOnly","Members","Targets",
//                                             "Title","Text"}); the first push error, if any
//   event EVENT_JSON                          one event into the live event log, as the
//                                             engine emits its own ({"id","type","at",
//                                             "roomId","entityIds","deviceIds","source",
//                                             "payload"}; a missing id is derived, a
//                                             missing at is the live clock's now)
//   paused                                    {"pausedUntil": TIME}: until when the spatial
//                                             automations refuse to run on their own
//   ha-core                                   the notice of a newer Home Assistant Core
//                                             (api/maintain.h), or null when none is due
//   pair-edge NAME                            with --pairing: pairs an edge agent (a
//                                             client of platform "tarvel-edge") and
//                                             answers {"token": TOKEN}
//   edge-dial ADDRESS TEXT                    with --with-edge: opens a connection to ADDRESS
//                                             through the connected edge (its reverse
//                                             stream, 10 s at most), writes TEXT, reads as
//                                             many bytes back and closes it:
//                                             {"read": TEXT_READ, "openStreams": N} with
//                                             the link's open streams while it was open
//   tou SETTINGS_JSON                         the time-of-use tariff the home context
//                                             reads from now on ({"enabled","periods":
//                                             [{"name","from","to","price"}]}), in place
//                                             of the hub's own
//   context-push PLATFORM,...                 the platforms the home context is pushed
//                                             to ("" for none)
//   revoke TOKEN                              removes the --client app of that token: it
//                                             signs in no more
//   network PROVIDER OBSERVATION_JSON         merges the observation into the home network
//                                             model as PROVIDER's network.publish would
//                                             (PROVIDER is the whole provider id) and logs its
//                                             events: {"ok":true,"events":[TYPE...]}
//   quit                                      stops the hub and exits 0
// End of input and SIGTERM stop it like quit: the hub's context ends, its tasks are
// waited for, DIR stays.
//
// Adding to hubdev: an option is a row of kOptions, a command a row of kCommands (its
// handler gets the text after the command's name and returns the answer's JSON, "" for a
// plain "ok", or an error), and a loop that `tick` runs is an entry of DevHub::loops_.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "api/cluster_store.h"
#include "api/developer.h"
#include "api/guardian.h"
#include "api/once.h"
#include "api/maintain.h"
#include "api/pairing_routes.h"
#include "api/pairing_stub.h"
#include "api/network.h"
#include "api/homesync.h"
#include "api/config_writes.h"
#include "api/cluster_node.h"
#include "api/pluginapi/plugin_skills.h"
#include "api/scenes.h"
#include "api/webpages.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/http_client.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "base/log.h"
#include "base/result.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "base/wasm/module.h"
#include "fake_client.h"
#include "ha/client.h"
#include "hub_core.h"
#include "intel/intel.h"
#include "live/engine.h"
#include "live/event.h"
#include "live/flags.h"
#include "live/home_controls.h"
#include "live/spatial_auto.h"
#include "live/world.h"
#include "devapi/devapi.h"
#include "edge/link.h"
#include "pairing/store.h"
#include "plugins/exec_child.h"
#include "plugins/manager.h"
#include "plugins/registry.h"
#include "plugins/source.h"
#include "replay/lab_devices.h"

namespace tarvel::hubdev {
namespace {

using FlagPairs = std::vector<std::pair<std::string, bool>>;

struct Options {
  std::string data;
  int port = 0;
  int appsPort = -1;  // --apps-port; -1 for no apps origin
  std::string adminPassword = hubkit::kAdminPassword;
  FlagPairs flags;
  FlagPairs pluginFlags;
  FlagPairs intelFlags;
  std::string haWS;
  std::string registry;
  std::string holdUpdate;
  std::string officialKey;  // base64 of a 32-byte Ed25519 public key
  std::string haREST;       // Home Assistant's REST base address
  bool noIntel = false;
  std::string intelToken;   // the intelligence service's bearer token
  bool pairing = false;     // --pairing
  bool noAdmin = false;     // --no-admin
  std::string clusterDir;   // --cluster-dir
  std::string nodeURL;      // --node-url
  std::string listen;       // --listen
  std::string deviceSuffix;  // --ha-device-suffix
  std::vector<std::pair<std::string, std::vector<std::string>>> connections;  // --ha-connection
  bool withEdge = false;    // --with-edge
  double waitScale = 1.0;   // --wait-scale
  std::optional<base::Time> clockAt;  // --clock-at
  std::vector<std::pair<std::string, std::string>> cfg;  // --cfg, in order
  std::map<std::string, std::string> hosts;              // --set host.NAME
  std::vector<std::pair<std::string, auth::Scope>> clients;  // --client, in order
  std::optional<std::chrono::milliseconds> sessionWatch;     // --session-watch
  std::optional<std::chrono::milliseconds> peerKeepAlive;    // --peer-keepalive
  api::HAProxyTimings haProxy;                               // --ha-proxy-limits
};

constexpr std::string_view kUsage =
    "usage: hubdev --data DIR [--port N] [--listen ADDR] [--admin-password PW] [--flags KEY=BOOL,...] "
    "[--plugin-flags KEY=BOOL,...] [--intel-flags KEY=BOOL,...] [--ha-ws URL] [--registry DIR] "
    "[--hold-update STAGE] [--official-key FILE] [--ha-rest URL] [--no-intel] [--intel-token TOKEN] "
    "[--cfg KEY=VALUE]... [--set host.NAME=ADDR]... [--map-hosts FILE] [--pairing] [--apps-port N] [--no-admin] [--with-edge] "
    "[--wait-scale F] [--cluster-dir DIR --node-url URL] [--clock-at TIME] [--client TOKEN:SCOPE]... "
    "[--session-watch DURATION] [--peer-keepalive DURATION] [--ha-proxy-limits exchange=DURATION,signin=DURATION]";

// The start-up settings --cfg may set, by name.
const std::pair<std::string_view, std::string api::Config::*> kConfigFields[] = {
    {"Version", &api::Config::Version},       {"Edition", &api::Config::Edition},
    {"AgentURL", &api::Config::AgentURL},     {"IntelligenceURL", &api::Config::IntelligenceURL},
    {"HAPublicPort", &api::Config::HAPublicPort}, {"HAFrontendURL", &api::Config::HAFrontendURL},
    {"Deployment", &api::Config::Deployment}, {"HAMode", &api::Config::HAMode},
    {"PluginsURL", &api::Config::PluginsURL}, {"Role", &api::Config::Role},
    {"CAURL", &api::Config::CAURL},           {"Downloads", &api::Config::Downloads},
    {"SyncDir", &api::Config::SyncDir},       {"HAFeed", &api::Config::HAFeed},
    {"SupervisorURL", &api::Config::SupervisorURL},
    {"LocalAIBase", &api::Config::LocalAIBase},
};

// The outside services whose --set host.NAME address also sets a field of the Config.
const std::pair<std::string_view, std::string api::Config::*> kHostServices[] = {
    {"haFeed", &api::Config::HAFeed},
    {"supervisor", &api::Config::SupervisorURL},
    {"downloads", &api::Config::Downloads},
};

// KEY and VALUE of "KEY=VALUE"; none without "=" or with an empty KEY.
std::optional<std::pair<std::string, std::string>> keyValue(std::string_view text) {
  std::size_t eq = text.find('=');
  if (eq == std::string_view::npos || eq == 0) return std::nullopt;
  return std::make_pair(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
}

// The keys of live_flags.json, from the flags' own JSON form.
const std::vector<std::string>& liveFlagKeys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> out;
    base::Result<std::string> text = base::ToJson(live::Flags{});
    if (text.ok())
      if (base::Result<base::Json> j = base::ParseJson(*text); j.ok())
        for (const base::JsonMember& m : j->members()) out.push_back(m.key);
    return out;
  }();
  return keys;
}

base::Result<FlagPairs> parsePairs(std::string_view option, std::string_view text,
                                   const std::vector<std::string>* known) {
  FlagPairs out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = std::min(text.find(',', start), text.size());
    std::string_view pair = text.substr(start, comma - start);
    start = comma + 1;
    std::size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq), value = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    if (eq == std::string_view::npos || key.empty() || (value != "true" && value != "false"))
      return base::Error(fmt::format("{}: {} is not KEY=BOOL", option, base::Quote(pair)));
    if (known && std::find(known->begin(), known->end(), key) == known->end())
      return base::Error(fmt::format("{}: {} is not a live flag", option, base::Quote(key)));
    out.emplace_back(std::string(key), value == "true");
  }
  return out;
}

struct OptionRow {
  std::string_view name;
  std::function<base::Status(Options&, std::string_view)> set;
};

// A positive duration ("1s", "500ms").
base::Result<std::chrono::milliseconds> durationArg(std::string_view name, std::string_view v) {
  base::Result<base::Duration> d = base::ParseDuration(v);
  auto ms = d.ok() ? std::chrono::duration_cast<std::chrono::milliseconds>(*d) : std::chrono::milliseconds(0);
  if (ms.count() <= 0) return base::Error(fmt::format("{}: {} is not a positive duration", name, base::Quote(v)));
  return ms;
}

// A port number from 0 to 65535.
base::Status portArg(std::string_view name, std::string_view v, int& out) {
  int port = -1;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
  if (ec != std::errc() || end != v.data() + v.size() || port < 0 || port > 65535)
    return base::Error(fmt::format("{}: {} is not a port number", name, base::Quote(v)));
  out = port;
  return base::Ok();
}

const OptionRow kOptions[] = {
    {"--data",
     [](Options& o, std::string_view v) -> base::Status {
       if (v.empty()) return base::Error("--data: the directory is empty");
       o.data = std::string(v);
       return base::Ok();
     }},
    {"--port", [](Options& o, std::string_view v) { return portArg("--port", v, o.port); }},
    {"--listen",
     [](Options& o, std::string_view v) -> base::Status {
       if (v.empty()) return base::Error("--listen: the address is empty");
       o.listen = std::string(v);
       return base::Ok();
     }},
    {"--apps-port", [](Options& o, std::string_view v) { return portArg("--apps-port", v, o.appsPort); }},
    {"--ha-device-suffix",
     [](Options& o, std::string_view v) -> base::Status {
       o.deviceSuffix = std::string(v);
       return base::Ok();
     }},
    {"--ha-connection",
     [](Options& o, std::string_view v) -> base::Status {
       const std::size_t eq = v.find('='), colon = v.find(':', eq == std::string_view::npos ? 0 : eq);
       if (eq == std::string_view::npos || colon == std::string_view::npos || colon + 1 == v.size())
         return base::Error("--ha-connection: ENTITY=KIND:VALUE expected");
       o.connections.push_back({std::string(v.substr(0, eq)),
                                {std::string(v.substr(eq + 1, colon - eq - 1)), std::string(v.substr(colon + 1))}});
       return base::Ok();
     }},
    {"--admin-password",
     [](Options& o, std::string_view v) -> base::Status {
       if (v.empty()) return base::Error("--admin-password: the password is empty");
       o.adminPassword = std::string(v);
       return base::Ok();
     }},
    {"--flags",
     [](Options& o, std::string_view v) -> base::Status {
       TRY(FlagPairs pairs, parsePairs("--flags", v, &liveFlagKeys()));
       o.flags.insert(o.flags.end(), pairs.begin(), pairs.end());
       return base::Ok();
     }},
    {"--plugin-flags",
     [](Options& o, std::string_view v) -> base::Status {
       TRY(FlagPairs pairs, parsePairs("--plugin-flags", v, nullptr));
       o.pluginFlags.insert(o.pluginFlags.end(), pairs.begin(), pairs.end());
       return base::Ok();
     }},
    {"--intel-flags",
     [](Options& o, std::string_view v) -> base::Status {
       TRY(FlagPairs pairs, parsePairs("--intel-flags", v, nullptr));
       o.intelFlags.insert(o.intelFlags.end(), pairs.begin(), pairs.end());
       return base::Ok();
     }},
    {"--ha-ws",
     [](Options& o, std::string_view v) -> base::Status {
       if (!v.starts_with("ws://") && !v.starts_with("wss://"))
         return base::Error(fmt::format("--ha-ws: {} is not a ws:// or wss:// address", base::Quote(v)));
       o.haWS = std::string(v);
       return base::Ok();
     }},
    {"--registry",
     [](Options& o, std::string_view v) -> base::Status {
       if (v.empty()) return base::Error("--registry: the directory is empty");
       o.registry = std::string(v);
       return base::Ok();
     }},
    {"--hold-update",
     [](Options& o, std::string_view v) -> base::Status {
       if (v != "staged" && v != "snapshotted" && v != "migrated" && v != "activating")
         return base::Error(fmt::format("--hold-update: {} is not staged, snapshotted, migrated or activating",
                                        base::Quote(v)));
       o.holdUpdate = std::string(v);
       return base::Ok();
     }},
    {"--official-key",
     [](Options& o, std::string_view v) -> base::Status {
       auto text = base::ReadFile(std::string(v));
       if (!text.ok()) return base::Error(fmt::format("--official-key: {}", text.error().message()));
       std::string key(base::TrimSpace(*text));
       auto raw = base::Base64Decode(key);
       if (!raw.ok() || raw->size() != 32)
         return base::Error(fmt::format("--official-key: {} does not hold a base64 Ed25519 public key", v));
       o.officialKey = std::move(key);
       return base::Ok();
     }},
    {"--ha-rest",
     [](Options& o, std::string_view v) -> base::Status {
       if (!v.starts_with("http://") && !v.starts_with("https://"))
         return base::Error(fmt::format("--ha-rest: {} is not an http:// or https:// address", base::Quote(v)));
       o.haREST = std::string(v);
       return base::Ok();
     }},
    {"--intel-token",
     [](Options& o, std::string_view v) -> base::Status {
       if (v.empty()) return base::Error("--intel-token: the token is empty");
       o.intelToken = std::string(v);
       return base::Ok();
     }},
    {"--cluster-dir",
     [](Options& o, std::string_view v) -> base::Status {
       if (v.empty()) return base::Error("--cluster-dir: the directory is empty");
       o.clusterDir = std::string(v);
       return base::Ok();
     }},
    {"--node-url",
     [](Options& o, std::string_view v) -> base::Status {
       if (!v.starts_with("http://") && !v.starts_with("https://"))
         return base::Error(fmt::format("--node-url: {} is not an http:// or https:// address", base::Quote(v)));
       o.nodeURL = std::string(v);
       return base::Ok();
     }},
    {"--clock-at",
     [](Options& o, std::string_view v) -> base::Status {
       base::Result<base::Time> t = base::ParseRFC3339(v);
       if (!t.ok()) return base::Error(fmt::format("--clock-at: {} is not an RFC 3339 time", base::Quote(v)));
       o.clockAt = *t;
       return base::Ok();
     }},
    {"--cfg",
     [](Options& o, std::string_view v) -> base::Status {
       auto kv = keyValue(v);
       bool known = kv && std::any_of(std::begin(kConfigFields), std::end(kConfigFields),
                                      [&](const auto& f) { return f.first == kv->first; });
       if (!known) return base::Error(fmt::format("--cfg: {} is not FIELD=VALUE of a setting", base::Quote(v)));
       o.cfg.push_back(std::move(*kv));
       return base::Ok();
     }},
    {"--wait-scale",
     [](Options& o, std::string_view v) -> base::Status {
       double f = 0;
       auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), f);
       if (ec != std::errc() || end != v.data() + v.size() || !(f > 0))
         return base::Error(fmt::format("--wait-scale: {} is not a positive number", base::Quote(v)));
       o.waitScale = f;
       return base::Ok();
     }},
    {"--set",
     [](Options& o, std::string_view v) -> base::Status {
       auto kv = keyValue(v);
       if (!kv || !kv->first.starts_with("host.") || kv->first.size() == 5 || kv->second.empty())
         return base::Error(fmt::format("--set: {} is not host.NAME=ADDR", base::Quote(v)));
       o.hosts[kv->first.substr(5)] = kv->second;
       return base::Ok();
     }},
    {"--client",
     [](Options& o, std::string_view v) -> base::Status {
       std::size_t colon = v.rfind(':');
       std::string_view token = v.substr(0, colon), scope = colon == std::string_view::npos ? "" : v.substr(colon + 1);
       const std::pair<std::string_view, auth::Scope> scopes[] = {
           {"read", auth::kScopeRead}, {"control", auth::kScopeControl}, {"admin", auth::kScopeAdmin}};
       for (const auto& [word, value] : scopes)
         if (!token.empty() && scope == word) {
           o.clients.emplace_back(std::string(token), value);
           return base::Ok();
         }
       return base::Error(fmt::format("--client: {} is not TOKEN:read, TOKEN:control or TOKEN:admin", base::Quote(v)));
     }},
    {"--session-watch",
     [](Options& o, std::string_view v) -> base::Status {
       TRY(o.sessionWatch, durationArg("--session-watch", v));
       return base::Ok();
     }},
    {"--peer-keepalive",
     [](Options& o, std::string_view v) -> base::Status {
       TRY(o.peerKeepAlive, durationArg("--peer-keepalive", v));
       return base::Ok();
     }},
    {"--ha-proxy-limits",
     [](Options& o, std::string_view v) -> base::Status {
       std::size_t start = 0;
       while (start <= v.size()) {
         std::size_t comma = std::min(v.find(',', start), v.size());
         auto kv = keyValue(v.substr(start, comma - start));
         start = comma + 1;
         std::chrono::milliseconds* slot = !kv                     ? nullptr
                                           : kv->first == "exchange" ? &o.haProxy.exchange
                                           : kv->first == "signin"   ? &o.haProxy.signIn
                                                                     : nullptr;
         if (slot == nullptr)
           return base::Error(fmt::format("--ha-proxy-limits: {} is not exchange=DURATION,signin=DURATION",
                                          base::Quote(v)));
         TRY(*slot, durationArg("--ha-proxy-limits", kv->second));
       }
       return base::Ok();
     }},
    {"--map-hosts",
     [](Options& o, std::string_view v) -> base::Status {
       base::Result<std::string> text = base::ReadFileLimited(std::string(v), 1 << 20);
       base::Result<base::Json> j = text.ok() ? base::ParseJson(*text) : base::Result<base::Json>(text.error());
       if (!j.ok() || !j->is_object())
         return base::Error(fmt::format("--map-hosts: {} is not a JSON object of addresses", base::Quote(v)));
       for (const base::JsonMember& m : j->members())
         if (m.value.is_string()) o.hosts["map." + m.key] = m.value.string_value();
       return base::Ok();
     }},
};

// Options that take no value.
const std::pair<std::string_view, bool Options::*> kSwitches[] = {{"--no-intel", &Options::noIntel},
                                                                  {"--pairing", &Options::pairing},
                                                                  {"--no-admin", &Options::noAdmin},
                                                                  {"--with-edge", &Options::withEdge}};

base::Result<Options> parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string_view name = arg.substr(0, arg.find('='));
    bool isSwitch = false;
    for (const auto& [word, member] : kSwitches)
      if (arg == word) {
        o.*member = true;
        isSwitch = true;
      }
    if (isSwitch) continue;
    const OptionRow* row = nullptr;
    for (const OptionRow& r : kOptions)
      if (r.name == name) row = &r;
    if (row == nullptr) return base::Error(fmt::format("unknown option {}", base::Quote(arg)));
    std::string_view value;
    if (name.size() < arg.size()) {
      value = arg.substr(name.size() + 1);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return base::Error(fmt::format("{} needs a value", name));
    }
    RETURN_IF_ERROR(row->set(o, value));
  }
  if (o.data.empty()) return base::Error("--data is required");
  if (!o.nodeURL.empty() && o.clusterDir.empty()) return base::Error("--node-url needs --cluster-dir");
  if (o.pairing && !o.clients.empty()) return base::Error("--client stands in for --pairing: give one of them");
  return o;
}

// The lab's flag file with the given pairs set over its own members, in their order.
base::Status writeFlags(const std::string& path, const std::vector<std::string_view>& lab, const FlagPairs& pairs) {
  base::Json j = base::Json::Object();
  for (std::string_view key : lab) j.Set(key, true);
  for (const auto& [key, on] : pairs) j.Set(key, on);
  TRY(std::string text, base::ToJson(j));
  return base::WriteFileDurable(path, text);
}

// The next blank-separated word of rest, which moves past it.
std::string_view nextWord(std::string_view& rest) {
  std::size_t start = rest.find_first_not_of(" \t");
  if (start == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(start);
  std::size_t end = std::min(rest.find_first_of(" \t"), rest.size());
  std::string_view word = rest.substr(0, end);
  rest.remove_prefix(end);
  return word;
}

std::string_view trim(std::string_view s) {
  std::size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string_view::npos) return {};
  std::size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

// A JSON document of any value with a toJson, or the error's text.
template <typename T>
base::Result<std::string> json(const T& v) {
  return base::ToJson(v);
}

// A real Home Assistant with every service call recorded on the way (hubdev's `calls`):
// the hub sets its hooks on this client, and the inner one calls them back.
class RecordingClient : public ha::Client {
 public:
  using Record = std::function<void(std::string_view domain, std::string_view service,
                                    const std::vector<std::string>& entityIDs, const base::Json& data)>;
  RecordingClient(ha::ClientPtr inner, Record record) : inner_(std::move(inner)), record_(std::move(record)) {
    inner_->OnConnect = [this](const base::Context& ctx) {
      if (OnConnect) OnConnect(ctx);
    };
    inner_->OnEvent = [this](const ha::Event& e) {
      if (OnEvent) OnEvent(e);
    };
    inner_->OnDisconnect = [this](const base::Error& e) {
      if (OnDisconnect) OnDisconnect(e);
    };
    inner_->BeforeCall = [this](std::string_view d, std::string_view sv, const std::vector<std::string>& ids) {
      if (BeforeCall) BeforeCall(d, sv, ids);
    };
  }
  std::string BaseURL() const override { return inner_->BaseURL(); }
  base::Result<std::string> Token() const override { return inner_->Token(); }
  std::string WebSocketURL() const override { return inner_->WebSocketURL(); }
  bool Connected() const override { return inner_->Connected(); }
  std::string Version() const override { return inner_->Version(); }
  std::string LastError() const override { return inner_->LastError(); }
  void Kick() override { inner_->Kick(); }
  void Run(const base::Context& ctx) override { inner_->Run(ctx); }
  base::Result<base::Json> Command(const base::Context& ctx, base::Json command) override {
    recordCommand(command, record_);
    return inner_->Command(ctx, std::move(command));
  }
  base::Status CallService(const base::Context& ctx, std::string_view domain, std::string_view service,
                           const std::vector<std::string>& entityIDs, const base::Json& data) override {
    record_(domain, service, entityIDs, data);
    return inner_->CallService(ctx, domain, service, entityIDs, data);
  }
  base::Status CallServiceData(const base::Context& ctx, std::string_view domain, std::string_view service,
                               const base::Json& data) override {
    record_(domain, service, {}, data);
    return inner_->CallServiceData(ctx, domain, service, data);
  }
  base::Status REST(const base::Context& ctx, std::string_view method, std::string_view path, const base::Json* body,
                    base::Json* out) override {
    return inner_->REST(ctx, method, path, body, out);
  }
  base::Status Ping(const base::Context& ctx) override { return inner_->Ping(ctx); }

  // Hands a call_service command to record as the service call it is.
  static void recordCommand(const base::Json& command, const Record& record) {
    if (command["type"].string_value() != "call_service") return;
    std::vector<std::string> ids;
    const base::Json& target = command["target"]["entity_id"];
    if (target.is_string()) ids.push_back(target.string_value());
    for (const base::Json& id : target.items())
      if (id.is_string()) ids.push_back(id.string_value());
    const base::Json* data = command.Find("service_data");
    record(command["domain"].string_value(), command["service"].string_value(), ids,
           data != nullptr ? *data : base::Json::Object());
  }

 private:
  const ha::ClientPtr inner_;
  const Record record_;
};

// The --client apps: a pairing store of a hub without one, listing the apps, and the
// sign-in component's client lookup over them.
class StandInClients : public api::StubPairing {
 public:
  void Add(const std::string& token, auth::Scope scope) {
    std::lock_guard<std::mutex> lock(mu_);
    clients_[token] = scope;
  }
  // The principal of a token's app, or none.
  std::optional<auth::Principal> Principal(std::string_view token) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = clients_.find(token);
    if (it == clients_.end()) return std::nullopt;
    auth::Principal p;
    p.Kind = "client";
    p.ID = "c_" + it->first;
    p.Name = "app " + it->first;
    p.Scope = it->second;
    return p;
  }
  // False for a token no app holds.
  bool RevokeToken(std::string_view token) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = clients_.find(token);
    if (it == clients_.end()) return false;
    clients_.erase(it);
    return true;
  }

  std::vector<api::PairedClient> Clients() const override {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<api::PairedClient> out;
    for (const auto& [token, scope] : clients_) out.push_back({"c_" + token, "app " + token, {}, {}, "", "code", ""});
    return out;
  }
  base::Status Revoke(std::string_view id) override {
    if (!id.starts_with("c_") || !RevokeToken(id.substr(2))) 
      return base::Error::Code(std::string(api::kPairNotFound), "unknown client");
    return base::Ok();
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, auth::Scope, std::less<>> clients_;  // guarded by mu_; token to scope
};

class DevHub {
 public:
  static base::Result<std::unique_ptr<DevHub>> Start(const Options& o) {
    std::unique_ptr<DevHub> hub(new DevHub(o));
    RETURN_IF_ERROR(hub->start());
    return hub;
  }
  ~DevHub() {
    if (apps_) apps_->Stop();
    core_.Stop();  // nothing reaches the lab once serving has stopped
    if (lab_) lab_->Stop();
  }

  const std::string& url() const { return core_.url; }
  const std::string& appsURL() const { return appsURL_; }  // "" without --apps-port

  // One command line and its answer line; quit is set by the command that ends hubdev.
  std::string Run(std::string_view line, bool& quit);

 private:
  using Handler = base::Result<std::string> (DevHub::*)(std::string_view args);
  struct Command {
    std::string_view name;
    std::string_view usage;
    Handler run;
  };
  static const Command kCommands[];

  explicit DevHub(Options o)
      : opts_(std::move(o)),
        log_(std::getenv("TARVEL_LAB_LOG") && *std::getenv("TARVEL_LAB_LOG") ? base::StderrSink(base::LogLevel::kInfo)
                                                                              : base::DiscardSink()) {}

  base::Status start();
  base::Status serviceCall(const base::Context& ctx, std::string_view domain, std::string_view service,
                           const std::vector<std::string>& entityIDs, const base::Json& data);
  void recordCall(std::string_view domain, std::string_view service, const std::vector<std::string>& entityIDs,
                  const base::Json& data);
  base::Status tick(const std::string& loop);
  // The lab's scene.turn_on with --ha-rest: each scene's configured states, one call each.
  base::Status turnOnScenes(const base::Context& ctx, const std::vector<std::string>& scenes);

  base::Result<std::string> cmdState(std::string_view args);
  base::Result<std::string> cmdClock(std::string_view args);
  base::Result<std::string> cmdHA(std::string_view args);
  base::Result<std::string> cmdTick(std::string_view args);
  base::Result<std::string> cmdMode(std::string_view args);
  base::Result<std::string> cmdWorld(std::string_view args);
  base::Result<std::string> cmdCalls(std::string_view args);
  base::Result<std::string> cmdGuardian(std::string_view args);
  base::Result<std::string> cmdHomeSync(std::string_view args);
  base::Result<std::string> cmdJournal(std::string_view args);
  base::Result<std::string> cmdNodeSync(std::string_view args);
  base::Result<std::string> cmdFail(std::string_view args);
  base::Result<std::string> cmdWasm(std::string_view args);
  base::Result<std::string> cmdAttention(std::string_view args);
  base::Result<std::string> cmdQuit(std::string_view args);
  base::Result<std::string> cmdTools(std::string_view args);
  base::Result<std::string> cmdTool(std::string_view args);
  base::Result<std::string> cmdNotices(std::string_view args);
  base::Result<std::string> cmdPush(std::string_view args);
  base::Result<std::string> cmdNotify(std::string_view args);
  base::Result<std::string> cmdEvent(std::string_view args);
  base::Result<std::string> cmdPaused(std::string_view args);
  base::Result<std::string> cmdTou(std::string_view args);
  base::Result<std::string> cmdContextPush(std::string_view args);
  base::Result<std::string> cmdHACore(std::string_view args);
  base::Result<std::string> cmdPairEdge(std::string_view args);
  base::Result<std::string> cmdEdgeDial(std::string_view args);
  base::Result<std::string> cmdNetwork(std::string_view args);
  base::Result<std::string> cmdRevoke(std::string_view args);

  // Answers the store's reload with the home as the store holds it now, so that "ha up"
  // brings Home Assistant back with the same home.
  base::Status answerReloadFromStore();

  const Options opts_;
  const base::Logger log_;
  base::OffsetClock clock_;
  hubkit::FakeClient fake_;
  std::unique_ptr<RecordingClient> real_;  // with --ha-ws
  ha::ClientPtr rest_;                      // with --ha-rest: only its REST requests are used
  hubkit::HubCore core_;
  std::unique_ptr<replay::LabDevices> lab_;  // made before serving, stopped before the store goes

  // The loops `tick` runs, by name; a loop not part of this hub yet answers with an error.
  std::map<std::string, std::function<base::Status()>> loops_;
  std::shared_ptr<pairing::Store> pairing_;  // with --pairing; set before serving
  std::shared_ptr<StandInClients> clients_;  // with --client; set before serving
  std::unique_ptr<base::HttpServer> apps_;   // with --apps-port; the apps origin
  std::string appsURL_;

  std::atomic<bool> guardianUp_{true};

  std::mutex pushMu_;
  std::string pushFailure_;  // guarded by pushMu_; "" while notifications are delivered

  std::mutex touMu_;
  std::optional<api::TouSettings> tou_;  // guarded by touMu_; the tou command's tariff

  std::mutex callsMu_;
  std::vector<hubkit::FakeClient::Call> calls_;  // guarded by callsMu_
};

const DevHub::Command DevHub::kCommands[] = {
    {"state", "state ENTITY_ID STATE [ATTRIBUTES_JSON]", &DevHub::cmdState},
    {"clock", "clock +DURATION", &DevHub::cmdClock},
    {"ha", "ha down|up", &DevHub::cmdHA},
    {"tick", "tick live|automations|intel|guardian|once", &DevHub::cmdTick},
    {"mode", "mode MODE", &DevHub::cmdMode},
    {"world", "world OBJECTS_JSON", &DevHub::cmdWorld},
    {"calls", "calls", &DevHub::cmdCalls},
    {"guardian", "guardian down|up", &DevHub::cmdGuardian},
    {"fail", "fail ENTITY MODE", &DevHub::cmdFail},
    {"wasm", "wasm", &DevHub::cmdWasm},
    {"attention", "attention", &DevHub::cmdAttention},
    {"tools", "tools", &DevHub::cmdTools},
    {"tool", "tool NAME [ARGS_JSON]", &DevHub::cmdTool},
    {"notices", "notices", &DevHub::cmdNotices},
    {"push", "push fail TEXT|ok", &DevHub::cmdPush},
    {"notify", "notify MESSAGE_JSON", &DevHub::cmdNotify},
    {"event", "event EVENT_JSON", &DevHub::cmdEvent},
    {"paused", "paused", &DevHub::cmdPaused},
    {"tou", "tou SETTINGS_JSON", &DevHub::cmdTou},
    {"context-push", "context-push PLATFORM,...", &DevHub::cmdContextPush},
    {"ha-core", "ha-core", &DevHub::cmdHACore},
    {"pair-edge", "pair-edge NAME", &DevHub::cmdPairEdge},
    {"edge-dial", "edge-dial ADDRESS TEXT", &DevHub::cmdEdgeDial},
    {"network", "network PROVIDER OBSERVATION_JSON", &DevHub::cmdNetwork},
    {"revoke", "revoke TOKEN", &DevHub::cmdRevoke},
    {"homesync", "homesync", &DevHub::cmdHomeSync},
    {"journal", "journal TARGET", &DevHub::cmdJournal},
    {"nodesync", "nodesync", &DevHub::cmdNodeSync},
    {"quit", "quit", &DevHub::cmdQuit},
};

base::Status DevHub::start() {
  RETURN_IF_ERROR(base::MkdirAll(opts_.data, 0700));
  if (opts_.clockAt) {
    const base::Duration ahead = opts_.clockAt->Sub(base::Time::FromSys(clock_.Now()));
    clock_.Advance(std::chrono::duration_cast<base::Clock::Duration>(ahead));
  }
  RETURN_IF_ERROR(writeFlags(base::JoinPath(opts_.data, live::kFlagsFile), {"spatialAutomation"}, opts_.flags));
  RETURN_IF_ERROR(writeFlags(base::JoinPath(opts_.data, "plugin_flags.json"),
                             {"pluginPlatform", "pluginStore", "localPluginDevelopment"}, opts_.pluginFlags));
  FlagPairs intelFlags = opts_.intelFlags;
  if (opts_.noIntel) intelFlags.emplace_back("enabled", false);
  if (!intelFlags.empty())
    RETURN_IF_ERROR(writeFlags(base::JoinPath(opts_.data, "intel_flags.json"), {}, intelFlags));
  if (!opts_.haREST.empty()) {
    const char* token = std::getenv("HUBDEV_HA_TOKEN");
    rest_ = ha::New(opts_.haREST, [t = std::string(token ? token : "")]() -> base::Result<std::string> { return t; },
                    log_);
    fake_.OnREST = [c = rest_.get()](const base::Context& ctx, std::string_view method, std::string_view path,
                                     const base::Json* body, base::Json* out) {
      return c->REST(ctx, method, path, body, out);
    };
  }

  if (!opts_.haWS.empty()) {
    std::string_view url = opts_.haWS;
    bool tls = url.starts_with("wss://");
    url.remove_prefix(tls ? 6 : 5);
    std::size_t slash = std::min(url.find('/'), url.size());
    ha::ClientOptions co;
    co.WSPath = std::string(url.substr(slash));
    const char* token = std::getenv("HUBDEV_HA_TOKEN");
    real_ = std::make_unique<RecordingClient>(
        ha::New((tls ? "https://" : "http://") + std::string(url.substr(0, slash)),
                [t = std::string(token ? token : "")]() -> base::Result<std::string> { return t; }, log_, co),
        [this](std::string_view d, std::string_view sv, const std::vector<std::string>& ids, const base::Json& data) {
          recordCall(d, sv, ids, data);
        });
  }

  loops_ = {{"live",
             [this]() -> base::Status {
               if (!core_.server || !core_.server->Live) return base::Error("no live engine in this hub");
               core_.server->Live->Tick();
               return base::Ok();
             }},
            {"automations",
             [this]() -> base::Status {
               if (!core_.server || !core_.server->Rules) return base::Error("no spatial automations in this hub");
               core_.server->Rules->Tick();
               return base::Ok();
             }},
            {"intel",
             [this]() -> base::Status {
               if (!core_.server || !core_.server->Intel) return base::Error("no home intelligence in this hub");
               core_.server->Intel->Tick();
               return base::Ok();
             }},
            {"guardian", [this]() -> base::Status {
               if (!core_.server || !core_.server->guardian) return base::Error("no guardian in this hub");
               api::guardianLoopOnce(*core_.server, core_.context());
               return base::Ok();
             }},
            {"once", [this]() -> base::Status {
               if (!core_.server) return base::Error("no hub");
               api::onceTick(*core_.server, core_.context());
               return base::Ok();
             }}};

  TRY(std::string key, base::RandomBytes(16));
  hubkit::HubSpec spec;
  spec.dir = opts_.data;
  spec.sessionKey = base::HexEncode(key);
  spec.adminPassword = opts_.noAdmin ? std::string() : opts_.adminPassword;
  spec.intelToken = opts_.intelToken;
  spec.ha = real_ ? real_.get() : static_cast<ha::Client*>(&fake_);
  spec.liveClock = &clock_;
  spec.log = log_;
  spec.port = opts_.port;
  if (!opts_.listen.empty()) spec.http.host = opts_.listen;
  spec.home = [this](replay::Registry& home) {
    std::vector<ha::Device>* devices = home.Devices ? &*home.Devices : nullptr;
    std::vector<ha::Entity>* entities = home.Entities ? &*home.Entities : nullptr;
    if (!opts_.deviceSuffix.empty()) {
      if (devices)
        for (ha::Device& d : *devices) {
          d.id += opts_.deviceSuffix;
          if (d.via_device_id) *d.via_device_id += opts_.deviceSuffix;
        }
      if (entities)
        for (ha::Entity& e : *entities)
          if (e.device_id) *e.device_id += opts_.deviceSuffix;
    }
    for (const auto& [entity, connection] : opts_.connections) {
      if (!devices || !entities) break;
      for (const ha::Entity& e : *entities)
        if (e.entity_id == entity && e.device_id)
          for (ha::Device& d : *devices)
            if (d.id == *e.device_id) d.connections.push_back(connection);
    }
  };
  spec.caseName = "plugin-lab";
  spec.start = base::Time::FromSys(clock_.Now());
  spec.setup = [this]() -> base::Status {
    lab_ = std::make_unique<replay::LabDevices>(clock_, *core_.sink, core_.home.States.value_or(std::vector<ha::State>{}),
                                                [this] { (void)tick("live"); });
    // A synthetic home: the lab answers every service call, also those sent as raw
    // call_service commands. With --ha-ws the home is real, and its calls are recorded on
    // their way to Home Assistant.
    if (!real_) {
      core_.server->serviceHook = [this](const base::Context& ctx, std::string_view domain, std::string_view service,
                                         const std::vector<std::string>& entityIDs, const base::Json& data) {
        return serviceCall(ctx, domain, service, entityIDs, data);
      };
      fake_.OnCommand = [this](const base::Json& command) {
        RecordingClient::recordCommand(command, [this](std::string_view d, std::string_view sv,
                                                       const std::vector<std::string>& ids, const base::Json& data) {
          (void)serviceCall(base::Context::Background(), d, sv, ids, data);
        });
      };
    }
    // The plugin runtime over DIR/plugins, with host settings that may name loopback and
    // the health grace of updates as the lab's.
    core_.server->guardianUp = [this] { return guardianUp_.load(); };
    // The tou command's tariff stands in for the hub's own once set.
    core_.server->contextSources.touSettings = [this, own = core_.server->contextSources.touSettings] {
      std::lock_guard<std::mutex> lock(touMu_);
      if (tou_) return *tou_;
      return own ? own() : api::TouSettings{};
    };
    for (const auto& [field, value] : opts_.cfg)
      for (const auto& [name, member] : kConfigFields)
        if (name == field) core_.server->cfg.*member = value;
    for (const auto& [name, addr] : opts_.hosts) {
      core_.server->cfg.Hosts[name] = addr;
      for (const auto& [service, member] : kHostServices)
        if (service == name) core_.server->cfg.*member = addr;
    }
    // The outgoing client of the host agent and the intelligence service (--cfg
    // AgentURL, IntelligenceURL), as the lab's; proxies never apply to loopback fakes.
    if (!core_.server->http) {
      base::HttpClientOptions ho;
      ho.timeout = std::chrono::seconds(30);
      ho.env_proxy = false;
      core_.server->http = base::NewHttpClient(ho);
    }
    devapi::StoreOptions dev;
    dev.log = log_;
    api::attachDeveloper(*core_.server,
                         devapi::Store::Open(base::JoinPath(opts_.data, std::string(devapi::kFileName)), dev));
    core_.server->cfg.StartedAt = clock_.Now();
    if (opts_.clockAt) core_.server->clock = &clock_;
    if (opts_.pairing) {
      core_.server->clock = &clock_;
      TRY(pairing_, pairing::Store::Open(base::JoinPath(opts_.data, "pairing.json"), &clock_));
      api::attachPairing(*core_.server, core_.context(), pairing_);
    }
    if (!opts_.clients.empty()) {
      clients_ = std::make_shared<StandInClients>();
      for (const auto& [token, scope] : opts_.clients) clients_->Add(token, scope);
      core_.server->auth->Clients = [c = clients_](std::string_view token) { return c->Principal(token); };
      core_.server->Pairing = clients_;
    }
    if (opts_.sessionWatch) core_.server->sessionWatch = *opts_.sessionWatch;
    if (opts_.peerKeepAlive) core_.server->peerKeepAlive = *opts_.peerKeepAlive;
    core_.server->haProxyTimings = opts_.haProxy;
    if (!opts_.clusterDir.empty()) {
      std::shared_ptr<base::Clock> clock(&clock_, [](base::Clock*) {});  // hubdev outlives the store
      cluster::StoreOptions co;
      co.dir = opts_.clusterDir;
      co.clock = clock;
      co.url = opts_.nodeURL;
      co.createNodeKey = true;
      co.log = log_;
      TRY(auto store, cluster::Store::OpenStore(co));
      api::attachCluster(*core_.server, std::move(store),
                         std::make_shared<cluster::SecurityLog>(opts_.clusterDir, clock, log_));
    }
    core_.server->waitScale = opts_.waitScale;
    core_.server->repairSettle = std::chrono::milliseconds(
        static_cast<std::int64_t>(static_cast<double>(core_.server->repairSettle.count()) * opts_.waitScale));
    if (opts_.withEdge) {
      core_.server->Edge = std::make_shared<edge::Link>(log_);
      if (const char* token = std::getenv("HUBDEV_HA_TOKEN"); token != nullptr && *token != '\0')
        core_.server->HAToken = [t = std::string(token)]() -> base::Result<std::string> { return t; };
    }
    core_.server->pluginRegistry = opts_.registry;
    core_.server->StartPlugins(core_.context());
    if (plugins::Manager* m = core_.server->Plugins.get()) {
      m->AllowLoopbackLAN = true;
      m->HealthGrace = std::chrono::seconds(8);
      if (!opts_.officialKey.empty()) {
        plugins::KeyTables keys = plugins::BuiltinKeys();
        keys.official = {{std::string(plugins::kOfficialKeyID), opts_.officialKey}};
        m->SetTrustedKeys(std::move(keys));
      }
      if (!opts_.holdUpdate.empty())
        m->AfterJournalStage = [stage = opts_.holdUpdate](const std::string&, const std::string& reached) {
          while (reached == stage) std::this_thread::sleep_for(std::chrono::hours(1));
        };
    }
    // The store's registry, read once now; one that cannot be read is empty until the
    // next refresh.
    if (!opts_.registry.empty()) (void)core_.server->refreshStore(core_.context());
    if (opts_.appsPort >= 0) {
      base::HttpServerOptions ao;
      ao.port = opts_.appsPort;
      TRY(apps_, base::HttpServer::Listen(ao, api::appsOriginHandler(*core_.server)));
      appsURL_ = "http://" + apps_->address();
      core_.server->cfg.AppsOrigin = appsURL_;
    }
    return base::Ok();
  };
  RETURN_IF_ERROR(core_.Start(std::move(spec)));
  if (real_) core_.Go("home assistant", [c = real_.get()](const base::Context& ctx) { c->Run(ctx); });
  return base::Ok();
}

void DevHub::recordCall(std::string_view domain, std::string_view service, const std::vector<std::string>& entityIDs,
                        const base::Json& data) {
  std::lock_guard<std::mutex> g(callsMu_);
  calls_.push_back({std::string(domain), std::string(service), entityIDs, data});
}

base::Status DevHub::serviceCall(const base::Context& ctx, std::string_view domain, std::string_view service,
                                 const std::vector<std::string>& entityIDs, const base::Json& data) {
  recordCall(domain, service, entityIDs, data);
  if (domain == "notify") {
    std::lock_guard<std::mutex> lock(pushMu_);
    return pushFailure_.empty() ? base::Ok() : base::Status(base::Error(pushFailure_));
  }
  if (rest_ && domain == "scene" && service == "turn_on") return turnOnScenes(ctx, entityIDs);
  // The lab answers in Home Assistant's place, after the client's before-call hook, as
  // a real call runs it.
  if (fake_.BeforeCall && !entityIDs.empty()) fake_.BeforeCall(domain, service, entityIDs);
  return lab_->Execute(ctx, domain, service, entityIDs, data);
}

base::Status DevHub::turnOnScenes(const base::Context& ctx, const std::vector<std::string>& scenes) {
  for (const std::string& scene : scenes) {
    auto [targets, known] = api::sceneTargets(*core_.server, ctx, scene);
    if (!known) continue;
    for (const intel::SceneTarget& t : targets) {
      std::optional<live::Call> call = intel::callFor(t.Entity, t.State, t.Attrs);
      if (!call) continue;
      base::Json data = base::Json::Object();
      for (const auto& [key, value] : call->Data) data.Set(key, value);
      if (fake_.BeforeCall) fake_.BeforeCall(call->Domain, call->Service, {t.Entity});
      RETURN_IF_ERROR(lab_->Execute(ctx, call->Domain, call->Service, {t.Entity}, data));
    }
  }
  return base::Ok();
}

base::Status DevHub::tick(const std::string& loop) {
  auto it = loops_.find(loop);
  if (it == loops_.end())
    return base::Error(fmt::format("unknown loop {} (live, automations, intel, guardian or once)", base::Quote(loop)));
  return it->second();
}

std::string DevHub::Run(std::string_view line, bool& quit) {
  std::string_view rest = line;
  std::string_view name = nextWord(rest);
  for (const Command& c : kCommands) {
    if (c.name != name) continue;
    base::Result<std::string> answer = (this->*c.run)(trim(rest));
    if (!answer.ok()) return "error: " + answer.error().message();
    quit = c.run == &DevHub::cmdQuit;
    return answer->empty() ? "ok" : "ok " + *answer;
  }
  return "error: unknown command " + base::Quote(name);
}

base::Result<std::string> DevHub::cmdState(std::string_view args) {
  std::string entity(nextWord(args));
  std::string state(nextWord(args));
  if (state.empty()) return base::Error("usage: state ENTITY_ID STATE [ATTRIBUTES_JSON]");
  std::optional<base::Json> attrs;
  if (std::string_view text = trim(args); !text.empty()) {
    base::Result<base::Json> j = base::ParseJson(text);
    if (!j.ok()) return j.error().Wrap("attributes");
    attrs = std::move(*j);
  }
  RETURN_IF_ERROR(lab_->SetState(entity, state, attrs));
  return std::string();
}

base::Result<std::string> DevHub::cmdClock(std::string_view args) {
  if (!args.starts_with('+') || args.size() < 2 || args[1] == '+' || args[1] == '-')
    return base::Error("usage: clock +DURATION (90s, 15m, 2h)");
  TRY(base::Duration d, base::ParseDuration(args.substr(1)));
  clock_.Advance(std::chrono::duration_cast<base::Clock::Duration>(d));
  return std::string();
}

base::Status DevHub::answerReloadFromStore() {
  store::Store& st = *core_.store;
  base::Status result;
  st.LinkHome([&](const ha::Config& cfg, const std::map<std::string, ha::Area>& areas,
                  const std::map<std::string, ha::Device>& devices, const std::map<std::string, ha::Entity>& entities) {
    std::vector<ha::Area> a;
    std::vector<ha::Device> d;
    std::vector<ha::Entity> e;
    for (const auto& [_, v] : areas) a.push_back(v);
    for (const auto& [_, v] : devices) d.push_back(v);
    for (const auto& [_, v] : entities) e.push_back(v);
    auto set = [&](const char* type, base::Result<std::string> text) {
      if (!text.ok()) {
        if (result.ok()) result = text.error();
        return;
      }
      fake_.SetResult(type, *base::ParseJson(*text));
    };
    set("get_config", json(cfg));
    set("config/area_registry/list", json(a));
    set("config/device_registry/list", json(d));
    set("config/entity_registry/list", json(e));
  });
  RETURN_IF_ERROR(result);
  TRY(std::string states, json(st.StatesWithPrefix({""})));
  fake_.SetResult("get_states", *base::ParseJson(states));
  base::Json notify = base::Json::Object();
  for (const char* service : {"persistent_notification", "send_message"}) notify.Set(service, base::Json::Object());
  for (const ha::State& tracker : st.StatesWithPrefix({"device_tracker."}))
    notify.Set("mobile_app_" + tracker.entity_id.substr(15), base::Json::Object());
  base::Json services = base::Json::Object();
  services.Set("notify", std::move(notify));
  fake_.SetResult("get_services", std::move(services));
  return base::Ok();
}

base::Result<std::string> DevHub::cmdHA(std::string_view args) {
  if (args == "down") {
    if (!real_) fake_.connected = false;
    core_.store->onDisconnect(base::Error(ha::kNotConnected));
    return std::string();
  }
  if (args != "up") return base::Error("usage: ha down|up");
  if (!real_) {
    RETURN_IF_ERROR(answerReloadFromStore());
    fake_.connected = true;
  }
  // The connect hook retries a failed reload until the hub stops; one reload under a
  // time-out first turns a Home Assistant that does not answer into an error here.
  auto [ctx, cancel] = base::Context::WithTimeout(core_.context(), std::chrono::seconds(15));
  base::Status st = core_.store->Reload(ctx);
  cancel();
  RETURN_IF_ERROR(st);
  core_.store->onConnect(core_.context());
  return std::string();
}

base::Result<std::string> DevHub::cmdTick(std::string_view args) {
  if (args.empty() || args.find_first_of(" \t") != std::string_view::npos)
    return base::Error("usage: tick live|automations|intel|guardian|once");
  RETURN_IF_ERROR(tick(std::string(args)));
  return std::string();
}

base::Result<std::string> DevHub::cmdTools(std::string_view args) {
  if (!args.empty()) return base::Error("usage: tools");
  return json(api::pluginToolNames(*core_.server));
}

base::Result<std::string> DevHub::cmdTool(std::string_view args) {
  const std::size_t blank = args.find(' ');
  const std::string name(args.substr(0, blank));
  if (name.empty()) return base::Error("usage: tool NAME [ARGS_JSON]");
  base::Json given = base::Json::Object();
  if (blank != std::string_view::npos) {
    TRY(given, base::ParseJson(args.substr(blank + 1)));
  }
  auto [ctx, cancel] = base::Context::WithTimeout(core_.context(), std::chrono::seconds(30));
  base::Result<base::Json> out = api::runPluginTool(*core_.server, ctx, name, given);
  cancel();
  RETURN_IF_ERROR(out);
  return json(*out);
}

base::Result<std::string> DevHub::cmdMode(std::string_view args) {
  if (args.empty() || args.find_first_of(" \t") != std::string_view::npos) return base::Error("usage: mode MODE");
  if (!core_.server || !core_.server->Live || !core_.server->Live->controls())
    return base::Error("no home controls in this hub");
  TRY(live::HomeMode m, core_.server->Live->controls()->SetMode(std::string(args), "", "user_explicit", "hubdev",
                                                                std::nullopt));
  (void)m;
  return std::string();
}

base::Result<std::string> DevHub::cmdWorld(std::string_view args) {
  std::vector<live::WorldEntity> objects;
  if (base::Status st = base::JsonDecoder().Decode(args, objects); !st.ok())
    return base::Error("usage: world OBJECTS_JSON: " + st.error().message());
  if (!core_.server || !core_.server->Live) return base::Error("no live engine in this hub");
  live::World& world = core_.server->Live->world();
  world.SetProjection(std::move(objects), world.Revisions().first + 1);
  return std::string();
}

base::Result<std::string> DevHub::cmdCalls(std::string_view args) {
  if (!args.empty()) return base::Error("usage: calls");
  std::lock_guard<std::mutex> g(callsMu_);
  return json(calls_);
}

base::Result<std::string> DevHub::cmdGuardian(std::string_view args) {
  if (args != "down" && args != "up") return base::Error("usage: guardian down|up");
  guardianUp_ = args == "up";
  return std::string();
}

base::Result<std::string> DevHub::cmdHomeSync(std::string_view args) {
  if (!args.empty()) return base::Error("usage: homesync");
  (void)api::homeSyncScan(*core_.server);
  return std::string();
}

base::Result<std::string> DevHub::cmdJournal(std::string_view args) {
  const std::string target(trim(args));
  if (target.empty()) return base::Error("usage: journal TARGET");
  api::Server& s = *core_.server;
  editor::Version v;
  v.Kind = "automation";
  v.Target = target;
  v.Name = target;
  v.Action = "edit";
  v.By = "admin";
  const std::string id = api::recordVersion(s, std::move(v));
  if (id.empty()) return base::Error("the journal lost the entry");
  if (s.homeSyncNow) s.homeSyncNow();
  base::JsonWriter w;
  w.BeginObject();
  w.Field("id", id);
  w.EndObject();
  return w.text();
}

base::Result<std::string> DevHub::cmdNodeSync(std::string_view args) {
  if (!args.empty()) return base::Error("usage: nodesync");
  api::Server& s = *core_.server;
  std::shared_ptr<cluster::Store> store = api::clusterStore(s);
  if (!store || !s.Cluster) return base::Error("no cluster store");
  store->SetSelfResources(api::selfResources(s, base::Context::Background()));
  for (const api::ClusterMember& peer : s.Cluster->Peers())
    RETURN_IF_ERROR(api::syncNode(s, base::Context::Background(), peer.URL));
  return std::string();
}

base::Result<std::string> DevHub::cmdFail(std::string_view args) {
  std::string entity(nextWord(args));
  std::string mode(nextWord(args));
  if (mode.empty() || !trim(args).empty()) return base::Error("usage: fail ENTITY MODE");
  if (mode != "timeout" && mode != "unavailable" && mode != "error" && mode != "none")
    return base::Error(fmt::format("fail: {} is not timeout, unavailable, error or none", base::Quote(mode)));
  lab_->Fail(entity, mode == "none" ? "" : mode);
  return std::string();
}

base::Result<std::string> DevHub::cmdWasm(std::string_view args) {
  if (!args.empty()) return base::Error("usage: wasm");
  const wasm::ModuleCache& cache = wasm::ModuleCache::Shared();
  return fmt::format(R"({{"modules":{},"decodes":{}}})", cache.size(), cache.decodes());
}

base::Result<std::string> DevHub::cmdAttention(std::string_view args) {
  if (!args.empty()) return base::Error("usage: attention");
  if (!core_.server || !core_.server->Intel) return base::Error("no home intelligence in this hub");
  std::vector<intel::AttentionItem> items;
  for (const intel::AttentionSource& source : core_.server->Intel->attentionSources())
    for (intel::AttentionItem& item : source()) items.push_back(std::move(item));
  return json(items);
}

base::Result<std::string> DevHub::cmdNotices(std::string_view args) {
  if (!args.empty()) return base::Error("usage: notices");
  if (!core_.server) return base::Error("no hub");
  api::Server& s = *core_.server;
  TRY(std::string records, json(s.notices.notifier(s.setupDir).Log()));
  TRY(std::string notes, json(s.notices.center(s.setupDir).Read().notes));
  return fmt::format(R"({{"notifications":{},"notes":{}}})", records, notes);
}

base::Result<std::string> DevHub::cmdHACore(std::string_view args) {
  if (!args.empty()) return base::Error("usage: ha-core");
  auto [notice, shown] = api::haCoreNotice(*core_.server);
  if (!shown) return std::string("null");
  return json(notice);
}

base::Result<std::string> DevHub::cmdPush(std::string_view args) {
  std::string failure;
  if (args.starts_with("fail ") && !base::TrimSpace(args.substr(5)).empty()) {
    failure = std::string(base::TrimSpace(args.substr(5)));
  } else if (args != "ok") {
    return base::Error("usage: push fail TEXT|ok");
  }
  std::lock_guard<std::mutex> lock(pushMu_);
  pushFailure_ = std::move(failure);
  return std::string();
}

base::Result<std::string> DevHub::cmdNotify(std::string_view args) {
  api::NotifyMessage m;
  if (base::Status st = base::JsonDecoder(base::JsonDecodeOptions{.strict = true}).Decode(args, m); !st.ok())
    return base::Error("usage: notify MESSAGE_JSON: " + st.error().message());
  auto [ctx, cancel] = base::Context::WithTimeout(core_.context(), std::chrono::seconds(30));
  base::Status sent = api::notify(*core_.server, ctx, std::move(m));
  cancel();
  RETURN_IF_ERROR(sent);
  return std::string();
}

base::Result<std::string> DevHub::cmdEvent(std::string_view args) {
  live::HomeEvent e;
  if (base::Status st = base::JsonDecoder(base::JsonDecodeOptions{.strict = true}).Decode(args, e); !st.ok())
    return base::Error("usage: event EVENT_JSON: " + st.error().message());
  if (e.Type.empty()) return base::Error("event: the type is empty");
  if (!core_.server->Live) return base::Error("no live engine in this hub");
  if (e.At.IsZero()) e.At = core_.server->Live->Now();
  if (e.ID.empty()) e.ID = live::eventID(e.Type, e.RoomID, e.EntityIDs, e.At, base::HexEncode(*base::RandomBytes(4)));
  core_.server->Live->Emit({std::move(e)});
  return std::string();
}

base::Result<std::string> DevHub::cmdTou(std::string_view args) {
  api::TouSettings t;
  if (base::Status st = base::JsonDecoder().Decode(args, t); !st.ok())
    return base::Error("usage: tou SETTINGS_JSON: " + st.error().message());
  std::lock_guard<std::mutex> lock(touMu_);
  tou_ = std::move(t);
  return std::string();
}

base::Result<std::string> DevHub::cmdContextPush(std::string_view args) {
  if (!core_.server) return base::Error("no hub");
  std::vector<std::string> platforms;
  for (std::string_view rest = args; !rest.empty();) {
    const std::size_t comma = std::min(rest.find(','), rest.size());
    if (comma > 0) platforms.emplace_back(rest.substr(0, comma));
    rest.remove_prefix(std::min(comma + 1, rest.size()));
  }
  core_.server->contextPush.SetDomains(std::move(platforms), core_.server->wallNow());
  return std::string();
}

base::Result<std::string> DevHub::cmdPaused(std::string_view args) {
  if (!args.empty()) return base::Error("usage: paused");
  if (!core_.server->Rules) return base::Error("no spatial automations in this hub");
  TRY(std::string until, json(core_.server->Rules->PausedUntil()));
  return R"({"pausedUntil":)" + until + "}";
}

base::Result<std::string> DevHub::cmdEdgeDial(std::string_view args) {
  auto* link = dynamic_cast<edge::Link*>(core_.server ? core_.server->Edge.get() : nullptr);
  if (link == nullptr) return base::Error("no edge link in this hub (start it with --with-edge)");
  const std::size_t sp = args.find(' ');
  if (sp == std::string_view::npos || sp == 0) return base::Error("usage: edge-dial ADDRESS TEXT");
  const std::string text(args.substr(sp + 1));
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  base::Result<base::NetConnPtr> conn = link->Dial(ctx, "tcp", args.substr(0, sp));
  cancel();
  if (!conn.ok()) return std::move(conn).error();
  base::Status wrote = (*conn)->Write(text);
  std::string got(text.size(), '\0');
  std::size_t n = 0;
  base::Status read = wrote.ok() ? base::ReadFull(**conn, got.data(), got.size(), &n) : wrote;
  const int open = link->Status().OpenStreams;
  (void)(*conn)->Close();
  if (!read.ok()) return read.error();
  got.resize(n);
  base::Json out = base::Json::Object();
  out.Set("read", base::Json(got));
  out.Set("openStreams", base::Json(static_cast<std::int64_t>(open)));
  return json(out);
}

base::Result<std::string> DevHub::cmdRevoke(std::string_view args) {
  std::string_view token = trim(args);
  if (token.empty()) return base::Error("usage: revoke TOKEN");
  if (!clients_ || !clients_->RevokeToken(token))
    return base::Error(fmt::format("no --client app holds {}", base::Quote(token)));
  return std::string();
}

base::Result<std::string> DevHub::cmdPairEdge(std::string_view args) {
  if (args.empty()) return base::Error("usage: pair-edge NAME");
  if (!pairing_) return base::Error("no pairing store in this hub (start it with --pairing)");
  TRY(auto added, pairing_->AddClient(args, pairing::kEdgePlatform, "account", ""));
  base::Json out = base::Json::Object();
  out.Set("token", added.second);
  return json(out);
}

base::Result<std::string> DevHub::cmdNetwork(std::string_view args) {
  const std::size_t space = args.find(' ');
  if (space == 0 || space == std::string_view::npos) return base::Error("usage: network PROVIDER OBSERVATION_JSON");
  netmodel::NetObservation obs;
  if (base::Status st = base::DecodeJson(args.substr(space + 1), obs); !st.ok())
    return base::Error("observation: " + st.error().message());
  obs.Provider = std::string(args.substr(0, space));
  const std::string provider = obs.Provider;
  netmodel::World::Ingested in = core_.server->network().Ingest(std::move(obs));
  api::recordNetEvents(*core_.server, provider, in.events);
  if (!in.saved.ok()) return in.saved.error();
  base::Json out = base::Json::Object();
  out.Set("ok", true);
  base::Json types = base::Json::Array();
  for (const netmodel::NetEvent& e : in.events) types.Push(e.Type);
  out.Set("events", std::move(types));
  return json(out);
}

base::Result<std::string> DevHub::cmdQuit(std::string_view args) {
  if (!args.empty()) return base::Error("usage: quit");
  return std::string();
}

// SIGTERM writes a byte here; the command loop polls the read end.
int signalPipe[2] = {-1, -1};

void onTerm(int) {
  char b = 1;
  (void)!::write(signalPipe[1], &b, 1);
}

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Runs commands from standard input until quit, end of input or SIGTERM.
void serve(DevHub& hub) {
  std::string pending;
  char buf[4096];
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signalPipe[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (trim(line).empty()) continue;
      bool quit = false;
      say(hub.Run(trim(line), quit));
      if (quit) return;
    }
  }
}

}  // namespace
}  // namespace tarvel::hubdev

int main(int argc, char** argv) {
  using namespace tarvel;
  // Plugins with code run as this program again in its child mode.
  plugins::MaybeLaunch(argc, argv);
  base::Result<hubdev::Options> opts = hubdev::parseArgs(argc, argv);
  if (!opts.ok()) {
    std::fprintf(stderr, "hubdev: %s\n%s\n", opts.error().message().c_str(), std::string(hubdev::kUsage).c_str());
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  if (::pipe2(hubdev::signalPipe, O_CLOEXEC) != 0) {
    std::perror("hubdev: pipe");
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = hubdev::onTerm;
  ::sigaction(SIGTERM, &sa, nullptr);

  base::Result<std::unique_ptr<hubdev::DevHub>> hub = hubdev::DevHub::Start(*opts);
  if (!hub.ok()) {
    std::fprintf(stderr, "hubdev: %s\n", hub.error().message().c_str());
    return 1;
  }
  hubdev::say("listening on " + (*hub)->url());
  if (!(*hub)->appsURL().empty()) hubdev::say("apps on " + (*hub)->appsURL());
  hubdev::serve(**hub);
  hub->reset();
  return 0;
}
