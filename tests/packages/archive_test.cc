// The package archive as outside tools see it: byte-identical rebuilds, entry order,
// modes, methods and dates per zipinfo, a clean unzip -t, the extended-timestamp field
// per python's zipfile, the signature checked by openssl from a hand-made message, and
// the content hash recomputed with sha256sum.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "helpers.h"
#include "plugins/package.h"

namespace tarvel::pkgtest {
namespace {

using ::testing::HasSubstr;

plugins::FileMap sampleFiles() {
  plugins::FileMap files;
  files["manifest.json"] = ManifestJSON("demo.plugins.hello", kProcessRuntime);
  // The literal is split after "\x7f" so the hex escape does not swallow the following E. The
  // explicit length 4 keeps exactly those magic bytes, and 5000 filler bytes follow.
  files["runtime/linux-amd64/plugin"] = std::string("\x7f" "ELF", 4) + std::string(5000, 'x');
  files["LICENSE"] = "MIT\n";
  files["assets/logo.png"] = std::string(300, '\x89');
  files["ui/main.json"] = "{\"a\": 1}";
  return files;
}

// Builds the same files twice with the same key and expects identical bytes. It then checks the
// single archive with zipinfo, unzip and a python reader, none of which share code with
// plugins::Build.
TEST(Archive, DeterministicAndReadableByOutsideTools) {
  TempDir tmp;
  // A fixed seed gives the same key on every run, and Ed25519 signing is deterministic. So
  // SIGNATURE.json cannot differ between the two builds.
  auto key = base::Ed25519FromSeed(std::string(32, '\x07'));
  ASSERT_TRUE(key.ok());
  plugins::FileMap files = sampleFiles();
  auto a = plugins::Build(files, "dev-1", key->private_key);
  auto b = plugins::Build(files, "dev-1", key->private_key);
  ASSERT_TRUE(a.ok()) << a.error().message();
  ASSERT_TRUE(b.ok());
  WriteFile(tmp / "a.tvx", *a);
  WriteFile(tmp / "b.tvx", *b);
  // cmp exits 0 only when the two files are byte for byte the same.
  EXPECT_EQ(RunShell("cmp " + (tmp / "a.tvx") + " " + (tmp / "b.tvx")).status, 0);

  // TZ=UTC pins how zipinfo renders entry times, so the expected time text below does not move
  // with the machine's zone.
  Shell zi = RunShell("TZ=UTC zipinfo -l " + (tmp / "a.tvx"));
  ASSERT_EQ(zi.status, 0) << zi.out;
  std::vector<std::string> lines;
  std::istringstream in(zi.out);
  // Only entry lines begin with a permission string such as "-rw-r--r--"; header and totals lines
  // are dropped.
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("-")) lines.push_back(line);
  // Entries are in byte order of name, so the upper-case LICENSE and SIGNATURE.json sort before
  // every lower-case path. Only the runtime binary carries execute bits.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"-rw-r--r--", "LICENSE"},        {"-rw-r--r--", "SIGNATURE.json"},
      {"-rw-r--r--", "assets/logo.png"}, {"-rw-r--r--", "manifest.json"},
      {"-rwxr-xr-x", "runtime/linux-amd64/plugin"}, {"-rw-r--r--", "ui/main.json"}};
  // The count is asserted first so the loop below never indexes past the parsed lines.
  ASSERT_EQ(lines.size(), want.size()) << zi.out;
  for (std::size_t i = 0; i < want.size(); i++) {
    EXPECT_TRUE(lines[i].starts_with(want[i].first)) << lines[i];
    EXPECT_TRUE(lines[i].ends_with(" " + want[i].second)) << lines[i];
    // zipinfo writes "defN" for deflated entries, so every entry must be compressed, small ones
    // included.
    EXPECT_THAT(lines[i], HasSubstr(" defN ")) << lines[i];
    // Every entry carries the same fixed timestamp rather than the build time, which is what lets
    // two builds match.
    EXPECT_THAT(lines[i], HasSubstr(" 26-Jan-01 00:00 ")) << lines[i];
  }
  // Neither the archive nor any entry may carry a comment.
  EXPECT_THAT(zi.out, ::testing::Not(HasSubstr("comment")));

  // unzip -t decompresses every entry and checks its CRC without writing anything out.
  Shell test = RunShell("unzip -t " + (tmp / "a.tvx"));
  EXPECT_EQ(test.status, 0) << test.out;
  EXPECT_THAT(test.out, HasSubstr("No errors detected"));

  // Every entry carries 0x5455 with flags 1 and the Unix time, in both headers.
  WriteFile(tmp / "ts.py", R"(
import struct, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
raw = open(sys.argv[1], 'rb').read()
for info in z.infolist():
    def ts(extra):
        i = 0
        while i + 4 <= len(extra):
            tag, n = struct.unpack('<HH', extra[i:i+4])
            if tag == 0x5455:
                return struct.unpack('<I', extra[i+5:i+9])[0]
            i += 4 + n
    n, m = struct.unpack('<HH', raw[info.header_offset+26:info.header_offset+30])
    local = raw[info.header_offset+30+n:info.header_offset+30+n+m]
    print(info.filename, ts(info.extra), ts(local), info.date_time, info.compress_type)
)");
  // The script reads each entry's 0x5455 value twice. It reads once from the central directory
  // (info.extra), and once from the local header, whose name and extra lengths sit at offsets 26
  // to 29, so the local extra starts at 30 plus the name length. ts() skips the one flags byte and
  // reads the four-byte time after it.
  Shell py = RunShell("/usr/bin/python3 " + (tmp / "ts.py") + " " + (tmp / "a.tvx"));
  ASSERT_EQ(py.status, 0) << py.out;
  std::istringstream pin(py.out);
  int count = 0;
  for (std::string line; std::getline(pin, line); count++)
    EXPECT_THAT(line, HasSubstr(" 1767225600 1767225600 (2026, 1, 1, 0, 0, 0) 8")) << line;
  // Six lines are expected: the five sample files plus SIGNATURE.json.
  EXPECT_EQ(count, 6);
}

