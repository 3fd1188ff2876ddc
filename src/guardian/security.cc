/*
 * Turns a snapshot of the hub's state into a list of bilingual findings, each with a severity:
 * backups, offsite copies, versions, tokens, paired clients, guests, account recovery and the
 * HTTPS certificate. securityFindings runs the checks in a fixed order, each appending to one
 * vector. It then stable-sorts by severityRank, so the most severe come first and equal severities
 * keep check order. The backup, offsite, update, recovery and certificate checks each add exactly
 * one finding; tokens, clients and guests add one per flagged item. jsonFields maps the types to
 * JSON, and severityCounts tallies the result by severity string.
 */
#include "guardian/security.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace tarvel::guardian {

void jsonFields(base::JsonRecord& r, SecFix& f) {
  r.Name("guardian.SecFix").Field("action", f.Action).Field("ref", f.Ref).Field("effect", f.Effect);
}

// Evidence, fix and advice are left out of the JSON when empty, so a plain OK finding carries only
// its id, area, severity and texts.
void jsonFields(base::JsonRecord& r, SecFinding& f) {
  r.Name("guardian.SecFinding")
      .Field("id", f.ID)
      .Field("area", f.Area)
      .Field("severity", f.Severity)
      .Field("title", f.Title)
      .Field("detail", f.Detail)
      .Field("evidence", f.Evidence, base::kJsonOmitEmpty)
      .Field("fix", f.Fix, base::kJsonOmitEmpty)
      .Field("advice", f.Advice, base::kJsonOmitEmpty);
}

// Sort key for findings, where higher is more severe. Unknown ranks above OK, so a check that
// could not run sorts ahead of a passing one; an unrecognised string ranks 0 and sorts last.
int severityRank(std::string_view severity) {
  if (severity == kSevCritical) return 5;
  if (severity == kSevImportant) return 4;
  if (severity == kSevRecommended) return 3;
  if (severity == kSevUnknown) return 2;
  if (severity == kSevOK) return 1;
  return 0;
}

