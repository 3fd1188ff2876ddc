// What the store's route files (routes_store*.cc) share: the two preconditions most
// handlers start with, the one reply for lifecycle errors, the installed-plugin record,
// the lookup of a running plugin, and every handler of the route table, which
// routes_store.cc registers in its order.
//
// Everything here runs on request threads and keeps no state of its own.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/guard.h"
#include "base/context.h"
#include "base/http.h"
#include "base/json.h"
#include "base/result.h"
#include "plugins/manager.h"
#include "plugins/index.h"
#include "plugins/report.h"

namespace tarvel::plugins {
class Registry;
}  // namespace tarvel::plugins

namespace tarvel::api {

class Server;

using StoreFn = void (*)(Server&, base::ResponseWriter&, base::Request&);

// The manager, or null after answering 503 "unavailable" "the plugin runtime is not
// running".
plugins::Manager* pluginsReady(Server& s, base::ResponseWriter& w);

// The status of a lifecycle refusal's code (the ten of the table, 400 for any other).
int installErrorStatus(std::string_view code);
// The one reply for a failed lifecycle operation: a refusal with the status of its code
// and {"error":{code, message, reasons, permissions}} (all four always present), any
// other error 502 "failed" with its text.
void writeInstallError(base::ResponseWriter& w, const plugins::OpStatus& st);

// The permission catalog's entries ({id, label, explain, sensitivity, data, acts}) of
// permission ids, as one list in the given order; unknown ids are left out.
void writePermissionEntries(base::JsonWriter& jw, const std::vector<std::string>& ids);

// The catalog (routes_store_catalog.cc). The hub's region: TARVEL_REGION trimmed and
// upper-cased, else the home's country. A release's availability there. Whether version
// a is newer than b (a version that does not parse counts as 0.0.0). The members of a
// listing's card, into an object the caller opened.
std::string pluginRegion(Server& s);
std::string_view releaseAvailability(Server& s, const plugins::PluginRelease& r);
bool newerVersion(std::string_view a, std::string_view b);
void writeListingCardMembers(base::JsonWriter& jw, Server& s, plugins::Manager& m, const plugins::PluginListing& l);
// Refreshes the registry from its source and applies its withdrawals to the installed
// plugins; an error when there is no registry or the source could not be read.
base::Status refreshStore(Server& s, const base::Context& ctx);

// The installed-plugin record: the stored record, the manifest's parts when its package
// opens, the settings with every secret that has a value as a reference, and the update
// offer when the store's registry has a newer release (whether or not it is offered in
// this region). writeInstalledMembers writes the members into an object the caller
// opened. The server must have a plugin manager (pluginsReady).
void writeInstalledMembers(base::JsonWriter& jw, Server& s, const plugins::Installed& rec);
void writeInstalled(base::JsonWriter& jw, Server& s, const plugins::Installed& rec);
// {"installed": record} of the plugin as it now stands (a zero record when it is gone),
// with "warning" when given.
void writeInstalledReply(base::ResponseWriter& w, Server& s, const std::string& id, const std::string& warning = "");

// The session of a running plugin, or null after answering: 503 "unavailable" without
// a runtime, 409 "stopped" "the plugin is not running" for an installed plugin without
// a session, 404 "not_installed" "<id> is not installed" otherwise.
plugins::SessionPtr runningSession(Server& s, base::ResponseWriter& w, const std::string& id);

// The registry the store browses and installs from (the plugin host's, made by
// StartPlugins); null without a plugin runtime, and then the catalog is empty.
std::shared_ptr<plugins::Registry> storeRegistry(Server& s);

// The reply for a failed request to a plugin: a service the hub does not have yet 503
// "unavailable", else the Plugin API's writePluginAnswerError.
void answerPluginError(base::ResponseWriter& w, const base::Error& err);

// The members of an optional decoded object as one JSON object (empty when absent).
base::Json objectOf(std::optional<std::map<std::string, base::Json>> values);
// 200 {"result": value}.
void writeResult(base::ResponseWriter& w, const base::Json& value);

// The handlers of the route table.
// Catalog (routes_store_catalog.cc).
void storeStatus(Server&, base::ResponseWriter&, base::Request&);
void storeList(Server&, base::ResponseWriter&, base::Request&);
void storeCategories(Server&, base::ResponseWriter&, base::Request&);
void storeRecommendations(Server&, base::ResponseWriter&, base::Request&);
void storeDetail(Server&, base::ResponseWriter&, base::Request&);
void storeVersions(Server&, base::ResponseWriter&, base::Request&);
void storeRefresh(Server&, base::ResponseWriter&, base::Request&);
// Install, update and uninstall (routes_store_installed.cc).
void storeInstall(Server&, base::ResponseWriter&, base::Request&);
void installedList(Server&, base::ResponseWriter&, base::Request&);
void installedGet(Server&, base::ResponseWriter&, base::Request&);
void installedUpdate(Server&, base::ResponseWriter&, base::Request&);
void installedOp(Server&, base::ResponseWriter&, base::Request&);
void installedUninstallPreview(Server&, base::ResponseWriter&, base::Request&);
void installedUninstall(Server&, base::ResponseWriter&, base::Request&);
// Local development and community (routes_store_dev.cc).
void storeValidate(Server&, base::ResponseWriter&, base::Request&);
void devStatus(Server&, base::ResponseWriter&, base::Request&);
void devSetEnabled(Server&, base::ResponseWriter&, base::Request&);
void communityStatus(Server&, base::ResponseWriter&, base::Request&);
void communitySetEnabled(Server&, base::ResponseWriter&, base::Request&);
void communityReport(Server&, base::ResponseWriter&, base::Request&);
void devEnroll(Server&, base::ResponseWriter&, base::Request&);
void devUnenroll(Server&, base::ResponseWriter&, base::Request&);
void devInstall(Server&, base::ResponseWriter&, base::Request&);
// Settings, secrets, permissions, data and commands (routes_store_manage.cc).
void installedCommand(Server&, base::ResponseWriter&, base::Request&);
void installedSettings(Server&, base::ResponseWriter&, base::Request&);
void installedSecret(Server&, base::ResponseWriter&, base::Request&);
void installedPermission(Server&, base::ResponseWriter&, base::Request&);
void installedClearData(Server&, base::ResponseWriter&, base::Request&);
void installedLogs(Server&, base::ResponseWriter&, base::Request&);
void installedMetrics(Server&, base::ResponseWriter&, base::Request&);
void installedSimulate(Server&, base::ResponseWriter&, base::Request&);
void safeModeLeave(Server&, base::ResponseWriter&, base::Request&);
// Views, view actions and templates (routes_store_views.cc).
void installedTemplates(Server&, base::ResponseWriter&, base::Request&);
void installedInstantiate(Server&, base::ResponseWriter&, base::Request&);
void installedView(Server&, base::ResponseWriter&, base::Request&);
void installedViewAction(Server&, base::ResponseWriter&, base::Request&);

}  // namespace tarvel::api
