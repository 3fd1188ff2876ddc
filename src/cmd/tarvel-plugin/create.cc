// create: scaffolds a plugin project from the built-in templates (create_templates.h).
// A kind is a list of files, each naming its template and how it is filled in: the
// manifest gets the plugin id and publisher, the Go sources and go.mod get the module
// path, everything else is written as it is.
#include <fmt/format.h>

#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/gofmt.h"
#include "cmd/tarvel-plugin/commands.h"
#include "cmd/tarvel-plugin/create_templates.h"
#include "cmd/tarvel-plugin/flags.h"
#include "plugins/validate.h"

namespace tarvel::cmd {
namespace {

// The host name of the module paths of created plugins; reserved for documentation, so
// it never clashes with a real module.
constexpr std::string_view kModulePrefix = "example.com/tarvel-plugins";

constexpr std::string_view kCreateUsage =
    "create <dir> --id demo.plugins.thing [--kind basic|ui|automation|process|wasm|datasource]";

enum class Fill { kNone, kManifest, kModule };

struct OutFile {
  std::string_view path;      // under the plugin directory
  std::string_view source;    // template name, or empty for the kind's manifest
  Fill fill = Fill::kNone;
};

struct Kind {
  std::string_view name;
  std::vector<OutFile> files;
};

std::string_view templateText(std::string_view name) {
  for (const TemplateFile& f : TemplateFiles())
    if (f.name == name) return f.content;
  return {};
}

// Replaces each occurrence of a key of subs, scanning text once from left to right, so
// a replacement is never scanned again.
std::string replaceAll(std::string_view text,
                       const std::vector<std::pair<std::string_view, std::string>>& subs) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    bool hit = false;
    for (const auto& [from, to] : subs) {
      if (text.substr(i, from.size()) == from) {
        out += to;
        i += from.size();
        hit = true;
        break;
      }
    }
    if (!hit) out += text[i++];
  }
  return out;
}

// The wasm manifest is the process one with its runtime and description opening swapped.
std::string wasmManifest() {
  std::string m(templateText("manifest/process.json"));
  return replaceAll(m, {
      {R"("kind": "process",
    "target": "LOCAL_PREFERRED",
    "background": true,
    "entry": "plugin",
    "platforms": [
      "linux-amd64",
      "linux-arm64",
      "darwin-arm64"
    ])",
       R"("kind": "wasm",
    "target": "LOCAL_PREFERRED",
    "background": true,
    "entry": "plugin.wasm")"},
      {"A process plugin example", "A wasm plugin example (sandboxed)"},
      {"一个进程插件示例", "一个 wasm 插件示例（沙箱运行）"},
  });
}

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> table = [] {
    const OutFile readme{"tests/README.md", "tests-README.md"};
    const OutFile gomod{"go.mod", "go.mod.tmpl", Fill::kModule};
    const OutFile sdk{"tarvelsdk/sdk.go", "tarvelsdk/sdk.go"};
    auto manifest = [](std::string_view source) {
      return OutFile{"manifest.json", source, Fill::kManifest};
    };
    auto view = [](std::string_view source) { return OutFile{"ui/main.json", source}; };
    std::vector<OutFile> roomCount = {
        view("views/count.json"),
        {"main.go", "roomcount/main.go", Fill::kModule},
        {"main_test.go", "roomcount/main_test.go", Fill::kModule},
        gomod, sdk, readme};
    std::vector<OutFile> process = roomCount, wasm = roomCount;
    process.insert(process.begin(), manifest("manifest/process.json"));
    wasm.insert(wasm.begin(), manifest(""));
    wasm.push_back({"tarvelsdk/sdk_wasip1.go", "tarvelsdk/sdk_wasip1.go"});
    return std::vector<Kind>{
        {"basic", {manifest("manifest/basic.json"), view("views/rooms.json"), readme}},
        {"ui", {manifest("manifest/ui.json"), view("views/light.json"), readme}},
        {"automation",
         {manifest("manifest/automation.json"), view("views/rooms.json"),
          {"automations/occupied-light.json", "automations/occupied-light.json"}, readme}},
        {"process", process},
        {"wasm", wasm},
        {"datasource",
         {manifest("manifest/datasource.json"), view("views/weather.json"),
          {"main.go", "weather/main.go", Fill::kModule},
          {"main_test.go", "weather/main_test.go", Fill::kModule}, gomod, sdk, readme}},
    };
  }();
  return table;
}

}  // namespace

base::Status cmdCreate(const Args& args) {
  FlagSet fs("create");
  std::string* id = fs.String("id", "", "plugin id, e.g. demo.plugins.room-status");
  std::string* kindName = fs.String("kind", "basic", "basic | ui | automation | process | wasm | datasource");
  bool* force = fs.Bool("force", false, "write over files of the same names already in <dir>");
  TRY(auto positionals, Parse(fs, args));
  if (positionals.empty() || !plugins::ValidID(*id)) return Error(std::string(kCreateUsage));
  const std::string& dir = positionals[0];

  if (!*force && base::Exists(base::JoinPath(dir, "manifest.json")))
    return Error(fmt::format("{} already has a plugin", dir));

  const Kind* kind = nullptr;
  for (const Kind& k : kinds())
    if (k.name == *kindName) kind = &k;
  if (kind == nullptr) return Error(fmt::format("unknown kind {}", base::Quote(*kindName)));

  // The developer's own files are never written over unasked: the first one in the way
  // stops create before anything is written.
  if (!*force)
    for (const OutFile& f : kind->files)
      if (base::Lstat(base::JoinPath(dir, f.path)).ok())
        return Error(fmt::format("{} already has {}: choose an empty directory, or add --force to write over it",
                                 dir, f.path));

  const std::size_t dot = id->rfind('.');
  const std::string publisher = id->substr(0, dot);
  const std::string module = fmt::format("{}/{}", kModulePrefix, id->substr(dot + 1));

  for (const OutFile& f : kind->files) {
    std::string text = f.source.empty() ? wasmManifest() : std::string(templateText(f.source));
    if (f.fill == Fill::kManifest)
      text = replaceAll(text, {{"PLUGIN_ID", *id}, {"PUBLISHER", publisher}});
    else if (f.fill == Fill::kModule)
      text = replaceAll(text, {{"MODULE", module}});
    const std::string path = base::JoinPath(dir, f.path);
    RETURN_IF_ERROR(base::MkdirAll(base::DirName(path), 0755));
    RETURN_IF_ERROR(base::WriteFileAtomic(path, text, {.mode = 0644, .dir_mode = 0755}));
  }

  std::printf("created %s (%s) in %s\nnext: tarvel-plugin validate %s && tarvel-plugin test %s\n",
              id->c_str(), kindName->c_str(), dir.c_str(), dir.c_str(), dir.c_str());
  return {};
}

}  // namespace tarvel::cmd
