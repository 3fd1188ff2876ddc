/*
 * Checks a plugin directory the way a hub checks its package. Validate loads it, validates the
 * manifest, builds or fakes the runtime, signs with a fresh key and reopens the bytes.
 * ValidateReport packs with a real build, keeps the key's seed in a temporary file while it runs,
 * and prints ReportPackage's checks with only the throwaway key trusted.
 */
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/gofmt.h"
#include "base/platform.h"
#include "plugins/validate.h"
#include "pluginkit/pluginkit.h"

namespace tarvel::pluginkit {
namespace {

constexpr std::string_view kThrowawayKeyID = "validate-only";

base::Status validateManifest(plugins::Manifest& m) {
  if (auto problems = plugins::Validate(m)) return problems->ToError();
  return base::Ok();
}

// Builds and signs the package of dir with the given key and opens it again as a hub
// would; the package bytes.
base::Result<std::string> packWithKey(const std::string& dir, std::string_view keyID, std::string_view privateKey,
                                      std::ostream* progress) {
  TRY(LoadedDir loaded, LoadDir(dir));
  RETURN_IF_ERROR(validateManifest(loaded.manifest));
  std::vector<std::string> platforms = loaded.manifest.Runtime.Platforms;
  const char* currentOnly = std::getenv("TARVEL_PACK_CURRENT_ONLY");
  // The variable is read on each call; when it is "1" only the host platform is built, while the
  // manifest and its packed bytes are left as loaded.
  if (currentOnly != nullptr && std::string_view(currentOnly) == "1") platforms = {base::HostPlatform()};
  RETURN_IF_ERROR(BuildRuntimeFor(dir, loaded.files, loaded.manifest, platforms, progress));
  TRY(std::string bytes, plugins::Build(loaded.files, keyID, privateKey));
  auto opened = plugins::Open(bytes);
  if (!opened.ok()) return std::move(opened).error();
  return bytes;
}

std::string tempDirectory() {
  const char* env = std::getenv("TMPDIR");
  return env != nullptr && *env != '\0' ? env : "/tmp";
}

// Writes the key's seed as base64 to a new file, mode 0600. The file must not exist
// yet, and a planted link is never followed.
base::Status writeKeyExclusive(const std::string& path, std::string_view seed) {
  // O_EXCL makes the open fail if the path exists, and O_NOFOLLOW makes it fail if the last
  // component is a symbolic link, so no existing file is written through.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return base::PathError("open", path, errno);
  return base::WriteAll(fd.get(), base::Base64Encode(seed));
}

std::string_view statusSign(std::string_view status) {
  if (status == "passed") return "✓";
  if (status == "warning") return "!";
  if (status == "review") return "?";
  if (status == "failed") return "✗";
  return "";
}

}  // namespace

Validated Validate(const std::string& dir, bool build) {
  Validated out;
  auto loaded = LoadDir(dir);
  if (!loaded.ok()) {
    out.status = std::move(loaded).error();
    return out;
  }
  // Copied before validation so the caller gets the decoded manifest even when a later step fails.
  out.manifest = loaded->manifest;
  out.status = [&]() -> base::Status {
    RETURN_IF_ERROR(validateManifest(out.manifest));
    plugins::FileMap& files = loaded->files;
    if (build)
      RETURN_IF_ERROR(BuildRuntime(dir, files, out.manifest));
    else
      addRuntimePlaceholders(out.manifest, files);
    TRY(base::Ed25519KeyPair key, base::Ed25519Generate());
    TRY(std::string bytes, plugins::Build(files, kThrowawayKeyID, key.private_key));
    auto opened = plugins::Open(bytes);
    if (!opened.ok()) return std::move(opened).error();
    return base::Ok();
  }();
  return out;
}

base::Status ValidateReport(const std::string& dir, bool json, std::ostream& out, std::ostream* progress) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  std::string keyPath = base::JoinPath(
      tempDirectory(),
      fmt::format("tarvel-validate-{}.key", std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
  TRY(base::Ed25519KeyPair key, base::Ed25519Generate());
  // Only the first 32 bytes of the private key, the seed, go to the file.
  RETURN_IF_ERROR(writeKeyExclusive(keyPath, std::string_view(key.private_key).substr(0, 32)));
  struct Cleanup {
    std::string path;
    ~Cleanup() { ::unlink(path.c_str()); }
  } cleanup{keyPath};

  TRY(std::string bytes, packWithKey(dir, kThrowawayKeyID, key.private_key, progress));
  // Trusting the throwaway id lets the signature check pass, so the report judges the package
  // rather than its signer.
  plugins::KeyTable trusted = {{std::string(kThrowawayKeyID), base::Base64Encode(key.public_key)}};
  plugins::Report report = plugins::ReportPackage(bytes, trusted);
  if (json) {
    TRY(std::string text, base::ToJson(report, base::kJsonTool));
    out << text;
  } else {
    printReport(out, report.ID, report.Version, report.OK, report.Checks);
  }
  out.flush();
  // The report is printed before the failure is returned, so the caller sees which check failed.
  if (!report.OK) return base::Error("validation failed");
  return base::Ok();
}

void printReport(std::ostream& out, const std::string& id, const std::string& version, bool ok,
                 const std::vector<plugins::Check>& checks) {
  // The texts come from the package (the details quote its names and errors): printed
  // with their control characters escaped.
  out << base::EscapeControls(id) << " " << base::EscapeControls(version) << "\n";
  for (const plugins::Check& c : checks)
    out << "  " << statusSign(c.Status) << " " << base::PadRight(base::EscapeControls(c.Name), 13) << " "
        << base::EscapeControls(c.Detail) << "\n";
  out << (ok ? "result: no check failed (warnings and reviews are listed above)" : "result: failed") << "\n";
}

}  // namespace tarvel::pluginkit
