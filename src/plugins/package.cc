/*
 * Builds and opens signed plugin packages: zip archives holding manifest.json, a few allowed
 * top-level files and files under a fixed set of directories. Build signs a Signature carrying the
 * manifest's publisher, id and version and a hash of the file listing, then writes the files plus
 * SIGNATURE.json sorted by name with fixed timestamps and modes. Open bounds sizes and counts and
 * admits only regular files at paths safePath allows. It keeps SIGNATURE.json apart from the other
 * files, then decodes and validates the manifest and calls checkContents to tie the files to it.
 */
#include "plugins/package.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/gofmt.h"
#include "base/text.h"
#include "base/zip.h"
#include "plugins/migration.h"
#include "plugins/template.h"
#include "plugins/uischema.h"
#include "plugins/ops.h"
#include "plugins/validate.h"

namespace tarvel::plugins {
namespace {

// The only names allowed without a slash; SIGNATURE.json is among them so Open can read it like
// any other entry.
constexpr std::array<std::string_view, 6> kTopFiles = {
    "manifest.json", "SIGNATURE.json", "LICENSE", "LICENSE.txt", "LICENSE.md", "NOTICE"};
constexpr std::array<std::string_view, 7> kPackageDirs = {
    "runtime", "ui", "automations", "assets", "locales", "migrations", "tests"};

// 2026-01-01 00:00:00 UTC.
constexpr std::int64_t kEntryTime = 1767225600;
// Zip DOS date layout: year offset from 1980 in the top seven bits, month in the next four, day in
// the low five.
constexpr std::uint16_t kEntryDosDate = ((2026 - 1980) << 9) | (1 << 5) | 1;
constexpr std::uint16_t kEntryDosTime = 0;

// Text before the first slash, or the whole path when there is none: "runtime/x/y" gives
// "runtime", "LICENSE" gives "LICENSE".
std::string_view firstSegment(std::string_view path) {
  return path.substr(0, std::min(path.find('/'), path.size()));
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Looks at the leading bytes only, against three fixed signatures, one being "#!"; anything
// shorter than four bytes is never counted as executable.
bool isExecutable(std::string_view b) {
  if (b.size() < 4) return false;
  return startsWith(b, "\x7f" "ELF") || startsWith(b, "\xcf\xfa\xed\xfe") || startsWith(b, "#!");
}

}  // namespace

// The code is also written in front of the message, so code "too_large" with "entry x is too
// large" yields the message "too_large: entry x is too large".
base::Error PackageError(std::string_view code, std::string_view message) {
  return base::Error::Code(std::string(code), fmt::format("{}: {}", code, message));
}

// Removes that prefix again for display; an error with an empty code, or whose message does not
// start with its code and ": ", comes back unchanged.
std::string PackageErrorMessage(const base::Error& e) {
  std::string prefix = e.code() + ": ";
  if (!e.code().empty() && startsWith(e.message(), prefix)) return e.message().substr(prefix.size());
  return e.message();
}

void WritePackageError(const base::Error& e, base::JsonWriter& w) {
  w.BeginObject();
  w.Field("code", e.code());
  w.Field("message", PackageErrorMessage(e));
  w.EndObject();
}

// True only for a relative, slash-separated name of printable UTF-8 whose segments are non-empty
// and do not start with a dot, and which is either one of kTopFiles or sits under one of
// kPackageDirs.
bool safePath(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  // The view is built with length 3 so the NUL byte is part of the set; backslash and colon are
  // refused too.
  if (name.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
  // A name must be text that can be written back into a package and shown as it is: valid
  // UTF-8 without control characters (C0, DEL, C1).
  if (!base::ValidUTF8(name)) return false;
  for (std::string_view rest = name; !rest.empty();) {
    base::DecodedRune d = base::DecodeRune(rest);
    if (d.rune < 0x20 || (d.rune >= 0x7F && d.rune <= 0x9F)) return false;
    rest.remove_prefix(d.size);
  }
  // With no empty, "." or ".." segment and no leading or trailing "/", the path is
  // already in clean form; a segment starting with "." is refused as hidden anyway.
  std::size_t start = 0;
  // Walks each segment between slashes: "ui//a" fails on the empty middle segment, "ui/" on the
  // empty last one, "ui/../x" and "ui/.env" on the leading dot.
  for (;;) {
    std::size_t end = name.find('/', start);
    std::string_view seg = name.substr(start, end == std::string_view::npos ? name.npos : end - start);
    if (seg.empty() || seg.front() == '.') return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // A single-segment name must match kTopFiles exactly, so "README" or "runtime" alone is refused.
  if (name.find('/') == std::string_view::npos)
    return std::find(kTopFiles.begin(), kTopFiles.end(), name) != kTopFiles.end();
  std::string_view top = firstSegment(name);
  return std::find(kPackageDirs.begin(), kPackageDirs.end(), top) != kPackageDirs.end();
}

// One line per file in the map's iteration order: path, tab, SHA-256 hex of the bytes, newline;
// ContentHash hashes this text.
std::string Listing(const FileMap& files) {
  std::string out;
  out.reserve(files.size() * 100);
  for (const auto& [path, bytes] : files) {
    out += path;
    out += '\t';
    out += base::Sha256Hex(bytes);
    out += '\n';
  }
  return out;
}

std::string ContentHash(const FileMap& files) { return base::Sha256Hex(Listing(files)); }

// Decodes manifest.json only to copy publisher, id and version into the Signature; the content
// hash covers the given files before SIGNATURE.json is added, the same set Open puts in Files.
base::Result<std::string> Build(const FileMap& files, std::string_view keyID,
                                std::string_view privateKey) {
  auto mf = files.find("manifest.json");
  if (mf == files.end()) return base::Error("manifest.json is missing");
  Manifest m;
  if (base::Status s = base::DecodeJson(mf->second, m); !s.ok())
    return s.error().Wrap("manifest.json");

  Signature sig;
  sig.Alg = kSignatureAlg;
  sig.KeyID = keyID;
  sig.Publisher = m.Publisher;
  sig.PluginID = m.ID;
  sig.Version = m.Version;
  sig.ContentHash = ContentHash(files);
  TRY(std::string raw, base::Ed25519Sign(privateKey, SignedMessage(sig)));
  sig.Sig = base::Base64Encode(raw);
  TRY(std::string sigJson, base::ToJson(sig, base::JsonWriteOptions{2, true, false}));

  std::vector<base::ZipWriteEntry> entries;
  entries.reserve(files.size() + 1);
  for (const auto& [path, bytes] : files) {
    base::ZipWriteEntry e;
    e.name = path;
    e.data = bytes;
    // Files under runtime/ are stored with mode 0755, all others with 0644, both as regular files.
    e.mode = S_IFREG | (startsWith(path, "runtime/") ? 0755 : 0644);
    entries.push_back(std::move(e));
  }
  entries.push_back({"SIGNATURE.json", sigJson, S_IFREG | 0644});
  std::sort(entries.begin(), entries.end(),
            [](const base::ZipWriteEntry& a, const base::ZipWriteEntry& b) { return a.name < b.name; });
  base::ZipWriteOptions options;
  options.dos_date = kEntryDosDate;
  options.dos_time = kEntryDosTime;
  options.unix_mtime = kEntryTime;
  // zlib at 5 packs within a fraction of a percent of 6 and markedly faster.
  options.level = 5;
  return base::WriteZip(entries, options);
}

base::Result<Package> Open(std::string_view data) {
  if (static_cast<std::int64_t>(data.size()) > kMaxPackageBytes)
    return PackageError("too_large",
                        fmt::format("package is {} bytes (limit {})", data.size(), kMaxPackageBytes));
  auto zr = base::ZipReader::Open(data);
  if (!zr.ok())
    return PackageError("bad_zip", "not a Tarvel plugin package: " + zr.error().message());
  const base::ZipReader& zip = *zr;
  if (static_cast<std::int64_t>(zip.size()) > kMaxPackageEntries)
    return PackageError("too_large", fmt::format("{} files (limit {})", zip.size(), kMaxPackageEntries));

  Package p;
  // Hash is over the raw archive bytes, unlike ContentHash, which covers only the file listing.
  p.Hash = base::Sha256Hex(data);
  p.Size = static_cast<std::int64_t>(data.size());
  std::int64_t total = 0;
  bool sawSignature = false;
  for (std::size_t i = 0; i < zip.size(); i++) {
    auto st = zip.Stat(i);
    if (!st.ok()) return PackageError("bad_zip", fmt::format("entry {}: {}", i, st.error().message()));
    const base::ZipEntryInfo& info = *st;
    const std::string q = base::QuoteCut(info.name);
    std::uint32_t type = info.mode & S_IFMT;
    // Directory entries, found by trailing slash or by mode or DOS flag, carry no data and are
    // skipped before any path check.
    if (!info.name.empty() && info.name.back() == '/') continue;
    if (info.unix_mode_known ? type == S_IFDIR : info.dos_directory) continue;
    if (!safePath(info.name))
      return PackageError("unsafe_path", fmt::format("entry {} is outside the package layout", q));
    // A mode with no type bits counts as a regular file; links, devices and other types are
    // refused.
    if (info.unix_mode_known && type != 0 && type != S_IFREG)
      return PackageError("forbidden_file", fmt::format("entry {} is not a regular file", q));
    bool isSignature = info.name == "SIGNATURE.json";
    // SIGNATURE.json never enters Files, so its repeat is tracked by a flag; any other name
    // repeats when Files already holds it.
    if ((isSignature && sawSignature) || (!isSignature && p.Files.count(info.name) > 0))
      return PackageError("bad_zip", fmt::format("entry {} appears twice", q));
    // The declared size is checked first, and the read below is given the same limit, so a wrong
    // declared size still cannot grow an entry past it.
    if (info.size > static_cast<std::uint64_t>(kMaxEntryBytes))
      return PackageError("too_large", fmt::format("entry {} is too large", q));
    auto bytes = zip.Read(i, static_cast<std::size_t>(kMaxEntryBytes));
    if (!bytes.ok()) {
      if (bytes.error().code() == "zip_open")
        return PackageError("bad_zip", fmt::format("entry {}: {}", q, bytes.error().message()));
      return PackageError("bad_zip", fmt::format("entry {} could not be read within limits", q));
    }
    total += static_cast<std::int64_t>(bytes->size());
    if (total > kMaxUnpackedBytes)
      return PackageError("too_large", fmt::format("unpacked size over {} bytes", kMaxUnpackedBytes));
    if (isSignature) {
      sawSignature = true;
      Signature sig;
      if (!base::DecodeJson(*bytes, sig).ok())
        return PackageError("bad_signature", "SIGNATURE.json is not valid JSON");
      p.Signature = std::move(sig);
      continue;
    }
    p.Files.emplace(info.name, std::move(bytes).value());
  }

  auto mf = p.Files.find("manifest.json");
  if (mf == p.Files.end()) return PackageError("no_manifest", "manifest.json is missing");
  auto m = DecodeManifest(mf->second);
  if (!m.ok()) return PackageError("bad_manifest", "manifest.json: " + m.error().message());
  p.Manifest = std::move(m).value();
  if (auto problems = Validate(p.Manifest)) return PackageError("bad_manifest", problems->Error());
  RETURN_IF_ERROR(checkContents(p));
  return p;
}

base::Status checkContents(const Package& p) {
  const Manifest& m = p.Manifest;
  const std::string& kind = m.Runtime.Kind;
  auto bad = [](std::string message) { return PackageError("bad_manifest", message); };

  for (const auto& [path, bytes] : p.Files) {
    std::string_view top = path.find('/') == std::string::npos ? std::string_view() : firstSegment(path);
    // A wasm plugin may carry no executable anywhere; other kinds may carry them only under
    // runtime/, and top-level files have an empty top.
    if (isExecutable(bytes)) {
      if (kind == "wasm")
        return PackageError("forbidden_file",
                            path + " is a native executable: a wasm plugin ships only its module");
      if (top != "runtime") return PackageError("forbidden_file", path + " is an executable outside runtime/");
    }
    if (top == "runtime" && kind != "process" && kind != "wasm")
      return PackageError("forbidden_file", "a declarative plugin cannot ship runtime/ (" + path + ")");
    // Every .json file outside assets/ must parse, for example ui/view.json; assets/data.json is
    // not checked.
    if (path.size() >= 5 && path.compare(path.size() - 5, 5, ".json") == 0 && top != "assets" &&
        !base::ParseJson(bytes).ok())
      return bad(path + " is not valid JSON");
  }

  if (kind == "process") {
    // Each declared platform needs its own copy of the entry: platform p with entry e requires
    // runtime/p/e.
    for (const std::string& platform : m.Runtime.Platforms)
      if (!p.Files.contains("runtime/" + platform + "/" + m.Runtime.Entry))
        return bad(fmt::format("runtime/{}/{} is declared but missing", platform, m.Runtime.Entry));
  }
  if (kind == "wasm") {
    auto f = p.Files.find("runtime/" + m.Runtime.Entry);
    if (f == p.Files.end()) return bad(fmt::format("runtime/{} is declared but missing", m.Runtime.Entry));
    if (!startsWith(f->second, std::string_view("\0asm", 4)))
      return bad(fmt::format("runtime/{} is not a WebAssembly module", m.Runtime.Entry));
  }
  // Templates, migrations and views are checked in full, the first problem reported.
  for (base::Status s : {checkTemplateFiles(m, p.Files), checkMigrationFiles(m, p.Files),
                         checkViewFiles(m, p.Files)})
    if (!s.ok()) return bad(s.error().message());
  // A skill with an op may only name one that isReadOp accepts, so events.emit, inbox.poll or
  // fp.snapshot there is refused; a skill without an op is not checked here.
  for (const Skill& s : m.Skills)
    if (!s.Op.empty() && !isReadOp(s.Op))
      return bad(fmt::format("skill {}: op {} is not a read operation a declarative skill may use", s.Name,
                             base::QuoteCut(s.Op)));
  return base::Ok();
}

}  // namespace tarvel::plugins
