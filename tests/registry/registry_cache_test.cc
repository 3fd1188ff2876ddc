// The cached registry over a real directory: refresh, status and the cache file; search
// scoring; checked downloads; region rules; compatibility texts; dependency start order.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "../cli/run_tool.h"
#include "base/crypto.h"
#include "base/text.h"
#include "plugins/registry.h"

namespace tarvel {
namespace {

using plugins::PluginListing;
using plugins::Registry;
using plugins::RegistryIndex;
using testing::TempDir;

plugins::Text en(const std::string& s) { return plugins::Text{{{"en", s}}}; }

PluginListing listing(const std::string& id, const std::string& name, const std::string& category = "utilities",
                      const std::string& publisher = "acme") {
  PluginListing l;
  l.ID = id;
  l.Name = en(name);
  l.Category = category;
  l.Publisher = publisher;
  return l;
}

void writeIndex(const std::filesystem::path& dir, std::vector<PluginListing> listings, std::int64_t format = 1) {
  RegistryIndex idx;
  idx.Format = format;
  idx.Name = "test";
  idx.Listings = std::move(listings);
  std::filesystem::create_directories(dir);
  testing::WriteFile(dir / "index.json", plugins::EncodeIndex(idx));
}

std::vector<std::string> ids(const std::vector<PluginListing>& ls) {
  std::vector<std::string> out;
  for (const auto& l : ls) out.push_back(l.ID);
  return out;
}

std::shared_ptr<const plugins::Source> dirSource(const std::filesystem::path& dir) {
  return std::make_shared<plugins::DirSource>(dir.string());
}

TEST(RegistryCache, SearchScoresFiltersAndTies) {
  TempDir t;
  PluginListing dimmer = listing("w.dimmer", "Dimmer");
  plugins::PluginRelease rel;
  rel.Manifest.Description = en("Turns the light down");          // contains: 2
  rel.Manifest.Requires.Capabilities = {"Light.Level"};           // begins with: 2
  dimmer.Releases.push_back(rel);
  writeIndex(t.path(), {
                           listing("com.acme.lights", "Zeta"),      // id contains: 3
                           listing("x.bar", "Lightbar"),            // English name begins with: 4
                           listing("y.lightstrip", "Alpha"),        // id contains: 3
                           listing("z.other", "Other", "Lighting"),  // capitals never match
                           dimmer,                                   // 4, before Lightbar by name
                           listing("t.one", "Same", "climate", "com.tarvel"),
                           listing("t.two", "Same", "climate", "com.tarvel"),
                           listing("t.a", "Air", "energy", "com.tarvel"),
                       });
  Registry reg(dirSource(t.path()), "");
  EXPECT_TRUE(reg.Search("light", "").empty()) << "no index before a refresh";
  ASSERT_TRUE(reg.Refresh(base::Context::Background()).ok());

  using Ids = std::vector<std::string>;
  EXPECT_EQ(ids(reg.Search("light", "")), (Ids{"w.dimmer", "x.bar", "y.lightstrip", "com.acme.lights"}));
  EXPECT_EQ(ids(reg.Search("  LIGHT\t", "utilities")), (Ids{"w.dimmer", "x.bar", "y.lightstrip", "com.acme.lights"}));
  EXPECT_TRUE(reg.Search("light", "climate").empty());
  // Empty query: every listing that passes scores 1, by English name, equal names in index order.
  EXPECT_EQ(ids(reg.Search("", "official")), (Ids{"t.a", "t.one", "t.two"}));
  EXPECT_EQ(ids(reg.Search("", "Lighting")), (Ids{"z.other"}));
  EXPECT_TRUE(reg.Search("lighting", "").empty()) << "the category is compared as written";
  EXPECT_EQ(ids(reg.Search("acme", "energy")), Ids{});
  EXPECT_EQ(ids(reg.Search("com.tarvel", "")), (Ids{"t.a", "t.one", "t.two"}));

  ASSERT_TRUE(reg.Listing("x.bar").has_value());
  EXPECT_EQ(reg.Listing("x.bar")->Name.In("en"), "Lightbar");
  EXPECT_FALSE(reg.Listing("nope").has_value());
}

TEST(RegistryCache, RefreshStatusAndCacheFile) {
  TempDir t;
  auto dir = t.path() / "reg";
  auto cache = t.path() / "state" / "registry.json";
  writeIndex(dir, {listing("a.one", "One")});
  base::Time now = base::Time::Unix(1700000000);
  auto clock = [&now] { return now; };

  Registry reg(dirSource(dir), cache.string(), clock);
  plugins::StoreStatus s = reg.Status();
  EXPECT_TRUE(s.Stale);
  EXPECT_FALSE(s.Offline);
  EXPECT_TRUE(s.FetchedAt.IsZero());
  EXPECT_EQ(s.Source, "local:" + dir.string());
  EXPECT_EQ(*base::ToJson(s), R"({"source":"local:)" + dir.string() +
                                  R"(","fetchedAt":"0001-01-01T00:00:00Z","stale":true,"offline":false})");

