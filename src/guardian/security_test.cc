/*
 * Checks securityFindings, severityCounts and newerVersion by their outputs. Each test starts from
 * allGood(), a SecurityInputs where every check reports ok, changes a few fields, runs
 * securityFindings and looks findings up by id with find. EachCheck runs a table of Case records,
 * one change per case, and compares severity, English title and detail, evidence, and that a
 * Chinese title exists. Other tests pin the Chinese wording with numbers, the per-token,
 * per-client and per-guest findings with their fixes, and the order by rank and then by step. All
 * times are offsets from the fixed kNow, so each day threshold is tested just inside and just
 * outside.
 */
#include "guardian/security.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/json.h"

namespace tarvel::guardian {
namespace {

const base::Time kNow = base::Time::Unix(1780000000);  // 2026-05-28T20:26:40Z

// The time h before kNow, found by adding the negated duration; ago(days(8)) lies eight days in
// the past.
base::Time ago(std::chrono::hours h) { return kNow.Add(-h); }
// Whole days as hours, so day thresholds can be hit exactly; days(7) is 168 hours.
constexpr std::chrono::hours days(int n) { return std::chrono::hours(24 * n); }

// A hub where every check is fine: a fresh backup, off-site backup that ran yesterday,
// current versions, recovery codes and a trusted certificate for months.
SecurityInputs allGood() {
  SecurityInputs in;
  in.Now = kNow;
  in.Version = "1.2.0";
  in.Latest = "1.2.0";
  // With host actions possible, a missing backup is reported as important rather than unknown (see
  // the two empty-backup cases).
  in.CanApply = true;
  in.Backups = {ago(days(1))};
  in.OffsiteEnabled = true;
  // A successful off-site run one day old, well inside the two-week window the offsite check asks
  // for.
  in.OffsiteLast = OffsiteRun{"ok", ago(days(1))};
  in.HAVersion = "2025.10.1";
  in.HALatest = "2025.10.1";
  in.RecoveryCodesLeft = 3;
  // Known, trusted, expiring in sixty days and with no problem text: far past the 3-day warning,
  // so tls is ok.
  in.Cert = OwnCert{true, kNow.Add(days(60)), true, ""};
  return in;
}

// Linear search by id. The pointer points into list, so it is valid only while list lives
// unchanged; nullptr when no finding has the id, which tests use to assert that a finding is
// absent.
const SecFinding* find(const std::vector<SecFinding>& list, const std::string& id) {
  for (const SecFinding& f : list)
    if (f.ID == id) return &f;
  return nullptr;
}

// With no tokens, clients or guests and no password reset, only the seven whole-home checks
// appear, and because all are ok the stable sort leaves them in step order.
TEST(SecurityFindings, AllGoodIsAllOKInStepOrder) {
  std::vector<SecFinding> got = securityFindings(allGood());
  std::vector<std::string> ids;
  for (const SecFinding& f : got) {
    ids.push_back(f.ID);
    EXPECT_EQ(f.Severity, "ok") << f.ID;
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"backup", "offsite", "tarvel_update", "ha_update", "access", "recovery", "tls"}));
  // got[2] is tarvel_update because equal severities keep step order; evidence, fix and advice are
  // absent from the JSON because they are empty or unset.
  EXPECT_EQ(base::ToJson(got[2]).value(), R"({"id":"tarvel_update","area":"updates","severity":"ok","title":)"
                                  R"({"zh":"Tarvel 已是最新","en":"Tarvel is up to date"},"detail":{"zh":"1.2.0","en":"1.2.0"}})");
}

// One check's finding after changing the all-good inputs.
struct Case {
  // Printed with every failed expectation so the failing case can be told apart.
  const char* what;
  // Changes a fresh copy of allGood() before the run.
  std::function<void(SecurityInputs&)> change;
  // Id of the finding to check; a case fails outright if no finding has it.
  std::string id;
  std::string severity;
  std::string title;    // English
  std::string detail;   // English
  // Compared exactly, so a case that gives no list asserts that the finding has no evidence.
  std::vector<std::string> evidence = {};
};

