// The lab hub: the whole hub built inside the developer tool so that one plugin can run
// on a synthetic home. It is the real Server with every route family, the live engine
// and the plugin runtime, over a home state store that the replay player fills with the
// given home. The Home Assistant client exists but never connects: the lab is the
// server's service hook, so every service call of the hub lands in the lab's synthetic
// devices (replay/lab_devices.h), is recorded, meets the failure mode injected for its
// entity and, 40 ms later, changes the entity as the service would have.
//
// The hub serves its handler on 127.0.0.1 with a port the system picks (URL), so that
// plugin processes reach the Plugin API there. Requests that reach the listener are
// checked like on any hub; only the lab's own Admin requests, issued in process, act as
// the lab owner.
//
// NewLab lays out the lab directory: session_key (32 random hex characters, 0600), data/
// (the hub's data directory, 0700) with live_flags.json {"spatialAutomation":true} and
// plugin_flags.json {"pluginPlatform":true,"pluginStore":true,"localPluginDevelopment":true},
// both 0600; "registry" in the lab directory is the plugin store's official registry
// directory (not created). The lab never removes its directory: its owner does, after
// Close.
//
// Log lines go to standard error (info and above) only when TARVEL_LAB_LOG is set.
//
// Thread-safety: every operation may be called from any thread once NewLab returned.
// The lab keeps no lock of its own while it calls into the hub.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "ha/records.h"
#include "replay/lab_devices.h"
#include "replay/replay.h"

namespace tarvel::ha {
class Client;
}
namespace tarvel::store {
class Store;
class ReplaySink;
}
namespace tarvel::base {
class HttpServer;
}

namespace tarvel::auth {
struct Config;
}

namespace tarvel::api {

class Server;
struct Config;

// The lab hub's fixed configuration: version "0.2.50-lab", deployment "home", Home
// Assistant mode "external", every other field empty. Test hubs are built on it too.
Config LabConfig();
// The lab's sign-in configuration over dir: administrator "admin", with
// admin_password_hash, session_key and members.json in dir.
auth::Config LabAuthConfig(const std::string& dir);

using LabCall = replay::LabCall;

// One attention item as the lab shows it.
struct LabAttention {
  std::string Key;
  std::string Title;   // the English title
  std::string Detail;  // may be empty
};
void jsonFields(base::JsonRecord& r, LabAttention& a);

// An in-process owner request's outcome: the status and the reply decoded as a JSON
// object (an empty object when the reply is not one).
struct AdminReply {
  int Status = 0;
  base::Json Body = base::Json::Object();
};

class Lab {
 public:
  // Builds and starts the lab hub in dir (created 0700 when missing) on the given home.
  // Errors: the random source's, the replay's ("replay ..."), the listener's, the route
  // table's. A lab whose plugin runtime did not start is still returned (Server().Plugins
  // is null). A failure after the hub started closes what was started; the directory is
  // left for the caller to remove.
  static base::Result<std::unique_ptr<Lab>> New(const std::string& dir, const replay::Registry& home);

  // Closes the lab when it was not closed yet.
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  // Stops every plugin, ends the hub's context and stops serving; waiting device
  // changes are dropped. Safe to call twice; the lab cannot start again.
  void Close();

  Server& server() { return *server_; }
  const std::string& Dir() const { return dir_; }
  // "http://127.0.0.1:PORT".
  const std::string& URL() const { return url_; }

  // The recorded service calls, the newest 10,000 at most, oldest first.
  std::vector<LabCall> Calls() const;
  // Sets the entity's failure mode ("timeout", "unavailable", "error"); "" removes it.
  void Fail(const std::string& entity, const std::string& mode);
  // Changes one synthetic entity now (attributes overlaid on the previous ones), then
  // ticks the live engine.
  base::Status SetState(const std::string& entity, const std::string& state,
                        const std::optional<base::Json>& attributes = std::nullopt);
  // The lab's state of the entity; an empty State when it has none.
  ha::State State(const std::string& entity) const;

  // One owner request through the hub's handler, in process, as the lab owner.
  AdminReply Admin(std::string_view method, std::string_view path, const std::optional<base::Json>& body = std::nullopt);

  // The attention items of plugins, then of the home network.
  std::vector<LabAttention> Attention();

  // The names of the assistant tools that running plugins provide, in the hub's order.
  std::vector<std::string> PluginToolNames();
  // Runs one such tool as the lab's assistant caller; "not_found: no assistant tool
  // "NAME"" when no running plugin provides it.
  base::Result<base::Json> RunPluginTool(const std::string& name, const base::Json& args);

  // Feeds one observation of the synthetic router (provider "lab:router") into the hub's
  // home network model, with the Internet link up or down.
  void SeedNetwork(bool internetUp);

 private:
  Lab() = default;
  base::Status start(const replay::Registry& home);

  std::string dir_;
  std::string url_;
  base::OffsetClock clock_;
  std::unique_ptr<ha::Client> ha_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<store::ReplaySink> sink_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<replay::LabDevices> devices_;
  std::unique_ptr<base::HttpServer> http_;
  std::function<void()> cancel_;
  bool closed_ = false;  // only the owner's thread closes
};

}  // namespace tarvel::api