  ASSERT_TRUE(reg.Refresh(base::Context::Background()).ok());
  s = reg.Status();
  EXPECT_FALSE(s.Stale);
  EXPECT_EQ(s.FetchedAt.sec, now.sec);
  struct stat st{};
  ASSERT_EQ(::stat(cache.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  now = now.Add(std::chrono::hours(23));
  EXPECT_FALSE(reg.Status().Stale);
  now = now.Add(std::chrono::hours(1) + std::chrono::seconds(1));
  EXPECT_TRUE(reg.Status().Stale) << "older than 24 hours";
  EXPECT_FALSE(reg.Status().Offline);

  // Offline: the last good index stays in use.
  std::filesystem::remove(dir / "index.json");
  base::Status failed = reg.Refresh(base::Context::Background());
  ASSERT_FALSE(failed.ok());
  s = reg.Status();
  EXPECT_TRUE(s.Offline);
  EXPECT_TRUE(s.Stale);
  EXPECT_EQ(s.Error, failed.error().message());
  EXPECT_FALSE(s.Error.empty());
  EXPECT_TRUE(reg.Listing("a.one").has_value());

  // A new registry starts from the cache file without fetching.
  Registry cached(dirSource(dir), cache.string(), clock);
  ASSERT_NE(cached.Index(), nullptr);
  EXPECT_TRUE(cached.Listing("a.one").has_value());
  EXPECT_EQ(cached.Status().FetchedAt.sec, 1700000000);

  // A format the hub does not read is refused on refresh and ignored in the cache.
  writeIndex(dir, {listing("b.two", "Two")}, 2);
  base::Status refused = reg.Refresh(base::Context::Background());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "registry format 2 is not supported");
  EXPECT_TRUE(reg.Listing("a.one").has_value());
  testing::WriteFile(cache, R"({"fetchedAt":"2024-01-01T00:00:00.5Z","index":{"format":2,"listings":[]}})");
  Registry two(dirSource(dir), cache.string(), clock);
  EXPECT_EQ(two.Index(), nullptr);
  EXPECT_TRUE(two.Status().Stale);
  EXPECT_FALSE(two.Status().Offline);
  testing::WriteFile(cache, "{not json");
  EXPECT_EQ(Registry(dirSource(dir), cache.string(), clock).Index(), nullptr);
}

TEST(RegistryCache, DownloadChecksHashAndSize) {
  TempDir t;
  const std::string bytes = "package bytes";
  testing::WriteFile(t.path() / "p.tvx", bytes);
  Registry reg(dirSource(t.path()), "");
  const std::string right = base::Sha256Hex(bytes);
  const std::string wrong = base::Sha256Hex("other bytes");
  struct Case {
    std::string file, sha;
    std::int64_t size;
    std::string err;  // empty: accepted
  } cases[] = {
      {"p.tvx", "", 0, ""},
      {"p.tvx", right, static_cast<std::int64_t>(bytes.size()), ""},
      {"p.tvx", wrong, static_cast<std::int64_t>(bytes.size()),
       "tampered: the downloaded package does not match the registry's checksum"},
      {"p.tvx", base::ToUpper(right), 0, "tampered: the downloaded package does not match the registry's checksum"},
      {"p.tvx", right, 99, "tampered: the downloaded package has the wrong size"},
      {"p.tvx", "", 1, "tampered: the downloaded package has the wrong size"},
  };
  for (const Case& c : cases) {
    plugins::PluginRelease rel;
    rel.Artifact.File = c.file;
    rel.Artifact.SHA256 = c.sha;
    rel.Artifact.Size = c.size;
    auto got = reg.Download(base::Context::Background(), rel);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, bytes);
    } else {
      ASSERT_FALSE(got.ok()) << c.sha << " " << c.size;
      EXPECT_EQ(got.error().message(), c.err);
      EXPECT_EQ(got.error().code(), "tampered");
    }
  }
  plugins::PluginRelease missing;
  missing.Artifact.File = "gone.tvx";
  auto got = reg.Download(base::Context::Background(), missing);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message().rfind("download failed: ", 0), 0u) << got.error().message();
}