TEST(SecurityFindings, EachCheck) {
  // 31 days before kNow in RFC 3339, the evidence expected once a backup is old enough to be
  // important.
  const std::string monthAgo = base::FormatRFC3339(ago(days(31)));
  const Case cases[] = {
      {"backup exactly 7 days old", [](SecurityInputs& in) { in.Backups = {ago(days(7))}; }, "backup", "ok", "Backups",
       "There is a backup from the last week."},
      {"backup 8 days old", [](SecurityInputs& in) { in.Backups = {ago(days(8)), ago(days(9))}; }, "backup", "recommended",
       "Back up more often", "The latest backup is 8 days old."},
      {"backup 31 days old", [](SecurityInputs& in) { in.Backups = {ago(days(31))}; }, "backup", "important",
       "Backup is old", "The latest backup is 31 days old.", {monthAgo}},
      {"no host actions and no backup",
       [](SecurityInputs& in) {
         // Without host actions the hub cannot see backups, so an empty list is unknown rather
         // than important.
         in.CanApply = false;
         in.Backups.clear();
       },
       "backup", "unknown", "Backups", "This Tarvel cannot see host backups."},
      {"host actions but no backup", [](SecurityInputs& in) { in.Backups.clear(); }, "backup", "important",
       "No backup yet", "There is no backup. A failure or a mistake could not be undone."},
      {"offsite off", [](SecurityInputs& in) { in.OffsiteEnabled = false; }, "offsite", "recommended",
       "No offsite backup", "Backups live only on this server; losing the server loses them too."},
      {"offsite failed", [](SecurityInputs& in) { in.OffsiteLast = OffsiteRun{"error", ago(days(2))}; }, "offsite",
       "important", "Offsite backup failed", "The last offsite backup did not succeed.",
       {base::FormatRFC3339(ago(days(2)))}},
      {"offsite 15 days ago", [](SecurityInputs& in) { in.OffsiteLast = OffsiteRun{"ok", ago(days(15))}; }, "offsite",
       "recommended", "Offsite backup has not run lately",
       "Offsite backup is on but has no success in the last two weeks."},
      {"offsite never ran", [](SecurityInputs& in) { in.OffsiteLast.reset(); }, "offsite", "recommended",
       "Offsite backup has not run lately", "Offsite backup is on but has no success in the last two weeks."},
      {"offsite 13 days ago", [](SecurityInputs& in) { in.OffsiteLast = OffsiteRun{"ok", ago(days(13))}; }, "offsite",
       "ok", "Offsite backup", "Recently successful."},
      {"hub 1.2.0, newest 1.10.0", [](SecurityInputs& in) { in.Latest = "1.10.0"; }, "tarvel_update", "recommended",
       "A Tarvel update is available", "Running 1.2.0; 1.10.0 is available.",
       {"version metadata only; Tarvel has no vulnerability database"}},
      {"hub newer than the newest known", [](SecurityInputs& in) { in.Latest = "1.1.9"; }, "tarvel_update", "ok",
       "Tarvel is up to date", "1.2.0"},
      {"newest hub unknown", [](SecurityInputs& in) { in.Latest = ""; }, "tarvel_update", "unknown", "Tarvel updates",
       "The latest version could not be checked."},
      {"Home Assistant by number", [](SecurityInputs& in) { in.HALatest = "2025.9.3"; }, "ha_update", "ok",
       "Home Assistant is up to date", "2025.10.1"},
      {"Home Assistant behind", [](SecurityInputs& in) { in.HALatest = "2025.11.0"; }, "ha_update", "recommended",
       "A Home Assistant update is available", "Running 2025.10.1; 2025.11.0 is available."},
      {"Home Assistant not connected", [](SecurityInputs& in) { in.HAVersion = ""; }, "ha_update", "unknown",
       "Home Assistant updates", "Home Assistant's version could not be checked."},
      {"recovery codes used, no questions", [](SecurityInputs& in) { in.RecoveryCodesLeft = 0; }, "recovery",
       "recommended", "No way to recover the admin account",
       "A forgotten admin password could not be recovered. Create recovery codes or security questions."},
      {"questions set", [](SecurityInputs& in) {
         // Zero codes alone give recommended (previous case); security questions alone are enough
         // for ok.
         in.RecoveryCodesLeft = 0;
         in.QuestionsSet = true;
       },
       "recovery", "ok", "Account recovery", "Set up."},
      {"questions used yesterday", [](SecurityInputs& in) { in.QuestionsUsedRecently = true; }, "password_reset",
       "important", "The admin password was reset with the security questions",
       "If that was not you, change the password now and review paired devices."},
      {"not over HTTPS", [](SecurityInputs& in) { in.Cert = OwnCert{}; }, "tls", "unknown", "HTTPS certificate",
       "This request did not come over HTTPS, so the certificate could not be read."},
      {"expired certificate", [](SecurityInputs& in) { in.Cert = OwnCert{true, ago(std::chrono::hours(1)), true, ""}; },
       "tls", "critical", "The HTTPS certificate has expired", "Browsers and apps will refuse or warn.",
       {base::FormatRFC3339(ago(std::chrono::hours(1)))}},
      {"trusted, 2 days left", [](SecurityInputs& in) { in.Cert = OwnCert{true, kNow.Add(days(2)), true, ""}; }, "tls",
       "important", "The HTTPS certificate expires soon", "It expires within 3 days; automatic renewal may have failed.",
       {base::FormatRFC3339(kNow.Add(days(2)))}},
      {"untrusted, 2 days left",
       [](SecurityInputs& in) { in.Cert = OwnCert{true, kNow.Add(days(2)), false, "self-signed certificate"}; }, "tls",
       "recommended", "The HTTPS certificate is not trusted",
       "It does not verify for this address against the trusted roots, so browsers and apps warn.",
       {"self-signed certificate", base::FormatRFC3339(kNow.Add(days(2)))}},
      {"trusted, 3 days left", [](SecurityInputs& in) { in.Cert = OwnCert{true, kNow.Add(days(3)), true, ""}; }, "tls",
       "ok", "HTTPS certificate", "Valid."},
  };
  // Each case starts from its own allGood() copy, so only its one change is in effect and the
  // other checks stay ok.
  for (const Case& c : cases) {
    SecurityInputs in = allGood();
    c.change(in);
    std::vector<SecFinding> got = securityFindings(in);
    const SecFinding* f = find(got, c.id);
    // ASSERT leaves the whole test, so once one finding is missing the later cases are not run.
    ASSERT_NE(f, nullptr) << c.what;
    EXPECT_EQ(f->Severity, c.severity) << c.what;
    EXPECT_EQ(f->Title.En, c.title) << c.what;
    EXPECT_EQ(f->Detail.En, c.detail) << c.what;
    // Only the Chinese title's presence is checked here; the Chinese wording is pinned in
    // ChineseTextsWithNumbers.
    EXPECT_FALSE(f->Title.Zh.empty()) << c.what;
    EXPECT_EQ(f->Evidence, c.evidence) << c.what;
  }
}

