/*
 * Tests Validate as a whole and the rule groups of validate.cc: identity, runtime, extensions and
 * permissions, events and network, and settings. Each rule case loads a fixture, makes one change
 * and expects exactly the listed problems in byte order, so the fixtures must first pass
 * untouched. Two tests look beyond the rules: one checks the joined error text of an empty
 * manifest, and one checks the localization default that Validate writes back into the manifest.
 */
#include "plugins/validate.h"

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarvel::plugins {
namespace {

using ::testing::ElementsAreArray;
using Problems = std::vector<std::string>;

// Reads a manifest from the source tree's testdata as raw bytes.
std::string readFixture(const std::string& name) {
  std::ifstream in(std::string(TARVEL_SOURCE_DIR) + "/src/plugins/testdata/manifest/" + name,
                   std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A decoding failure is recorded without stopping the test, and an empty Manifest lets the caller
// carry on.
Manifest fixture(const std::string& name) {
  auto m = DecodeManifest(readFixture(name));
  EXPECT_TRUE(m.ok()) << name << ": " << m.error().message();
  return m.ok() ? std::move(m).value() : Manifest{};
}

Problems problemsOf(Manifest& m) {
  auto err = Validate(m);
  return err ? err->Problems : Problems{};
}

Text en(std::string s) { return Text{{{"en", std::move(s)}}}; }

// Every rule case starts from one of these fixtures, so a failure here explains failures
// elsewhere.
TEST(Validate, FixturesPass) {
  for (const char* name : {"full.json", "minimal.json", "wasm.json"}) {
    Manifest m = fixture(name);
    EXPECT_THAT(problemsOf(m), ElementsAreArray(Problems{})) << name;
  }
}

TEST(Validate, EmptyManifest) {
  auto m = DecodeManifest("{}");
  ASSERT_TRUE(m.ok());
  auto err = Validate(*m);
  ASSERT_TRUE(err.has_value());
  // Error() puts "invalid manifest: " before the sorted problems joined by "; ". Empty optional
  // parts such as storage, views and dependencies add nothing.
  EXPECT_EQ(err->Error(),
            "invalid manifest: "
            "category \"\" is not a Store category; "
            "dataDisclosure.internet must be none, optional or required; "
            "description.en is required (at most 600 characters); "
            "extensions must list at least one extension type; "
            "id \"\" must be a reverse-domain name such as demo.plugins.room-status; "
            "manifestVersion 0 is not supported (this Tarvel reads 1); "
            "name.en is required (at most 60 characters); "
            "publisher \"\" must be the id's reverse-domain prefix; "
            "runtime.kind must be declarative, process or wasm; "
            "runtime.target must be LOCAL_REQUIRED, LOCAL_PREFERRED, CLOUD_ALLOWED or CLIENT_ONLY; "
            "tarvel.pluginApi: \"\" must be major.minor (this Tarvel serves 0.1); "
            "version: \"\" is not major.minor.patch");
  // The default is written even though validation failed.
  EXPECT_EQ(m->Localization.Default, "en");
}

TEST(Validate, SetsLocalizationDefault) {
  Manifest ok = fixture("minimal.json");
  // minimal.json leaves the default empty, and a pass writes "en" into it. A default that is
  // already set, such as "zh", is kept as given.
  ASSERT_EQ(ok.Localization.Default, "");
  EXPECT_FALSE(Validate(ok).has_value());
  EXPECT_EQ(ok.Localization.Default, "en");

  Manifest zh = fixture("minimal.json");
  zh.Localization.Default = "zh";
  EXPECT_FALSE(Validate(zh).has_value());
  EXPECT_EQ(zh.Localization.Default, "zh");
}

struct RuleCase {
  std::string name;
  std::string fixture;
  std::function<void(Manifest&)> change;
  Problems want;  // in byte order
};

void runCases(const std::vector<RuleCase>& cases) {
  for (const auto& c : cases) {
    // Each case loads a fresh fixture, so changes never carry over.
    Manifest m = fixture(c.fixture);
    c.change(m);
    EXPECT_THAT(problemsOf(m), ElementsAreArray(c.want)) << c.name;
  }
}

TEST(Validate, IdentityNamesAndReservedWords) {
  runCases({
      {"manifest version", "full.json", [](Manifest& m) { m.ManifestVersion = 2; },
       {"manifestVersion 2 is not supported (this Tarvel reads 1)"}},
      {"id of 101 bytes", "full.json",
       [](Manifest& m) { m.ID = "demo.plugins." + std::string(88, 'a'); },
       {"id \"demo.plugins." + std::string(88, 'a') +
        "\" must be a reverse-domain name such as demo.plugins.room-status"}},
      {"id of 100 bytes", "full.json", [](Manifest& m) { m.ID = "demo.plugins." + std::string(87, 'a'); },
       {}},
      {"id of two labels", "full.json", [](Manifest& m) { m.ID = "demo.plugins"; },
       {"id \"demo.plugins\" must be a reverse-domain name such as demo.plugins.room-status"}},
      {"id of six labels", "full.json", [](Manifest& m) { m.ID = "demo.plugins.a.b.c.d"; },
       {"id \"demo.plugins.a.b.c.d\" must be a reverse-domain name such as demo.plugins.room-status"}},
      {"publisher prefix", "full.json",
       [](Manifest& m) {
         // The publisher must be the id's leading labels: "com.acme" for "com.acme.thing" passes,
         // and "com.acmex" below does not.
         m.ID = "com.acme.thing";
         m.Publisher = "com.acme";
       },
       {}},
      {"publisher not a prefix", "full.json",
       [](Manifest& m) {
         m.ID = "com.acme.thing";
         m.Publisher = "com.acmex";
       },
       {"publisher \"com.acmex\" must be the id's reverse-domain prefix"}},
      {"publisher with a capital", "full.json", [](Manifest& m) { m.Publisher = "Demo.plugins"; },
       {"publisher \"Demo.plugins\" must be the id's reverse-domain prefix"}},
      {"publisher tested by pattern only when the id is invalid", "full.json",
       [](Manifest& m) {
         // With an invalid id there is no prefix to compare, so "other.pub" passes on its pattern
         // alone and only the id is reported.
         m.ID = "x";
         m.Publisher = "other.pub";
       },
       {"id \"x\" must be a reverse-domain name such as demo.plugins.room-status"}},
      {"version", "full.json", [](Manifest& m) { m.Version = "1.2"; },
       {"version: \"1.2\" is not major.minor.patch"}},
      {"name of 60 bytes", "full.json", [](Manifest& m) { m.Name = en(std::string(60, 'a')); }, {}},
      {"name of 21 Chinese characters", "full.json",
       [](Manifest& m) {
         // "房" is 3 bytes in UTF-8, so 21 of them make 63 bytes. These are refused while 60 ASCII
         // letters pass, so the 60 in the message counts bytes.
         std::string s;
         for (int i = 0; i < 21; i++) s += "房";
         m.Name = en(s);
       },
       {"name.en is required (at most 60 characters)"}},
      {"empty English name is present", "full.json", [](Manifest& m) { m.Name = en(""); }, {}},
      {"name without English", "full.json", [](Manifest& m) { m.Name.entries.erase("en"); },
       {"name.en is required (at most 60 characters)"}},
      {"description of 601 bytes", "full.json",
       [](Manifest& m) { m.Description = en(std::string(601, 'd')); },
       {"description.en is required (at most 600 characters)"}},
      {"official category", "full.json", [](Manifest& m) { m.Category = "official"; },
       {"category \"official\" is for Tarvel's own plugins: pick the category that describes "
        "what yours does"}},
      {"official-sounding English name", "full.json",
       [](Manifest& m) { m.Name = en("Tarvel Official Tools"); },
       {"name \"Tarvel Official Tools\" reads as an official Tarvel plugin: name it as your own"}},
      {"official-sounding names in both languages", "full.json",
       [](Manifest& m) {
         // Each language's name is judged on its own, and both capitalisations are reported.
         // "Tarvel Rooms" below passes, so the brand alone does not trigger the rule.
         m.Name = en("TARVEL OFFICIAL");
         m.Name.entries["zh"] = "塔朗官方工具";
       },
       {"name \"TARVEL OFFICIAL\" reads as an official Tarvel plugin: name it as your own",
        "name \"塔朗官方工具\" reads as an official Tarvel plugin: name it as your own"}},
      {"brand alone is fine", "full.json", [](Manifest& m) { m.Name = en("Tarvel Rooms"); }, {}},
      {"unknown start-up class", "full.json", [](Manifest& m) { m.Runtime.Startup = "fast"; },
       {"runtime.startup must be one of critical, interactive, background, low"}},
      {"critical start-up", "full.json", [](Manifest& m) { m.Runtime.Startup = "critical"; },
       {"runtime.startup \"critical\" is for Tarvel's own network and safety plugins: use "
        "interactive, background or low"}},
      {"unknown category", "full.json", [](Manifest& m) { m.Category = "rooms"; },
       {"category \"rooms\" is not a Store category"}},
      {"minimum version", "full.json", [](Manifest& m) { m.Tarvel.MinimumVersion = "1.0"; },
       {"tarvel.minimumVersion: \"1.0\" is not major.minor.patch"}},
      {"plugin API", "full.json", [](Manifest& m) { m.Tarvel.PluginAPI = "1"; },
       {"tarvel.pluginApi: \"1\" must be major.minor (this Tarvel serves 0.1)"}},
      {"newer plugin API still reads", "full.json", [](Manifest& m) { m.Tarvel.PluginAPI = "0.9"; },
       {}},
  });
}

TEST(Validate, Runtime) {
  // All five limits share one problem text, so three faults at once still give a single entry.
  const std::string limits =
      "runtime.limits out of range (memory ≤1024 MB, cpu ≤86400 s, calls ≤6000/min, actions "
      "≤120/min, open files ≤4096)";
  // "bin/run" fails on its directory and "Run" on its capital. Of the listed platforms only
  // linux-amd64 is supported. CLIENT_ONLY is refused for code but allowed for a declarative
  // plugin.
  runCases({
      {"process entry with a directory", "full.json", [](Manifest& m) { m.Runtime.Entry = "bin/run"; },
       {"runtime.entry must be a file name (the executable under runtime/<os>-<arch>/)"}},
      {"process entry with a capital", "full.json", [](Manifest& m) { m.Runtime.Entry = "Run"; },
       {"runtime.entry must be a file name (the executable under runtime/<os>-<arch>/)"}},
      {"process without platforms", "full.json", [](Manifest& m) { m.Runtime.Platforms.clear(); },
       {"runtime.platforms must list the os-arch pairs shipped"}},
      {"unsupported platforms", "full.json",
       [](Manifest& m) { m.Runtime.Platforms = {"windows-amd64", "linux-amd64", "plan9-386"}; },
       {"runtime.platforms: \"plan9-386\" is not supported",
        "runtime.platforms: \"windows-amd64\" is not supported"}},
      {"wasm entry and platforms", "wasm.json",
       [](Manifest& m) {
         // A wasm entry must end in ".wasm" and have no directory, and any platform list is
         // refused.
         m.Runtime.Entry = "guard";
         m.Runtime.Platforms = {"linux-amd64"};
       },
       {"a wasm plugin runs everywhere: runtime.platforms is only for process plugins",
        "runtime.entry must be a .wasm file name (the module under runtime/)"}},
      {"wasm entry in a directory", "wasm.json", [](Manifest& m) { m.Runtime.Entry = "x/guard.wasm"; },
       {"runtime.entry must be a .wasm file name (the module under runtime/)"}},
      {"declarative with an executable", "minimal.json", [](Manifest& m) { m.Runtime.Entry = "run"; },
       {"a declarative plugin has no executable"}},
      {"unknown kind", "minimal.json", [](Manifest& m) { m.Runtime.Kind = "docker"; },
       {"runtime.kind must be declarative, process or wasm"}},
      {"unknown target", "minimal.json", [](Manifest& m) { m.Runtime.Target = "EDGE"; },
       {"runtime.target must be LOCAL_REQUIRED, LOCAL_PREFERRED, CLOUD_ALLOWED or CLIENT_ONLY"}},
      {"client-only code", "wasm.json", [](Manifest& m) { m.Runtime.Target = "CLIENT_ONLY"; },
       {"a CLIENT_ONLY plugin cannot ship code for the server"}},
      {"client-only declarative", "minimal.json", [](Manifest& m) { m.Runtime.Target = "CLIENT_ONLY"; },
       {}},
      {"negative memory", "full.json", [](Manifest& m) { m.Runtime.Limits.MemoryMB = -1; }, {limits}},
      {"several limits out of range", "full.json",
       [](Manifest& m) {
         m.Runtime.Limits.MemoryMB = 1025;
         m.Runtime.Limits.OpenFiles = 4097;
         m.Runtime.Limits.ActionsPerMin = 121;
       },
       {limits}},
      {"limits at their maximum", "full.json",
       [](Manifest& m) {
         // Each value equals a bound named in the message above, and none of them is reported.
         m.Runtime.Limits = {1024, 86400, 6000, 120, 4096};
       },
       {}},
  });
}

// "ui" passes while "UI" and "widgets" fail. A close unknown permission, even one differing only
// in case, gets a suggestion; a far one gets a pointer to the docs. An unknown id listed twice is
// reported once per listing and once more as a duplicate.
TEST(Validate, ExtensionsAndPermissions) {
  runCases({
      {"no extensions", "minimal.json", [](Manifest& m) { m.Extensions.clear(); },
       {"extensions must list at least one extension type"}},
      {"unknown extensions", "minimal.json", [](Manifest& m) { m.Extensions = {"ui", "widgets", "UI"}; },
       {"extension \"UI\" is unknown", "extension \"widgets\" is unknown"}},
      {"misspelt permission", "minimal.json",
       [](Manifest& m) { m.Permissions.Required = {"device.contrl"}; },
       {"permission \"device.contrl\" is unknown (did you mean \"device.control\"?)"}},
      {"permission in another case", "minimal.json",
       [](Manifest& m) { m.Permissions.Optional = {"Device.Control"}; },
       {"permission \"Device.Control\" is unknown (did you mean \"device.control\"?)"}},
      {"permission far from all", "minimal.json",
       [](Manifest& m) { m.Permissions.Required = {"qqqqqqqqqqqqqqqqqqq"}; },
       {"permission \"qqqqqqqqqqqqqqqqqqq\" is unknown (see docs/developers/permissions.md)"}},
      {"required and optional", "full.json", [](Manifest& m) { m.Permissions.Optional.push_back("device.read"); },
       {"permission \"device.read\" listed twice"}},
      {"unknown listed twice", "minimal.json",
       [](Manifest& m) { m.Permissions.Required = {"qqqqqqqqqqqqqqqqqqq", "qqqqqqqqqqqqqqqqqqq"}; },
       {"permission \"qqqqqqqqqqqqqqqqqqq\" is unknown (see docs/developers/permissions.md)",
        "permission \"qqqqqqqqqqqqqqqqqqq\" is unknown (see docs/developers/permissions.md)",
        "permission \"qqqqqqqqqqqqqqqqqqq\" listed twice"}},
      {"optional-only as required", "full.json",
       [](Manifest& m) {
         // family.policy.propose may only be optional. "family" is added to the categories so that
         // the disclosure rule stays quiet and the one problem comes from the permission rule.
         m.Permissions.Required.push_back("family.policy.propose");
         m.Disclosure.Categories.push_back("family");
       },
       {"permission \"family.policy.propose\" may only be optional (the owner turns it on)"}},
      {"optional-only as optional", "full.json",
       [](Manifest& m) {
         m.Permissions.Optional.push_back("family.policy.propose");
         m.Disclosure.Categories.push_back("family");
       },
       {}},
  });
}

TEST(Validate, EventsAndNetwork) {
  runCases({
      {"unknown event classes", "full.json", [](Manifest& m) { m.Events = {"weather", "door", "Door"}; },
       {"event class \"Door\" is unknown", "event class \"weather\" is unknown"}},
      {"events without the permission", "full.json",
       [](Manifest& m) { std::erase(m.Permissions.Required, "events.subscribe"); },
       {"subscribing to events needs the events.subscribe permission"}},
      {"domains that are not host names", "wasm.json",
       [](Manifest& m) {
         // "Example.com" fails on its capital, "localhost" on having one label, and
         // "a-.example.com" on a label ending in "-". The URL also fails, and so does a name of
         // 254 bytes, one over 253. The long value is quoted only to its first 200 bytes, with the
         // ellipsis after the closing quote.
         m.Network.Domains = {"Example.com", "localhost", "api.example.com", "a-.example.com",
                              "https://x.example.com", std::string(250, 'a') + ".com"};
       },
       {"network.domains: \"Example.com\" must be a plain host name",
        "network.domains: \"a-.example.com\" must be a plain host name",
        // A value from outside is quoted at most 200 bytes long.
        "network.domains: \"" + std::string(200, 'a') + "\"\u2026 must be a plain host name",
        "network.domains: \"https://x.example.com\" must be a plain host name",
        "network.domains: \"localhost\" must be a plain host name"}},
      {"domains without any network permission", "wasm.json",
       [](Manifest& m) { m.Permissions.Required = {"network.status.read"}; },
       {"Internet domains need the network.outbound permission",
        "network access needs network.outbound (Internet) or network.lan (home network)"}},
      {"home network without its permission", "full.json",
       [](Manifest& m) { std::erase(m.Permissions.Required, "network.lan"); },
       {"network access needs network.outbound (Internet) or network.lan (home network)",
        "network.lan access needs the network.lan permission"}},
      {"home network with only outbound", "full.json",
       [](Manifest& m) {
         // network.outbound does not stand in for network.lan.
         std::erase(m.Permissions.Required, "network.lan");
         m.Permissions.Required.push_back("network.outbound");
       },
       {"network.lan access needs the network.lan permission"}},
      {"home network from a plugin that is not local", "full.json",
       [](Manifest& m) { m.Runtime.Target = "LOCAL_PREFERRED"; },
       {"a plugin that talks to the home network must be LOCAL_REQUIRED"}},
  });
}

// Turning off Network.LAN while the permission stays declared still reports the host setting, so
// that rule reads the flag and not only the permission.
TEST(Validate, Settings) {
  runCases({
      {"repeated and malformed keys", "full.json",
       [](Manifest& m) {
         // The messages show that Settings[0] is router and Settings[1] is mode. Renaming mode to
         // "router" makes it a repeat, and only the repeat is reported, beside "Interval" for its
         // capital.
         m.Settings[1].Key = "router";
         m.Settings[2].Key = "Interval";
       },
       {"setting key \"Interval\" must be unique, camelCase",
        "setting key \"router\" must be unique, camelCase"}},
      {"a bad key still counts as seen", "full.json",
       [](Manifest& m) {
         // "9lives" starts with a digit. Both copies are reported, the second for the pattern and
         // as a repeat, yet it yields one entry.
         m.Settings[0].Key = "9lives";
         m.Settings[1].Key = "9lives";
       },
       {"setting key \"9lives\" must be unique, camelCase",
        "setting key \"9lives\" must be unique, camelCase"}},
      {"key of 41 bytes", "full.json", [](Manifest& m) { m.Settings[1].Key = "k" + std::string(40, 'x'); },
       {"setting key \"k" + std::string(40, 'x') + "\" must be unique, camelCase"}},
      {"unknown type", "full.json", [](Manifest& m) { m.Settings[1].Type = "color"; },
       {"setting mode: type \"color\" is unknown"}},
      {"label without English", "full.json", [](Manifest& m) { m.Settings[0].Label.entries.erase("en"); },
       {"setting router: label.en is required"}},
      {"enum without options", "full.json", [](Manifest& m) { m.Settings[1].Options.clear(); },
       {"setting mode: an enum needs options"}},
      {"secret with a default", "full.json", [](Manifest& m) { m.Settings[1].Type = "secret"; },
       {"setting mode: a secret cannot have a default"}},
      {"host without the home network", "full.json",
       [](Manifest& m) { m.Network.LAN = false; },  // network.lan is still declared
       {"setting router: a host setting needs network.lan"}},
  });
}

// Only problems naming "setting token" are checked, because the bare manifest fails many other
// rules.
TEST(Validate, DecodedDetails) {
  // A null default is no default, so a secret may have one.
  auto secret = DecodeManifest(R"({"settings":[{"key":"token","type":"secret","label":{"en":"Token"},"default":null}]})");
  ASSERT_TRUE(secret.ok());
  for (const auto& p : problemsOf(*secret)) EXPECT_EQ(p.find("setting token"), std::string::npos) << p;
}

}  // namespace
}  // namespace tarvel::plugins
