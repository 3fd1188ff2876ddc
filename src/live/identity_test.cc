/*
 * Tests for Identities cover stable keys, the fields and lookups of one identity, and aliases
 * after a device is re-created or an entity renamed. They also cover the six-step alias limit, the
 * stored file's format, mode and reuse after a restart, read-only use without aliasing, and
 * damaged files. Most tests build a one-lamp home with lampHome and pass it through update, which
 * builds the model and expects exactly one device.
 */
#include "live/identity.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "live/test_support.h"
#include "model/test_home.h"

namespace tarvel::live {
namespace {

using model::testing::Home;

// A light on its own Home Assistant device, registered by "demo" with a unique id.
Home lampHome(const std::string& haDevice, const std::string& entity = "light.desk", const std::string& uid = "42") {
  Home h;
  h.Area("study", "Study").Device(haDevice, "Desk lamp", "Acme", "L1", "study");
  // The unique id makes the entity's stable key registry-based, and the device_class attribute is
  // what fills DeviceClass.
  h.Entity(entity, haDevice, "", uid).State(entity, "on", R"({"device_class":"bulb"})");
  return h;
}

struct Updated {
  bool changed;
  std::string deviceID;  // the one device of the model
};

Updated update(Identities& ids, const Home& h) {
  model::Built built = model::Build(h.snap);
  EXPECT_EQ(built.Devices.size(), 1u);
  // The id stays empty when the model has no device, so a failed expectation does not dereference
  // an empty map.
  std::string id = built.Devices.empty() ? "" : built.Devices.begin()->first;
  return {ids.Update(built, h.snap), id};
}

TEST(Identities, StableKeys) {
  struct Case {
    const char* uniqueID;
    bool registered;
    const char* key;
  };
  // A registered entity with a unique id gets platform:domain:uid; a registered entity without one
  // and an unregistered entity both fall back to the "entity:" form.
  const Case cases[] = {
      {"42", true, "demo:light:42"},
      {"", true, "entity:light.desk"},
      {"", false, "entity:light.desk"},
  };
  for (const Case& c : cases) {
    Home h;
    h.State("light.desk", "on");
    if (c.registered) h.Entity("light.desk", "", "", c.uniqueID);
    EXPECT_EQ(stableKey("light.desk", h.snap), c.key) << c.uniqueID;
  }
}

TEST(Identities, TheIdentityOfADevice) {
  Identities ids("", true);
  Updated u = update(ids, lampHome("ha1"));
  std::shared_ptr<const DeviceIdentity> d = ids.Resolve("light.desk");
  ASSERT_TRUE(d);
  // haDeviceIds and aliases are empty here and omitted by kJsonOmitEmpty, so the expected JSON
  // lacks them.
  EXPECT_EQ(*base::ToJson(*d), R"({"id":")" + u.deviceID +
                                   R"(","name":"Desk lamp","haDeviceId":"ha1","entityIds":["light.desk"],)"
                                   R"("primaryEntity":"light.desk","platform":"demo","areaId":"study","type":"light",)"
                                   R"("deviceClass":"bulb","capabilities":{"power":true},"manufacturer":"Acme",)"
                                   R"("model":"L1","available":true,"source":"ha-device"})");
  EXPECT_EQ(ids.Resolve(u.deviceID)->ID, u.deviceID);
  EXPECT_EQ(ids.Resolve("ha1")->ID, u.deviceID);
  EXPECT_EQ(ids.Failures(), 0);
  // An empty reference and an unknown entity both miss, which takes the failure count from 0 to 2.
  EXPECT_FALSE(ids.Resolve(""));
  EXPECT_FALSE(ids.Resolve("light.nothing"));
  EXPECT_EQ(ids.Failures(), 2);
  // A single Update gives revision 1.
  EXPECT_EQ(ids.Revision(), 1u);
}

