#include <algorithm>
#include <array>

#include "base/files.h"
#include "pluginkit/pluginkit.h"

namespace tarvel::pluginkit {
namespace {

constexpr std::array<std::string_view, 4> kLicenceFiles = {"LICENSE", "LICENSE.txt", "LICENSE.md", "NOTICE"};
constexpr std::array<std::string_view, 6> kSourceDirs = {"ui", "automations", "assets",
                                                         "locales", "migrations", "tests"};

template <std::size_t N>
bool in(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

base::Result<LoadedDir> LoadDir(const std::string& dir) {
  auto bytes = base::ReadFile(base::JoinPath(dir, "manifest.json"));
  if (!bytes.ok()) return bytes.error().Wrap("manifest.json");
  auto m = plugins::DecodeManifest(*bytes);
  if (!m.ok()) return m.error().Wrap("manifest.json");
  LoadedDir out;
  out.manifest = std::move(m).value();
  out.files.emplace("manifest.json", std::move(bytes).value());

  base::Status walked = base::Walk(dir, [&](const base::WalkEntry& e) -> base::Result<base::WalkAction> {
    if (e.info.kind == base::FileKind::kSymlink)
      return base::Error((e.path.empty() ? std::string(".") : e.path) +
                         " is a symbolic link: copy the file into the plugin instead");
    // An empty path is the directory itself; the link check above still applies to it.
    if (e.path.empty()) return base::WalkAction::kContinue;
    std::string name = base::BaseName(e.path);
    if (e.info.kind == base::FileKind::kDir)
      return name.front() == '.' ? base::WalkAction::kSkipDir : base::WalkAction::kContinue;
    if (e.info.kind != base::FileKind::kFile) return base::WalkAction::kContinue;
    std::size_t slash = e.path.find('/');
    // Only the first path component decides: ui/a/b.js is taken, while a top-level README is not.
    bool take = slash == std::string::npos ? in(kLicenceFiles, e.path)
                                           : in(kSourceDirs, std::string_view(e.path).substr(0, slash)) &&
                                                 name.front() != '.';
    if (!take) return base::WalkAction::kContinue;
    TRY(std::string data, base::ReadFile(e.abs_path));
    out.files[e.path] = std::move(data);
    return base::WalkAction::kContinue;
  });
  if (!walked.ok()) return std::move(walked).error();
  return out;
}

void addRuntimePlaceholders(const plugins::Manifest& m, plugins::FileMap& files) {
  if (m.Runtime.Kind == "wasm") {
    // The length is given explicitly because the literal holds NUL bytes, which would end a plain
    // C string early.
    files["runtime/" + m.Runtime.Entry] = std::string("\0asm\1\0\0\0", 8);
  } else if (m.Runtime.Kind == "process") {
    for (const std::string& platform : m.Runtime.Platforms)
      files["runtime/" + platform + "/" + m.Runtime.Entry] = "\x7f" "ELF placeholder";
  }
}

}  // namespace tarvel::pluginkit
