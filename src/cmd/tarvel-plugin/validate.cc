// validate: checks a plugin directory, or packs it with a throwaway key and reports.
#include <fmt/format.h>

#include <iostream>

#include "base/gofmt.h"
#include "cmd/tarvel-plugin/commands.h"
#include "cmd/tarvel-plugin/flags.h"
#include "plugins/permissions.h"
#include "pluginkit/pluginkit.h"

namespace tarvel::cmd {

base::Status cmdValidate(const Args& args) {
  FlagSet fs("validate");
  bool* report = fs.Bool("report", false, "pack with a throwaway key and print the full report");
  bool* json = fs.Bool("json", false, "machine-readable output (with --report)");
  bool* verbose = fs.Bool("verbose", false, kVerboseUsage);
  TRY(auto positionals, Parse(fs, args));
  if (positionals.empty()) return base::Error("validate <dir> (tarvel-plugin validate --help)");
  // Only the first positional is read; any further arguments are ignored.
  const std::string& dir = positionals[0];
  // With --report the whole run goes to ValidateReport, and --json matters only on this path.
  // Without it, --json is accepted but has no effect.
  if (*report) {
    watchSignals();
    return pluginkit::ValidateReport(dir, *json, std::cout, BuildProgress(*verbose));
  }

  pluginkit::Validated v = pluginkit::Validate(dir, false);
  // A failed validation ends the command with that error, and nothing is printed.
  if (!v.status.ok()) return std::move(v.status).error();
  const plugins::Manifest& m = v.manifest;
  // Texts of the manifest are printed with their control characters escaped.
  auto e = [](std::string_view text) { return base::EscapeControls(text); };
  // Prints the header line first, such as "ok: <id> <version> (<kind>, <target>)", then one line
  // per permission.
  std::string out = fmt::format("ok: {} {} ({}, {})\n", e(m.ID), e(m.Version), e(m.Runtime.Kind), e(m.Runtime.Target));
  const plugins::PermissionCatalog& catalog = plugins::permissionCatalog();
  for (const std::string& id : m.Permissions.Required) {
    // An id that the catalog does not know is still listed, with an empty label and an empty
    // sensitivity.
    const plugins::PermissionDef* def = catalog.Find(id);
    out += fmt::format("  requires {:<28} {} ({})\n", e(id), def ? e(def->Label.In("en")) : "",
                       def ? def->Sensitivity : "");
  }
  for (const std::string& id : m.Permissions.Optional) {
    const plugins::PermissionDef* def = catalog.Find(id);
    out += fmt::format("  optional {:<28} {}\n", e(id), def ? e(def->Label.In("en")) : "");
  }
  // Matches the exact id, any id under "com.tarvel.", or the publisher. An id such as
  // "com.tarvelx" does not match.
  if (m.ID == "com.tarvel" || m.ID.starts_with("com.tarvel.") || m.Publisher == "com.tarvel")
    out += "  ! com.tarvel is Tarvel's own namespace: your Tarvel will refuse this id unless Tarvel signs it. "
           "Use your own reverse-DNS id.\n";
  const std::vector<std::string>& officialOnly = plugins::officialOnlyPermissions();
  // Each listed id found among the official-only permissions adds one warning line. Warnings never
  // change the Ok result.
  for (const std::string& id : m.Permissions.All())
    if (std::find(officialOnly.begin(), officialOnly.end(), id) != officialOnly.end())
      out += fmt::format("  ! {} is for official plugins only: installing a developer package that asks for it "
                         "is refused.\n",
                         e(id));
  // The full text is built first and written in one go.
  std::cout << out << std::flush;
  return base::Ok();
}

}  // namespace tarvel::cmd
