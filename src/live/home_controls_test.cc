/*
 * Tests HomeControls against a real file in a temporary directory, with a clock held in a fixture
 * field and a logger that keeps its records. Open builds a store whose clock reads that field, so
 * a test moves time by assigning now. File returns the raw file, FileRevision decodes only its
 * revision, and Damaged lists the copies set aside next to it. Together these check the first
 * write's exact format, the end of temporary modes, every refusal, repair or set-aside on load,
 * policies, preferences, and a failed write.
 */
#include "live/home_controls.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/files.h"
#include "live/test_support.h"

namespace tarvel::live {
namespace {

using namespace std::chrono_literals;
using testing::LogLines;

// Unix 1700000000 is 2023-11-14T22:13:20Z, the "since" the expected file shows.
const base::Time kT0 = base::Time::Unix(1700000000);

class HomeControlsTest : public ::testing::Test {
 protected:
  // Also called inside the loading test's loop, so each case gets a fresh directory and path.
  void SetUp() override {
    auto d = base::TempDir::Make("controls-");
    ASSERT_TRUE(d.ok());
    dir_ = std::make_unique<base::TempDir>(std::move(*d));
    path = dir_->Join(kHomeControlsFile);
  }

  std::unique_ptr<HomeControls> Open(const std::string& p) {
    // The clock lambda captures this, so later assignments to now move the store's time.
    return std::make_unique<HomeControls>(
        p, [this] { return now; }, base::Logger(lines));
  }
  std::unique_ptr<HomeControls> Open() { return Open(path); }

  std::string File() {
    auto t = base::ReadFile(path);
    // A missing file reads as "(none)", so a comparison with it fails in a readable way.
    return t.ok() ? *t : "(none)";
  }
  std::int64_t FileRevision() {
    ControlsDoc d;
    EXPECT_TRUE(base::DecodeJson(File(), d).ok());
    return d.Revision;
  }
  std::vector<std::string> Damaged() {
    std::vector<std::string> out;
    auto entries = base::ReadDir(dir_->path());
    if (entries.ok())
      for (const base::DirEntry& e : *entries)
        if (e.name.rfind(std::string(kHomeControlsFile) + ".damaged-", 0) == 0) out.push_back(e.name);
    return out;
  }

