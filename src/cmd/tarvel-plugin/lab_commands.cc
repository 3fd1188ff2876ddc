// The lab commands: test, dev and lab run a plugin on a synthetic home.
#include "cmd/tarvel-plugin/commands.h"
#include "cmd/tarvel-plugin/flags.h"

namespace tarvel::cmd {

// test has no flag parser: its first argument is the directory.
base::Status cmdTest(const Args& args) {
  if (args.empty()) return Error("test <dir>");
  return NotAvailable("test");
}

// dev reads "--every" itself; every other word names the directory.
base::Status cmdDev(const Args&) { return NotAvailable("dev"); }

base::Status cmdLab(const Args& args) {
  FlagSet fs("lab");
  bool* home = fs.Bool("home", false,
          "print the synthetic home (rooms, devices, capabilities, entity names) and exit");
  fs.Duration("for", {}, "keep the plugin running this long before reporting (background work)");
  fs.String("steps", "", "a JSON file with a list of steps");
  fs.Bool("confirm", false, "confirm commands that act");
  fs.Bool("enable", false, "switch on automations made from templates");
  fs.String("network", "up",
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
  if (!*home && positionals.empty()) return Error("lab <dir> (see tarvel-plugin lab --help)");
  return NotAvailable("lab");
}

}  // namespace tarvel::cmd