// A fresh random key here, so the checks below cannot depend on a particular key.
TEST(Archive, SignatureAndHashCheckedByOutsideTools) {
  TempDir tmp;
  auto key = base::Ed25519Generate();
  ASSERT_TRUE(key.ok());
  plugins::FileMap files = sampleFiles();
  auto bytes = plugins::Build(files, "dev-1", key->private_key);
  ASSERT_TRUE(bytes.ok());
  auto p = plugins::Open(*bytes);
  ASSERT_TRUE(p.ok()) << p.error().message();
  // Files compares equal to the input map, so Open keeps SIGNATURE.json out of Files and exposes
  // it only as Signature.
  EXPECT_EQ(p->Files, files);
  ASSERT_TRUE(p->Signature.has_value());
  EXPECT_EQ(p->Signature->ContentHash, plugins::ContentHash(files));

  // The files written out and listed again with sha256sum, in byte order of path.
  std::string listing;
  // Each line is the path, a tab, and the first 64 characters of sha256sum's output, which are the
  // hex digest. The lines follow the map's iteration order.
  for (const auto& [path, data] : files) {
    WriteFile(tmp / ("tree/" + path), data);
    Shell sum = RunShell("cd " + (tmp / "tree") + " && sha256sum " + path);
    ASSERT_EQ(sum.status, 0);
    listing += path + "\t" + sum.out.substr(0, 64) + "\n";
  }
  // Matching Listing byte for byte fixes both the line format and the order of paths.
  EXPECT_EQ(listing, plugins::Listing(files));
  WriteFile(tmp / "listing", listing);
  // The content hash is the SHA-256 of the listing text itself, with the final newline included.
  EXPECT_EQ(RunShell("sha256sum " + (tmp / "listing")).out.substr(0, 64), plugins::ContentHash(files));

  // The signed message rebuilt by hand from SIGNATURE.json, verified with openssl.
  std::string script = "cd " + tmp.path() + " && unzip -p a.tvx SIGNATURE.json > sig.json && " +
                       R"(/usr/bin/python3 -c "
import json, base64
s = json.load(open('sig.json'))
open('msg', 'wb').write('\n'.join(['tvx1', s['pluginId'], s['version'], s['publisher'], s['contentHash']]).encode())
open('sig.bin', 'wb').write(base64.b64decode(s['sig']))
")";
  // a.tvx must be on disk before the script runs at the ASSERT below, since the script's first
  // step unzips it.
  WriteFile(tmp / "a.tvx", *bytes);
  // The public key as DER SubjectPublicKeyInfo: the fixed Ed25519 prefix and the key.
  WriteFile(tmp / "pub.der", std::string("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12) + key->public_key);
  // The script writes msg as five fields joined by newlines with no trailing newline, and writes
  // sig.bin as the base64-decoded signature.
  ASSERT_EQ(RunShell(script).status, 0);
  // ManifestJSON's default publisher is the id up to its last dot. So "demo.plugins.hello" yields
  // "demo.plugins", and the default version is 0.1.0.
  EXPECT_EQ(ReadFile(tmp / "msg"), "tvx1\ndemo.plugins.hello\n0.1.0\ndemo.plugins\n" + p->Signature->ContentHash);
  // -rawin passes msg to Ed25519 as is. openssl exits 0 and prints the success line only when the
  // signature matches.
  Shell v = RunShell("cd " + tmp.path() +
                     " && openssl pkeyutl -verify -pubin -keyform DER -inkey pub.der -rawin -in msg -sigfile sig.bin");
  EXPECT_EQ(v.status, 0) << v.out;
  EXPECT_THAT(v.out, HasSubstr("Signature Verified Successfully"));
}

TEST(Listing, KnownValues) {
  // The empty map pins a fixed digest, so any change to how an empty listing is hashed shows here.
  EXPECT_EQ(plugins::ContentHash({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  plugins::FileMap m{{"manifest.json", "{}"}};
  EXPECT_EQ(plugins::Listing(m),
            "manifest.json\t44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a\n");
  // This is the digest of the one-line listing checked just above.
  EXPECT_EQ(plugins::ContentHash(m), "e71e2c9dee2577eb010ff383b6d067aec4888303732e5783f79383d0713015e9");
  // The initializer lists ui/a.json first, yet the listing still starts with manifest.json, so
  // paths come out sorted.
  plugins::FileMap two{{"ui/a.json", "1"}, {"manifest.json", "{}"}};
  EXPECT_TRUE(plugins::Listing(two).starts_with("manifest.json\t"));
}

}  // namespace
}  // namespace tarvel::pkgtest
