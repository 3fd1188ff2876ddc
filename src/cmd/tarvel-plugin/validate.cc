// validate: checks a plugin directory, or packs it with a throwaway key and reports.
#include "cmd/tarvel-plugin/commands.h"
#include "cmd/tarvel-plugin/flags.h"

namespace tarvel::cmd {

base::Status cmdValidate(const Args& args) {
  FlagSet fs("validate");
  fs.Bool("report", false, "pack with a throwaway key and print the full report");
  fs.Bool("json", false, "machine-readable output (with --report)");
  TRY(auto positionals, Parse(fs, args));
  if (positionals.empty()) return Error("validate <dir> (tarvel-plugin validate --help)");
  return NotAvailable("validate");
}

}  // namespace tarvel::cmd
