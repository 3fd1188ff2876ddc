/*
 * Tests for plugin installation, run on the RuntimeTest fixture, whose open() gives a Manager over
 * a scratch plugin directory. They cover enrolling and removing developer keys, installing a
 * package signed with a developer key, the refusals that come before any file is written, the
 * clean-up after a package cannot be stored, where unpacking may write, and how a plugin's storage
 * reaches its manifest's schema. The tests check results through the manager and also through
 * files it leaves on disk, such as state.json, the stored package and the unpacked tree.
 */
#include "plugins/install.h"

#include <gtest/gtest.h>

#include "plugins/runtime_fixture.h"

namespace tarvel::plugins {
namespace {

using testing::devPublicKey;
using testing::manifestJSON;
using testing::RuntimeTest;
using testing::signedPackage;

constexpr const char kID[] = "demo.plugins.hello";
// A manifest fragment spliced into manifestJSON. It declares two required permissions and three
// optional ones, chosen so that one optional permission is granted, one needs experimental actions
// and one is never given.
constexpr const char kPerms[] =
    R"("network": {"lan": true},
  "permissions": {"required": ["device.read", "network.lan"], "optional": ["presence.read", "network.control", "storage.admin"]},)";

using InstallTest = RuntimeTest;

// Each refused case breaks one rule: an upper-case first letter, a digit first, 41 characters, an
// empty id, a dot, the official key id, a key of 31 bytes, the same 32 bytes in Base64RawEncode's
// form, and text that is not base64.
TEST_F(InstallTest, DeveloperKeys) {
  auto m = open();
  const std::string key = devPublicKey();
  struct Case {
    std::string id, key, err;
  } refused[] = {
      {"Abc", key, "key id must be a short name and not an official key id"},
      {"1ab", key, "key id must be a short name and not an official key id"},
      {"a" + std::string(40, 'b'), key, "key id must be a short name and not an official key id"},
      {"", key, "key id must be a short name and not an official key id"},
      {"a.b", key, "key id must be a short name and not an official key id"},
      {std::string(kOfficialKeyID), key, "key id must be a short name and not an official key id"},
      {"lab-key", base::Base64Encode(std::string(31, 'k')), "public key must be a base64 ed25519 key"},
      {"lab-key", base::Base64RawEncode(std::string(32, 'k')), "public key must be a base64 ed25519 key"},
      {"lab-key", "not base64!", "public key must be a base64 ed25519 key"},
  };
  // Every refusal must fail with its exact message, and the id labels the failing case.
  for (const Case& c : refused) {
    base::Status st = m->EnrollDevKey(c.id, c.key);
    ASSERT_FALSE(st.ok()) << c.id;
    EXPECT_EQ(st.error().message(), c.err) << c.id;
  }
  // A hyphen counts as an underscore and is kept; 40 characters are enough; a second
  // key under an id replaces the first.
  EXPECT_TRUE(m->EnrollDevKey("lab-key", base::Base64Encode(std::string(32, 'a'))).ok());
  EXPECT_TRUE(m->EnrollDevKey("lab-key", base::Base64Encode(std::string(32, 'b'))).ok());
  // One lower-case letter followed by 39 upper-case letters is 40 characters, the most
  // shortKeyName accepts.
  EXPECT_TRUE(m->EnrollDevKey("a" + std::string(39, 'B'), key).ok());
  std::map<std::string, std::string> keys = m->DevKeys();
  // Three keys: lab-key, the 40-character id, and testing::kDevKeyID, which the fixture enrolls
  // and which is removed below.
  EXPECT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys["lab-key"], base::Base64Encode(std::string(32, 'b')));
  EXPECT_TRUE(m->UnenrollDevKey("lab-key"));
  EXPECT_FALSE(m->UnenrollDevKey("lab-key"));

  // Enrolling needs local development; removing does not.
  m->SetFlags(Flags{});
  EXPECT_EQ(m->EnrollDevKey("other", key).error().message(), "local plugin development is turned off");
  EXPECT_TRUE(m->UnenrollDevKey(testing::kDevKeyID));
}