// Fills numbers into both languages: an 8-day-old backup, a two-part latest version, a read token
// never used since it was created 100 days ago, and a client last seen 95 days ago.
TEST(SecurityFindings, ChineseTextsWithNumbers) {
  SecurityInputs in = allGood();
  in.Backups = {ago(days(8))};
  in.Latest = "1.3";
  // LastUsed is empty, so the idle time is counted from Created, which gives the 100 in the
  // detail.
  in.Tokens = {{"tk_a", "Grafana", "read", false, ago(days(100)), std::nullopt, std::nullopt}};
  in.Clients = {{"c1", "Anna's phone", ago(days(120)), ago(days(95))}};
  std::vector<SecFinding> got = securityFindings(in);
  EXPECT_EQ(find(got, "backup")->Detail.Zh, "最近一次备份是 8 天前。");
  // "1.3" counts as newer than "1.2.0", and the detail shows both strings as given.
  EXPECT_EQ(find(got, "tarvel_update")->Detail.Zh, "当前 1.2.0，最新 1.3。");
  EXPECT_EQ(find(got, "token_unused:tk_a")->Detail.Zh, "令牌“Grafana”100 天没用过。");
  EXPECT_EQ(find(got, "client_stale:c1")->Detail.Zh, "“Anna's phone”95 天没有连接过。丢失或转卖的手机应该移除。");
  EXPECT_EQ(find(got, "client_stale:c1")->Detail.En, "“Anna's phone” has not connected for 95 days. Remove lost or sold phones.");
}

