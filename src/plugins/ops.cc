/*
 * Holds the Plugin API operation table as constexpr rows of string views and turns it, on first
 * use, into two vectors of OpSpec that live for the whole process: the public operations, then the
 * last kFirstParty rows as first-party ones. build copies a slice of kRows into owned strings and
 * sets the first-party flag on each copy. publicOps and firstPartyOps each call it once for their
 * side of the split. OpCatalog indexes both vectors by name through views into those strings, and
 * opCatalog and isReadOp share one such index, built on the first call.
 */
#include "plugins/ops.h"

namespace tarvel::plugins {
namespace {

// One catalog row with OpSpec's fields except FirstParty, held as string views over literals so
// the whole table can be a constexpr array; build turns each into an OpSpec with owned strings and
// decides FirstParty from the row's position, not from any field here.
struct Row {
  // The lookup key of OpCatalog; it must be unique across all rows, because the index keeps only
  // the first row of a name and the tests require distinct names.
  std::string_view name;
  // Permission id a caller needs, or empty for none; empty values are left out of the JSON form,
  // as for settings.get or net.fetch.
  std::string_view permission;
  // True for operations that record, publish, request or change something; any true value makes
  // isReadOp answer false.
  bool write;
  // "stable", "experimental" or "internal"; the three first-party rows at the end are the ones
  // marked "internal", though their flag comes from their position.
  std::string_view stability;
  // Data category touched, or empty for none; a non-empty value must be one of the categories the
  // tests list.
  std::string_view data;
  // Reference text, never empty; braces often name the arguments and, after a colon or arrow, the
  // result.
  std::string_view doc;
};

// Public operations then first-party ones, each in catalog order.
constexpr Row kRows[] = {
    {"home.get", "world.home.read", false, "stable", "home_metadata",
     "Time zone, room count, Plugin API version and mode: {timeZone, rooms, pluginApi, mode}"},
    {"rooms.list", "world.room.read", false, "stable", "household_state",
     "Rooms with their live summary (lit, temperature, humidity, occupancy, freshness)"},
    {"room.get", "world.room.read", false, "stable", "household_state",
     "One room's live summary {room}"},
    {"entities.list", "world.entity.read", false, "stable", "home_metadata",
     "Things of the 3D home and the device bound to each {room?}"},
    {"relations.list", "world.relation.read", false, "experimental", "home_metadata",
     "Room adjacency"},
    {"scenes.list", "device.read", false, "experimental", "home_metadata",
     "Scenes of the home (id and name)"},
    {"scene.preview", "device.state.read", false, "experimental", "household_state",
     "What a scene would change now, per device and room, without running it {scene}"},
    {"devices.list", "device.read", false, "stable", "home_metadata",
     "Devices with normalized capabilities {room?, capability?}"},
    {"device.get", "device.read", false, "stable", "home_metadata",
     "One device {device}"},
    {"state.get", "device.state.read", false, "stable", "household_state",
     "A device's normalized state with quality and freshness {device}"},
    {"capabilities.match", "device.read", false, "stable", "home_metadata",
     "Rooms where the required capabilities are found {requires, optional?}"},
    {"presence.rooms", "presence.read", false, "stable", "presence",
     "Occupancy belief per room (never who)"},
    {"events.recent", "events.read", false, "stable", "history",
     "Events of subscribed classes from the last minutes {minutes ≤ 60}"},
    {"events.emit", "events.publish", true, "experimental", "household_state",
     "Record a plugin event in Tarvel's event store, attributed and rate-limited {type, room?, text}"},
    {"history.daily", "history.read", false, "experimental", "history",
     "Daily aggregates of the last days (no raw traces) {days ≤ 60}"},
    {"actions.preview", "device.state.read", false, "stable", "household_state",
     "What an ActionIntent would do now, without doing it {device, action, params?}"},
    {"actions.request", "device.control", true, "stable", "household_state",
     "Ask Tarvel to perform an ActionIntent: permission, safety, execute, observe, verify {device, action, params?, reason}"},
    {"automation.templates", "automation.propose", false, "stable", "home_metadata",
     "This plugin's templates and where they fit"},
    {"automation.owned", "automation.read", false, "stable", "home_metadata",
     "Automations created from this plugin's templates"},
    {"automation.propose", "automation.propose", true, "stable", "home_metadata",
     "Suggest a filled-in template to the owner (attention item; nothing is created until they confirm) {template, slots}"},
    {"notify.attention", "notification.send", true, "stable", "home_metadata",
     "Add or update an attention item (deduplicated by key, rate-limited) {key, title, detail, severity, room?, device?}"},
    {"notify.push", "notification.push", true, "experimental", "home_metadata",
     "A phone notification through the owner's notification policy (quiet hours, everyone out, per-person choices), under the plugin's name; 20 an hour {text ≤200, important?, home? (for whoever is home)}"},
    {"context.get", "context.read", false, "experimental", "household_state",
     "The home context contract tarvel.context/1 — occupied, window open, air conditioner, home mode, price band, arrival, weather {room?}: one room, else {schema, home, rooms}"},
    {"center.record", "center.write", true, "experimental", "home_metadata",
     "Put what the plugin did by itself in the smart center's timeline, with why; an undo only for a device it may control (on/off, open/close); 60 an hour {text ≤200, why?, undo?:{device, action}}"},
    {"notify.clear", "notification.send", true, "stable", "",
     "Remove one of its attention items {key}"},
    {"storage.get", "storage.private", false, "stable", "",
     "{key}"},
    {"storage.list", "storage.private", false, "stable", "",
     "{prefix?}"},
    {"storage.set", "storage.private", true, "stable", "",
     "{key, value} within the quota"},
    {"storage.delete", "storage.private", true, "stable", "",
     "{key}"},
    {"settings.get", "", false, "stable", "",
     "Its own settings (secrets are references, never values)"},
    {"secrets.set", "storage.secrets", true, "experimental", "",
     "Keep a secret it needs at run time in Tarvel's local secret store {key, value} (empty value removes it)"},
    {"secrets.get", "storage.secrets", false, "experimental", "",
     "Read back one of its own run-time secrets {key}; never another plugin's, never the owner's setting secrets"},
    {"secrets.list", "storage.secrets", false, "experimental", "",
     "The keys (not values) of its run-time secrets"},
    {"health.report", "", true, "stable", "",
     "{status, message?, details?}"},
    {"log.write", "", true, "stable", "",
     "{level, message, op?, correlation?}"},
    {"net.fetch", "", true, "stable", "",
     "Needs network.outbound (an allowlisted Internet domain, https) or network.lan (the configured home-network host); checked per destination; secrets added by Core {url, method?, headers?, body?, secretHeader?}"},
    {"datasource.publish", "datasource.publish", true, "experimental", "external_context",
     "{kind, value, observedAt, source, quality, ttlSec}"},
    {"datasource.read", "weather.read", false, "experimental", "external_context",
     "Latest context of a kind with freshness {kind}"},
    {"energy.summary", "energy.read", false, "stable", "energy",
     "Measured power now {device?, room?}: powerNowW, power, metered, meters (energy totals are not part of 0.1)"},
    {"guardian.summary", "guardian.read", false, "experimental", "household_state",
     "Recovery reports, leaving-home check, security counts, new devices"},
    {"maintenance.overview", "maintenance.read", false, "experimental", "home_metadata",
     "Device health, batteries, consumables, warranty"},
    {"debug.timeline", "debug.read", false, "experimental", "history",
     "Correlated event → automation → action → verification traces {minutes ≤ 240, device?}"},
    {"debug.rule", "debug.read", false, "experimental", "home_metadata",
     "Why an automation would or would not run now {rule}"},
    {"family.rules", "family.read", false, "experimental", "family",
     "Members' hours, limits and active grants (not activity)"},
    {"family.propose", "family.policy.propose", true, "experimental", "family",
     "Prepare a grant for the owner to confirm {member, device?, minutes}"},
    {"network.topology", "network.read", false, "experimental", "network",
     "The local network model: sites, routers, access points, clients, bindings"},
    {"network.summary", "network.status.read", false, "experimental", "",
     "The home network at a glance, no addresses or names {}: providers, reachable, wan{known, up, ipv4, ipv6, dns}, accessPoints, clients{online, total, guests, new}, lastIssue{type, at}"},
    {"network.client", "network.read", false, "experimental", "network",
     "How one device is connected {device}: found, online, connection, accessPoint, signal, ip (confirmed bindings only; no MAC)"},
    {"network.selfEndpoints", "network.read", false, "experimental", "network",
     "The host names this Tarvel is reached at (DDNS, Cloudflare Tunnel, the configured domain, Tailscale) {} → {hosts}, so routing can always keep the home itself direct"},
    {"network.publish", "network.infrastructure.publish", true, "experimental", "network",
     "Report a full observation of the provider's network {provider, observation}"},
    {"backup.pending", "storage.backup.write", false, "experimental", "",
     "Encrypted backup archives waiting to be stored, the retention to keep and the home's namespace id"},
    {"backup.read", "storage.backup.write", false, "experimental", "",
     "A chunk of a waiting archive {name, offset, length≤2MB} → {data (base64), eof}"},
    {"backup.report", "storage.backup.write", true, "experimental", "",
     "Outcome of storing an archive {name, outcome VERIFIED|FAILED|UNCERTAIN, sha256, bytes, target, detail, remote[]}"},
    {"backup.inbox.write", "storage.backup.write", true, "experimental", "",
     "Write an archive back for a restore, in order, ≤192 KB per chunk {name, offset, data, final?, sha256?}"},
    {"infrastructure.report", "infrastructure.publish", true, "experimental", "",
     "Report this plugin's status for one home infrastructure domain {domain: network|storage|power|cameras|ai|bluetooth, state: HEALTHY|DEGRADED|FAILED|UNAVAILABLE|CONFIGURATION_REQUIRED|PERMISSION_REQUIRED, summary{en,zh}, view?, items?[≤32 {name, kind?, state: HEALTHY|DEGRADED|FAILED|UNKNOWN, capacityBytes?, usedBytes?, backupTarget?}]}"},
    {"infrastructure.status", "infrastructure.read", false, "experimental", "",
     "Home infrastructure in the common health model, whoever provides it {domain?}: domains[{domain, state, summary{en,zh}, provider, items[{name, kind, state, capacityBytes, usedBytes, backupTarget}], at}], notProvided[]"},
    {"ai.provider.offer", "ai.provider.offer", true, "experimental", "",
     "Offer local models to Tarvel's assistant (home-network addresses only; the owner chooses in AI settings) {providers:[{name, kind: ollama|openai, url, models:[{name, capabilities, context}]}]}"},
    {"backup.status", "backup.read", false, "experimental", "",
     "Tarvel's backups with their manifests (version, schema, plugins, contents, verified), off-site settings without secrets, the NAS target, the running task, this Tarvel's version"},
    {"backup.request", "backup.run", true, "experimental", "",
     "Make a backup now {kind?: local|offsite} (Tarvel's own engine on the host; one at a time)"},
    {"simulate.whatif", "simulation.run", false, "experimental", "household_state",
     "Tarvel's automations evaluated against synthetic changes, without side effects {scenario: leave_home|sleep|room_occupied|room_empty|door_opened|sensor_offline|automation_runs|custom, room?, entity?, rule?, changes?: {at, mode, occupancy, metrics, objects, offline, events}}"},
    {"automation.actions.publish", "automation.action.provide", true, "stable", "",
     "Publish the actions Tarvel automations can run {actions:[{id, title: {en,zh}, command, args?}]} (up to 50; each command must be declared with automation: true); replaces the previous list"},
    {"automation.condition.report", "automation.condition.provide", true, "stable", "",
     "Report the current value of conditions the manifest declares {conditions:[{id, value: true|false, detail?: string|{en,zh}}]}; Tarvel automations check them (a stale report or a stopped plugin makes the condition fail)"},
    {"world.overlay.publish", "world.overlay.publish", true, "experimental", "",
     "Colour rooms on Tarvel's floor plan {overlays:[{id, title{en,zh}, rooms:{roomId:{level: ok|warn|bad|info|none, label}}}]} (Tarvel renders; the spatial model is never changed)"},
    {"developer.plugins", "developer.inspect", false, "experimental", "",
     "Installed plugins: state, health, permissions, restarts, errors"},
    {"developer.tools", "developer.inspect", false, "experimental", "",
     "The assistant's registered tools: source, description, schema, scope, acting or not"},
    {"developer.flags", "developer.inspect", false, "experimental", "",
     "Plugin-related feature flags and whether this Tarvel runs on a synthetic home"},
    {"developer.ops", "developer.inspect", false, "experimental", "",
     "The Plugin API catalog (read-only API explorer)"},
    {"developer.inject", "developer.synthetic", true, "experimental", "",
     "Inject a synthetic event {type, room?, device?, text?} — synthetic homes only; refused on a real home"},
    {"inbox.poll", "", false, "stable", "",
     "Wait up to 25 s for messages {max?}"},
    {"inbox.reply", "", true, "stable", "",
     "Answer a skill call or UI command {id, result?, error?}"},
    {"ui.publish", "", true, "stable", "",
     "Publish data for one of its views {view, data}"},
    {"fp.snapshot", "", false, "internal", "",
     "One coherent, revisioned read {include: rooms|devices|presence|network}: {revision, at, rooms, devices, presence, network}; cached per revision and shared"},
    {"fp.wait", "", false, "internal", "",
     "Block until the home changes {revision, timeoutSec ≤ 25}: {revision, changed}"},
    {"fp.perf", "", false, "internal", "",
     "Local Plugin API latency percentiles per operation {}: {ops:[{op, count, p50Ms, p95Ms, p99Ms}]}"},
};

// Count of trailing kRows entries that are first-party. With 74 rows, indexes 0 to 70 become
// publicOps and 71 to 73 firstPartyOps; a new public row must go before the fp.* rows, and a new
// first-party row goes at the end with this count raised, or the split puts a row in the wrong
// list.
constexpr std::size_t kFirstParty = 3;

// Copies rows [from, to) of kRows in order into owned OpSpec values, giving every one the same
// firstParty flag; from equal to to yields an empty vector.
std::vector<OpSpec> build(std::size_t from, std::size_t to, bool firstParty) {
  std::vector<OpSpec> ops;
  for (std::size_t i = from; i < to; ++i) {
    const Row& r = kRows[i];
    // Each string_view is copied into a std::string so the OpSpec owns its text; the initializer
    // order must follow OpSpec's member order.
    ops.push_back(OpSpec{std::string(r.name), std::string(r.permission), r.write,
                         std::string(r.stability), std::string(r.data), std::string(r.doc),
                         firstParty});
  }
  return ops;
}

}  // namespace

// Describes the JSON form of an OpSpec for the base JSON layer: keys in the order listed,
// permission and data dropped when empty, FirstParty never written. For log.write this gives name,
// write, stability and doc only, since it has no permission or data category.
void jsonFields(base::JsonRecord& r, OpSpec& op) {
  r.Name("plugins.OpSpec")
      .Field("name", op.Name)
      .Field("permission", op.Permission, base::kJsonOmitEmpty)
      .Field("write", op.Write)
      .Field("stability", op.Stability)
      .Field("data", op.Data, base::kJsonOmitEmpty)
      .Field("doc", op.Doc);
}

// Builds the public list once, on the first call; a function-local static is initialized under the
// language's thread-safe rule, and the heap vector is never deleted, so the returned reference and
// pointers into it stay valid even during static destruction.
const std::vector<OpSpec>& publicOps() {
  // Rows from 0 up to, but not including, the first of the last kFirstParty rows.
  static const std::vector<OpSpec>* ops =
      new std::vector<OpSpec>(build(0, std::size(kRows) - kFirstParty, false));
  return *ops;
}

// The trailing kFirstParty rows, built once and kept for the life of the process in the same way
// as publicOps.
const std::vector<OpSpec>& firstPartyOps() {
  static const std::vector<OpSpec>* ops =
      new std::vector<OpSpec>(build(std::size(kRows) - kFirstParty, std::size(kRows), true));
  return *ops;
}

// Indexes public rows first, then first-party ones. Keys are views into the Name strings of the
// two never-freed vectors, so they never dangle; emplace leaves an existing key alone, so a
// repeated name would resolve to its first row.
OpCatalog::OpCatalog() {
  for (const auto* list : {&publicOps(), &firstPartyOps()})
    for (const OpSpec& op : *list) index_.emplace(op.Name, &op);
}

// Hashes and compares the whole name exactly, so "Home.get" or "home.get " with a trailing space
// finds nothing.
const OpSpec* OpCatalog::Find(std::string_view name) const {
  auto it = index_.find(name);
  // The pointer refers to the element inside publicOps or firstPartyOps, so callers can compare
  // addresses with those lists.
  return it == index_.end() ? nullptr : it->second;
}

// One shared catalog, built on first call from the two lists and never destroyed; every lookup in
// this file goes through it.
const OpCatalog& opCatalog() {
  static const OpCatalog* catalog = new OpCatalog();
  return *catalog;
}

// True only for a catalog name whose row does not write and is not first-party, and that is not
// inbox.poll. Permission plays no part: settings.get, with none, is a read, and so is
// backup.pending, which needs storage.backup.write; fp.snapshot fails on FirstParty and
// events.emit on Write.
bool isReadOp(std::string_view name) {
  const OpSpec* op = opCatalog().Find(name);
  // The null check comes first, so an unknown or empty name returns false before any field is
  // read.
  return op != nullptr && !op->Write && !op->FirstParty && name != "inbox.poll";
}

}  // namespace tarvel::plugins