TEST(Identities, ARecreatedDeviceAndARenamedEntityKeepAnswering) {
  Identities ids("", true);
  Updated first = update(ids, lampHome("ha1"));
  // The Home Assistant device is made again: a new hub device with the same entity.
  Updated second = update(ids, lampHome("ha2"));
  // The same entity and unique id under a new Home Assistant device yield a new hub device id
  // while the key stays "demo:light:42". The key held by the vanished device turns that device's
  // id into an alias.
  ASSERT_NE(first.deviceID, second.deviceID);
  EXPECT_TRUE(second.changed);
  std::shared_ptr<const DeviceIdentity> d = ids.Resolve(first.deviceID);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->ID, second.deviceID);
  EXPECT_EQ(d->Aliases, std::vector<std::string>{first.deviceID});

  // The entity's id changes on the same device: the old id leads there too.
  update(ids, lampHome("ha2", "light.desk_lamp"));
  // After the rename, light.desk is a stored entity under the same key that is no longer current,
  // so it now leads to the device.
  d = ids.Resolve("light.desk");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->ID, second.deviceID);
  EXPECT_EQ(d->Aliases, (std::vector<std::string>{first.deviceID, "light.desk"}));

  // An alias that names a current entity again is dropped.
  update(ids, lampHome("ha2", "light.desk"));
  // light.desk is current again, so its alias is erased, and the now-stale light.desk_lamp becomes
  // an alias instead; every remaining alias still resolves.
  EXPECT_EQ(ids.Resolve(second.deviceID)->Aliases, (std::vector<std::string>{first.deviceID, "light.desk_lamp"}));
  EXPECT_TRUE(ids.UnresolvedAliases().empty());
}

TEST(Identities, SixAliasStepsAndNoMore) {
  base::TempDir dir = *base::TempDir::Make("identity-");
  Home h = lampHome("ha1");
  std::string device = model::Build(h.snap).Devices.begin()->first;
  // chain(steps) writes x1→x2→…→x<steps>→device; for example, chain(2) gives
  // {"x1":"x2","x2":device} with empty keys and entities.
  auto chain = [&](int steps) {
    std::string aliases;
    for (int i = 1; i <= steps; ++i) {
      std::string to = i == steps ? device : "x" + std::to_string(i + 1);
      aliases += (i > 1 ? "," : "") + std::string("\"x") + std::to_string(i) + "\":\"" + to + "\"";
    }
    return R"({"version":1,"aliases":{)" + aliases + R"(},"keys":{},"entities":{}})";
  };
  for (int steps : {6, 7}) {
    std::string path = dir.Join("identity-" + std::to_string(steps) + ".json");
    ASSERT_TRUE(base::WriteFileAtomic(path, chain(steps)).ok());
    Identities ids(path, true);
    ids.Update(model::Build(h.snap), h.snap);
    // Six hops resolve with no failure; seven run past kMaxAliasSteps and count exactly one
    // failure.
    EXPECT_EQ(static_cast<bool>(ids.Resolve("x1")), steps == 6) << steps;
    EXPECT_EQ(ids.Failures(), steps == 6 ? 0 : 1) << steps;
  }
}

TEST(Identities, TheFileIsIndentedByOneSpaceAndPrivate) {
  base::TempDir dir = *base::TempDir::Make("identity-");
  std::string path = dir.Join("identity.json");
  {
    Identities ids(path, true);
    EXPECT_TRUE(update(ids, lampHome("ha1")).changed);
    // The same home again changes nothing in the document, so the file is not rewritten.
    EXPECT_FALSE(update(ids, lampHome("ha1")).changed) << "nothing new, nothing written";
  }
  std::string text = *base::ReadFile(path);
  // The first 16 characters pin both the one-space indent and the version field.
  EXPECT_EQ(text.substr(0, 16), "{\n \"version\": 1,");
  EXPECT_NE(text.find("\n \"keys\": {\n  \"demo:light:42\": \""), std::string::npos) << text;
  // The file is readable and writable by its owner only.
  EXPECT_EQ(base::Stat(path)->mode, 0600u);

  // A restart remembers the key: the re-created device still answers to the old id.
  Identities again(path, true);
  // The old device id can be reached only through the key stored by the first instance.
  std::string old = model::Build(lampHome("ha1").snap).Devices.begin()->first;
  Updated u = update(again, lampHome("ha2"));
  EXPECT_EQ(again.Resolve(old)->ID, u.deviceID);
}

