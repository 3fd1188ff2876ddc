// The lab commands: test, dev and lab run a plugin on a synthetic home (pluginkit/lab.h).
// Each lab run builds a fresh lab and removes it when the run ends; a run interrupted by
// SIGINT or SIGTERM stops the lab's plugins and removes its directory before the tool
// ends by that signal.
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cstdio>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/timefmt.h"
#include "cmd/tarvel-plugin/commands.h"
#include "cmd/tarvel-plugin/flags.h"
#include "pluginkit/lab.h"
#include "pluginkit/pluginkit.h"

namespace tarvel::cmd {
namespace {

constexpr auto kTestWait = std::chrono::seconds(15);
constexpr auto kDevWait = std::chrono::seconds(20);
constexpr std::size_t kDevViewCut = 300;

}  // namespace

// Blocks SIGINT and SIGTERM in this thread (and so in every thread started later) and
// waits for them on a thread of its own: running toolchain builds are killed with their
// process groups and their directories removed, the open labs are taken down, then the
// tool ends by the signal as it would have without the watcher. Called before any build
// or lab.
void watchSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) return;
      pluginkit::InterruptToolchain();
      pluginkit::AbandonOpenLabs();
      std::fflush(stdout);
      signal(sig, SIG_DFL);
      pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
      raise(sig);
      std::_Exit(128 + sig);
    }).detach();
  });
}

