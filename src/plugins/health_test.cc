/*
 * Tests Manager's health handling on the RuntimeTest fixture. It checks how reports move a plugin
 * between running and degraded, count failures and redact messages. It checks how HealthyWithin
 * and FailedSince compare the last report's time with a given moment. It also checks how a
 * revocation list withdraws matching community plugins exactly once.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "plugins/runtime_fixture.h"

namespace tarvel::plugins {
namespace {

using testing::RuntimeTest;

constexpr const char kID[] = "demo.plugins.hello";

using HealthTest = RuntimeTest;

TEST_F(HealthTest, ReportsSwitchOnlyBetweenRunningAndDegraded) {
  auto m = open();
  // The steps below expect the installed plugin to be running when the first report arrives.
  install(*m, testing::signedPackage(testing::manifestJSON(kID)));
  struct Step {
    std::string status, message;
    std::string_view state;
    std::string health, lastError;
    std::int64_t errors;
  } steps[] = {
      {"failed", "disk full token=abc123", kDegraded, "failed", "disk full token=[redacted]", 1},
      {"healthy", "", kRunning, "healthy", "disk full token=[redacted]", 1},
      {"degraded", "slow", kDegraded, "degraded", "disk full token=[redacted]", 1},
      {"healthy", "", kRunning, "healthy", "disk full token=[redacted]", 1},
      {"configuration_required", "needs a bridge", kDegraded, "configuration_required", "disk full token=[redacted]", 1},
  };
  for (const Step& s : steps) {
    ASSERT_TRUE(m->ReportHealth(kID, s.status, s.message).ok()) << s.status;
    Installed rec = *m->Get(kID);
    EXPECT_EQ(rec.State, s.state) << s.status;
    EXPECT_EQ(rec.Health, s.health);
    EXPECT_EQ(rec.LastError, s.lastError);
    EXPECT_EQ(rec.ErrorCount, s.errors);
  }
  EXPECT_EQ(m->Get(kID)->HealthMessage, "needs a bridge");

  // The same report again, even a failure, counts nothing and writes nothing.
  ASSERT_TRUE(m->ReportHealth(kID, "failed", "disk full").ok());
  const Installed failed = *m->Get(kID);
  // The inode of state.json tells whether the file was replaced; the test expects a save to give
  // it a new one.
  auto inode = [&] {
    struct stat st{};
    return ::stat((dir() + "/state.json").c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const ino_t written = inode();
  ASSERT_NE(written, 0u);
  for (int i = 0; i < 3; i++) ASSERT_TRUE(m->ReportHealth(kID, "failed", "disk full").ok());
  EXPECT_EQ(*m->Get(kID), failed);
  EXPECT_EQ(failed.ErrorCount, 2);
  EXPECT_EQ(inode(), written) << "state.json not rewritten";
  // Back to a non-failed status, so the invalid reports below are compared against a known record.
  ASSERT_TRUE(m->ReportHealth(kID, "configuration_required", "needs a bridge").ok());

  const Installed before = *m->Get(kID);
  // An unknown status and an unknown id both fail and leave the record as it was.
  EXPECT_EQ(m->ReportHealth(kID, "ok", "").error().message(),
            "status must be healthy, degraded, failed or configuration_required");
  EXPECT_EQ(m->ReportHealth("demo.plugins.none", "healthy", "").error().message(), "not installed");
  EXPECT_EQ(*m->Get(kID), before);

  // A stopped plugin keeps its state whatever it reports.
  m->Stop(kID);
  // Stopped is neither running nor degraded, so no state moves, yet the new health is still
  // recorded.
  ASSERT_TRUE(m->ReportHealth(kID, "healthy", "").ok());
  EXPECT_EQ(m->Get(kID)->State, kStopped);
  EXPECT_EQ(m->Get(kID)->Health, "healthy");
}

TEST_F(HealthTest, HealthyWithinAndFailedSinceLookAtTheLastReport) {
  testing::FakeLauncher launcher;
  Hooks hooks;
  hooks.Launch = launcher.Hook();
  auto m = open(hooks);
  install(*m, testing::processPackage(kID));
  const base::Time t0 = base::Time::FromSys(clock_.Now());
  // There has been no report yet, so even a process plugin in its running state is not healthy.
  EXPECT_FALSE(m->HealthyWithin(kID, t0)) << "no report yet";
  clock_.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(m->ReportHealth(kID, "healthy", "").ok());
  EXPECT_TRUE(m->HealthyWithin(kID, t0));
  // The report came at t0+5 s, before the moment t0+6 s.
  EXPECT_FALSE(m->HealthyWithin(kID, t0.Add(std::chrono::seconds(6)))) << "reported before that moment";
  // The last status is healthy, so there is no failure to return.
  EXPECT_FALSE(m->FailedSince(kID, t0));
  ASSERT_TRUE(m->ReportHealth(kID, "failed", "broke").ok());
  EXPECT_EQ(m->FailedSince(kID, t0).value_or(""), "broke");
  EXPECT_FALSE(m->FailedSince(kID, t0.Add(std::chrono::seconds(6))));
  // After a failed report, the last status is no longer healthy or degraded.
  EXPECT_FALSE(m->HealthyWithin(kID, t0));
  m->Stop(kID);

  // A declarative plugin is healthy while it runs.
  const std::string decl = "demo.plugins.decl";
  install(*m, testing::signedPackage(testing::manifestJSON(decl)));
  // A declarative plugin passes for any moment while it runs, even an hour after the last report.
  EXPECT_TRUE(m->HealthyWithin(decl, t0.Add(std::chrono::hours(1))));
  EXPECT_EQ(m->Get(decl)->Health, "healthy");
}

TEST_F(HealthTest, RevocationsWithdrawCommunityPluginsOnce) {
  // Community plugins as a hub holds them: records over stored packages.
  Flags community = devFlags();
  community.CommunityPlugins = true;
  auto m = open({}, community);
  StateDoc doc;
  auto add = [&](const std::string& id, const std::string& version, const std::string& tier) {
    Installed r;
    r.ID = id;
    r.Version = version;
    r.Tier = tier;
    r.State = "RUNNING";
    r.Enabled = true;
    r.Health = "healthy";
    doc.Plugins[id] = r;
  };
  add("c.one", "1.0.1", "COMMUNITY");
  add("c.two", "1.1.0", "COMMUNITY");
  add("c.zh", "2.0.0", "COMMUNITY");
  add("c.plain", "1.0.0", "COMMUNITY");
  add("o.official", "1.0.0", "OFFICIAL");
  // Carries the manager's developer keys into the document that replaces state.json.
  doc.DevKeys = m->DevKeys();
  // The manager is released before the file is replaced and then reopened, so it loads these five
  // records.
  m.reset();
  ASSERT_TRUE(base::WriteFileAtomic(dir() + "/state.json", EncodeStateDoc(doc)).ok());
  m = open({}, community);

  // c.one's version 1.0.1 is listed, while c.two's 1.1.0 is not. c.zh and c.plain list no
  // versions, so every version matches. c.zh has only a non-English reason, and c.plain has none,
  // so it gets "withdrawn". The official record is skipped by tier.
  std::vector<Revocation> list = {
      {"c.one", {"1.0.0", "1.0.1"}, Text{{{"en", "malware"}}}},
      {"c.two", {"1.0.0", "1.0.1"}, Text{{{"en", "old"}}}},
      {"c.zh", {}, Text{{{"zh", "恶意"}}}},
      {"c.plain", {}, Text{}},
      {"o.official", {}, Text{{{"en", "nope"}}}},
  };
  std::vector<std::string> withdrawn = m->ApplyRevocations(list);
  // Sorted because the order follows the iteration of the records, not the list.
  std::sort(withdrawn.begin(), withdrawn.end());
  EXPECT_EQ(withdrawn, (std::vector<std::string>{"c.one", "c.plain", "c.zh"}));
  EXPECT_EQ(m->Get("c.one")->Revoked, "malware");
  EXPECT_EQ(m->Get("c.zh")->Revoked, "恶意");
  EXPECT_EQ(m->Get("c.plain")->Revoked, "withdrawn");
  EXPECT_EQ(m->Get("c.one")->State, kDisabled);
  EXPECT_FALSE(m->Get("c.one")->Enabled);
  // Disabling the withdrawn plugin leaves its health at "stopped".
  EXPECT_EQ(m->Get("c.one")->Health, "stopped");
  EXPECT_TRUE(m->Get("c.two")->Revoked.empty()) << "its version is not listed";
  EXPECT_TRUE(m->Get("o.official")->Revoked.empty());
  ASSERT_FALSE(m->Logs("c.one").empty());
  EXPECT_EQ(m->Logs("c.one").back().Message, "withdrawn by the community store");
  EXPECT_TRUE(m->ApplyRevocations(list).empty()) << "a second time withdraws nothing";
  EXPECT_EQ(m->Get("c.one")->Revoked, "malware");
}

}  // namespace
}  // namespace tarvel::plugins
