/*
 * Checks host facts derived from a status fixture with varying disks and interfaces, including
 * null and wrongly typed input. It also checks that the component report is read afresh and must
 * decode, that settings files are parsed and written with their modes, that concurrent writes of
 * one file are serialized, and that service addresses lose trailing slashes or fall back.
 */
#include "modules/host.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include "base/files.h"

namespace tarvel::modules {
namespace {

// Fixed facts throughout: amd64, 8 GiB of memory, 100 GiB free in the first storage entry (the
// second entry is ignored), and virtualization. The disks and nics JSON text is spliced in as
// given.
base::Json status(const std::string& disks, const std::string& nics) {
  return *base::ParseJson(R"({"host":{"architecture":"amd64"},"memory":{"totalBytes":8589934592},)"
                          R"("storage":[{"freeBytes":107374182400},{"freeBytes":1}],"cpu":{"virtualization":true},)"
                          R"("network":{"interfaces":)" + nics + R"(},"disks":)" + disks + "}");
}

TEST(HostFacts, DisksAndNetworkPorts) {
  // Of these three interfaces, only the first is wired and physical, so one port.
  const std::string wiredAndWireless = R"([{"physical":true},{"physical":true,"wireless":true},{"physical":false}])";
  // Case by case: two fixed disks give one data disk; a 16 GB disk is under 32 GiB; a removable
  // disk is skipped; two disks of exactly 32 GiB count, while a size given as a string does not;
  // an interfaces object yields no ports.
  const struct {
    std::string disks, nics;
    std::int64_t dataDisks, ports;
  } cases[] = {
      {R"([{"sizeBytes":500000000000},{"sizeBytes":2000000000000}])", wiredAndWireless, 1, 1},
      {R"([{"sizeBytes":500000000000}])", R"([{"physical":true},{"physical":true,"wireless":false}])", 0, 2},
      {R"([{"sizeBytes":500000000000},{"sizeBytes":16000000000}])", "[]", 0, 0},
      {R"([{"sizeBytes":500000000000},{"sizeBytes":2000000000000,"removable":true}])", "[]", 0, 0},
      {R"([{"sizeBytes":34359738368},{"sizeBytes":34359738368},{"sizeBytes":"big"}])", R"({"x":1})", 1, 0},
  };
  for (const auto& tc : cases) {
    const base::Json s = status(tc.disks, tc.nics);
    const Host h = HostFacts(&s);
    EXPECT_EQ(h.DataDisks, tc.dataDisks) << tc.disks;
    EXPECT_EQ(h.NICs, tc.ports) << tc.nics;
    EXPECT_TRUE(h.Known);
    EXPECT_EQ(h.RAMMB, 8192);
    EXPECT_EQ(h.FreeGB, 100);
    EXPECT_EQ(h.Arch, "amd64");
    EXPECT_TRUE(h.Virtualization);
  }
  auto text = base::ToJson(HostFacts(nullptr));
  // Every member at its default, and the JSON keys that Host serializes to.
  EXPECT_EQ(*text, R"({"known":false,"arch":"","ramMB":0,"freeGB":0,"dataDisks":0,"nics":0,"virtualization":false})");
  // Wrongly typed members count as absent, and an empty storage array leaves FreeGB at 0.
  const base::Json odd = *base::ParseJson(R"({"host":{"architecture":7},"memory":{"totalBytes":"8G"},"storage":[]})");
  EXPECT_FALSE(HostFacts(&odd).Known);
  EXPECT_EQ(HostFacts(&odd).Arch, "");
}

TEST(HostModules, ReportIsReadAfreshAndMustDecode) {
  auto dir = base::TempDir::Make();
  ASSERT_TRUE(dir.ok());
  EXPECT_FALSE(ReadHostModules(dir->path()).second);
  // The unknown member "x" is ignored, and names differing only in case are kept as separate
  // entries.
  ASSERT_TRUE(base::WriteFileDurable(dir->Join("apply/modules.json"),
                                     R"({"installed":["mqtt","MQTT"],"containers":{"mqtt":"tarvel-mqtt"},"x":1})")
                  .ok());
  auto [report, ok] = ReadHostModules(dir->path());
  EXPECT_TRUE(ok);
  EXPECT_EQ(report.Installed, (std::vector<std::string>{"mqtt", "MQTT"}));
  EXPECT_EQ(report.Containers.at("mqtt"), "tarvel-mqtt");
  // A string where an array is expected makes the whole report unreadable.
  ASSERT_TRUE(base::WriteFileDurable(dir->Join("apply/modules.json"), R"({"installed":"mqtt"})").ok());
  EXPECT_FALSE(ReadHostModules(dir->path()).second);
}

TEST(ModuleEnv, ReadTrimsOnlyLineEndsAndWriteKeepsListedValues) {
  auto dir = base::TempDir::Make();
  ASSERT_TRUE(dir.ok());
  EXPECT_TRUE(ReadEnv(dir->path(), "cloudflare").empty());
  // A padded line with "=" inside its value, a line without "=", an empty key ending in CR LF, a
  // repeated TOKEN, a blank line and a last line without a line feed.
  ASSERT_TRUE(base::WriteFileDurable(EnvPath(dir->path(), "cloudflare"),
                                     "  KEY = v=1  \nno equals\n=empty key\r\nTOKEN=a\nTOKEN=b\n\nLAST=x").ok());
  const std::map<std::string, std::string> want = {{"KEY ", " v=1"}, {"TOKEN", "b"}, {"LAST", "x"}};
  EXPECT_EQ(ReadEnv(dir->path(), "cloudflare"), want);

  // B is empty and C unlisted, so only A remains: "A=1\n".
  ASSERT_TRUE(WriteEnv(dir->path(), "tailscale", {{"A", "1"}, {"B", ""}, {"C", "3"}}, {"B", "A"}).ok());
  EXPECT_EQ(base::ReadFile(EnvPath(dir->path(), "tailscale")).value_or("?"), "A=1\n");
  struct stat st {};
  ASSERT_EQ(::stat(EnvPath(dir->path(), "tailscale").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir->Join("modules").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The no-directory sentinel is refused.
  EXPECT_FALSE(WriteEnv("/nonexistent", "tailscale", {{"A", "1"}}, {"A"}).ok());
}

TEST(ModuleEnv, ConcurrentSavesNeverMixTheirLines) {
  auto dir = base::TempDir::Make();
  ASSERT_TRUE(dir.ok());
  std::vector<std::thread> writers;
  for (int w = 0; w < 8; ++w)
    writers.emplace_back([&, w] {
      // Eight writers each save, twenty times, both keys set to 2000 copies of the writer's own
      // letter. If saves interleaved, K and L could differ or change length.
      const std::string v(2000, static_cast<char>('a' + w));
      for (int i = 0; i < 20; ++i) EXPECT_TRUE(WriteEnv(dir->path(), "cloudflare", {{"K", v}, {"L", v}}, {"K", "L"}).ok());
    });
  for (std::thread& t : writers) t.join();
  const std::map<std::string, std::string> got = ReadEnv(dir->path(), "cloudflare");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got.at("K"), got.at("L"));
  EXPECT_EQ(got.at("K").size(), 2000u);
}

TEST(ModuleURL, TrailingSlashesAndFallback) {
  ::setenv("TARVEL_TEST_MODULE_URL", "http://127.0.0.1:8080//", 1);
  // Both trailing slashes are removed.
  EXPECT_EQ(ModuleURL("TARVEL_TEST_MODULE_URL", "http://d"), "http://127.0.0.1:8080");
  ::setenv("TARVEL_TEST_MODULE_URL", "/", 1);
  // "/" trims to nothing, so the fallback is returned unchanged, with its own slash.
  EXPECT_EQ(ModuleURL("TARVEL_TEST_MODULE_URL", "http://d/"), "http://d/");
  ::unsetenv("TARVEL_TEST_MODULE_URL");
  // An unset variable gives the fallback.
  EXPECT_EQ(ModuleURL("TARVEL_TEST_MODULE_URL", "http://d"), "http://d");
}

}  // namespace
}  // namespace tarvel::modules