namespace {

base::Status printReport(const pluginkit::LabReport& report) {
  TRY(std::string text, base::ToJson(report, base::kJsonTool));
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return base::Ok();
}

// "key=value" split at the first "="; without one, the whole is the key.
std::pair<std::string, std::string> splitPair(std::string_view s, bool* hasValue = nullptr) {
  std::size_t eq = s.find('=');
  if (hasValue != nullptr) *hasValue = eq != std::string_view::npos;
  if (eq == std::string_view::npos) return {std::string(s), std::string()};
  return {std::string(s.substr(0, eq)), std::string(s.substr(eq + 1))};
}

std::string localClock() {
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

// One pass of dev: validate, run the lab, print the summary.
void devPass(const std::string& dir) {
  pluginkit::BuildReuse reuse;
  std::printf("\n— %s change: validating and running on a synthetic home…\n", localClock().c_str());
  std::fflush(stdout);
  pluginkit::Validated v = pluginkit::Validate(dir, true);
  if (!v.status.ok()) {
    std::printf("  ✗ %s\n", v.status.error().message().c_str());
    std::fflush(stdout);
    return;
  }
  base::Result<pluginkit::LabReport> r = pluginkit::RunLab(dir, kDevWait);
  if (!r.ok()) {
    std::printf("  ✗ %s\n", r.error().message().c_str());
    std::fflush(stdout);
    return;
  }
  std::string out = fmt::format("  {} {}: {}, health {} {}\n", v.manifest.ID, v.manifest.Version, r->State,
                                r->Health, r->HealthMessage);
  for (const auto& [id, data] : r->Views) {
    std::string text = pluginkit::compactJSON(data);
    if (text.size() > kDevViewCut) text = text.substr(0, kDevViewCut) + "…";
    out += fmt::format("  view {}: {}\n", id, text);
  }
  for (const plugins::LogEntry& e : r->Logs) out += fmt::format("  log {} {}\n", e.Level, e.Message);
  for (const api::LabCall& c : r->DeviceCalls) {
    base::Json data = base::Json::Object();
    for (const auto& [k, val] : c.Data) data.Set(k, val);
    out += fmt::format("  synthetic device call: {{At:{} Domain:{} Service:{} Entity:{} Data:{} Applied:{}}}\n",
                       base::FormatRFC3339Nano(c.At), c.Domain, c.Service, c.Entity, pluginkit::compactJSON(data),
                       c.Applied ? "true" : "false");
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

// A step flag's value: the name, and after "=" a JSON object of arguments.
base::Result<pluginkit::LabStep> stepOf(std::string_view kind, std::string_view value, bool enable, bool confirm) {
  pluginkit::LabStep step;
  step.Kind = std::string(kind);
  bool hasArgs = false;
  auto [name, args] = splitPair(value, &hasArgs);
  step.Name = name;
  if (hasArgs) {
    base::Status st = base::DecodeJson(args, step.Args, {.strict = false, .first_value_only = false});
    if (!st.ok())
      return base::Error(
          fmt::format("--{} {}: the arguments must be a JSON object: {}", kind, name, st.error().message()));
  }
  step.Enable = enable;
  step.Confirm = confirm;
  return step;
}

}  // namespace

// test has no flag parser: its first argument is the directory.
base::Status cmdTest(const Args& args) {
  if (args.empty()) return Error("test <dir>");
  const std::string& dir = args[0];
  watchSignals();
  pluginkit::BuildReuse reuse;
  pluginkit::Validated v = pluginkit::Validate(dir, true);
  RETURN_IF_ERROR(v.status);
  std::fprintf(stderr, "validated and built %s %s\n", v.manifest.ID.c_str(), v.manifest.Version.c_str());
  if (v.manifest.Runtime.Kind == "process") RETURN_IF_ERROR(pluginkit::RunPluginTests(dir));
  TRY(pluginkit::LabReport report, pluginkit::RunLab(dir, kTestWait));
  RETURN_IF_ERROR(printReport(report));
  if (report.State != "RUNNING")
    return Error(fmt::format("the plugin did not reach RUNNING in the Lab ({}: {})", report.State, report.LastError));
  // A code plugin runs only once it says it is healthy; one that never does fails too.
  if (v.manifest.Runtime.Kind != "declarative" && report.Health != "healthy")
    return Error(fmt::format("the plugin did not reach RUNNING in the Lab ({}: {})", report.State, report.Health));
  return base::Ok();
}

// dev reads "--every" itself; every other word names the directory.
base::Status cmdDev(const Args& args) {
  std::chrono::nanoseconds every = std::chrono::seconds(1);
  std::string dir;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--every" && i + 1 < args.size()) {
      if (base::Result<std::chrono::nanoseconds> d = ParseDuration(args[++i]); d.ok()) every = *d;
      continue;
    }
    if (dir.empty()) dir = args[i];
  }
  if (dir.empty()) return Error("dev <dir>");
  watchSignals();
  std::printf("watching %s (Ctrl-C to stop)\n", dir.c_str());
  std::fflush(stdout);
  std::string previous;
  while (true) {
    std::string fp = pluginkit::SourceFingerprint(dir);
    if (fp != previous) {
      devPass(dir);
      previous = std::move(fp);
    }
    std::this_thread::sleep_for(every);
  }
}

base::Status cmdLab(const Args& args) {
  FlagSet fs("lab");
  bool* home = fs.Bool("home", false,
          "print the synthetic home (rooms, devices, capabilities, entity names) and exit");
  std::chrono::nanoseconds* forDur =
      fs.Duration("for", {}, "keep the plugin running this long before reporting (background work)");
  std::string* stepsFile = fs.String("steps", "", "a JSON file with a list of steps");
  bool* confirm = fs.Bool("confirm", false, "confirm commands that act");
  bool* enable = fs.Bool("enable", false, "switch on automations made from templates");
  std::string* network = fs.String("network", "up",
            "the synthetic router: up, down (the Internet goes down after start) or off");
  Multi settings, fails, states, commands, skills, templates, views;
  fs.Var(&settings, "setting", "key=value (JSON or text), repeatable");
  fs.Var(&fails, "fail", "entity=timeout|unavailable|error, repeatable: a synthetic device misbehaves");
  fs.Var(&states, "state",
         "entity=state, repeatable: a synthetic device changes after the plugin starts");
  fs.Var(&commands, "command",
         R"(name or name='{"arg":1}', repeatable: run a command as a person would)");
  fs.Var(&skills, "skill",
         R"(name or name='{"room":"living"}', repeatable: call an assistant skill as the assistant would)");
  fs.Var(&templates, "template",
         R"(id or id='{"room":"living"}', repeatable: create an automation from a template)");
  fs.Var(&views, "view", R"(id or id='{"room":"living"}', repeatable: load a view with a context)");
  TRY(auto positionals, Parse(fs, args));
  if (*home) {
    watchSignals();
    TRY(base::Json synthetic, pluginkit::SyntheticHome());
    TRY(std::string text, base::ToJson(synthetic, base::kJsonTool));
    std::fwrite(text.data(), 1, text.size(), stdout);
    return base::Ok();
  }
  if (positionals.empty()) return Error("lab <dir> (see tarvel-plugin lab --help)");

  pluginkit::LabOptions o;
  o.Network = *network == "off" ? std::string() : *network;
  o.For = *forDur;
  for (const std::string& s : settings.values()) {
    auto [key, value] = splitPair(s);
    base::Result<base::Json> j = base::ParseJson(value);
    o.Settings[key] = j.ok() ? std::move(*j) : base::Json(value);
  }
  for (const std::string& s : fails.values()) {
    auto [entity, mode] = splitPair(s);
    o.Fail[entity] = mode;
  }
  for (const std::string& s : states.values()) {
    auto [entity, state] = splitPair(s);
    o.States[entity] = state;
  }
  if (!stepsFile->empty()) {
    TRY(std::string text, base::ReadFile(*stepsFile));
    base::Status st = base::DecodeJson(text, o.Steps, {.strict = false, .first_value_only = false});
    if (!st.ok()) return Error(fmt::format("{}: {}", *stepsFile, st.error().message()));
  }
  const std::pair<std::string_view, const Multi*> stepFlags[] = {
      {"view", &views}, {"command", &commands}, {"skill", &skills}, {"template", &templates}};
  for (const auto& [kind, values] : stepFlags) {
    for (const std::string& v : values->values()) {
      TRY(pluginkit::LabStep step, stepOf(kind, v, *enable, *confirm));
      o.Steps.push_back(std::move(step));
    }
  }
  watchSignals();
  pluginkit::BuildReuse reuse;
  TRY(pluginkit::LabReport report, pluginkit::RunLabWith(positionals[0], o));
  return printReport(report);
}

}  // namespace tarvel::cmd
