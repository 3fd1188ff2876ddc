// The owner's notices: GET /api/v1/notices gathers, on every request and under one 10 s
// deadline, a newer hub version, a recent password reset through the recovery
// questions, services that crash in a loop, a failed or rolled-back hub update, a
// pending Home Assistant Core update, Home Assistant's persistent notifications, its
// repair issues and its pending update entities, in that order. POST
// /api/v1/notices/{id}/dismiss dismisses a Home Assistant notification or the hub's
// update result. Nothing is stored here; a source that cannot be read adds nothing.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "api/guard.h"
#include "api/haadmin.h"
#include "api/maintain.h"
#include "api/notify.h"
#include "api/reply.h"
#include "api/server.h"
#include "api/updates.h"
#include "base/lang.h"
#include "ha/client.h"
#include "haadmin/admin.h"
#include "setup/store.h"
#include "setup/versions.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

// One deadline shared by the whole gather in notices, and used again for the dismiss call to Home
// Assistant.
constexpr auto kGatherLimit = std::chrono::seconds(10);
// A failed or rolled-back update stays visible for 14 days after it happened unless dismissed.
constexpr auto kUpdateResultFor = std::chrono::hours(14 * 24);
// A password reset through the recovery questions is reported for 7 days after its last use.
constexpr auto kQuestionsFor = std::chrono::hours(7 * 24);
// Used for the hub's update notice id ("notification:" plus this) and recognised by dismiss with
// or without that prefix.
constexpr const char kUpdateResult[] = "tarvel-update-result";

struct NoticeList {
  std::vector<Notice> Notices;
};
void jsonFields(base::JsonRecord& r, NoticeList& l) { r.Name("api.notices").Field("notices", l.Notices); }

// Returns "" for a missing key or a non-string value, so callers treat both as absent.
std::string text(const base::Json& v, std::string_view key) {
  const base::Json* m = v.Find(key);
  return m != nullptr && m->is_string() ? m->string_value() : "";
}

// --- Home Assistant's sources -----------------------------------------------------------

std::vector<Notice> persistentNotices(Server& s, const base::Context& ctx) {
  base::Json cmd = base::Json::Object();
  cmd.Set("type", "persistent_notification/get");
  base::Result<base::Json> got = haCommand(s, ctx, std::move(cmd), std::chrono::seconds(10));
  std::vector<Notice> out;
  if (!got.ok()) return out;
  const base::Json& all = *got;  // read only: the editing accessors would change its kind
  // The reply is collected both as object members and as array items, so either shape of the
  // notification list is accepted.
  std::vector<const base::Json*> items;
  if (all.is_object())
    for (const base::JsonMember& m : all.members()) items.push_back(&m.value);
  for (const base::Json& v : all.items()) items.push_back(&v);
  for (const base::Json* n : items) {
    // Entries without a notification id are skipped, since the id is what dismiss sends back.
    if (!n->is_object() || text(*n, "notification_id").empty()) continue;
    Notice e;
    e.ID = "notification:" + text(*n, "notification_id");
    e.Kind = "notification";
    e.Title = text(*n, "title");
    e.Message = text(*n, "message");
    if (base::Result<base::Time> t = base::ParseRFC3339(text(*n, "created_at")); t.ok()) e.Time = *t;
    out.push_back(std::move(e));
  }
  // Newest first when both notices have a time. When either has none, the pair is ordered by id
  // instead.
  std::stable_sort(out.begin(), out.end(), [](const Notice& a, const Notice& b) {
    if (!a.Time || !b.Time) return a.ID < b.ID;
    return *a.Time > *b.Time;
  });
  return out;
}

