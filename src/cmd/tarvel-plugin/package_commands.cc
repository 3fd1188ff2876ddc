// The package commands: keygen, pack, inspect and registry add.
#include <fmt/format.h>

#include <algorithm>
#include <iostream>

#include "base/files.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "cmd/tarvel-plugin/commands.h"
#include "cmd/tarvel-plugin/flags.h"
#include "plugins/package.h"
#include "plugins/report.h"
#include "pluginkit/inspect.h"
#include "pluginkit/keys.h"
#include "pluginkit/pack.h"
#include "pluginkit/pluginkit.h"

namespace tarvel::cmd {

namespace {

// The inspection map with its members in ascending key order; records inside keep the
// order of their own JSON form.
base::Result<std::string> inspectionJSON(const base::Json& info) {
  // Pointers to the members are sorted, not the members, so info is left untouched; stable_sort
  // keeps members with equal keys in their existing relative order.
  std::vector<const base::JsonMember*> members;
  for (const base::JsonMember& m : info.members()) members.push_back(&m);
  std::stable_sort(members.begin(), members.end(),
                   [](const base::JsonMember* a, const base::JsonMember* b) { return a->key < b->key; });
  base::JsonWriter w(base::kJsonTool);
  w.BeginObject();
  for (const base::JsonMember* m : members) {
    w.Key(m->key);
    w.Value(m->value);
  }
  w.EndObject();
  return w.Finish();
}

}  // namespace

base::Status cmdKeygen(const Args& args) {
  FlagSet fs("keygen");
  std::string* out = fs.String("out", "~/.tarvel/dev-plugin.key", "key file");
  std::string* id = fs.String("id", "", "key id (default dev-<user>)");
  TRY(auto positionals, Parse(fs, args));
  (void)positionals;
  std::string keyID = id->empty() ? pluginkit::DefaultKeyID() : *id;
  std::string path = Home(*out);
  // Lstat does not follow symlinks, so even a dangling link at the path counts as existing and the
  // command refuses rather than writing through it.
  if (base::Lstat(path).ok()) return Error(fmt::format("{} exists: not overwriting a key", path));
  TRY(pluginkit::Key key, pluginkit::Keygen(path, keyID));
  // The key id and path come from flags and may hold control characters, so they are escaped; the
  // public key is printed as it is.
  std::cout << fmt::format("key {} written to {} (keep it private)\npublic key: {}\n", base::EscapeControls(key.ID),
                           base::EscapeControls(path), key.Public())
            << std::flush;
  return base::Ok();
}

base::Status cmdPack(const Args& args) {
  FlagSet fs("pack");
  std::string* keyPath = fs.String("key", "~/.tarvel/dev-plugin.key", "signing key file");
  std::string* key_id = fs.String("key-id", "", "signing key id");
  std::string* out = fs.String("out", "", "output .tvx");
  bool* verbose = fs.Bool("verbose", false, kVerboseUsage);
  TRY(auto positionals, Parse(fs, args));
  // The directory is positionals[0] and any further positionals are ignored; --key-id has no
  // default, so it must always be given.
  if (positionals.empty() || key_id->empty()) return Error("pack <dir> --key FILE --key-id ID");
  TRY(pluginkit::Key key, pluginkit::LoadKey(Home(*keyPath), *key_id));
  TRY(pluginkit::Packed packed, pluginkit::Pack(positionals[0], key.ID, key.Priv, BuildProgress(*verbose)));
  // Without --out the name comes from the packed manifest: id "acme.weather" and version "1.2.0"
  // give acme.weather-1.2.0.tvx in the current directory.
  std::string path = out->empty() ? packed.manifest.ID + "-" + packed.manifest.Version + ".tvx" : *out;
  RETURN_IF_ERROR(base::WriteFileAtomic(path, packed.bytes, {0644, 0755}));
  // The written bytes are inspected with an empty key table; here the result serves only for the
  // sha256 in the summary line.
  TRY(base::Json info, pluginkit::Inspect(packed.bytes, {}));
  std::cout << fmt::format("packed {} ({} bytes, sha256 {}, signed by {})\n", base::EscapeControls(path),
                           packed.bytes.size(), info["sha256"].string_value(), base::EscapeControls(key.ID));
  // The report is built with a key table holding only the signing key, mapping its id to its
  // public key.
  plugins::Report report = plugins::ReportPackage(packed.bytes, {{key.ID, key.Public()}});
  pluginkit::printReport(std::cout, report.ID, report.Version, report.OK, report.Checks);
  std::cout << std::flush;
  return base::Ok();
}

base::Status cmdInspect(const Args& args) {
  FlagSet fs("inspect");
  std::string* devKey = fs.String("dev-key", "", "ID=BASE64 developer key to verify with");
  bool* json = fs.Bool("json", false, "machine-readable output");
  TRY(auto positionals, Parse(fs, args));
  if (positionals.empty()) return Error("inspect <file.tvx>");
  TRY(std::string bytes, base::ReadFile(positionals[0]));
  plugins::KeyTable keys;
  // A --dev-key without '=' is ignored without a word; the id is everything before the first '='
  // and the key everything after, so "dev-me=AB=" gives id dev-me and key "AB=".
  if (std::size_t eq = devKey->find('='); eq != std::string::npos) keys[devKey->substr(0, eq)] = devKey->substr(eq + 1);
  TRY(base::Json info, pluginkit::Inspect(bytes, keys));
  // The package is opened as well as inspected because both output forms need its manifest.
  TRY(plugins::Package pkg, plugins::Open(bytes));
  if (*json) {
    // In JSON mode the manifest is serialized, parsed back into a Json value and set under
    // "manifest", then inspectionJSON sorts the top-level keys.
    base::Result<std::string> manifest = base::ToJson(pkg.Manifest);
    if (!manifest.ok()) return manifest.error();
    TRY(base::Json parsed, base::ParseJson(*manifest));
    info.Set("manifest", std::move(parsed));
    TRY(std::string text, inspectionJSON(info));
    std::cout << text << std::flush;
    return base::Ok();
  }
  pluginkit::inspectText(std::cout, info, pkg);
  return base::Ok();
}

base::Status cmdRegistry(const Args& args) {
  FlagSet fs("registry");
  bool* featured = fs.Bool("featured", false, "feature the plugin");
  std::string* distribution = fs.String("distribution", "",
            "a JSON file with this release's explicit distribution policy (allowedRegions, "
            "restrictedRegions, legalReview, notice)");
  TRY(auto positionals, Parse(fs, args));
  // The subcommand word is positionals[0], followed by the registry directory and the package
  // file; anything after the third positional is ignored.
  if (positionals.size() < 3 || positionals[0] != "add")
    return Error("registry add <registry-dir> <file.tvx> [--featured] [--distribution policy.json]");
  plugins::Distribution dist;
  if (!distribution->empty()) {
    TRY(std::string policy, base::ReadFile(*distribution));
    base::JsonDecodeOptions opts;
    opts.first_value_only = false;
    base::Status decoded = base::DecodeJson(policy, dist, opts);
    if (!decoded.ok()) return Error(fmt::format("distribution policy: {}", decoded.error().message()));
    // A missing legalReview is accepted; any value that is present must be one of the three listed
    // words.
    if (!dist.LegalReview.empty() && dist.LegalReview != "not_required" && dist.LegalReview != "approved" &&
        dist.LegalReview != "required")
      return Error("legalReview must be not_required, approved or required");
  }
  // The policy is read and checked before the package is read, so a bad policy file fails before
  // the registry is touched.
  TRY(std::string bytes, base::ReadFile(positionals[2]));
  TRY(plugins::PluginRelease release, pluginkit::RegistryAdd(positionals[1], bytes, *featured, dist));
  std::cout << fmt::format("added {} {} to {}\n", base::EscapeControls(release.Manifest.ID),
                           base::EscapeControls(release.Version), base::EscapeControls(positionals[1]))
            << std::flush;
  return base::Ok();
}

}  // namespace tarvel::cmd
