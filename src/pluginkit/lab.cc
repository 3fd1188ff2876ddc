/*
 * Runs a plugin directory inside a throwaway hub to see how it behaves. Lab::New makes a temporary
 * directory, builds a synthetic hub in it and enrolls a freshly generated signing key. Install
 * packs and signs the directory with that key and installs it as local development with
 * permissions granted, and WaitRunning polls until it comes up. RunStep drives views, commands,
 * templates and skills through the hub's admin calls, and Report gathers state, logs, metrics and
 * view data. RunLab and RunLabWith chain these steps, and RunLabWith also stages failures, entity
 * states and network conditions. A process-wide registry of open labs lets AbandonOpenLabs stop
 * plugins and delete directories when the process ends abruptly.
 */
#include "pluginkit/lab.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "api/server.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/text.h"
#include "pluginkit/pack.h"
#include "pluginkit/pluginkit.h"
#include "plugins/manager.h"
#include "replay/replay.h"
#include "store/store.h"

namespace tarvel::pluginkit {

namespace {

// Id under which each lab enrolls its own generated key as a trusted developer key, and which
// Install signs with by default.
constexpr std::string_view kLabKeyID = "lab-dev";
// Pause between polls in WaitRunning.
constexpr auto kPollInterval = std::chrono::milliseconds(100);
// Extra time RunLab gives a running plugin before its final record is read, so an early crash
// shows up in the report.
constexpr auto kSettle = std::chrono::milliseconds(500);
// Wait used by RunLabWith when the options give none or a non-positive one.
constexpr auto kDefaultWait = std::chrono::seconds(30);
// Added to the options' For duration before the non-template steps run.
constexpr auto kAfterFor = std::chrono::milliseconds(500);
// Last, short wait for a running state before RunLabWith builds its report.
constexpr auto kFinalWait = std::chrono::seconds(1);

// The labs of this process that are open: their directories and, once built, their hubs.
// A lab is entered while its hub is built, entered again with its hub, and marked closing
// before it is taken down, so that a process ending on a signal can still stop its
// plugins and remove its directories. Once the labs are abandoned, a thread that would
// build or enter a lab waits for the process to end instead of writing into a directory
// that is being removed.
struct OpenLab {
  // kBuilding and kClosing are transient. AbandonOpenLabs waits for labs to leave them, and only
  // kOpen entries may carry a hub it will stop.
  enum class Phase { kBuilding, kOpen, kClosing };
  Phase phase = Phase::kBuilding;
  api::Lab* hub = nullptr;
};
struct OpenLabs {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, OpenLab> labs;  // guarded by mu; by directory
  bool abandoned = false;               // guarded by mu
};
OpenLabs& openLabs() {
  // Allocated and never freed, so the mutex and map stay valid for a handler running during static
  // destruction.
  static OpenLabs* o = new OpenLabs();  // never destroyed: a signal may come during exit
  return *o;
}
// Upper bound on how long AbandonOpenLabs waits for labs being built or closed; after it, they are
// removed as they stand.
constexpr auto kAbandonWait = std::chrono::seconds(5);

// Parks the calling thread for good; used once the labs are abandoned, when the process is
// expected to end shortly.
[[noreturn]] void waitForTheEnd() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
// Registers or updates the lab at dir under mu and wakes AbandonOpenLabs, which waits on the
// phases. Closing entries are always accepted, even after abandonment, so a lab can still be
// removed.
void enter(const std::string& dir, OpenLab::Phase phase, api::Lab* hub) {
  OpenLabs& o = openLabs();
  std::unique_lock<std::mutex> g(o.mu);
  // Recording the lab as open, with its hub, lets the abandoning thread's wait end and has it stop
  // that hub and remove the directory.
  if (o.abandoned && phase != OpenLab::Phase::kClosing) {
    // A lab built meanwhile is still taken down and removed; then this thread waits.
    o.labs[dir] = {OpenLab::Phase::kOpen, hub};
    o.cv.notify_all();
    g.unlock();
    waitForTheEnd();
  }
  o.labs[dir] = {phase, hub};
  o.cv.notify_all();
}
// Drops the entry once its directory is gone and wakes any waiter, since one fewer lab may now be
// in transition.
void leave(const std::string& dir) {
  OpenLabs& o = openLabs();
  std::lock_guard<std::mutex> g(o.mu);
  o.labs.erase(dir);
  o.cv.notify_all();
}

// The entity a setting names by its key; light.living_ceiling when no word matches.
std::string entityForKey(std::string_view key) {
  // Rows are tried in order and the first word found anywhere in the lowered key wins. For
  // example, "bathroom_fan_humidity" gives fan.bathroom_fan because "fan" comes before "humid",
  // and "Lux_Temp" gives the illuminance sensor.
  static const std::pair<std::string_view, std::string_view> kRows[] = {
      {"fan", "fan.bathroom_fan"},
      {"presence", "binary_sensor.bathroom_presence"},
      {"motion", "binary_sensor.entrance_presence"},
      {"door", "binary_sensor.entrance_door"},
      {"humid", "sensor.bathroom_humidity"},
      {"lux", "sensor.bathroom_illuminance"},
      {"illum", "sensor.bathroom_illuminance"},
      {"temp", "sensor.living_temperature"},
      {"curtain", "cover.living_curtain"},
      {"climate", "climate.bedroom_ac"},
      {"ac", "climate.bedroom_ac"},
      {"tv", "media_player.living_tv"},
  };
  std::string lowered = base::ToLower(key);
  for (const auto& [word, entity] : kRows)
    if (lowered.find(word) != std::string::npos) return std::string(entity);
  return "light.living_ceiling";
}

// A view argument in the query: texts as they are, numbers in their shortest form,
// true or false; null, lists and objects as compact JSON.
std::string queryText(const base::Json& v) {
  if (v.is_string()) return v.string_value();
  if (v.is_bool()) return v.bool_value() ? "true" : "false";
  // Numbers that convert to a double go through JsonNumberText; any other number keeps the text it
  // was parsed from.
  if (v.is_number()) {
    if (std::optional<double> d = v.Double()) return base::JsonNumberText(*d);
    return v.number_text();
  }
  return compactJSON(v);
}

base::Json argsOrNull(const std::map<std::string, base::Json>& args) {
  // No arguments is sent as a default Json rather than an empty object, so the hub sees the field
  // as absent.
  if (args.empty()) return base::Json();
  base::Json o = base::Json::Object();
  for (const auto& [k, v] : args) o.Set(k, v);
  return o;
}

base::Status statusOf(const plugins::OpStatus& st) {
  if (st.ok()) return base::Ok();
  // An install refusal keeps its code so callers can tell refusals apart; any other failure is
  // passed on unchanged.
  if (const plugins::InstallError* e = st.refusal()) return base::Error::Code(e->Code, e->Text());
  return *st.plain();
}

void sleepFor(std::chrono::nanoseconds d) {
  // Zero or negative durations return at once rather than being handed to sleep_for.
  if (d > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(d);
}

}  // namespace

void jsonFields(base::JsonRecord& r, LabStep& s) {
  r.Name("pluginkit.LabStep")
      .Field("kind", s.Kind)
      .Field("name", s.Name)
      .Field("args", s.Args, base::kJsonOmitEmpty | base::kJsonGeneric)
      .Field("enable", s.Enable, base::kJsonOmitEmpty)
      .Field("confirm", s.Confirm, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, LabStepResult& s) {
  r.Name("pluginkit.LabStepResult")
      .Field("step", s.Step)
      .Field("status", s.Status, base::kJsonOmitEmpty)
      .Field("result", s.Result, base::kJsonOmitEmpty | base::kJsonGeneric)
      .Field("error", s.Error, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, LabReport& x) {
  r.Name("pluginkit.LabReport")
      .Field("id", x.ID)
      .Field("version", x.Version)
      .Field("state", x.State)
      .Field("health", x.Health)
      .Field("healthMessage", x.HealthMessage, base::kJsonOmitEmpty)
      .Field("lastError", x.LastError, base::kJsonOmitEmpty)
      .Field("views", x.Views, base::kJsonGeneric)
      .Field("logs", x.Logs)
      .Field("metrics", x.Metrics)
      .Field("syntheticDeviceCalls", x.DeviceCalls, base::kJsonNullIfEmpty)
      .Field("attention", x.Attention, base::kJsonNullIfEmpty)
      .Field("steps", x.Steps, base::kJsonOmitEmpty);
}

std::string compactJSON(const base::Json& v) {
  // Writer options are fixed here. The result is an empty string, not an error, if writing fails,
  // so callers cannot tell a failure from empty output.
  base::JsonWriter w(base::JsonWriteOptions{0, true, false});
  w.Value(v, base::JsonStyle::kGeneric);
  base::Result<std::string> text = w.Finish();
  return text.ok() ? *text : std::string();
}

base::Result<std::unique_ptr<Lab>> Lab::New() {
  TRY(std::string dir, base::MakeTempDir("tarvel-lab-"));
  std::unique_ptr<Lab> lab(new Lab());
  lab->dir_ = dir;
  // The directory is registered before the hub exists, so an abrupt end during building still
  // removes it.
  enter(dir, OpenLab::Phase::kBuilding, nullptr);
  // From here on a failure closes what was built and removes the directory.
  base::Result<std::unique_ptr<api::Lab>> hub = api::Lab::New(dir, replay::SyntheticHome());
  if (!hub.ok()) {
    // Close removes the directory and deregisters it, so a failed New leaves nothing behind.
    lab->Close();
    return hub.error();
  }
  lab->hub_ = std::move(*hub);
  // Re-entered with the hub pointer so AbandonOpenLabs can stop this hub's plugins.
  enter(dir, OpenLab::Phase::kOpen, lab->hub_.get());
  std::shared_ptr<plugins::Manager> m = lab->hub_->server().Plugins;
  if (!m) {
    lab->Close();
    return base::Error("the plugin runtime did not start");
  }
  // The key file lives inside the lab directory and is deleted with it. Keygen refuses to replace
  // an existing file, which a fresh temporary directory never has.
  base::Result<Key> key = Keygen(base::JoinPath(dir, "dev.key"), std::string(kLabKeyID));
  if (!key.ok()) {
    lab->Close();
    return key.error();
  }
  lab->key_ = std::move(*key);
  // Enrolling the public half makes packages signed with this key installable as local development
  // on this hub.
  if (base::Status st = m->EnrollDevKey(kLabKeyID, lab->key_.Public()); !st.ok()) {
    lab->Close();
    return st.error();
  }
  return lab;
}

Lab::~Lab() { Close(); }

void Lab::Close() {
  // closed_ makes Close idempotent, so an explicit Close followed by the destructor does the work
  // once.
  if (closed_) return;
  closed_ = true;
  // The directory stays registered, without its hub, until it is gone: a signal while
  // the hub winds down still removes it.
  enter(dir_, OpenLab::Phase::kClosing, nullptr);
  // The hub is closed and released before the directory is removed, so no plugin still writes into
  // it.
  if (hub_) hub_->Close();
  hub_.reset();
  (void)base::RemoveAll(dir_);
  leave(dir_);
}

LabInstall Lab::Install(const std::string& dir, const Key* key, const std::map<std::string, base::Json>& settings) {
  // Without an explicit key, the lab's enrolled key signs the package; another key must also be
  // enrolled or the install is refused.
  const Key& k = key != nullptr ? *key : key_;
  base::Result<Packed> packed = Pack(dir, k.ID, k.Priv);
  if (!packed.ok()) return {{}, packed.error()};
  plugins::InstallOptions o;
  o.Source = "LOCAL_DEV";
  o.ApproveRequired = true;
  // Every optional permission except network.control is granted up front, so optional code paths
  // run in the lab.
  for (const std::string& p : packed->manifest.Permissions.Optional)
    if (p != "network.control") o.GrantOptional.push_back(p);
  o.Settings = settings;
  o.Enable = true;
  plugins::InstallResult r = hub_->server().Plugins->Install(base::Context::Background(), packed->bytes, std::move(o));
  // A record can come back alongside a failed status; callers treat a record with no ID as a full
  // failure.
  return {std::move(r.Record), statusOf(r.Status)};
}

plugins::Installed Lab::WaitRunning(const std::string& id, std::chrono::nanoseconds wait) {
  plugins::Manager& m = *hub_->server().Plugins;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    // A plugin unknown to the manager reads as a default record, which keeps polling until the
    // deadline.
    plugins::Installed rec = m.Get(id).value_or(plugins::Installed{});
    std::shared_ptr<const plugins::Package> pkg = m.PackageOf(id);
    // Declarative plugins, or ones without a package, count once RUNNING; others must also report
    // healthy.
    if (rec.State == "RUNNING" &&
        (pkg == nullptr || pkg->Manifest.Runtime.Kind == "declarative" || rec.Health == "healthy"))
      return rec;
    // FAILED ends the wait at once. With a zero wait the loop checks once and returns the current
    // record, which RunLab relies on.
    if (rec.State == "FAILED" || std::chrono::steady_clock::now() >= deadline) return rec;
    std::this_thread::sleep_for(kPollInterval);
  }
}

LabReport Lab::Report(const plugins::Installed& record, std::vector<LabStepResult> steps) {
  plugins::Manager& m = *hub_->server().Plugins;
  const std::string& id = record.ID;
  LabReport r;
  r.ID = record.ID;
  r.Version = record.Version;
  r.State = record.State;
  r.Health = record.Health;
  r.HealthMessage = record.HealthMessage;
  r.LastError = record.LastError;
  r.Logs = m.Logs(id);
  r.Metrics = m.MetricsOf(id);
  // Device calls and attention items cover the whole synthetic hub, not only this plugin.
  r.DeviceCalls = hub_->Calls();
  r.Attention = hub_->Attention();
  r.Steps = std::move(steps);
  // Views are read only while the manager still has the package; otherwise the report's views stay
  // empty.
  if (std::shared_ptr<const plugins::Package> pkg = m.PackageOf(id)) {
    for (const plugins::View& v : pkg->Manifest.UI) {
      api::AdminReply reply =
          hub_->Admin("GET", "/api/v1/store/installed/" + base::PathEscape(id) + "/views/" + base::PathEscape(v.ID));
      const base::Json* data = reply.Body.Find("data");
      // A reply without data still records the view, as a default Json, so every declared view
      // appears in the report.
      base::Json shown = data != nullptr ? *data : base::Json();
      // A view whose data operation failed shows why instead of an empty object.
      if (const base::Json* err = reply.Body.Find("dataError"); err != nullptr && err->is_string()) {
        // A non-object data value is replaced by an object to carry dataError, so the original
        // data is dropped in that case.
        if (!shown.is_object()) shown = base::Json::Object();
        shown.Set("dataError", *err);
      }
      r.Views[v.ID] = std::move(shown);
    }
  }
  return r;
}

LabStepResult Lab::RunStep(const std::string& id, const LabStep& step) {
  LabStepResult out;
  out.Step = step;
  const std::string base = "/api/v1/store/installed/" + base::PathEscape(id);
  auto fromReply = [&out](const api::AdminReply& reply) {
    out.Status = reply.Status;
    out.Result = reply.Body;
  };
  if (step.Kind == "view") {
    std::string query;
    // Args iterate in key order, so {room, limit} becomes ?limit=...&room=...: the first gets '?',
    // the rest '&'.
    for (const auto& [k, v] : step.Args) {
      query += query.empty() ? "?" : "&";
      query += base::QueryEscape(k) + "=" + base::QueryEscape(queryText(v));
    }
    fromReply(hub_->Admin("GET", base + "/views/" + base::PathEscape(step.Name) + query));
  } else if (step.Kind == "command") {
    base::Json body = base::Json::Object();
    body.Set("args", argsOrNull(step.Args));
    body.Set("confirm", step.Confirm);
    fromReply(hub_->Admin("POST", base + "/commands/" + base::PathEscape(step.Name), body));
  } else if (step.Kind == "template") {
    base::Json body = base::Json::Object();
    body.Set("slots", argsOrNull(step.Args));
    body.Set("enable", step.Enable);
    fromReply(hub_->Admin("POST", base + "/templates/" + base::PathEscape(step.Name), body));
  } else if (step.Kind == "skill") {
    std::string tool = step.Name;
    // A short skill name is resolved to the first tool ending in "_" plus that name, so "toggle"
    // matches a name like plugin_x_toggle. If none matches, the name is passed as given.
    if (!tool.starts_with("plugin_")) {
      for (const std::string& name : hub_->PluginToolNames()) {
        if (name.ends_with("_" + step.Name)) {
          tool = name;
          break;
        }
      }
    }
    base::Result<base::Json> result = hub_->RunPluginTool(tool, argsOrNull(step.Args));
    if (result.ok())
      out.Result = std::move(*result);
    else
      out.Error = result.error().message();
  } else {
    // Returned early with no status or result, so the error-lifting step below does not run.
    out.Error = "unknown step kind " + step.Kind + " (command, skill, template, view)";
    return out;
  }
  // Admin replies can succeed at the HTTP level while carrying an error in the body; that error is
  // lifted into Error so a failed step is visible.
  if (out.Error.empty() && out.Result.is_object()) {
    if (const base::Json* err = out.Result.Find("error"); err != nullptr && !err->is_null())
      out.Error = compactJSON(*err);
    else if (const base::Json* derr = out.Result.Find("dataError"); derr != nullptr && derr->is_string())
      out.Error = derr->string_value();
  }
  return out;
}

std::map<std::string, base::Json> SampleSettings(const plugins::Manifest& m, api::Lab* lab) {
  std::map<std::string, base::Json> out;
  for (const plugins::Setting& s : m.Settings) {
    // Only required settings without a default get a sample; everything else is left to the
    // manifest.
    if (!s.Required || s.HasDefault()) continue;
    const std::string& t = s.Type;
    if (t == "boolean") {
      out[s.Key] = base::Json(false);
    } else if (t == "number" || t == "duration") {
      // Numbers and durations take their minimum when one is set, else 0, so range checks with a
      // minimum pass.
      out[s.Key] = s.Min ? base::Json(*s.Min) : base::Json(0);
    } else if (t == "string" || t == "secret") {
      out[s.Key] = base::Json("lab");
    } else if (t == "enum") {
      // An enum without options gets no value, so its required check may still fail the install.
      if (!s.Options.empty()) out[s.Key] = base::Json(s.Options.front());
    } else if (t == "host") {
      out[s.Key] = base::Json("127.0.0.1");
    } else if (t == "room") {
      out[s.Key] = base::Json("bathroom");
    } else if (t == "entity") {
      out[s.Key] = base::Json(entityForKey(s.Key));
    } else if (t == "device") {
      // The device id is the one owning the entity chosen for the key. If there is no store or no
      // owner, an empty string is sent.
      std::string device;
      if (lab != nullptr && lab->server().store != nullptr)
        if (auto d = lab->server().store->DeviceOf(entityForKey(s.Key))) device = d->first;
      out[s.Key] = base::Json(device);
    }
  }
  return out;
}

base::Result<LabReport> RunLab(const std::string& dir, std::chrono::nanoseconds wait) {
  TRY(std::unique_ptr<Lab> lab, Lab::New());
  TRY(LoadedDir loaded, LoadDir(dir));
  LabInstall in = lab->Install(dir, nullptr, SampleSettings(loaded.manifest, &lab->hub()));
  // An install that produced a record is still reported even if its status failed, so the report
  // shows why.
  if (!in.Status.ok() && in.Record.ID.empty()) return in.Status.error();
  (void)lab->WaitRunning(in.Record.ID, wait);
  std::this_thread::sleep_for(kSettle);
  // The record as it stands after the settling time: a plugin that crashed meanwhile
  // is not reported as running.
  return lab->Report(lab->WaitRunning(in.Record.ID, std::chrono::nanoseconds::zero()), {});
}

base::Result<LabReport> RunLabWith(const std::string& dir, const LabOptions& options) {
  // The Lab closes through its destructor whenever this returns, including early error returns.
  TRY(std::unique_ptr<Lab> lab, Lab::New());
  TRY(LoadedDir loaded, LoadDir(dir));
  api::Lab& hub = lab->hub();
  // Failures are registered before install, so the plugin meets them from its first call.
  for (const auto& [entity, mode] : options.Fail) hub.Fail(entity, mode);
  const bool router = options.Network == "up" || options.Network == "down";
  // Both "up" and "down" start with a reachable network; "down" cuts it only after the template
  // steps have run.
  if (router) hub.SeedNetwork(true);
  std::map<std::string, base::Json> settings = SampleSettings(loaded.manifest, &hub);
  // Explicit settings override samples key by key, and may also add keys the samples left out.
  for (const auto& [k, v] : options.Settings) settings[k] = v;
  LabInstall in = lab->Install(dir, nullptr, settings);
  if (!in.Status.ok() && in.Record.ID.empty()) return in.Status.error();
  const std::string& id = in.Record.ID;
  lab->WaitRunning(id, options.Wait > std::chrono::nanoseconds::zero() ? options.Wait : kDefaultWait);
  // Automations made from templates exist before the situation is set up, so that they
  // meet it: a rule made after the presence it waits for would never see it come. The
  // other steps run once the situation has had its time. Results are listed in the
  // order the steps ran: the template steps first.
  std::vector<LabStepResult> results;
  for (const LabStep& step : options.Steps)
    if (step.Kind == "template") results.push_back(lab->RunStep(id, step));
  // Only the "unavailable" failure mode also changes the entity's state; other modes act on calls
  // alone.
  for (const auto& [entity, mode] : options.Fail)
    if (mode == "unavailable") (void)hub.SetState(entity, "unavailable");
  for (const auto& [entity, state] : options.States) (void)hub.SetState(entity, state);
  if (options.Network == "down") hub.SeedNetwork(false);
  // The situation gets its For duration plus a half-second margin before the remaining steps
  // observe it.
  sleepFor(options.For + kAfterFor);
  for (const LabStep& step : options.Steps)
    if (step.Kind != "template") results.push_back(lab->RunStep(id, step));
  // The final record is taken after the steps, so a crash they caused shows in the report.
  plugins::Installed rec = lab->WaitRunning(id, kFinalWait);
  return lab->Report(rec, std::move(results));
}

base::Result<base::Json> SyntheticHome() {
  // The lab is closed when this returns, so the rooms and devices are copied out of the replies
  // first.
  TRY(std::unique_ptr<Lab> lab, Lab::New());
  api::AdminReply rooms = lab->hub().Admin("GET", "/api/v1/rooms");
  api::AdminReply devices = lab->hub().Admin("GET", "/api/v1/devices");
  base::Json out = base::Json::Object();
  out.Set("rooms", rooms.Body["rooms"]);
  out.Set("devices", devices.Body["devices"]);
  return out;
}

void AbandonOpenLabs() {
  OpenLabs& o = openLabs();
  std::unique_lock<std::mutex> g(o.mu);
  // Set before waiting, so no new lab starts building or opens while the remaining labs are taken
  // down.
  o.abandoned = true;
  // A lab being built or closed finishes that first (a closing lab removes itself).
  o.cv.wait_for(g, kAbandonWait, [&o] {
    for (const auto& [dir, lab] : o.labs)
      if (lab.phase != OpenLab::Phase::kOpen) return false;
    return true;
  });
  for (auto& [dir, lab] : o.labs) {
    // Only hubs recorded at kOpen are stopped. Closing labs have no hub here because Close winds
    // theirs down itself, but their directories are still removed.
    if (lab.hub != nullptr && lab.hub->server().Plugins) lab.hub->server().Plugins->StopAll();
    (void)base::RemoveAll(dir);
  }
  o.labs.clear();
}

}  // namespace tarvel::pluginkit