TEST_F(InstallTest, ADeveloperPackageInstallsAsLocalDevelopment) {
  auto m = open();
  // The package is signed with the fixture's developer key, so Verify gives it the
  // local-development tier.
  const std::string bytes = signedPackage(manifestJSON(kID, testing::kDeclarative, kPerms));
  InstallOptions o;
  o.Source = "STORE_INSTALLED";
  o.ApproveRequired = true;
  // All three optional permissions are requested, so both silent drops in Install are exercised.
  o.GrantOptional = {"presence.read", "network.control", "storage.admin"};
  InstallResult r = m->Install(base::Context::Background(), bytes, o);
  ASSERT_TRUE(r.Status.ok()) << r.Status.Text();
  EXPECT_EQ(r.Record.Tier, "LOCAL_DEVELOPMENT");
  EXPECT_EQ(r.Record.Source, "LOCAL_DEV") << "whatever the caller said";
  EXPECT_EQ(r.Record.State, "INSTALLED");
  EXPECT_EQ(r.Record.Health, "stopped");
  // network.control needs experimental actions and storage.admin is never given: both
  // are left out without a word.
  EXPECT_EQ(r.Record.Granted, (std::vector<std::string>{"device.read", "network.lan", "presence.read"}));
  EXPECT_EQ(*m->Get(kID), r.Record);

  // state.json is read from disk, not through the manager, to show that the journal entry was
  // cleared and the record was saved in the same write.
  StateDoc doc = base::DecodeJsonAs<StateDoc>(*base::ReadFile(dir() + "/state.json")).value();
  EXPECT_TRUE(doc.Journal.empty());
  EXPECT_EQ(doc.Plugins.at(kID).State, "INSTALLED") << "the first saved state of a new plugin";
  // Install stores the package with mode 0600.
  EXPECT_EQ(base::Stat(packagePath(dir(), kID, "1.0.0"))->mode, 0600u);
  EXPECT_EQ(*base::ReadFile(packagePath(dir(), kID, "1.0.0")), bytes);
  ASSERT_FALSE(m->Logs(kID).empty());
  EXPECT_EQ(m->Logs(kID).back().Message, "installed (LOCAL_DEVELOPMENT, LOCAL_DEV)");

  // A second install of the same id is refused under the lifecycle lock and leaves the first
  // record as it was.
  InstallResult again = m->Install(base::Context::Background(), bytes, o);
  ASSERT_NE(again.Status.refusal(), nullptr);
  EXPECT_EQ(again.Status.Text(), "exists: demo.plugins.hello is already installed (update it instead)");
  EXPECT_TRUE(again.Record.ID.empty());
  EXPECT_EQ(m->Get(kID)->Granted, r.Record.Granted) << "the first install stays";

  // The same package once local development is off.
  m->SetFlags(Flags{});
  // With local development off, Check alone already refuses the developer-signed package, with a
  // message that begins "untrusted: ".
  CheckResult checked = m->Check(bytes);
  ASSERT_NE(checked.Status.refusal(), nullptr);
  EXPECT_EQ(checked.Status.refusal()->Code, "package");
  EXPECT_EQ(checked.Status.refusal()->Message.rfind("untrusted: ", 0), 0u) << checked.Status.Text();
}

TEST_F(InstallTest, RefusalsBeforeAnythingIsWritten) {
  auto m = open();
  const std::string bytes = signedPackage(manifestJSON(kID, testing::kDeclarative, kPerms));
  // approved() is a fixture helper. Each variant adds exactly one fault to options that pass the
  // review.
  InstallOptions notOptional = approved(), badSetting = approved();
  notOptional.GrantOptional = {"device.control"};
  badSetting.Settings = {{"nope", base::Json(1)}};
  struct Case {
    InstallOptions options;
    std::string text;
    std::vector<std::string> perms;
  } cases[] = {
      {{}, "permission_review: the required permissions must be reviewed and accepted", {"device.read", "network.lan"}},
      {notOptional, "permission_review: device.control is not an optional permission of this plugin", {}},
      {badSetting, R"(configuration: setting "nope" does not exist)", {}},
  };
  for (const Case& c : cases) {
    InstallResult r = m->Install(base::Context::Background(), bytes, c.options);
    ASSERT_NE(r.Status.refusal(), nullptr) << c.text;
    EXPECT_EQ(r.Status.Text(), c.text);
    EXPECT_EQ(r.Status.refusal()->Perms, c.perms) << c.text;
  }
  // Bytes that are not a package fail in Check with the package code.
  InstallResult junk = m->Install(base::Context::Background(), "not a package", {});
  EXPECT_EQ(junk.Status.refusal()->Code, "package");
  // Only PluginPlatform is turned off here, so the refusal comes from the first check in Install.
  Flags off = devFlags();
  off.PluginPlatform = false;
  m->SetFlags(off);
  EXPECT_EQ(m->Install(base::Context::Background(), bytes, approved()).Status.Text(),
            "flag: the plugin platform is turned off");
  // None of the refusals above may have created the package or unpacked directories.
  EXPECT_FALSE(base::Exists(dir() + "/packages"));
  EXPECT_FALSE(base::Exists(dir() + "/unpacked"));
  EXPECT_TRUE(m->List().empty());
}

