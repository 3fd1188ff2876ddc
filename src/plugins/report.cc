/*
 * Turns package bytes into an ordered list of named checks and provides the JSON mappings for
 * Check and Report. Inside ReportPackage, the add helper records each check and notes whether any
 * failed, and OK is set from that at the end. A package that does not open yields a single failed
 * check. looksLikeSecret matches one regular expression that is built once on first use and shared
 * by every call.
 */
#include "plugins/report.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>

#include "base/gofmt.h"
#include "plugins/package.h"
#include "plugins/permissions.h"
#include "plugins/version.h"

namespace tarvel::plugins {

void jsonFields(base::JsonRecord& r, Check& c) {
  r.Name("plugins.Check").Field("name", c.Name).Field("status", c.Status).Field("detail", c.Detail);
}

void jsonFields(base::JsonRecord& r, Report& x) {
  r.Name("plugins.Report")
      .Field("id", x.ID, base::kJsonOmitEmpty)
      .Field("version", x.Version, base::kJsonOmitEmpty)
      .Field("ok", x.OK)
      .Field("checks", x.Checks);
}

namespace {

const RE2& secretPattern() {
  // The pattern is built once, even under concurrent first calls, following the C++ rules for
  // static locals. It is never freed, so the returned reference stays valid for the life of the
  // program.
  static const RE2* re = [] {
    RE2::Options o;
    // Latin-1 lets arbitrary binary file contents be matched byte by byte instead of being read as
    // UTF-8.
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return new RE2(
        "-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----"
        "|AKIA[0-9A-Z]{16}"
        "|ghp_[A-Za-z0-9]{30}"
        "|xox[baprs]-[A-Za-z0-9-]{10}",
        o);
  }();
  return *re;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

// A non-empty entry for the language.
bool hasText(const Text& t, const std::string& lang) {
  auto it = t.entries.find(lang);
  return it != t.entries.end() && !it->second.empty();
}

}  // namespace

bool looksLikeSecret(std::string_view bytes) {
  // The literal is split because "\x7fELF" would read the E and F as part of the hex escape.
  if (bytes.substr(0, 4) == "\x7f" "ELF") return false;
  return RE2::PartialMatch(bytes, secretPattern());
}

Report ReportPackage(std::string_view data, const KeyTable& developerKeys, const KeyTables& keys) {
  Report r;
  auto opened = Open(data);
  if (!opened.ok()) {
    // ID and Version stay empty and OK stays false, so the report holds just this one failed
    // check.
    r.Checks.push_back({"manifest", "failed", opened.error().message()});
    return r;
  }
  Package& p = *opened;
  const Manifest& m = p.Manifest;
  r.ID = m.ID;
  r.Version = m.Version;
  bool failed = false;
  // Only "failed" affects OK. "review" and "warning" checks are reported but still allow OK to be
  // true.
  auto add = [&](std::string name, std::string status, std::string detail) {
    if (status == "failed") failed = true;
    r.Checks.push_back({std::move(name), std::move(status), std::move(detail)});
  };

  add("manifest", "passed", fmt::format("manifest.json is valid ({}, {} runtime)", m.ID, m.Runtime.Kind));

  if (APICompatible(m.Tarvel.PluginAPI))
    add("api", "passed", fmt::format("Plugin API {} is supported by this Tarvel (Plugin API {})",
                                     m.Tarvel.PluginAPI, PluginAPIVersion));
  else
    add("api", "failed", fmt::format("Plugin API {} is not supported (this Tarvel speaks Plugin API {})",
                                     base::Quote(m.Tarvel.PluginAPI), PluginAPIVersion));

  std::vector<std::string> sensitive;
  std::vector<std::string> all = m.Permissions.All();
  for (const std::string& id : all) {
    const PermissionDef* def = permissionCatalog().Find(id);
    // Ids not found in the catalog are skipped. They are sorted so the reviewer sees a stable
    // list.
    if (def != nullptr && (def->Acts || def->Sensitivity == "high")) sensitive.push_back(id);
  }
  std::sort(sensitive.begin(), sensitive.end());
  if (sensitive.empty())
    add("permissions", "passed",
        fmt::format("{} permissions, none that acts or reads highly sensitive data", all.size()));
  else
    add("permissions", "review", "needs a reviewer: " + join(sensitive));

  std::vector<std::string> secrets, unneeded;
  for (const auto& [path, bytes] : p.Files) {
    if (looksLikeSecret(bytes)) secrets.push_back(path);
    if (endsWith(path, ".key") || endsWith(path, ".pem")) unneeded.push_back(path);
  }
  // Secrets take precedence. When any file looks secret, the key or pem files are not reported
  // separately.
  if (!secrets.empty())
    add("package", "failed", "files that look like they contain a secret: " + join(secrets));
  else if (!unneeded.empty())
    add("package", "warning", "files a plugin does not need: " + join(unneeded));
  else
    add("package", "passed", fmt::format("{} files, {} bytes (limit {})", p.Files.size(), p.Size, kMaxPackageBytes));

  // No "ui" check is added at all when the package has no views and no UI extensions.
  if (!m.UI.empty() || m.UIX.has_value())
    add("ui", "passed", fmt::format("{} views and their UI extensions are valid", m.UI.size()));

  // On success, Signature is read for its key id. On failure, the verifier's message becomes the
  // detail.
  if (base::Status s = p.Verify(developerKeys, true, false, keys); s.ok())
    add("signature", "passed", fmt::format("signed by key {} (tier {})", p.Signature->KeyID, p.Tier));
  else
    add("signature", "failed", s.error().message());

  // Needs both names and the Chinese description. The English description is not checked.
  if (hasText(m.Name, "zh") && hasText(m.Name, "en") && hasText(m.Description, "zh"))
    add("localization", "passed", "English and Chinese");
  else
    add("localization", "warning", "give name and description in both English and Chinese");

  std::string licence;
  // The first of these names found at the package root, in this order, is the one reported.
  for (std::string_view name : {"LICENSE", "LICENSE.txt", "LICENSE.md"})
    if (p.Files.contains(name)) {
      licence = name;
      break;
    }
  if (!licence.empty())
    add("license", "passed", licence + " included");
  else
    add("license", "warning", "no LICENSE file at the package root (the Store will ask for one)");

  // Always a warning, so tests never affect OK.
  add("tests", "warning", "tests are not part of a package: run `tarvel-plugin test <dir>` before packing");
  r.OK = !failed;
  return r;
}

}  // namespace tarvel::plugins