namespace {

using std::chrono::hours;
constexpr auto kDay = hours(24);

// Whole days in an age: whole hours divided by 24.
int wholeDays(base::Duration age) {
  // Truncating: an age of 8 days 23 hours (215 h) gives 215 / 24 = 8.
  return static_cast<int>(std::chrono::duration_cast<hours>(age).count() / 24);
}

std::string stamp(const base::Time& t) { return base::FormatRFC3339(t); }

SecFinding finding(std::string id, std::string area, std::string_view severity, Text title, Text detail = {}) {
  SecFinding f;
  f.ID = std::move(id);
  f.Area = std::move(area);
  f.Severity = std::string(severity);
  f.Title = std::move(title);
  f.Detail = std::move(detail);
  return f;
}

void backup(const SecurityInputs& in, std::vector<SecFinding>& out) {
  // The result is unknown only when backups cannot be applied here and none are listed; with
  // CanApply set, an empty list is an important "no backup".
  if (!in.CanApply && in.Backups.empty()) {
    out.push_back(finding("backup", "backup", kSevUnknown, {"备份", "Backups"},
                          {"这台 Tarvel 看不到主机上的备份。", "This Tarvel cannot see host backups."}));
    return;
  }
  if (in.Backups.empty()) {
    SecFinding f = finding("backup", "backup", kSevImportant, {"还没有备份", "No backup yet"},
                           {"还没有任何备份。一旦出故障或误操作，将无法挽回。",
                            "There is no backup. A failure or a mistake could not be undone."});
    f.Advice = Text{"在“维护”里立即备份，并开启异地备份。", "Make a backup under Maintenance and turn on offsite backup."};
    out.push_back(std::move(f));
    return;
  }
  // The list is non-empty here, so dereferencing max_element is valid; the newest backup decides.
  base::Time latest = *std::max_element(in.Backups.begin(), in.Backups.end());
  base::Duration age = in.Now.Sub(latest);
  // The bands are inclusive: up to 7 days is OK, up to 30 is recommended, and older is important
  // with the backup time as evidence. For example, a 10-day-old backup gives "The latest backup is
  // 10 days old." at recommended.
  if (age <= 7 * kDay) {
    out.push_back(finding("backup", "backup", kSevOK, {"备份", "Backups"},
                          {"最近一周内有备份。", "There is a backup from the last week."}));
    return;
  }
  int days = wholeDays(age);
  Text detail{fmt::format("最近一次备份是 {} 天前。", days), fmt::format("The latest backup is {} days old.", days)};
  if (age <= 30 * kDay) {
    out.push_back(finding("backup", "backup", kSevRecommended, {"建议更频繁地备份", "Back up more often"}, detail));
    return;
  }
  SecFinding f = finding("backup", "backup", kSevImportant, {"备份太旧了", "Backup is old"}, detail);
  f.Evidence = {stamp(latest)};
  out.push_back(std::move(f));
}

void offsite(const SecurityInputs& in, std::vector<SecFinding>& out) {
  if (!in.OffsiteEnabled) {
    out.push_back(finding("offsite", "backup", kSevRecommended, {"没有异地备份", "No offsite backup"},
                          {"备份只存在这台服务器上；服务器出了事，备份也会一起丢失。",
                           "Backups live only on this server; losing the server loses them too."}));
    return;
  }
  // A failed last run is important whatever its age; it is checked before staleness, so a recent
  // failure is never reported as merely not run lately.
  if (in.OffsiteLast && in.OffsiteLast->Result == "error") {
    SecFinding f = finding("offsite", "backup", kSevImportant, {"异地备份失败", "Offsite backup failed"},
                           {"最近一次异地备份没有成功。", "The last offsite backup did not succeed."});
    f.Evidence = {stamp(in.OffsiteLast->At)};
    out.push_back(std::move(f));
    return;
  }
  // No recorded run, or a last run more than 14 days ago, is recommended; a run exactly 14 days
  // old still counts as recent.
  if (!in.OffsiteLast || in.Now.Sub(in.OffsiteLast->At) > 14 * kDay) {
    out.push_back(finding("offsite", "backup", kSevRecommended,
                          {"异地备份最近没有运行", "Offsite backup has not run lately"},
                          {"异地备份已开启，但最近两周没有成功过。",
                           "Offsite backup is on but has no success in the last two weeks."}));
    return;
  }
  out.push_back(finding("offsite", "backup", kSevOK, {"异地备份", "Offsite backup"}, {"最近成功过。", "Recently successful."}));
}

Text runningAndNewest(const std::string& running, const std::string& newest) {
  return {fmt::format("当前 {}，最新 {}。", running, newest), fmt::format("Running {}; {} is available.", running, newest)};
}

void hubUpdate(const SecurityInputs& in, std::vector<SecFinding>& out) {
  // An empty latest version means none could be fetched, so the finding is unknown rather than OK.
  if (in.Latest.empty()) {
    out.push_back(finding("tarvel_update", "updates", kSevUnknown, {"Tarvel 更新", "Tarvel updates"},
                          {"无法检查最新版本。", "The latest version could not be checked."}));
    return;
  }
  // When newerVersion finds no newer release, the OK detail shows the running version in both
  // languages.
  if (newerVersion(in.Version, in.Latest)) {
    SecFinding f = finding("tarvel_update", "updates", kSevRecommended,
                           {"Tarvel 有可用更新", "A Tarvel update is available"}, runningAndNewest(in.Version, in.Latest));
    f.Evidence = {"version metadata only; Tarvel has no vulnerability database"};
    out.push_back(std::move(f));
    return;
  }
  out.push_back(finding("tarvel_update", "updates", kSevOK, {"Tarvel 已是最新", "Tarvel is up to date"},
                        {in.Version, in.Version}));
}

void haUpdate(const SecurityInputs& in, std::vector<SecFinding>& out) {
  // Both versions are needed; if either is missing, the result is unknown.
  if (in.HAVersion.empty() || in.HALatest.empty()) {
    out.push_back(finding("ha_update", "updates", kSevUnknown, {"Home Assistant 更新", "Home Assistant updates"},
                          {"无法检查 Home Assistant 的版本。", "Home Assistant's version could not be checked."}));
    return;
  }
  // By number, like the hub's own: "2025.10.1" is newer than "2025.9.3".
  if (newerVersion(in.HAVersion, in.HALatest)) {
    out.push_back(finding("ha_update", "updates", kSevRecommended,
                          {"Home Assistant 有可用更新", "A Home Assistant update is available"},
                          runningAndNewest(in.HAVersion, in.HALatest)));
    return;
  }
  out.push_back(finding("ha_update", "updates", kSevOK, {"Home Assistant 已是最新", "Home Assistant is up to date"},
                        {in.HAVersion, in.HAVersion}));
}

SecFix fix(std::string_view action, std::string ref, std::string effect) {
  return SecFix{std::string(action), std::move(ref), std::move(effect)};
}

// Adds the token findings; true when one of them is an access concern (unused).
bool tokens(const SecurityInputs& in, std::vector<SecFinding>& out) {
  bool concern = false;
  for (const SecToken& t : in.Tokens) {
    // Expiry is checked first and skips the rest, so an expired token gets only the expired
    // finding, never the unused one, and does not count as an access concern.
    if (t.Expires && in.Now > *t.Expires) {
      SecFinding f = finding("token_expired:" + t.ID, "access", kSevRecommended,
                             {"开发者令牌已过期", "Expired developer token"},
                             {"令牌“" + t.Name + "”已过期，可以删除。", "Token “" + t.Name + "” has expired and can be removed."});
      f.Fix = fix(kFixRevokeToken, t.ID, "the token is deleted; a new one can be created at any time");
      out.push_back(std::move(f));
      continue;
    }
    // A token that was never used is measured from its creation.
    base::Time last = t.LastUsed ? *t.LastUsed : t.Created;
    base::Duration idle = in.Now.Sub(last);
    // Idle time up to and including 90 days passes.
    if (idle <= 90 * kDay) continue;
    int days = wholeDays(idle);
    // Sensitive or admin-scoped tokens raise the finding to important. For example, an admin token
    // idle 100 days gives "unused for 100 days" at important, while any other scope gives the same
    // text at recommended.
    bool weighty = t.Sensitive || t.Scope == "admin";
    SecFinding f = finding("token_unused:" + t.ID, "access", weighty ? kSevImportant : kSevRecommended,
                           {"开发者令牌几个月没用过", "Developer token unused for months"},
                           {fmt::format("令牌“{}”{} 天没用过。", t.Name, days),
                            fmt::format("Token “{}” has not been used for {} days.", t.Name, days)});
    f.Fix = fix(kFixRevokeToken, t.ID, "the token stops working; create a new one if it is still needed");
    out.push_back(std::move(f));
    concern = true;
  }
  return concern;
}

bool clients(const SecurityInputs& in, std::vector<SecFinding>& out) {
  bool concern = false;
  for (const SecClient& c : in.Clients) {
    // A client never seen since pairing is measured from its pairing time; a stale client is
    // always recommended, whatever it can access.
    base::Time last = c.LastSeen ? *c.LastSeen : c.PairedAt;
    base::Duration idle = in.Now.Sub(last);
    if (idle <= 90 * kDay) continue;
    int days = wholeDays(idle);
    SecFinding f = finding("client_stale:" + c.ID, "access", kSevRecommended,
                           {"已配对设备几个月没出现", "Paired device not seen for months"},
                           {fmt::format("“{}”{} 天没有连接过。丢失或转卖的手机应该移除。", c.Name, days),
                            fmt::format("“{}” has not connected for {} days. Remove lost or sold phones.", c.Name, days)});
    f.Fix = fix(kFixRevokeClient, c.ID, "that device is signed out; it can pair again");
    out.push_back(std::move(f));
    concern = true;
  }
  return concern;
}

void guests(const SecurityInputs& in, std::vector<SecFinding>& out) {
  for (const SecGuest& g : in.Guests) {
    // Only guests already marked expired are reported; the guest's name serves both as the fix
    // target and as part of the finding ID.
    if (!g.Expired) continue;
    SecFinding f = finding("guest_expired:" + g.Name, "access", kSevRecommended, {"访客账号已过期", "Expired guest account"},
                           {"访客“" + g.Name + "”已过期，可以删除。", "Guest “" + g.Name + "” has expired and can be removed."});
    f.Fix = fix(kFixRemoveGuest, g.Name, "the account is deleted; invite them again if needed");
    out.push_back(std::move(f));
  }
}

void recovery(const SecurityInputs& in, std::vector<SecFinding>& out) {
  // A recent reset by security questions takes precedence here and replaces the recovery status
  // finding.
  if (in.QuestionsUsedRecently) {
    out.push_back(finding("password_reset", "recovery", kSevImportant,
                          {"管理员密码通过密保问题重设过", "The admin password was reset with the security questions"},
                          {"如果不是你本人操作，请立即修改密码并检查已配对的设备。",
                           "If that was not you, change the password now and review paired devices."}));
    return;
  }
  // Either recovery codes left or security questions set counts as set up.
  if (in.RecoveryCodesLeft > 0 || in.QuestionsSet) {
    out.push_back(finding("recovery", "recovery", kSevOK, {"账号恢复", "Account recovery"}, {"已设置。", "Set up."}));
    return;
  }
  out.push_back(finding("recovery", "recovery", kSevRecommended, {"无法找回管理员账号", "No way to recover the admin account"},
                        {"忘记管理员密码后将无法找回。请创建恢复码或密保问题。",
                         "A forgotten admin password could not be recovered. Create recovery codes or security questions."}));
}

void certificate(const SecurityInputs& in, std::vector<SecFinding>& out) {
  const OwnCert& c = in.Cert;
  // Without HTTPS nothing about the certificate can be read, so the result is unknown, not a
  // failure.
  if (!c.Known) {
    out.push_back(finding("tls", "transport", kSevUnknown, {"HTTPS 证书", "HTTPS certificate"},
                          {"这次请求不是通过 HTTPS 发来的，无法读取证书。",
                           "This request did not come over HTTPS, so the certificate could not be read."}));
    return;
  }
  // The checks run in order: expired (critical), untrusted (recommended, even if it also expires
  // soon), under 3 days left (important), else OK; each one returns after adding its single
  // finding.
  if (c.Expiry < in.Now) {
    SecFinding f = finding("tls", "transport", kSevCritical, {"HTTPS 证书已过期", "The HTTPS certificate has expired"},
                           {"浏览器和应用会拒绝连接或发出警告。", "Browsers and apps will refuse or warn."});
    f.Evidence = {stamp(c.Expiry)};
    out.push_back(std::move(f));
    return;
  }
  // A certificate that does not verify for this address is as good as none to a
  // browser, and could be anyone's.
  if (!c.Trusted) {
    SecFinding f = finding("tls", "transport", kSevRecommended, {"HTTPS 证书不受信任", "The HTTPS certificate is not trusted"},
                           {"证书不能用受信任的根证书为这个地址验证，浏览器和应用会发出警告。",
                            "It does not verify for this address against the trusted roots, so browsers and apps warn."});
    // The verification problem, when given, comes before the expiry stamp in the evidence.
    if (!c.Problem.empty()) f.Evidence.push_back(c.Problem);
    f.Evidence.push_back(stamp(c.Expiry));
    out.push_back(std::move(f));
    return;
  }
  // The test is strictly under 3 days, so with exactly 72 hours left the certificate is still OK.
  if (c.Expiry.Sub(in.Now) < 3 * kDay) {
    SecFinding f = finding("tls", "transport", kSevImportant, {"HTTPS 证书即将过期", "The HTTPS certificate expires soon"},
                           {"证书将在 3 天内过期；自动续期可能失败了。",
                            "It expires within 3 days; automatic renewal may have failed."});
    f.Evidence = {stamp(c.Expiry)};
    out.push_back(std::move(f));
    return;
  }
  out.push_back(finding("tls", "transport", kSevOK, {"HTTPS 证书", "HTTPS certificate"}, {"有效。", "Valid."}));
}

}  // namespace