TEST_F(InstallTest, AFailedStoreLeavesNoTraceOfThePlugin) {
  auto m = open();
  // A file where the plugin's package directory belongs: the package cannot be stored.
  ASSERT_TRUE(base::WriteFileAtomic(dir() + "/packages/" + kID, "in the way").ok());
  InstallResult r = m->Install(base::Context::Background(), testing::processPackage(kID), approved());
  ASSERT_NE(r.Status.refusal(), nullptr);
  EXPECT_EQ(r.Status.refusal()->Code, "package");
  EXPECT_EQ(r.Status.refusal()->Message.rfind("could not store the package: ", 0), 0u) << r.Status.Text();
  // cleanUp has removed the blocking file, since removePluginFiles removes packages/ID whole, and
  // has dropped the journal entry.
  EXPECT_FALSE(base::Exists(dir() + "/packages/" + kID));
  EXPECT_FALSE(base::Exists(dir() + "/unpacked/" + kID));
  EXPECT_FALSE(m->Get(kID));
  StateDoc doc = base::DecodeJsonAs<StateDoc>(*base::ReadFile(dir() + "/state.json")).value();
  EXPECT_TRUE(doc.Journal.empty());
  EXPECT_TRUE(doc.Plugins.empty());
}

TEST_F(InstallTest, UnpackWritesOnlyRuntimeFilesInsideItsDirectory) {
  // This test calls unpack directly on an opened package, with no manager.
  auto opened = Open(testing::processPackage(kID));
  ASSERT_TRUE(opened.ok());
  Package p = std::move(opened).value();
  ASSERT_TRUE(unpack(dir(), p).ok());
  const std::string target = unpackedDir(dir(), kID, "1.0.0");
  const std::string exe = target + "/runtime/" + base::HostPlatform() + "/plugin";
  EXPECT_EQ(base::Stat(exe)->mode, 0700u);
  EXPECT_EQ(base::Stat(target + "/runtime")->mode, 0700u);
  // manifest.json is outside runtime/, so it is not unpacked.
  EXPECT_FALSE(base::Exists(target + "/manifest.json"));

  // A path that climbs out (which the package reader never lets through) stops the
  // unpack; the clean-up then leaves nothing of the plugin.
  p.Files["runtime/../../evil"] = "x";
  base::Status st = unpack(dir(), p);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "unsafe path runtime/../../evil");
  EXPECT_FALSE(base::Exists(dir() + "/unpacked/" + kID + "/evil"));
  removePluginFiles(dir(), kID);
  EXPECT_FALSE(base::Exists(dir() + "/unpacked/" + kID));
  EXPECT_FALSE(base::Exists(dir() + "/packages/" + kID));
}

TEST_F(InstallTest, StorageComesToTheManifestsSchema) {
  auto m = open();
  // A manifest fragment that asks for schema 3, above the default of 1, so Install takes its
  // migration step.
  const std::string schema3 = R"("storage": {"schemaVersion": 3},)";
  // No migrations at all: an empty store is stamped with the new version.
  install(*m, signedPackage(manifestJSON(kID, testing::kDeclarative, schema3)), false);
  EXPECT_EQ(Storage(dir(), kID, kDefaultStorageQuota).SchemaVersion(), 3);

  // A store that already holds data and cannot be migrated keeps its version, and the
  // plugin's log says why.
  const std::string other = "demo.plugins.kept";
  // A value is written before install, so the store is no longer empty when Install tries to stamp
  // it.
  Storage kept(dir(), other, kDefaultStorageQuota);
  ASSERT_TRUE(kept.Set("k", "1").ok());
  install(*m, signedPackage(manifestJSON(other, testing::kDeclarative, schema3)), false);
  Storage reread(dir(), other, kDefaultStorageQuota);
  EXPECT_EQ(reread.SchemaVersion(), 1);
  EXPECT_EQ(reread.Get("k")->value_or(""), "1");
  bool warned = false;
  // The warning must name the version the store kept and the migration error.
  for (const LogEntry& e : m->Logs(other))
    warned = warned || (e.Level == "warn" && e.Message == "storage kept at schema 1: migrations end at schema 1, not 3");
  EXPECT_TRUE(warned);
}

}  // namespace
}  // namespace tarvel::plugins
