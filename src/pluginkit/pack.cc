/*
 * Packs a plugin directory into a signed package in memory: LoadDir, an optional narrowing to the
 * host platform, manifest validation, the runtime build, signing, and reopening the bytes.
 */
#include "pluginkit/pack.h"

#include <cstdlib>

#include "base/json.h"
#include "base/platform.h"
#include "plugins/package.h"
#include "plugins/validate.h"
#include "pluginkit/pluginkit.h"

namespace tarvel::pluginkit {

namespace {

bool packCurrentOnly() {
  // A function-local static, so the environment is read once per process; later changes to the
  // variable have no effect here.
  static const bool on = [] {
    const char* v = std::getenv("TARVEL_PACK_CURRENT_ONLY");
    return v != nullptr && std::string_view(v) == "1";
  }();
  return on;
}

}  // namespace

base::Result<std::string> rewritePlatforms(std::string_view manifestJSON, const std::string& platform) {
  TRY(base::Json doc, base::ParseJson(manifestJSON));
  if (!doc.is_object()) return base::Error("manifest.json is not a JSON object");
  base::Json runtime = doc["runtime"];
  // A missing or non-object runtime becomes an object holding only platforms.
  if (!runtime.is_object()) runtime = base::Json::Object();
  base::Json platforms = base::Json::Array();
  platforms.Push(base::Json(platform));
  runtime.Set("platforms", std::move(platforms));
  doc.Set("runtime", std::move(runtime));
  base::JsonWriter w(base::JsonWriteOptions{2, true, false});
  w.Value(doc, base::JsonStyle::kGeneric);
  return w.Finish();
}

base::Result<Packed> Pack(const std::string& dir, std::string_view keyID, std::string_view privateKey,
                          std::ostream* progress) {
  TRY(LoadedDir loaded, LoadDir(dir));
  if (packCurrentOnly() && loaded.manifest.Runtime.Kind == "process") {
    std::string platform = base::HostPlatform();
    // The decoded manifest and its bytes are both narrowed, so validation, BuildRuntime and the
    // packed manifest.json all name the same single platform.
    loaded.manifest.Runtime.Platforms = {platform};
    TRY(std::string rewritten, rewritePlatforms(loaded.files["manifest.json"], platform));
    loaded.files["manifest.json"] = std::move(rewritten);
  }
  if (auto problems = plugins::Validate(loaded.manifest)) return problems->ToError();
  RETURN_IF_ERROR(BuildRuntime(dir, loaded.files, loaded.manifest, progress));
  TRY(std::string bytes, plugins::Build(loaded.files, keyID, privateKey));
  // Only the success of opening matters here; the opened package itself is discarded.
  TRY(plugins::Package opened, plugins::Open(bytes));
  (void)opened;
  return Packed{std::move(bytes), std::move(loaded.manifest)};
}

}  // namespace tarvel::pluginkit