// Per-object findings, each with the id "prefix:" plus the object's id and a one-click fix that
// refers to that object.
TEST(SecurityFindings, TokensClientsAndGuests) {
  SecurityInputs in = allGood();
  // Tokens set around the rules: tk_old expired 10 days ago, tk_adm is admin and idle 91 days,
  // tk_sens is sensitive and never used, tk_rd is read-only and idle 95 days, tk_fresh is idle 89
  // days, just under the line.
  in.Tokens = {
      // Expired and also long unused: only the expired finding.
      {"tk_old", "CI", "admin", false, ago(days(400)), std::nullopt, ago(days(10))},
      {"tk_adm", "Backup script", "admin", false, ago(days(200)), ago(days(91)), std::nullopt},
      {"tk_sens", "Door", "control", true, ago(days(200)), std::nullopt, std::nullopt},
      {"tk_rd", "Dashboard", "read", false, ago(days(200)), ago(days(95)), std::nullopt},
      {"tk_fresh", "Fresh", "admin", false, ago(days(200)), ago(days(89)), std::nullopt},
  };
  in.Guests = {{"Kim", true}, {"Lee", false}};
  std::vector<SecFinding> got = securityFindings(in);

  const SecFinding* expired = find(got, "token_expired:tk_old");
  ASSERT_NE(expired, nullptr);
  EXPECT_EQ(expired->Detail.En, "Token “CI” has expired and can be removed.");
  EXPECT_EQ(expired->Detail.Zh, "令牌“CI”已过期，可以删除。");
  EXPECT_EQ(expired->Fix, (SecFix{"revoke_token", "tk_old", "the token is deleted; a new one can be created at any time"}));
  // An expired token gets only the expired finding, not an unused one as well.
  EXPECT_EQ(find(got, "token_unused:tk_old"), nullptr);
  // Admin and sensitive tokens are important when unused, while the read-only tk_rd is only
  // recommended.
  EXPECT_EQ(find(got, "token_unused:tk_adm")->Severity, "important");
  EXPECT_EQ(find(got, "token_unused:tk_adm")->Detail.En, "Token “Backup script” has not been used for 91 days.");
  EXPECT_EQ(find(got, "token_unused:tk_sens")->Severity, "important");
  EXPECT_EQ(find(got, "token_unused:tk_rd")->Severity, "recommended");
  // The unused-token fix states a different effect from the expired-token fix above.
  EXPECT_EQ(find(got, "token_unused:tk_rd")->Fix->Effect, "the token stops working; create a new one if it is still needed");
  EXPECT_EQ(find(got, "token_unused:tk_fresh"), nullptr);
  EXPECT_EQ(find(got, "access"), nullptr);  // unused tokens are an access concern

  const SecFinding* guest = find(got, "guest_expired:Kim");
  ASSERT_NE(guest, nullptr);
  EXPECT_EQ(guest->Detail.Zh, "访客“Kim”已过期，可以删除。");
  EXPECT_EQ(guest->Fix, (SecFix{"remove_guest", "Kim", "the account is deleted; invite them again if needed"}));
  // Lee has not expired, so there is no finding for Lee.
  EXPECT_EQ(find(got, "guest_expired:Lee"), nullptr);

  // An expired token and an expired guest alone leave access "ok".
  in.Tokens.resize(1);
  // Only tk_old is left. An expired token and an expired guest do not count against access, so the
  // ok access finding comes back.
  got = securityFindings(in);
  EXPECT_NE(find(got, "token_expired:tk_old"), nullptr);
  ASSERT_NE(find(got, "access"), nullptr);
  EXPECT_EQ(find(got, "access")->Detail.En, "No long-unused tokens or paired devices.");

  // A client paired 91 days ago and never seen is stale.
  in.Tokens.clear();
  // c9 was never seen, so its pairing 91 days ago sets its idle time; c8 was seen 3 days ago and
  // is not stale.
  in.Clients = {{"c9", "Tablet", ago(days(91)), std::nullopt}, {"c8", "Phone", ago(days(200)), ago(days(3))}};
  got = securityFindings(in);
  ASSERT_NE(find(got, "client_stale:c9"), nullptr);
  EXPECT_EQ(find(got, "client_stale:c9")->Fix,
            (SecFix{"revoke_client", "c9", "that device is signed out; it can pair again"}));
  EXPECT_EQ(find(got, "client_stale:c8"), nullptr);
  // A stale client, like an unused token, takes the place of the ok access finding.
  EXPECT_EQ(find(got, "access"), nullptr);
}

