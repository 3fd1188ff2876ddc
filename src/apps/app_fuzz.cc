// Fuzz target for the add-on configuration reader: any bytes as config.yaml and as
// config.json of one add-on directory. A definition that reads has a valid slug, a name
// and a version, its full slug is the repository's and its own, and it writes as JSON.
// Built as a libFuzzer binary with TARVEL_FUZZ=ON, and as the plain test app_fuzz_replay.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "apps/repo.h"
#include "base/fuzz_files.h"

using namespace tarvel;

namespace {

void check(const base::Result<apps::App>& app) {
  if (!app.ok()) return;
  if (app->AddonSlug.empty() || app->AddonSlug.size() > 64 || app->Name.empty() || app->Version.empty())
    __builtin_trap();
  for (char c : app->AddonSlug)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) __builtin_trap();
  if (app->Slug != "r_" + app->AddonSlug) __builtin_trap();
  if (!base::ToJson(*app).ok()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  {
    base::FuzzFiles& f = base::FuzzFiles::Fresh();
    f.Put("a/config.yaml", bytes);
    check(apps::ReadApp(f.dir() + "/a", "r"));
  }
  {
    base::FuzzFiles& f = base::FuzzFiles::Fresh();
    f.Put("a/config.json", bytes);
    check(apps::ReadApp(f.dir() + "/a", "r"));
  }
  return 0;
}