  std::unique_ptr<base::TempDir> dir_;
  std::string path;
  base::Time now = kT0;
  std::shared_ptr<LogLines> lines = std::make_shared<LogLines>();
};

TEST_F(HomeControlsTest, FreshHubWritesNothingUntilTheFirstChange) {
  auto c = Open();
  // Reading a default mode without an end saves nothing, so the file must not exist yet.
  HomeMode m = c->Mode();
  EXPECT_EQ(m.Mode, "home");
  EXPECT_EQ(m.SetBy, "default");
  EXPECT_TRUE(m.Since.IsZero());
  EXPECT_TRUE(c->Policies().empty());
  EXPECT_TRUE(c->Preferences().empty());
  EXPECT_EQ(c->Revision(), 0);
  EXPECT_FALSE(base::Exists(path));

  ASSERT_TRUE(c->SetMode("away", "trip", kUserExplicit, "", kT0.Add(1h)).ok());
  // One-space indent and no final newline. The empty reason is omitted, policies are {},
  // preferences are null and the first change gives revision 1.
  EXPECT_EQ(File(),
            "{\n"
            " \"schemaVersion\": 1,\n"
            " \"mode\": {\n"
            "  \"mode\": \"away\",\n"
            "  \"label\": \"trip\",\n"
            "  \"since\": \"2023-11-14T22:13:20Z\",\n"
            "  \"until\": \"2023-11-14T23:13:20Z\",\n"
            "  \"setBy\": \"user_explicit\"\n"
            " },\n"
            " \"policies\": {},\n"
            " \"preferences\": null,\n"
            " \"revision\": 1\n"
            "}");

  // Read back by a new hub as it was stored.
  auto again = Open();
  // The revision comes from the file, not from a new count.
  EXPECT_EQ(again->Revision(), 1);
  EXPECT_EQ(again->Mode().Label, "trip");
}

TEST_F(HomeControlsTest, TemporaryModeEndsAtTheFirstReadAfterItsEnd) {
  auto c = Open();
  ASSERT_TRUE(c->SetMode("away", "", kUserExplicit, "", kT0.Add(1h)).ok());
  now = kT0.Add(59min);
  EXPECT_EQ(c->Mode().Mode, "away");
  // The end is inclusive: at exactly kT0+1h the mode ends.
  now = kT0.Add(1h);
  HomeMode m = c->Mode();
  EXPECT_EQ(m.Mode, "home");
  EXPECT_EQ(m.SetBy, "default");
  EXPECT_EQ(m.Since, kT0.Add(1h));
  EXPECT_EQ(m.Reason, "temporary away ended");
  EXPECT_FALSE(m.Until.has_value());
  // Ending the mode saved once, as revision 2; the second read finds no Until and does not save
  // again.
  EXPECT_EQ(FileRevision(), 2);
  EXPECT_EQ(c->Mode().Reason, "temporary away ended");
  EXPECT_EQ(FileRevision(), 2);  // nothing more to end
}

TEST_F(HomeControlsTest, SetModeRefusals) {
  struct Case {
    std::string mode, setBy, want;
  };
  const std::string setByMessage = "a mode is set by the owner or an owner-made automation, never inferred";
  // "Home" fails because modes are case-sensitive; "" with automation fails on the mode, which is
  // checked before setBy.
  const Case cases[] = {
      {"party", kUserExplicit, R"(unknown mode "party")"},
      {"Home", kUserExplicit, R"(unknown mode "Home")"},
      {"", kSetByAutomation, R"(unknown mode "")"},
      {"sleep", "default", setByMessage},
      {"sleep", "inferred", setByMessage},
      {"sleep", "", setByMessage},
  };
  auto c = Open();
  for (const Case& k : cases) {
    auto r = c->SetMode(k.mode, "", k.setBy, "", std::nullopt);
    ASSERT_FALSE(r.ok()) << k.mode << " " << k.setBy;
    EXPECT_EQ(r.error().message(), k.want);
  }
  // No refused call raises the revision.
  EXPECT_EQ(c->Revision(), 0);
  for (const char* setBy : {kUserExplicit, kSetByAutomation})
    EXPECT_TRUE(c->SetMode("vacation", "", setBy, "phones: everyone left", std::nullopt).ok());
  EXPECT_EQ(c->Mode().Reason, "phones: everyone left");
}

TEST_F(HomeControlsTest, LoadingRepairsOrSetsTheFileAside) {
  struct Case {
    const char* name;
    std::string text;
    bool damaged;
    std::string mode;
    std::size_t policies, preferences;
  };
  // Valid except for the unknown mode "party", so loading keeps its policy, preference and
  // revision 7 and puts in the default mode.
  const std::string kept =
      R"({"schemaVersion":1,"mode":{"mode":"party","since":"2024-01-01T00:00:00Z","setBy":"user_explicit"},)"
      R"("policies":{"living":{"roomId":"living","emptyDelaySec":30,"provenance":"user_explicit","version":3}},)"
      R"("preferences":[{"id":"never_automate:light.a","kind":"never_automate","target":"light.a",)"
      R"("provenance":"user_explicit","at":"2024-01-01T00:00:00Z"}],"revision":7})";
  // Another schema, broken JSON and a wrongly typed field are each set aside: one damaged copy and
  // no file left at path.
  const Case cases[] = {
      {"unknown mode", kept, false, "home", 1, 1},
      {"no policies", R"({"schemaVersion":1,"mode":{"mode":"sleep","since":"2024-01-01T00:00:00Z","setBy":"automation"},"revision":2})",
       false, "sleep", 0, 0},
      {"other schema", R"({"schemaVersion":2,"mode":{"mode":"away"},"revision":9})", true, "home", 0, 0},
      {"not JSON", "{\"schemaVersion\":", true, "home", 0, 0},
      {"wrong kind", R"({"schemaVersion":1,"revision":"x"})", true, "home", 0, 0},
  };
  for (const Case& k : cases) {
    SetUp();
    ASSERT_TRUE(base::WriteFileAtomic(path, k.text).ok());
    auto c = Open();
    EXPECT_EQ(c->Mode().Mode, k.mode) << k.name;
    EXPECT_EQ(c->Policies().size(), k.policies) << k.name;
    EXPECT_EQ(c->Preferences().size(), k.preferences) << k.name;
    EXPECT_EQ(Damaged().size(), k.damaged ? 1u : 0u) << k.name;
    EXPECT_EQ(base::Exists(path), !k.damaged) << k.name;
  }
  // A fresh directory to check the details the repaired document keeps.
  SetUp();
  ASSERT_TRUE(base::WriteFileAtomic(path, kept).ok());
  auto c = Open();
  EXPECT_EQ(c->Revision(), 7);
  EXPECT_EQ(c->Policy("living", "Living").Version, 3);
  EXPECT_EQ(c->NeverAutomate({"light.a"}).second, "never_automate:light.a");
}

TEST_F(HomeControlsTest, PoliciesStoredAndRecommended) {
  auto c = Open();
  struct Refusal {
    RoomPolicy p;
    std::string want;
  };
  // Fields in order: RoomID, EmptyDelaySec, OverrideCooldownSec, NoAutoLights, Provenance,
  // Version.
  const Refusal refusals[] = {
      {{"", 10, 0, false, "", 0}, "roomId is required"},
      {{"living", 86401, 0, false, "", 0}, "delays must be between 0 and 86400 seconds"},
      {{"living", -1, 0, false, "", 0}, "delays must be between 0 and 86400 seconds"},
      {{"living", 0, 86401, false, "", 0}, "delays must be between 0 and 86400 seconds"},
      {{"living", 0, -5, false, "", 0}, "delays must be between 0 and 86400 seconds"},
  };
  for (const Refusal& r : refusals) {
    auto got = c->SetPolicy(r.p);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), r.want);
  }
  EXPECT_EQ(c->Revision(), 0);

