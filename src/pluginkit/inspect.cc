/*
 * Turns package bytes into an inspection map and then into text for a person. Inspect opens the
 * package and copies manifest fields into a JSON object; nested records are converted through
 * their own JSON form. It then adds hashes, size and the file count, verifies the signature, and
 * records either the tier or the reason verification failed. inspectText takes that map together
 * with the same opened package. It reads the signature outcome from the map and everything else
 * from the manifest and file list, so the map it gets must come from Inspect on those bytes.
 */
#include "pluginkit/inspect.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/gofmt.h"
#include "plugins/permissions.h"

namespace tarvel::pluginkit {

namespace {

// A record in its own JSON form, as a generic value.
template <typename T>
base::Json asJson(const T& v) {
  // The record is serialised to text and parsed back, so the map holds exactly the fields and
  // spellings its JSON form uses. Either step failing yields a default Json rather than an error,
  // so one bad field never fails the whole inspection.
  base::Result<std::string> text = base::ToJson(v);
  if (!text.ok()) return base::Json();
  base::Result<base::Json> parsed = base::ParseJson(*text);
  return parsed.ok() ? *parsed : base::Json();
}

std::string boolText(bool b) { return b ? "true" : "false"; }

// Items are joined by single spaces inside brackets: {"a", "b"} gives "[a b]", and an empty list
// gives "[]".
std::string listText(const std::vector<std::string>& items) { return "[" + fmt::format("{}", fmt::join(items, " ")) + "]"; }

}  // namespace

base::Result<base::Json> Inspect(std::string_view bytes, const plugins::KeyTable& devKeys) {
  // Open's failure is returned as the error of Inspect; nothing is in the map until the package
  // opens.
  TRY(plugins::Package pkg, plugins::Open(bytes));
  const plugins::Manifest& m = pkg.Manifest;
  base::Json info = base::Json::Object();
  info.Set("id", m.ID);
  info.Set("version", m.Version);
  info.Set("publisher", m.Publisher);
  info.Set("name", asJson(m.Name));
  info.Set("runtime", asJson(m.Runtime));
  info.Set("permissions", asJson(m.Permissions));
  info.Set("extensions", asJson(m.Extensions));
  info.Set("sha256", pkg.Hash);
  info.Set("size", pkg.Size);
  // The count is cast to int64 so the map holds a JSON integer rather than a size_t.
  info.Set("files", static_cast<std::int64_t>(pkg.Files.size()));
  info.Set("contentHash", plugins::ContentHash(pkg.Files));
  // A signature member exists only for signed packages, so readers must check for it before
  // reading keyId or alg.
  if (pkg.Signature) {
    base::Json sig = base::Json::Object();
    sig.Set("alg", pkg.Signature->Alg);
    sig.Set("keyId", pkg.Signature->KeyID);
    info.Set("signature", std::move(sig));
  }
  // Verification accepts local development signatures by the given developer keys but not
  // community signatures, so a community-signed package inspects as not verified here.
  base::Status verified = pkg.Verify(devKeys, /*allowLocalDev=*/true, /*allowCommunity=*/false);
  info.Set("verified", verified.ok());
  // Exactly one of tier or verifyError is set; inspectText picks which to print from the verified
  // flag.
  if (verified.ok())
    info.Set("tier", pkg.Tier);
  else
    info.Set("verifyError", verified.error().message());
  return info;
}

std::string requiresLine(const std::string& permission) {
  // An id missing from the catalog still prints, with an empty label and sensitivity: the line
  // then ends in "()".
  const plugins::PermissionDef* def = plugins::permissionCatalog().Find(permission);
  // The id comes from the package: its control characters are escaped like every text.
  return fmt::format("  requires      {:<30} {} ({})\n", base::EscapeControls(permission),
                     def ? base::EscapeControls(def->Label.In("en")) : "", def ? def->Sensitivity : "");
}

void inspectText(std::ostream& out, const base::Json& info, const plugins::Package& pkg) {
  const plugins::Manifest& m = pkg.Manifest;
  const plugins::PermissionCatalog& catalog = plugins::permissionCatalog();
  // Every text comes from the package, its signature or the verification error about
  // them: each is printed with its control characters escaped, so that no name can
  // recolour the terminal or forge a line of this description.
  auto e = [](std::string_view text) { return base::EscapeControls(text); };
  // Manifest texts are shown in their English form only, escaped like every other package text.
  auto en = [&](const plugins::Text& t) { return e(t.In("en")); };
  // Each item is escaped before joining, so a control character inside one entry cannot break the
  // brackets or the line.
  auto list = [&](const std::vector<std::string>& items) {
    std::vector<std::string> shown;
    for (const std::string& item : items) shown.push_back(e(item));
    return listText(shown);
  };
  std::string s;
  s += fmt::format("{} {} — {}\n", e(m.ID), e(m.Version), en(m.Name));
  s += fmt::format("  publisher     {}\n", e(m.Publisher));
  s += fmt::format("  runtime       {} ({})\n", e(m.Runtime.Kind), e(m.Runtime.Target));
  s += fmt::format("  plugin API    {}\n", e(m.Tarvel.PluginAPI));
  // The key id is read from the signature member, so a map marked verified is expected to carry
  // it.
  if (info["verified"].bool_value())
    s += fmt::format("  signature     valid (key {}, tier {})\n", e(info["signature"]["keyId"].string_value()),
                     e(info["tier"].string_value()));
  else
    s += fmt::format("  signature     NOT verified: {}\n", e(info["verifyError"].string_value()));
  for (const std::string& id : m.Permissions.Required) s += requiresLine(id);
  // Optional permissions show the label only, without the sensitivity that required ones get.
  for (const std::string& id : m.Permissions.Optional) {
    const plugins::PermissionDef* def = catalog.Find(id);
    s += fmt::format("  optional      {:<30} {}\n", e(id), def ? en(def->Label) : "");
  }
  // A plugin lists "none" only when it has no domains and no home network access; either one alone
  // prints the full line.
  if (!m.Network.Domains.empty() || m.Network.LAN)
    s += fmt::format("  network       domains {}, home network host: {}\n", list(m.Network.Domains),
                     boolText(m.Network.LAN));
  else
    s += "  network       none\n";
  // UI extensions are optional in the manifest; without them no "appears in" line is printed.
  if (m.UIX) {
    const plugins::UIExtensions& x = *m.UIX;
    if (x.Sidebar) s += fmt::format("  appears in    sidebar (can be pinned): {}\n", en(x.Sidebar->Title));
    for (const auto& p : x.Pages) s += fmt::format("  appears in    page {} ({})\n", e(p.ID), en(p.Title));
    for (const auto& w : x.Widgets) s += fmt::format("  appears in    Home widget {}\n", en(w.Title));
    for (const auto& d : x.DeviceSections) s += fmt::format("  appears in    device pages: {}\n", en(d.Title));
    for (const auto& r : x.RoomSections) s += fmt::format("  appears in    room pages: {}\n", en(r.Title));
    for (const auto& a : x.ContextActions)
      s += fmt::format("  appears in    {} menu: {}\n", e(a.Target), en(a.Title));
  }
  // Acts marks commands whose effect reaches outside the hub, and those get the confirmation note.
  for (const auto& c : m.Commands)
    s += fmt::format("  command       {} ({}){}\n", e(c.Name), e(c.Permission),
                     c.Acts ? " (changes something outside Tarvel: needs confirmation)" : "");
  for (const auto& k : m.Skills) s += fmt::format("  skill         {} ({})\n", e(k.Name), e(k.Permission));
  for (const auto& st : m.Settings) s += fmt::format("  setting       {} ({})\n", e(st.Key), e(st.Type));
  // The migrations line appears only when there is at least one migration, and shows the count
  // with the target schema version.
  if (!m.Migrations.empty())
    s += fmt::format("  migrations    {}, to storage schema {}\n", m.Migrations.size(), m.Storage.SchemaVersion);
  s += fmt::format("  data          runs locally {}, cloud {}, internet {}, categories {}\n",
                   boolText(m.Disclosure.RunsLocally), boolText(m.Disclosure.Cloud), e(m.Disclosure.Internet),
                   list(m.Disclosure.Categories));
  for (const auto& d : m.Dependencies) s += fmt::format("  depends on    {} {}\n", e(d.ID), e(d.Version));
  std::vector<std::string> paths;
  // Paths come from the package's file map, each escaped, in the order that map iterates.
  for (const auto& [path, bytes] : pkg.Files) paths.push_back(e(path));
  s += fmt::format("  files ({})     {}\n", paths.size(), fmt::join(paths, ", "));
  s += fmt::format("  sha256        {}\n", info["sha256"].string_value());
  // The whole description is built first and written in one go, then flushed so it appears even if
  // the caller exits right after.
  out << s << std::flush;
}

}  // namespace tarvel::pluginkit
