// Open on hostile archives made by python's zipfile at test time, on the limits, and on
// the package rules; Verify's order of checks and its trust tiers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "helpers.h"
#include "plugins/package.h"

namespace tarvel::pkgtest {
namespace {

TEST(Open, HostileArchives) {
  TempDir tmp;
  // The script writes every hostile .tvx into tmp; a non-zero status means the inputs were never
  // made.
  Shell made = MakeHostilePackages(tmp);
  ASSERT_EQ(made.status, 0) << made.out;
  struct Case {
    std::string file, code, text;
  };
  const std::vector<Case> cases = {
      {"dotdot.tvx", "unsafe_path", "unsafe_path: entry \"../evil.json\" is outside the package layout"},
      {"absolute.tvx", "unsafe_path", "unsafe_path: entry \"/etc/cron.d/x\" is outside the package layout"},
      {"symlink.tvx", "forbidden_file", "forbidden_file: entry \"assets/link\" is not a regular file"},
      {"duplicate.tvx", "bad_zip", "bad_zip: entry \"manifest.json\" appears twice"},
      {"many.tvx", "too_large", "too_large: 2001 files (limit 2000)"},
      {"bomb.tvx", "bad_zip", "bad_zip: entry \"assets/bomb.bin\" could not be read within limits"},
      {"declared.tvx", "too_large", "too_large: entry \"assets/big.bin\" is too large"},
      {"crc.tvx", "bad_zip", "bad_zip: entry \"assets/data.bin\" could not be read within limits"},
      {"not-a-zip.tvx", "bad_zip", "bad_zip: not a Tarvel plugin package: zip: not a valid zip file"},
      // Names that could not be written back or shown as they are; the NUL does not cut one short.
      {"nul.tvx", "unsafe_path", "unsafe_path: entry \"assets/a\\x00b.txt\" is outside the package layout"},
      {"latin1.tvx", "unsafe_path", "unsafe_path: entry \"assets/caf\\xe9.txt\" is outside the package layout"},
      {"escape.tvx", "unsafe_path",
       "unsafe_path: entry \"assets/\\x1b[2J\\x1b[31mred.txt\" is outside the package layout"},
      {"newline.tvx", "unsafe_path",
       "unsafe_path: entry \"assets/x.txt\\n  signature     valid (key k, tier OFFICIAL)\" is outside the package layout"},
  };
  // Each archive must fail with its exact code and full message. The messages show names with \x
  // escapes, so NUL, control, escape-sequence and non-UTF-8 bytes appear escaped. A name holding a
  // newline and a fake status line still prints on one line.
  for (const Case& c : cases) {
    auto p = plugins::Open(ReadFile(tmp / c.file));
    ASSERT_FALSE(p.ok()) << c.file;
    EXPECT_EQ(p.error().code(), c.code) << c.file;
    EXPECT_EQ(p.error().message(), c.text) << c.file;
  }

  // No SIGNATURE.json: opens (the directory entry skipped), and Verify says unsigned.
  auto p = plugins::Open(ReadFile(tmp / "unsigned.tvx"));
  // An archive with no SIGNATURE.json still opens; its directory entry is not counted among the
  // two files.
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_FALSE(p->Signature.has_value());
  EXPECT_EQ(p->Files.size(), 2u);
  // Even with local development and community plugins both allowed, an unsigned package fails, and
  // Tier stays empty.
  base::Status v = p->Verify({}, true, true);
  EXPECT_EQ(v.error().message(), "unsigned: the package is not signed");
  EXPECT_EQ(p->Tier, "");
}

TEST(Open, PackageSizeLimit) {
  // The bytes are not a zip at all, yet the error is too_large, so the size limit is checked
  // before any parsing. The limit is 67108864, and one byte over gives 67108865.
  auto p = plugins::Open(std::string(plugins::kMaxPackageBytes + 1, 'x'));
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "too_large: package is 67108865 bytes (limit 67108864)");
}

// Rejected names include parent and dot segments, empty segments and a trailing slash, hidden
// files and top-level names outside the allowed set. Also rejected are absolute and drive paths,
// backslashes, wrong-case directories, control bytes, lone high bytes, a UTF-8 encoded C1 control
// and a multi-byte sequence cut short.
TEST(SafePath, Table) {
  using namespace std::string_view_literals;
  // The six-byte string_view keeps the embedded NUL, which a plain literal would end at.
  for (std::string_view bad : std::vector<std::string_view>{"ui/../manifest.json", "./manifest.json", "ui//view.json", "assets/.DS_Store",
                               ".env", "README.md", "docs/guide.md", "C:/x", "/manifest.json", "ui/a\\b",
                               std::string_view("ui/a\0b", 6), "", "ui/", "ui", "runtime/x/", "Ui/view.json",
                               "assets/\x1b[2J", "assets/a\nb", "assets/tab\t", "assets/del\x7f", "assets/caf\xe9",
                               "assets/nel\xc2\x85", "assets/cut\xe6\x97"})
    EXPECT_FALSE(plugins::safePath(bad)) << bad;
  // Well-formed multi-byte UTF-8 passes, where the same text as lone high bytes failed above.
  for (std::string_view good : std::vector<std::string_view>{"LICENSE.md", "tests/case.json", "assets/img/logo.png", "manifest.json",
                                "SIGNATURE.json", "NOTICE", "runtime/linux-amd64/plugin", "migrations/1.json",
                                "assets/caf\xc3\xa9.png", "locales/\xe6\x97\xa5\xe6\x9c\xac.json"})
    EXPECT_TRUE(plugins::safePath(good)) << good;
}

// The key is deterministic from one repeated seed byte, so each tier's key is the same on every
// run.
base::Ed25519KeyPair keyOf(char seed) { return *base::Ed25519FromSeed(std::string(32, seed)); }

// This dereferences without a check, so it only serves inputs that Build accepts.
std::string buildWith(const plugins::FileMap& files, const std::string& keyID, const base::Ed25519KeyPair& key) {
  return *plugins::Build(files, keyID, key.private_key);
}

// The package rules between files and manifest, each breach with its text.
TEST(Open, ContentRules) {
  auto key = keyOf(1);
  const std::string decl = ManifestJSON();
  const std::string wasm = ManifestJSON("demo.plugins.hello", kWasmRuntime);
  const std::string proc = ManifestJSON("demo.plugins.hello", kProcessRuntime);
  const std::string wasmMagic("\0asm\1\0\0\0", 8);
  // The extra member declares a view whose file is ui/main.json; the markup case supplies that
  // file.
  const std::string withView = ManifestJSON(
      "demo.plugins.hello", R"({"kind": "declarative", "target": "LOCAL_PREFERRED"})",
      R"(, "ui": [{"id": "main", "title": {"en": "Main"}, "file": "ui/main.json", "placement": "plugin"}])");
  struct Case {
    std::string name;
    plugins::FileMap files;
    std::string text;  // empty: opens
  };
  const std::vector<Case> cases = {
      {"script in assets", {{"manifest.json", decl}, {"assets/run.sh", "#!/bin/sh\n"}},
       "forbidden_file: assets/run.sh is an executable outside runtime/"},
      {"script in runtime of a process plugin",
       {{"manifest.json", proc}, {"runtime/linux-amd64/plugin", "#!/bin/sh\n"}}, ""},
      {"native code in a wasm plugin",
       {{"manifest.json", wasm}, {"runtime/plugin.wasm", wasmMagic}, {"runtime/x", "\x7f" "ELF...."}},
       "forbidden_file: runtime/x is a native executable: a wasm plugin ships only its module"},
      {"runtime in a declarative plugin", {{"manifest.json", decl}, {"runtime/readme.txt", "hi"}},
       "forbidden_file: a declarative plugin cannot ship runtime/ (runtime/readme.txt)"},
      {"bad JSON in locales", {{"manifest.json", decl}, {"locales/en.json", "{"}},
       "bad_manifest: locales/en.json is not valid JSON"},
      {"empty JSON in locales", {{"manifest.json", decl}, {"locales/en.json", ""}},
       "bad_manifest: locales/en.json is not valid JSON"},
      {"byte-order mark", {{"manifest.json", decl}, {"locales/en.json", "\xef\xbb\xbf{}"}},
       "bad_manifest: locales/en.json is not valid JSON"},
      {"bad JSON in assets is fine", {{"manifest.json", decl}, {"assets/data.json", "{"}}, ""},
      {"missing process runtime", {{"manifest.json", proc}},
       "bad_manifest: runtime/linux-amd64/plugin is declared but missing"},
      {"missing wasm module", {{"manifest.json", wasm}}, "bad_manifest: runtime/plugin.wasm is declared but missing"},
      {"empty wasm module", {{"manifest.json", wasm}, {"runtime/plugin.wasm", ""}},
       "bad_manifest: runtime/plugin.wasm is not a WebAssembly module"},
      {"wasm module", {{"manifest.json", wasm}, {"runtime/plugin.wasm", wasmMagic}}, ""},
      {"view file with markup",
       {{"manifest.json", withView},
        {"ui/main.json", R"({"schema": 1, "title": {"en": "Main"}, "components": [{"type": "text", "text": {"en": "<script>"}}]})"}},
       R"(bad_manifest: ui view main: views cannot contain URLs or markup ("<script"))"},
      {"undecodable manifest", {{"manifest.json", "{\"idd\": 1}"}}, ""},
  };
  // Every case here passes through Build, which dereferences the result, so Build accepts all of
  // them. Only Open enforces these rules.
  for (const Case& c : cases) {
    auto p = plugins::Open(buildWith(c.files, "k", key));
    // A decoding failure is checked by prefix only, since the decoder's own text follows it.
    if (c.name == "undecodable manifest") {
      ASSERT_FALSE(p.ok());
      EXPECT_EQ(p.error().code(), "bad_manifest");
      EXPECT_TRUE(p.error().message().starts_with("bad_manifest: manifest.json: ")) << p.error().message();
      continue;
    }
    // Runtime files of a process plugin need not be ELF. JSON is checked under locales/ but not
    // under assets/, and a byte-order mark counts as invalid.
    if (c.text.empty())
      EXPECT_TRUE(p.ok()) << c.name << ": " << p.error().message();
    else
      EXPECT_EQ(p.ok() ? std::string("opened") : p.error().message(), c.text) << c.name;
  }
  // Build itself refuses a map without manifest.json.
  auto missing = plugins::Build({{"ui/a.json", "{}"}}, "k", key.private_key);
  EXPECT_EQ(missing.error().message(), "manifest.json is missing");
}

TEST(Verify, ChecksInOrderAndTiers) {
  auto official = keyOf(1), community = keyOf(2), dev = keyOf(3), stranger = keyOf(4);
  plugins::KeyTables tables;
  tables.official["tarvel-official-2026"] = base::Base64Encode(official.public_key);
  tables.community["tarvel-community-2026"] = base::Base64Encode(community.public_key);
  // The dev key is also enrolled under the community key id. The last case shows that such an
  // entry is ignored in favour of the community table.
  plugins::KeyTable devKeys = {{"dev-1", base::Base64Encode(dev.public_key)},
                               {"tarvel-community-2026", base::Base64Encode(dev.public_key)},
                               {"broken", "bm90IDMyIGJ5dGVz"}};
  const std::string mine = ManifestJSON();
  // The id's prefix makes the default publisher com.tarvel, which the official-key cases depend
  // on.
  const std::string tarvel = ManifestJSON("com.tarvel.lights", R"({"kind": "declarative", "target": "LOCAL_PREFERRED"})");
  struct Case {
    std::string name, manifest, keyID;
    base::Ed25519KeyPair key;
    bool local, communityOn;
    std::string want;  // tier, or the error text
  };
  // From the outcomes: community being turned off wins even over a bad signature, and the official
  // key passes with local and community both off. A com.tarvel id is refused for a developer key
  // even when its signature verifies.
  const std::vector<Case> cases = {
      {"developer", mine, "dev-1", dev, true, false, "LOCAL_DEVELOPMENT"},
      {"developer, local off", mine, "dev-1", dev, false, false,
       "untrusted: local plugin development is turned off"},
      {"developer, wrong key", mine, "dev-1", stranger, true, false,
       "bad_signature: the signature does not verify with the enrolled developer key"},
      {"developer key that is not 32 bytes", mine, "broken", dev, true, false,
       "bad_signature: the signature does not verify with the enrolled developer key"},
      {"unknown key", mine, "who", stranger, true, true,
       "untrusted: signed with an unknown key (who); only Tarvel Official, the Tarvel Community Store and "
       "enrolled developer keys are accepted"},
      {"official", tarvel, "tarvel-official-2026", official, false, false, "OFFICIAL"},
      {"official key, other publisher", mine, "tarvel-official-2026", official, true, true,
       "untrusted: Tarvel's official key only signs com.tarvel plugins"},
      {"official id, wrong key", tarvel, "tarvel-official-2026", dev, true, true,
       "bad_signature: the signature does not verify with Tarvel's official key"},
      {"com.tarvel by a developer", tarvel, "dev-1", dev, true, true,
       "untrusted: com.tarvel plugins must be signed by Tarvel"},
      {"community", mine, "tarvel-community-2026", community, true, true, "COMMUNITY"},
      {"community off, even with a bad signature", mine, "tarvel-community-2026", stranger, true, false,
       "untrusted: community plugins are turned off on this Tarvel"},
      {"community, wrong key (the enrolled one of that id is ignored)", mine, "tarvel-community-2026", dev, true,
       true, "bad_signature: the signature does not verify with the community store's key"},
  };
  for (const Case& c : cases) {
    auto p = plugins::Open(buildWith({{"manifest.json", c.manifest}}, c.keyID, c.key));
    ASSERT_TRUE(p.ok()) << c.name << ": " << p.error().message();
    // Tier is set only on success, so each case compares Tier or the error text, never both.
    base::Status s = p->Verify(devKeys, c.local, c.communityOn, tables);
    if (s.ok())
      EXPECT_EQ(p->Tier, c.want) << c.name;
    else
      EXPECT_EQ(s.error().message(), c.want) << c.name;
  }

  // Edits after signing: the identity before the contents, the contents before the
  // signature's form, and the algorithm before everything.
  auto edited = [&](auto change) {
    // Each call builds and opens a fresh package. change() edits only the opened copy, so the
    // signature still covers the original.
    auto p = plugins::Open(buildWith({{"manifest.json", mine}, {"ui/a.json", "{}"}}, "dev-1", dev));
    EXPECT_TRUE(p.ok());
    change(*p);
    base::Status s = p->Verify(devKeys, true, false, tables);
    return s.ok() ? "tier " + p->Tier : s.error().message();
  };
  // A changed version breaks the signed identity, and the message names what was actually signed.
  EXPECT_EQ(edited([](plugins::Package& p) { p.Manifest.Version = "0.2.0"; }),
            "bad_signature: the signature is for demo.plugins.hello 0.1.0 by demo.plugins, not this package");
  // A changed file no longer matches the signed content hash.
  EXPECT_EQ(edited([](plugins::Package& p) { p.Files["ui/a.json"] = "{ }"; }),
            "tampered: the package contents do not match their signature");
  EXPECT_EQ(edited([](plugins::Package& p) {
              // 84 characters plus "==" makes 86, not a multiple of four, so the signature text
              // fails to decode.
              p.Signature->Sig.resize(84);
              p.Signature->Sig += "==";
            }),
            "bad_signature: signature is malformed");
  EXPECT_EQ(edited([](plugins::Package& p) {
              // A well-formed but wrong-length signature together with changed contents yields
              // tampered, so contents are checked before the signature's form.
              p.Signature->Sig = base::Base64Encode(std::string(63, 'a'));
              p.Files["ui/a.json"] = "[]";
            }),
            "tampered: the package contents do not match their signature");
  EXPECT_EQ(edited([](plugins::Package& p) {
              // The content hash is compared exactly, so upper-case hex counts as a mismatch.
              for (char& ch : p.Signature->ContentHash) ch = static_cast<char>(std::toupper(ch));
            }),
            "tampered: the package contents do not match their signature");
  EXPECT_EQ(edited([](plugins::Package& p) { p.Signature->Alg = "ed25519-sha256-listing-v2"; }),
            "bad_signature: signature algorithm \"ed25519-sha256-listing-v2\" is not supported");
  // SignedAt is not one of the five fields of the signed message, so changing it still verifies.
  EXPECT_EQ(edited([](plugins::Package& p) { p.Signature->SignedAt = "2026-02-01T00:00:00Z"; }),
            "tier LOCAL_DEVELOPMENT");
}

TEST(Verify, BuiltinCommunityKey) {
  EXPECT_TRUE(plugins::CommunityKey("tarvel-community-2026").has_value());
  // The built-in community key is 32 bytes, and looking up the official key id returns nothing.
  EXPECT_EQ(plugins::CommunityKey("tarvel-community-2026")->size(), 32u);
  EXPECT_FALSE(plugins::CommunityKey("tarvel-official-2026").has_value());
}

}  // namespace
}  // namespace tarvel::pkgtest