std::string repairText(Server& s, const base::Context& ctx, const std::string& lang, const std::string& domain,
                       const std::string& key) {
  // An empty key gives an empty message. Otherwise the fallback is the key with underscores as
  // spaces: "no_internet" becomes "no internet".
  if (key.empty()) return "";
  std::string fallback = key;
  std::replace(fallback.begin(), fallback.end(), '_', ' ');
  base::Json cmd = base::Json::Object();
  cmd.Set("type", "frontend/get_translations");
  cmd.Set("language", haadmin::HALang(lang));
  cmd.Set("category", "issues");
  base::Json integration = base::Json::Array();
  integration.Push(domain);
  cmd.Set("integration", std::move(integration));
  // One translation request per issue. A failed request or a missing title gives the fallback.
  base::Result<base::Json> got = haCommand(s, ctx, std::move(cmd), std::chrono::seconds(10));
  if (!got.ok()) return fallback;
  const std::string title = text((*got)["resources"], "component." + domain + ".issues." + key + ".title");
  return title.empty() ? fallback : title;
}

std::vector<Notice> repairNotices(Server& s, const base::Context& ctx, const std::string& lang) {
  base::Json cmd = base::Json::Object();
  cmd.Set("type", "repairs/list_issues");
  base::Result<base::Json> got = haCommand(s, ctx, std::move(cmd), std::chrono::seconds(10));
  std::vector<Notice> out;
  if (!got.ok()) return out;
  std::optional<std::map<std::string, std::string>> names;
  for (const base::Json& i : (*got)["issues"].items()) {
    // Issues the user ignored or dismissed for some version are left out.
    if (i["ignored"].bool_value() || !text(i, "dismissed_version").empty()) continue;
    // Integration names are fetched only once and only when a shown issue exists. If fetching
    // fails the map stays empty and titles fall back to the domain.
    if (!names) {
      names.emplace();
      if (base::Result<std::vector<haadmin::IntegrationInfo>> all =
              s.haAdmin->integrations().Available(ctx, haCommandFn(s));
          all.ok())
        for (const haadmin::IntegrationInfo& info : *all) (*names)[info.Domain] = info.Name;
    }
    const std::string domain = text(i, "domain");
    Notice e;
    // The id joins domain and issue id, for example "repair:zwave:dead_node".
    e.ID = "repair:" + domain + ":" + text(i, "issue_id");
    e.Kind = "repair";
    auto name = names->find(domain);
    e.Title = name != names->end() && !name->second.empty() ? name->second : domain;
    e.Message = repairText(s, ctx, lang, domain, text(i, "translation_key"));
    e.Severity = text(i, "severity");
    e.Link = text(i, "learn_more_url");
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<Notice> updateEntityNotices(Server& s) {
  std::vector<Notice> out;
  if (s.store == nullptr) return out;
  for (const ha::State& st : s.store->StatesWithPrefix({"update."})) {
    // Only update entities whose state is "on" are listed.
    if (st.state != "on") continue;
    const base::Json& a = st.attributes;
    Notice e;
    e.ID = st.entity_id;
    e.Kind = "update";
    e.Title = text(a, "title").empty() ? text(a, "friendly_name") : text(a, "title");
    e.Version = text(a, "installed_version");
    e.LatestVersion = text(a, "latest_version");
    e.Link = text(a, "release_url");
    if (const base::Json* f = a.Find("supported_features"); f != nullptr && f->is_number())
      if (std::optional<double> d = f->Double()) e.Installable = (static_cast<std::int64_t>(std::trunc(*d)) & 1) != 0;
    if (const base::Json* p = a.Find("in_progress"))
      e.InProgress = (p->is_bool() && p->bool_value()) || p->is_number();
    out.push_back(std::move(e));
  }
  return out;
}

// --- the hub's own sources --------------------------------------------------------------

std::optional<Notice> updateNotice(Server& s, int lang, const base::Time& now) {
  std::optional<setup::UpdateResult> r = setup::StoreOr(s.Setup).LastUpdate();
  // No notice when there is no update record, it was dismissed, it succeeded, or it is older than
  // 14 days.
  if (!r || r->Dismissed || r->Result == "ok" || now.Sub(r->At) > kUpdateResultFor) return std::nullopt;
  const std::string& to = r->To;
  const std::string& from = r->From;
  Notice n;
  n.ID = std::string("notification:") + kUpdateResult;
  n.Kind = "notification";
  n.Time = r->At;
  // "rolled_back" is a warning because the old version runs again. Any other non-"ok" result is
  // treated as an error.
  if (r->Result == "rolled_back") {
    n.Severity = "warning";
    static const char* const kTitle[] = {"更新没有成功，已自动退回", "The update did not work: rolled back",
                                         "アップデートに失敗したため元に戻しました",
                                         "업데이트에 실패해 자동으로 되돌렸어요"};
    n.Title = kTitle[lang];
    switch (lang) {
      case base::kLangZh:
        n.Message = "Tarvel " + to + " 装好后没能正常运行，已自动回到 " + from + "，数据和设置都在。可以稍后再试，或把这条信息告诉我们。";
        break;
      case base::kLangJa:
        n.Message = "Tarvel " + to + " がインストール後に正常に動かなかったため、自動で " + from +
                    " に戻しました。データと設定はそのままです。";
        break;
      case base::kLangKo:
        n.Message = "Tarvel " + to + "이(가) 설치 후 제대로 동작하지 않아 " + from +
                    "(으)로 자동으로 되돌렸어요. 데이터와 설정은 그대로예요.";
        break;
      default:
        n.Message = "Tarvel " + to + " did not run properly after installing, so it went back to " + from +
                    " by itself; your data and settings are kept. Try again later, or tell us about it.";
    }
  } else {
    n.Severity = "error";
    static const char* const kTitle[] = {"更新失败，需要处理", "The update failed and needs attention",
                                         "アップデートに失敗しました", "업데이트에 실패했어요"};
    n.Title = kTitle[lang];
    switch (lang) {
      case base::kLangZh:
        n.Message = "更新到 " + to + " 失败，退回 " + from + " 也没有成功。请在服务器上运行 sudo tarvel restore 选择更新前的备份。";
        break;
      case base::kLangJa:
        n.Message = to + " へのアップデートと " + from +
                    " への復帰に失敗しました。サーバーで sudo tarvel restore を実行し、更新前のバックアップを選んでください。";
        break;
      case base::kLangKo:
        n.Message = to + " 업데이트와 " + from +
                    " 복귀에 모두 실패했어요. 서버에서 sudo tarvel restore를 실행해 업데이트 전 백업을 고르세요.";
        break;
      default:
        n.Message = "Updating to " + to + " failed and going back to " + from +
                    " did not work either. On the server, run sudo tarvel restore and pick the backup made before the "
                    "update.";
    }
  }
  // The reason is appended before the KoParticles pass, so it goes through that pass too.
  if (!r->Reason.empty()) n.Message += " (" + r->Reason + ")";
  n.Message = base::KoParticles(n.Message);
  return n;
}

std::string serviceName(const std::string& service) {
  static const std::map<std::string, std::string> kNames = {
      {"tarvel-core", "Tarvel Core"},     {"tarvel-web", "Tarvel Web"},
      {"tarvel-agent", "Tarvel Agent"},   {"tarvel-intelligence", "Tarvel Intelligence"},
      {"tarvel-plugins", "Tarvel Plugins"}, {"mosquitto", "MQTT"},
      {"homeassistant", "Home Assistant"}};
  auto it = kNames.find(service);
  // Services not in the table are shown under their own name.
  return it != kNames.end() ? it->second : service;
}

std::vector<Notice> crashNotices(Server& s, int lang) {
  std::vector<Notice> out;
  for (const setup::Crashloop& c : setup::StoreOr(s.Setup).Crashloops()) {
    const std::string name = serviceName(c.Service);
    const std::string n = std::to_string(c.Restarts);
    Notice e;
    // One notice per service in a crash loop. Stopped chooses between the message for halted
    // restarts and the one for restarts that continue.
    e.ID = "crashloop:" + c.Service;
    e.Kind = "repair";
    e.Severity = "error";
    e.Time = c.At;
    switch (lang) {
      case base::kLangZh:
        e.Title = name + " 反复崩溃";
        e.Message = c.Stopped ? "10 分钟内重启了 " + n +
                                    " 次，为了不占满服务器，已停止自动重启。其它功能照常。修复后到 设置 → 重启 → 重启 Tarvel 恢复。"
                              : "10 分钟内重启了 " + n +
                                    " 次，仍在自动重启（Tarvel 离不开它）。请查看 设置 → 日志，或在服务器上运行 sudo tarvel status。";
        break;
      case base::kLangJa:
        e.Title = name + " がクラッシュを繰り返しています";
        e.Message = c.Stopped ? "10 分間に " + n +
                                    " 回再起動したため、サーバーの負荷を避けて自動再起動を止めました。ほかの機能は使えます。修正後に 設定 → 再起動 → Tarvel を再起動 で戻せます。"
                              : "10 分間に " + n +
                                    " 回再起動しました（Tarvel に必要なため自動再起動は続けます）。設定 → ログ、またはサーバーで sudo tarvel status を確認してください。";
        break;
      case base::kLangKo:
        e.Title = name + "이(가) 계속 멈춰요";
        e.Message = c.Stopped ? "10분 동안 " + n +
                                    "번 다시 시작돼서 서버 부담을 줄이려고 자동 재시작을 멈췄어요. 다른 기능은 그대로 돼요. 고친 뒤 설정 → 재시작 → Tarvel 재시작으로 되돌리세요."
                              : "10분 동안 " + n +
                                    "번 다시 시작됐어요(Tarvel에 꼭 필요해서 자동 재시작은 계속해요). 설정 → 로그를 보거나 서버에서 sudo tarvel status를 실행하세요.";
        break;
      default:
        e.Title = name + " keeps crashing";
        e.Message = c.Stopped ? "It restarted " + n +
                                    " times in 10 minutes, so automatic restarts were stopped to spare the server; "
                                    "everything else works. Once fixed, use Settings → Restart → Restart Tarvel."
                              : "It restarted " + n +
                                    " times in 10 minutes and is still restarted automatically (Tarvel needs it). See "
                                    "Settings → Logs, or run sudo tarvel status on the server.";
    }
    // Only the title goes through KoParticles. The messages are used as written.
    e.Title = base::KoParticles(e.Title);
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<Notice> tarvelNotice(Server& s) {
  // No hub version notice when the role is "local", when there is no cached latest version, or
  // when it is not newer than the running one.
  if (s.role() == "local") return std::nullopt;
  const std::string latest = s.releases().cachedLatest();
  if (latest.empty() || !setup::newerVersion(s.cfg.Version, latest)) return std::nullopt;
  Notice n;
  n.ID = "tarvel";
  n.Kind = "update";
  n.Title = "Tarvel OS";
  n.Version = s.cfg.Version;
  n.LatestVersion = latest;
  // Installable reflects whether the setup store can apply an update.
  n.Installable = setup::StoreOr(s.Setup).CanApply();
  return n;
}

std::string requestLang(Server& s, const base::Request& req) {
  // A non-empty ?lang query overrides the home's language.
  std::string lang = req.Query("lang");
  return lang.empty() ? homeLang(s) : lang;
}

void notices(Server& s, base::ResponseWriter& w, base::Request& req) {
  // The Home Assistant calls below share this deadline. Each also has its own 10 s limit, so the
  // slower of the two ends it.
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kGatherLimit);
  const std::string lang = requestLang(s, req);
  const int li = base::LangIndex(lang);
  const base::Time now = s.wallNow();
  // The Home Assistant sources are fetched first but end up after the hub's own notices in the
  // list.
  std::vector<Notice> list = persistentNotices(s, ctx);
  for (Notice& n : repairNotices(s, ctx, lang)) list.push_back(std::move(n));
  for (Notice& n : updateEntityNotices(s)) list.push_back(std::move(n));
  std::vector<Notice> front;
  // front keeps the fixed order of version, recovery questions, crash loops, update result and
  // Core update.
  if (std::optional<Notice> n = tarvelNotice(s)) front.push_back(std::move(*n));
  if (auto [n, ok] = questionsNotice(s, lang); ok) front.push_back(std::move(n));
  for (Notice& n : crashNotices(s, li)) front.push_back(std::move(n));
  if (std::optional<Notice> n = updateNotice(s, li, now)) front.push_back(std::move(*n));
  if (auto [n, ok] = haCoreNotice(s); ok) front.push_back(std::move(n));
  // The deadline is released once gathering ends, before the reply is written.
  cancel();
  list.insert(list.begin(), std::make_move_iterator(front.begin()), std::make_move_iterator(front.end()));
  writeJSON(w, 200, NoticeList{std::move(list)});
}

void dismiss(Server& s, base::ResponseWriter& w, base::Request& req) {
  std::string id = req.PathValue("id");
  const bool prefixed = id.starts_with("notification:");
  // With the prefix stripped, "notification:tarvel-update-result" and a bare
  // "tarvel-update-result" both reach the hub's own update result.
  if (prefixed) id.erase(0, std::string_view("notification:").size());
  if (id == kUpdateResult) {
    if (base::Status st = setup::StoreOr(s.Setup).DismissLastUpdate(); !st.ok()) {
      writeError(w, 500, "internal", st.error().message());
      return;
    }
    writeTrue(w, 200, "dismissed");
    return;
  }
  // Anything else needs the prefix and a non-empty id: "repair:x" or a bare "notification:" is
  // rejected with 400.
  if (!prefixed || id.empty()) {
    writeError(w, 400, "unsupported", "only Home Assistant notifications can be dismissed here");
    return;
  }
  base::Json data = base::Json::Object();
  data.Set("notification_id", id);
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kGatherLimit);
  base::Status st = haServiceData(s, ctx, "persistent_notification", "dismiss", data);
  cancel();
  if (!st.ok()) {
    // A failed Home Assistant call is reported as a 502 backend error.
    writeError(w, 502, "backend_error", st.error().message());
    return;
  }
  writeTrue(w, 200, "dismissed");
}

}  // namespace

// Returns false with an empty notice when auth is not set up, the questions were never used, or
// their last use is more than 7 days ago. The notice time is that last use.
std::pair<Notice, bool> questionsNotice(Server& s, std::string_view lang) {
  if (!s.auth) return {};
  std::optional<base::Time> used = s.auth->QuestionsLastUsed();
  if (!used || s.wallNow().Sub(*used) > kQuestionsFor) return {};
  static const char* const kTitle[] = {"管理员密码通过密保问题重设过",
                                       "The administrator password was reset with the security questions",
                                       "管理者パスワードが秘密の質問で再設定されました",
                                       "관리자 비밀번호가 보안 질문으로 재설정됐어요"};
  static const char* const kMessage[] = {
      "如果不是你本人操作，请立即修改密码并更换密保问题（设置 → 账号）。",
      "If it was not you, change the password and the questions now (Settings → Account).",
      "心当たりがなければ、すぐにパスワードと質問を変更してください（設定 → アカウント）。",
      "본인이 아니라면 지금 비밀번호와 질문을 바꾸세요(설정 → 계정)."};
  const int li = base::LangIndex(lang);
  Notice n;
  n.ID = "security:questions-used";
  n.Kind = "repair";
  n.Severity = "warning";
  n.Time = *used;
  n.Title = kTitle[li];
  n.Message = kMessage[li];
  return {std::move(n), true};
}

void routeNotices(Router& r, Server& s) {
  // Reading notices needs read scope. Dismissing, which changes state, needs admin.
  r.Handle("GET /api/v1/notices", guardedRoute(s, auth::kScopeRead, notices));
  r.Handle("POST /api/v1/notices/{id}/dismiss", guardedRoute(s, auth::kScopeAdmin, dismiss));
}

}  // namespace tarvel::api