TEST(Identities, WithoutAliasingTheFileIsReadButNeverWritten) {
  base::TempDir dir = *base::TempDir::Make("identity-");
  std::string path = dir.Join("identity.json");
  const std::string stored = R"({"version":1,"aliases":{"old-id":"DEVICE"},"keys":{},"entities":{}})";
  std::string device = model::Build(lampHome("ha1").snap).Devices.begin()->first;
  std::string doc = stored;
  // The six letters DEVICE are replaced with the ha1 home's device id.
  doc.replace(doc.find("DEVICE"), 6, device);
  ASSERT_TRUE(base::WriteFileAtomic(path, doc).ok());

  Identities ids(path, false);
  // Without aliasing, Update neither changes the document nor writes, so the file bytes stay
  // identical.
  EXPECT_FALSE(update(ids, lampHome("ha2")).changed);
  EXPECT_EQ(*base::ReadFile(path), doc);
  EXPECT_FALSE(ids.Resolve("old-id")) << "no alias is followed";
  // The ha2 home builds a different device, and the ha1 device id is neither current nor
  // redirected.
  EXPECT_FALSE(ids.Resolve(device)) << "the old device is gone";

  // The alias list of an identity still shows what is stored.
  Identities same(path, false);
  update(same, lampHome("ha1"));
  // Alias lists are filled from the stored document even with aliasing off.
  EXPECT_EQ(same.Resolve(device)->Aliases, std::vector<std::string>{"old-id"});
}

TEST(Identities, AnUnreadableFileIsSetAsideAndTheIdentitiesStartEmpty) {
  // The four bodies are: not JSON, a wrong version, a missing version that decodes as 0, and a
  // JSON array.
  const char* bodies[] = {"not json at all", R"({"version":2,"aliases":{"a":"b"}})", R"({"aliases":{}})", "[1]"};
  for (const char* body : bodies) {
    base::TempDir dir = *base::TempDir::Make("identity-");
    std::string path = dir.Join("identity.json");
    ASSERT_TRUE(base::WriteFileAtomic(path, body).ok());
    Identities ids(path, true);
    EXPECT_FALSE(base::Exists(path)) << body;
    std::vector<base::DirEntry> entries = *base::ReadDir(dir.path());
    ASSERT_EQ(entries.size(), 1u) << body;
    // The set-aside copy is the only file left; its name starts with "identity.json.damaged-" and
    // it keeps the original body.
    EXPECT_EQ(entries[0].name.rfind("identity.json.damaged-", 0), 0u) << entries[0].name;
    EXPECT_EQ(*base::ReadFile(dir.Join(entries[0].name)), body);
    EXPECT_TRUE(ids.All().empty());
    EXPECT_TRUE(ids.Persistent());
    EXPECT_TRUE(update(ids, lampHome("ha1")).changed);
    EXPECT_TRUE(base::Exists(path)) << "a fresh file once the damaged one is safe";
  }
}

TEST(Identities, ADamagedFileThatCannotBeSetAsideIsNeverWritten) {
  base::TempDir dir = *base::TempDir::Make("identity-");
  ASSERT_TRUE(base::MkdirAll(dir.Join("data"), 0700).ok());
  std::string path = dir.Join("data/identity.json");
  ASSERT_TRUE(base::WriteFileAtomic(path, "{broken").ok());
  std::unique_ptr<Identities> ids;
  {
    // The lock keeps the directory from taking the set-aside copy while the constructor runs; the
    // test is skipped where no lock can be made.
    testing::LockedDir locked(dir.Join("data"));
    if (!locked.ok()) GTEST_SKIP() << "cannot lock a directory here";
    ids = std::make_unique<Identities>(path, true);
  }
  // The directory is writable again, yet the damaged file stays as it is.
  EXPECT_FALSE(ids->Persistent());
  // Updates still report changes in memory even though nothing is written.
  EXPECT_TRUE(update(*ids, lampHome("ha1")).changed);
  EXPECT_TRUE(ids->Resolve("light.desk")) << "the identities work in memory";
  EXPECT_EQ(*base::ReadFile(path), "{broken");
  EXPECT_EQ(base::ReadDir(dir.Join("data"))->size(), 1u);
}

}  // namespace
}  // namespace tarvel::live