  // 86400 is accepted, and the given provenance and version 9 are replaced by user_explicit and 1.
  auto first = c->SetPolicy({"living", 86400, 0, true, "recommended", 9});
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->Version, 1);
  EXPECT_EQ(first->Provenance, "user_explicit");
  // Version 7 is ignored too; the stored version goes from 1 to 2.
  auto second = c->SetPolicy({"living", 30, 90, false, "", 7});
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->Version, 2);
  EXPECT_EQ(c->Policy("living", "Living").EmptyDelaySec, 30);
  EXPECT_EQ(c->Policy("living", "Living").OverrideCooldown(), 90s);

  struct Recommended {
    std::string name;
    std::int64_t delaySec;
    std::string provenance;
    base::Duration delay;
  };
  // "Hallway" matches through "hall", and "Office" matches nothing, so it keeps 0 s and the
  // default provenance, giving 120 s. Every recommendation keeps the 600 s cooldown.
  const Recommended rooms[] = {
      {"Master Bathroom", 300, "recommended", 300s}, {"Guest WC", 300, "recommended", 300s},
      {"卫生间", 300, "recommended", 300s},          {"Hallway", 60, "recommended", 60s},
      {"玄关", 60, "recommended", 60s},              {"Kids BEDROOM", 600, "recommended", 600s},
      {"主卧", 600, "recommended", 600s},            {"Office", 0, "default", 120s},
  };
  for (const Recommended& r : rooms) {
    RoomPolicy p = c->Policy("r1", r.name);
    EXPECT_EQ(p.EmptyDelaySec, r.delaySec) << r.name;
    EXPECT_EQ(p.Provenance, r.provenance) << r.name;
    EXPECT_EQ(p.EmptyDelay(), r.delay) << r.name;
    EXPECT_EQ(p.OverrideCooldown(), 600s) << r.name;
    EXPECT_EQ(p.Version, 1) << r.name;
    EXPECT_EQ(p.RoomID, "r1") << r.name;
  }

  const std::int64_t rev = c->Revision();
  // No policy was ever stored for "bedroom", so nothing is saved; erasing "living" saves once, and
  // "Living" then falls back to the default.
  c->ResetPolicy("bedroom");
  EXPECT_EQ(c->Revision(), rev);
  c->ResetPolicy("living");
  EXPECT_EQ(c->Revision(), rev + 1);
  EXPECT_EQ(c->Policy("living", "Living").Provenance, "default");
}