std::vector<SecFinding> securityFindings(const SecurityInputs& in) {
  std::vector<SecFinding> out;
  backup(in, out);
  offsite(in, out);
  hubUpdate(in, out);
  haUpdate(in, out);
  bool concern = tokens(in, out);
  // clients is called before the ||, so it always runs and adds its findings even when tokens
  // already raised a concern.
  concern = clients(in, out) || concern;
  guests(in, out);
  // Expired tokens and expired guests do not block this summary; only long-idle tokens and clients
  // do.
  if (!concern)
    out.push_back(finding("access", "access", kSevOK, {"访问权限", "Access"},
                          {"没有长期未用的令牌或已配对设备。", "No long-unused tokens or paired devices."}));
  recovery(in, out);
  certificate(in, out);
  // stable_sort keeps check order within a severity: for example, important backup and offsite
  // findings stay in that order.
  std::stable_sort(out.begin(), out.end(), [](const SecFinding& a, const SecFinding& b) {
    return severityRank(a.Severity) > severityRank(b.Severity);
  });
  return out;
}

std::map<std::string, int> severityCounts(const std::vector<SecFinding>& findings) {
  std::map<std::string, int> counts;
  // Keyed by the raw severity string; severities with no findings are absent, not zero.
  for (const SecFinding& f : findings) counts[f.Severity]++;
  return counts;
}

}  // namespace tarvel::guardian
