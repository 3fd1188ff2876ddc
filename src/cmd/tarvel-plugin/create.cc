// create: scaffolds a plugin project from the built-in templates.
#include "cmd/tarvel-plugin/commands.h"
#include "cmd/tarvel-plugin/flags.h"

namespace tarvel::cmd {

base::Status cmdCreate(const Args& args) {
  FlagSet fs("create");
  fs.String("id", "", "plugin id, e.g. demo.plugins.room-status");
  fs.String("kind", "basic", "basic | ui | automation | process | wasm | datasource");
  TRY(auto positionals, Parse(fs, args));
  (void)positionals;
  return NotAvailable("create");
}

}  // namespace tarvel::cmd