TEST_F(HomeControlsTest, Preferences) {
  auto c = Open();
  struct Refusal {
    Preference p;
    std::string want;
  };
  const std::string kindMessage = "a preference needs a known kind and a target";
  const std::string tempMessage = "preferred_temperature needs a value between 5 and 35";
  // Fields in order: ID, Kind, Target, Value, Provenance, At.
  const Refusal refusals[] = {
      {{"", "never_fiddle", "living", std::nullopt, "", {}}, kindMessage},
      {{"", kNeverAutomate, "  ", std::nullopt, "", {}}, kindMessage},
      {{"", kPreferredTemperature, "living", 35.5, "", {}}, tempMessage},
      {{"", kPreferredTemperature, "living", 4.9, "", {}}, tempMessage},
      {{"", kPreferredTemperature, "living", std::nullopt, "", {}}, tempMessage},
      {{"", kNeverAutomate, "living", std::nullopt, "inferred", {}},
       "only the owner's own or confirmed preferences are stored"},
  };
  for (const Refusal& r : refusals) {
    auto got = c->AddPreference(r.p);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), r.want);
  }
  EXPECT_EQ(c->Revision(), 0);

  // The "ignored" id and the Unix(5) time are replaced by the derived id and kT0; 35 sits on the
  // accepted upper bound.
  auto warm = c->AddPreference({"ignored", kPreferredTemperature, "living", 35, "", base::Time::Unix(5)});
  ASSERT_TRUE(warm.ok());
  EXPECT_EQ(warm->ID, "preferred_temperature:living");
  EXPECT_EQ(warm->Provenance, "user_explicit");
  EXPECT_EQ(warm->At, kT0);
  ASSERT_TRUE(c->AddPreference({"", kNeverAutomate, "study", std::nullopt, "user_confirmed", {}}).ok());
  ASSERT_TRUE(c->AddPreference({"", kNoSuggestionKind, "sleep_routine", std::nullopt, "", {}}).ok());
  // Same kind and target as the 35 °C preference, so it replaces it.
  ASSERT_TRUE(c->AddPreference({"", kPreferredTemperature, "living", 21, "", {}}).ok());
  EXPECT_EQ(c->PreferredTemperature("living"), 21.0);
  EXPECT_EQ(c->PreferredTemperature("bedroom"), std::nullopt);

  // The replaced preference is last in the file; the list comes sorted by id.
  ControlsDoc doc;
  ASSERT_TRUE(base::DecodeJson(File(), doc).ok());
  ASSERT_EQ(doc.Preferences.size(), 3u);
  EXPECT_EQ(doc.Preferences.back().ID, "preferred_temperature:living");
  std::vector<std::string> ids;
  for (const Preference& p : c->Preferences()) ids.push_back(p.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"never_automate:study", "no_suggestion_kind:sleep_routine",
                                           "preferred_temperature:living"}));

  EXPECT_TRUE(c->Has(kNoSuggestionKind, "sleep_routine"));
  EXPECT_FALSE(c->Has(kNoSuggestionKind, "sleep"));
  // "study" is the third candidate but still matches; the result is the preference's id.
  EXPECT_EQ(c->NeverAutomate({"light.desk", "dev1", "study"}), std::make_pair(true, std::string("never_automate:study")));
  // The empty candidate is skipped, and "light.desk" matches nothing.
  EXPECT_EQ(c->NeverAutomate({"", "light.desk"}), std::make_pair(false, std::string()));
  EXPECT_EQ(c->NeverAutomate({}), std::make_pair(false, std::string()));

  const std::int64_t rev = c->Revision();
  // An unknown id saves nothing, so the revision stays the same.
  EXPECT_FALSE(c->RemovePreference("never_automate:nothing"));
  EXPECT_EQ(c->Revision(), rev);
  EXPECT_TRUE(c->RemovePreference("no_suggestion_kind:sleep_routine"));
  EXPECT_EQ(c->Preferences().size(), 2u);

  ASSERT_TRUE(c->SetPolicy({"living", 10, 0, false, "", 0}).ok());
  ASSERT_TRUE(c->SetMode("guest", "", kUserExplicit, "", std::nullopt).ok());
  // Clears the guest mode and the preferences, but the "living" policy stored just before stays.
  c->ForgetPersonal();
  EXPECT_TRUE(c->Preferences().empty());
  EXPECT_EQ(c->Policies().size(), 1u);
  EXPECT_EQ(c->Mode().Mode, "home");
  EXPECT_TRUE(c->Mode().Since.IsZero());
}

TEST_F(HomeControlsTest, FailedWriteKeepsTheChangeAndIsLoggedAsAnError) {
  // The file's directory cannot be made: its parent is a regular file.
  const std::string blocked = dir_->Join("not-a-dir");
  ASSERT_TRUE(base::WriteFileAtomic(blocked, "x").ok());
  const std::string p = blocked + "/" + kHomeControlsFile;
  auto c = Open(p);
  // SetMode still succeeds: the change is kept in memory and counted, and only the error log
  // records the failed write.
  ASSERT_TRUE(c->SetMode("sleep", "", kUserExplicit, "", std::nullopt).ok());
  EXPECT_EQ(c->Mode().Mode, "sleep");
  EXPECT_EQ(c->Revision(), 1);
  std::vector<base::LogRecord> recs = lines->records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, base::LogLevel::kError);
  EXPECT_EQ(recs[0].message, "home controls not saved");
  ASSERT_GE(recs[0].fields.size(), 2u);
  EXPECT_EQ(recs[0].fields[0].key, "path");
  EXPECT_EQ(recs[0].fields[0].value, p);
  EXPECT_EQ(recs[0].fields[1].key, "err");
  EXPECT_FALSE(recs[0].fields[1].value.empty());

  // In memory only: no file, no log line.
  auto mem = Open("");
  ASSERT_TRUE(mem->SetMode("sleep", "", kUserExplicit, "", std::nullopt).ok());
  EXPECT_EQ(mem->Revision(), 1);
  // The in-memory store logs nothing, so the only record is still the one from the blocked write.
  EXPECT_EQ(lines->records().size(), 1u);
}

}  // namespace
}  // namespace tarvel::live