TEST(RegistryCache, Availability) {
  auto dist = [](std::vector<std::string> allowed, std::vector<std::string> restricted, std::string legal = "") {
    plugins::Distribution d;
    d.AllowedRegions = std::move(allowed);
    d.RestrictedRegions = std::move(restricted);
    d.LegalReview = std::move(legal);
    return d;
  };
  struct Case {
    plugins::Distribution d;
    std::string region;
    std::string_view want;
  } cases[] = {
      {dist({}, {}), "", plugins::kAvailable},
      {dist({"CN"}, {}), " cn ", plugins::kAvailable},
      {dist({"CN"}, {}), "", plugins::kUnavailable},
      {dist({"CN"}, {}), "US", plugins::kUnavailable},
      {dist({}, {"US"}), "us", plugins::kUnavailable},
      {dist({}, {"US"}), "DE", plugins::kAvailable},
      {dist({"US"}, {"US"}), "US", plugins::kUnavailable},
      {dist({"cn"}, {}), "cn", plugins::kUnavailable},
      {dist({}, {}, "required"), "CN", plugins::kLegalReviewRequired},
      {dist({"CN"}, {}, "approved"), "CN", plugins::kAvailable},
  };
  for (const Case& c : cases) EXPECT_EQ(plugins::Availability(c.d, c.region), c.want) << c.region;
}

plugins::Manifest okManifest() {
  plugins::Manifest m;
  m.ID = "demo.p";
  m.Tarvel.PluginAPI = "0.1";
  m.Tarvel.MinimumVersion = "1.2.0";
  m.Runtime.Kind = "process";
  m.Runtime.Target = "LOCAL_PREFERRED";
  m.Runtime.Platforms = {"linux-arm64"};
  return m;
}

