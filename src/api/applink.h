// The app link: one WebSocket per paired companion app, GET /api/v1/app/link.
//
// The app keeps its own copy of every Home Assistant state, of the registries and of the
// home's basic configuration. On connecting it presents the link-log generation and
// revision of its copy (`gen`, `rev`) and the digest of the registries it holds (`reg`);
// the hub answers with a "hello" holding everything or only what changed since, then
// pushes each change ("s", or a resync "hello" when the link log can no longer say what
// changed), sends the registries again when they change ("reg"), checks the app's token
// and pings every tick, and answers the app's requests ("r"): Home Assistant commands
// ("cmd", filtered by linkCommandAllowed) and service calls ("call").
//
// Every message is compact JSON with object members in ascending order of their names;
// with `z=1` a message longer than 900 bytes goes out as one binary message of raw
// DEFLATE. Only administrator-scope paired apps (pairedApp) get in.
//
// The helpers below are the link's building blocks, declared here for tests and for
// the Home Assistant pass-through of paired apps. All of them are pure or take the
// server's locks for their own run only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/principal.h"
#include "base/http.h"
#include "base/json.h"
#include "ha/records.h"

namespace tarvel::api {

class Server;

// The principal of a paired client app for a bearer token: white space trimmed, then
// the sign-in component's paired-client lookup; only a principal of kind "client" with
// the administrator scope counts. None while the lookup is unset or the token is empty.
std::optional<auth::Principal> pairedApp(Server& s, std::string_view token);

// Home Assistant's own refusal: 401, "Content-Type: application/json" and exactly
// {"message":"401: Unauthorized"} without a line break.
void haUnauthorized(base::ResponseWriter& w);

// The home's basic configuration as the app gets it ("cfg"): lat and lon are written
// unless both are zero.
struct LinkConfig {
  std::string name;     // Home Assistant's location name
  std::string version;  // Home Assistant's version
  std::string tz;       // the time zone name
  double lat = 0;
  double lon = 0;
};
void jsonFields(base::JsonRecord& r, LinkConfig& c);

// One registry device: area id, name (the user-given one when set and not empty),
// manufacturer, model; absent values are "".
using LinkDeviceRow = std::vector<std::string>;

// One registry entity: area id, device id, entity category, hidden (1/0), disabled (1/0).
struct LinkEntityRow {
  std::string area;
  std::string device;
  std::string category;
  int hidden = 0;
  int disabled = 0;
};
void toJson(const LinkEntityRow& e, base::JsonWriter& w);

// The registry document ("registry").
struct LinkRegistry {
  std::map<std::string, std::string> areas;  // area id to name
  std::map<std::string, LinkDeviceRow> devices;
  std::map<std::string, LinkEntityRow> entities;
};
void toJson(const LinkRegistry& r, base::JsonWriter& w);

// What linkHome gives: the digest, the registry document and the configuration.
struct LinkHome {
  std::string digest;
  LinkRegistry registry;
  LinkConfig cfg;
};

// The registry document and configuration of Home Assistant's records (no digest).
LinkHome linkHomeOf(const ha::Config& cfg, const std::map<std::string, ha::Area>& areas,
                    const std::map<std::string, ha::Device>& devices,
                    const std::map<std::string, ha::Entity>& entities);

// The compact JSON text of [registry, cfg] that the digest covers.
std::string linkDigestText(const LinkRegistry& registry, const LinkConfig& cfg);
// The first 8 bytes of the SHA-256 of linkDigestText, as 16 lower-case hex digits.
std::string linkDigest(const LinkRegistry& registry, const LinkConfig& cfg);

// The store's registries and configuration, copied under its read lock and digested
// after it is released.
LinkHome linkHome(Server& s);

// The state rows of states, in their order: [entity id, state, attributes ({} when
// there are none), last_changed in milliseconds since 1970].
void linkStates(const std::vector<ha::State>& states, base::JsonWriter& w);

// Whether a pass-through command type may go to Home Assistant: refused when empty, when
// it contains "subscribe", or begins with "auth" or "config/auth" (letter case ignored).
bool linkCommandAllowed(std::string_view type);

// The `rev` query value: decimal digits only; anything else is 0, a number beyond 64
// bits the largest 64-bit value.
std::uint64_t linkRevOf(std::string_view text);

}  // namespace tarvel::api
