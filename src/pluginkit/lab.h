// The lab runner: one test run of a plugin on the lab hub (api/lab.h). A run makes a lab
// in a fresh "tarvel-lab-*" directory of the temporary directory with its own
// developer key ("lab-dev", enrolled on the lab hub, so the plugin installs at the tier
// LOCAL_DEVELOPMENT), installs the plugin from its source directory, waits until it
// runs, sets up what the developer asked for (failing devices, changed states, a
// synthetic router, settings, time for background work), plays the steps as a person or
// the assistant would, and gathers state, health, views, log, metrics, device calls and
// attention items into one LabReport. The lab is closed and its directory removed before
// the run returns, whatever the outcome.
//
// Everything here runs on the calling thread and blocks; the lab hub's own threads
// (plugin processes, the live engine, device effects) go on meanwhile.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/lab.h"
#include "base/json.h"
#include "base/result.h"
#include "pluginkit/keys.h"
#include "plugins/manifest.h"
#include "plugins/observe.h"
#include "plugins/state.h"

namespace tarvel::pluginkit {

// One step of a run; the steps file of `lab` is a JSON list of these.
struct LabStep {
  std::string Kind;  // "command", "skill", "template" or "view"
  std::string Name;  // command name, skill name, template id or view id
  std::map<std::string, base::Json> Args;
  bool Enable = false;   // template: switch the new automation on
  bool Confirm = false;  // command: confirm an action that needs it
};
void jsonFields(base::JsonRecord& r, LabStep& s);

struct LabStepResult {
  LabStep Step;
  int Status = 0;      // the owner request's HTTP status; 0 for skills
  base::Json Result;   // the decoded reply or the skill's result; null for none
  std::string Error;
};
void jsonFields(base::JsonRecord& r, LabStepResult& s);

struct LabReport {
  std::string ID;
  std::string Version;
  std::string State;
  std::string Health;
  std::string HealthMessage;
  std::string LastError;
  std::map<std::string, base::Json> Views;
  std::vector<plugins::LogEntry> Logs;
  plugins::Metrics Metrics;
  std::vector<api::LabCall> DeviceCalls;     // null in JSON when empty
  std::vector<api::LabAttention> Attention;  // null in JSON when empty
  std::vector<LabStepResult> Steps;          // left out when empty
};
void jsonFields(base::JsonRecord& r, LabReport& x);

// The scripted situation of RunLabWith.
struct LabOptions {
  std::chrono::nanoseconds Wait{0};  // for RUNNING; zero: 30 s
  std::chrono::nanoseconds For{0};   // background work before the steps
  std::map<std::string, base::Json> Settings;   // over the sample settings
  std::map<std::string, std::string> Fail;      // entity id -> failure mode
  std::map<std::string, std::string> States;    // entity id -> state once the plugin runs
  std::string Network;  // "up" or "down" seeds the synthetic router; anything else none
  std::vector<LabStep> Steps;
};

// The outcome of Install: the installed record and the failure, if any. A record with an
// id beside a failure: the plugin is installed but did not start.
struct LabInstall {
  plugins::Installed Record;
  base::Status Status;
};

class Lab {
 public:
  // A lab hub in a new "tarvel-lab-*" directory with an enrolled "lab-dev" key. Errors:
  // the file system's, the hub's (api::Lab::New), "the plugin runtime did not start",
  // Keygen's and EnrollDevKey's; the half-built lab is closed and its directory removed.
  static base::Result<std::unique_ptr<Lab>> New();
  // Close.
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  // Closes the lab hub and removes the lab directory. Safe to call twice.
  void Close();

  api::Lab& hub() { return *hub_; }
  const Key& key() const { return key_; }

  // Packs the directory with key (the lab's when null), accepts every optional
  // permission except "network.control" and installs and enables the package.
  LabInstall Install(const std::string& dir, const Key* key, const std::map<std::string, base::Json>& settings);
  // The plugin's record once it runs (a declarative one RUNNING, a code plugin also
  // "healthy"), has FAILED or the wait is over; polled every 100 ms. Never fails.
  plugins::Installed WaitRunning(const std::string& id, std::chrono::nanoseconds wait);
  // The report of the plugin with its final record and the step results.
  LabReport Report(const plugins::Installed& record, std::vector<LabStepResult> steps);
  // Plays one step.
  LabStepResult RunStep(const std::string& id, const LabStep& step);

 private:
  Lab() = default;
  std::string dir_;
  std::unique_ptr<api::Lab> hub_;
  Key key_;
  bool closed_ = false;
};

// The settings a run gives a plugin: a sample value for each required setting without a
// default (a "device" setting needs the store, from lab).
std::map<std::string, base::Json> SampleSettings(const plugins::Manifest& m, api::Lab* lab);

// A run with no scripted situation: install, wait up to `wait`, settle 500 ms, report.
base::Result<LabReport> RunLab(const std::string& dir, std::chrono::nanoseconds wait);
// A run with options and steps: install, wait until running, the template steps, the
// situation (failures, states, network) and its time, then the other steps; the results
// in the order the steps ran (template steps first, each group in list order).
base::Result<LabReport> RunLabWith(const std::string& dir, const LabOptions& options);
// The synthetic home as the hub shows it: {"rooms": [...], "devices": [...]}.
base::Result<base::Json> SyntheticHome();

// A value as compact JSON in generic form: members in ascending key order, "<", ">"
// and "&" escaped.
std::string compactJSON(const base::Json& v);

// For a process that ends on a signal: stops the plugins of every lab still open and
// removes its directory. Afterwards the labs must not be used; the process should end.
void AbandonOpenLabs();

}  // namespace tarvel::pluginkit