TEST(RegistryCache, CompatibleTexts) {
  plugins::Host host;
  host.TarvelVersion = "1.2.0-beta";
  host.Platform = "linux-arm64";
  host.Extensions = std::set<std::string, std::less<>>{"ui"};
  std::map<std::string, std::string> installed = {{"dep.old", "1.0.0"}, {"dep.bad", "not-a-version"}, {"rival", "2.0.0"}};
  EXPECT_TRUE(plugins::Compatible(host, installed, okManifest()).empty());

  struct Case {
    std::function<void(plugins::Manifest&, plugins::Host&)> change;
    std::vector<plugins::Incompatibility> want;
  };
  auto inc = [](std::string code, std::string en, std::string zh) {
    plugins::Incompatibility i;
    i.Code = std::move(code);
    i.Message.entries = {{"en", std::move(en)}, {"zh", std::move(zh)}};
    return i;
  };
  std::vector<Case> cases = {
      {[](auto&, auto& h) { h.TarvelVersion = "1.1.9"; },
       {inc("tarvel_version", "Needs Tarvel OS 1.2.0 or newer (this is 1.1.9)", "需要 Tarvel OS 1.2.0 或更新版本（当前 1.1.9）")}},
      {[](auto&, auto& h) { h.TarvelVersion = "dev"; }, {}},
      {[](auto& m, auto&) { m.Tarvel.PluginAPI = "1.0"; },
       {inc("plugin_api", "Made for Plugin API 1.0; this Tarvel serves 0.1", "适用于插件接口 1.0，当前 Tarvel 提供 0.1")}},
      {[](auto& m, auto&) { m.Runtime.Target = "CLIENT_ONLY"; },
       {inc("runtime_target", "Runs in the Tarvel app only (not supported by this server yet)",
            "只在 Tarvel App 中运行（这台服务器暂不支持）")}},
      {[](auto& m, auto&) { m.Runtime.Target = "LOCAL_REQUIRED"; },
       {inc("runtime_target", "Requires Tarvel OS / Tarvel Local: it runs only on a Tarvel server in your home",
            "需要 Tarvel OS / Tarvel Local：只能运行在你家里的 Tarvel 服务器上")}},
      {[](auto& m, auto& h) { m.Runtime.Target = "LOCAL_REQUIRED"; h.Local = true; }, {}},
      {[](auto&, auto& h) { h.Platform = "linux-amd64"; },
       {inc("platform", "Not built for this server (linux-amd64)", "没有适用于这台服务器（linux-amd64）的版本")}},
      {[](auto& m, auto& h) { m.Runtime.Kind = "wasm"; h.Platform = "linux-amd64"; }, {}},
      {[](auto& m, auto&) { m.Extensions = {"ui", "voice", "energy"}; },
       {inc("extension", "Uses the voice extension, which this Tarvel does not provide", "使用了这台 Tarvel 不支持的 voice 扩展"),
        inc("extension", "Uses the energy extension, which this Tarvel does not provide",
            "使用了这台 Tarvel 不支持的 energy 扩展")}},
      {[](auto& m, auto& h) { m.Extensions = {"voice"}; h.Extensions.reset(); }, {}},
      {[](auto& m, auto&) {
         m.Permissions.Required = {"storage.admin", "network.control"};
         m.Permissions.Optional = {"camera.stream.read"};
       },
       {inc("permission", "Needs storage.admin, which Tarvel does not give plugins in this version",
            "需要 storage.admin 权限，这个版本不向插件开放"),
        inc("flag", "Needs an experimental action (network.control), which is turned off",
            "需要实验性操作（network.control），目前已关闭")}},
      {[](auto& m, auto& h) {
         m.Permissions.Required = {"network.control"};
         h.Flags.ExperimentalPluginActions = true;
       },
       {}},
      {[](auto& m, auto&) {
         m.Dependencies = {{"dep.old", "^1.2.0", false}, {"dep.missing", ">=2.0.0", false},
                           {"dep.optional", "^1.0.0", true}, {"dep.bad", "^9.0.0", false},
                           {"dep.old", "bogus", false}, {"dep.old", ">=0.5.0 <0.9.0 junk", false}};
         m.Conflicts = {"rival", "absent"};
       },
       {inc("dependency", "Needs dep.old ^1.2.0 (installed: 1.0.0)", "需要 dep.old ^1.2.0（已安装 1.0.0）"),
        inc("dependency", "Needs the plugin dep.missing >=2.0.0", "需要先安装插件 dep.missing >=2.0.0"),
        inc("dependency", "Needs dep.old >=0.5.0 <0.9.0 junk (installed: 1.0.0)",
            "需要 dep.old >=0.5.0 <0.9.0 junk（已安装 1.0.0）"),
        inc("conflict", "Cannot be installed together with rival", "不能和 rival 同时安装")}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    plugins::Manifest m = okManifest();
    plugins::Host h = host;
    cases[i].change(m, h);
    EXPECT_EQ(plugins::Compatible(h, installed, m), cases[i].want) << "case " << i;
  }
}

TEST(RegistryCache, DependencyOrder) {
  auto needs = [](std::vector<std::string> deps, bool optional = false) {
    plugins::Manifest m;
    for (auto& d : deps) m.Dependencies.push_back({d, "^1.0.0", optional});
    return m;
  };
  using Ids = std::vector<std::string>;
  auto order = plugins::DependencyOrder({{"a", needs({"b"})}, {"b", needs({})}, {"c", needs({"a"})}});
  ASSERT_TRUE(order.ok());
  EXPECT_EQ(*order, (Ids{"b", "a", "c"}));

  order = plugins::DependencyOrder(
      {{"app", needs({"zlib", "core", "outside"})}, {"core", needs({})}, {"zlib", needs({"core"}, true)}});
  ASSERT_TRUE(order.ok());
  EXPECT_EQ(*order, (Ids{"core", "zlib", "app"}));

  struct Case {
    std::map<std::string, plugins::Manifest> plugins;
    std::string err;
  } cycles[] = {
      {{{"a", needs({"b"})}, {"b", needs({"a"})}}, "dependency cycle: a → b → a"},
      {{{"a", needs({"a"})}}, "dependency cycle: a → a"},
      {{{"a", needs({})}, {"b", needs({"c"})}, {"c", needs({"d"}, true)}, {"d", needs({"b", "a"})}},
       "dependency cycle: b → c → d → b"},
  };
  for (const Case& c : cycles) {
    auto got = plugins::DependencyOrder(c.plugins);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.err);
  }
}

}  // namespace
}  // namespace tarvel
