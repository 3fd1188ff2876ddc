// The owner commands: they manage plugins on a real hub over its HTTP API, at the address
// of --url (default $TARVEL_URL) with the developer token of $TARVEL_TOKEN.
#include <cstdlib>

#include "cmd/tarvel-plugin/commands.h"
#include "cmd/tarvel-plugin/flags.h"

namespace tarvel::cmd {
namespace {

// Declares --url on fs with its default from the environment.
std::string* ownerURL(FlagSet& fs) {
  const char* env = std::getenv("TARVEL_URL");
  return fs.String("url", env != nullptr ? env : "", "your Tarvel's address (or set TARVEL_URL)");
}

// Parses the flags of a command whose only flag is --url.
base::Status urlOnly(std::string_view word, const Args& args) {
  FlagSet fs{std::string(word)};
  ownerURL(fs);
  TRY(auto positionals, Parse(fs, args));
  (void)positionals;
  return NotAvailable(word);
}

}  // namespace

base::Status cmdDevmode(const Args& args) { return urlOnly("devmode", args); }

base::Status cmdEnroll(const Args& args) {
  FlagSet fs("enroll");
  ownerURL(fs);
  fs.String("key", "~/.tarvel/dev-plugin.key", "key file");
  fs.String("key-id", "", "key id");
  TRY(auto positionals, Parse(fs, args));
  (void)positionals;
  return NotAvailable("enroll");
}

base::Status cmdUnenroll(const Args& args) { return urlOnly("unenroll", args); }

base::Status cmdInstallLocal(const Args& args) {
  FlagSet fs("install-local");
  ownerURL(fs);
  fs.Bool("approve", false, "accept new required permissions of an update");
  fs.Bool("force", false, "reinstall the same version (developer packages only)");
  TRY(auto positionals, Parse(fs, args));
  (void)positionals;
  return NotAvailable("install-local");
}

base::Status cmdList(const Args& args) {
  FlagSet fs("list");
  ownerURL(fs);
  fs.Bool("json", false, "print the full JSON");
  TRY(auto positionals, Parse(fs, args));
  (void)positionals;
  return NotAvailable("list");
}

base::Status cmdStatus(const Args& args) { return urlOnly("status", args); }

base::Status cmdView(const Args& args) {
  FlagSet fs("view");
  ownerURL(fs);
  fs.String("room", "", "room context (room sections)");
  fs.String("device", "", "device context (device sections)");
  fs.String("automation", "", "automation context");
  TRY(auto positionals, Parse(fs, args));
  (void)positionals;
  return NotAvailable("view");
}

base::Status cmdSkill(const Args& args) { return urlOnly("skill", args); }

base::Status cmdCommand(const Args& args) {
  FlagSet fs("command");
  ownerURL(fs);
  fs.Bool("confirm", false, "confirm a command that changes something outside Tarvel");
  TRY(auto positionals, Parse(fs, args));
  (void)positionals;
  return NotAvailable("command");
}

base::Status cmdPerf(const Args& args) { return urlOnly("perf", args); }
base::Status cmdLatency(const Args& args) { return urlOnly("latency", args); }
base::Status cmdSettings(const Args& args) { return urlOnly("settings", args); }
base::Status cmdLifecycle(std::string_view op, const Args& args) { return urlOnly(op, args); }

base::Status cmdUninstall(const Args& args) {
  FlagSet fs("uninstall");
  ownerURL(fs);
  fs.Bool("keep-data", false, "keep the plugin's stored data (it comes back if you install it again)");
  TRY(auto positionals, Parse(fs, args));
  (void)positionals;
  return NotAvailable("uninstall");
}

}  // namespace tarvel::cmd