// Within one rank, findings keep step order: among the important ones backup, then token_unused,
// then password_reset; among the recommended ones offsite, then ha_update.
TEST(SecurityFindings, OrderedByRankThenByStep) {
  SecurityInputs in = allGood();
  in.Backups = {ago(days(40))};                                      // important
  in.OffsiteEnabled = false;                                         // recommended
  in.Latest = "";                                                    // unknown
  in.HALatest = "2026.1.0";                                          // recommended
  in.Tokens = {{"tk", "T", "admin", false, ago(days(100)), {}, {}}};  // important
  // A recent reset with the security questions yields the important password_reset finding, and
  // the expected list has no recovery finding beside it.
  in.QuestionsUsedRecently = true;                                   // important
  in.Cert = OwnCert{true, ago(std::chrono::hours(2)), true, ""};    // critical
  std::vector<std::string> got;
  // Severity and id are joined so that a single vector comparison checks both rank and order.
  for (const SecFinding& f : securityFindings(in)) got.push_back(f.Severity + " " + f.ID);
  EXPECT_EQ(got, (std::vector<std::string>{"critical tls", "important backup", "important token_unused:tk",
                                           "important password_reset", "recommended offsite", "recommended ha_update",
                                           "unknown tarvel_update"}));
  // No finding here is ok, so "ok" is missing from the counts rather than mapped to zero; the map
  // keeps keys in byte order.
  EXPECT_EQ(severityCounts(securityFindings(in)),
            (std::map<std::string, int>{{"critical", 1}, {"important", 3}, {"recommended", 2}, {"unknown", 1}}));
}

// newerVersion(running, other) is true only when other is strictly newer. The table pins numeric
// parts (1.10.0 over 1.2.0), equal versions not newer, 1.2.1 newer than 1.2 while 1.2 is not newer
// than 1.2.0, a leading v and suffixes such as -lab or b1, and the empty string on either side.
TEST(NewerVersion, ComparesNumbers) {
  struct {
    const char* running;
    const char* other;
    bool newer;
  } cases[] = {
      {"1.2.0", "1.10.0", true}, {"1.10.0", "1.2.0", false}, {"1.2.0", "1.2.0", false}, {"1.2", "1.2.1", true},
      {"1.2.0", "1.2", false},   {"v1.2.0", "1.3.0", true},  {"0.2.50-lab", "0.2.51", true},
      {"2025.1.0", "2025.1.0b1", false}, {"2025.9.3", "2025.10.0", true}, {"", "1", true}, {"1", "", false},
  };
  // Both strings are printed on a mismatch so the failing row can be seen.
  for (const auto& c : cases) EXPECT_EQ(newerVersion(c.running, c.other), c.newer) << c.running << " " << c.other;
}

}  // namespace
}  // namespace tarvel::guardian
