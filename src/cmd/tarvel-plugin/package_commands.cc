// The package commands: keygen, pack, inspect and registry add.
#include "cmd/tarvel-plugin/commands.h"
#include "cmd/tarvel-plugin/flags.h"

namespace tarvel::cmd {

base::Status cmdKeygen(const Args& args) {
  FlagSet fs("keygen");
  fs.String("out", "~/.tarvel/dev-plugin.key", "key file");
  fs.String("id", "", "key id (default dev-<user>)");
  TRY(auto positionals, Parse(fs, args));
  (void)positionals;
  return NotAvailable("keygen");
}

base::Status cmdPack(const Args& args) {
  FlagSet fs("pack");
  fs.String("key", "~/.tarvel/dev-plugin.key", "signing key file");
  std::string* key_id = fs.String("key-id", "", "signing key id");
  fs.String("out", "", "output .tvx");
  TRY(auto positionals, Parse(fs, args));
  if (positionals.empty() || key_id->empty()) return Error("pack <dir> --key FILE --key-id ID");
  return NotAvailable("pack");
}

base::Status cmdInspect(const Args& args) {
  FlagSet fs("inspect");
  fs.String("dev-key", "", "ID=BASE64 developer key to verify with");
  fs.Bool("json", false, "machine-readable output");
  TRY(auto positionals, Parse(fs, args));
  if (positionals.empty()) return Error("inspect <file.tvx>");
  return NotAvailable("inspect");
}

base::Status cmdRegistry(const Args& args) {
  FlagSet fs("registry");
  fs.Bool("featured", false, "feature the plugin");
  fs.String("distribution", "",
            "a JSON file with this release's explicit distribution policy (allowedRegions, "
            "restrictedRegions, legalReview, notice)");
  TRY(auto positionals, Parse(fs, args));
  if (positionals.size() < 3 || positionals[0] != "add")
    return Error("registry add <registry-dir> <file.tvx> [--featured] [--distribution policy.json]");
  return NotAvailable("registry");
}

}  // namespace tarvel::cmd
