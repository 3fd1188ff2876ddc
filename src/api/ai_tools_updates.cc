// The assistant's update tools: install_updates proposes an update job (routes_updates.cc)
// and, once the person confirms, starts it through the hub's own route; update_status
// reads the current job with its check; restore_backup proposes putting Home Assistant
// back to one of its backups (the history database is kept) through the Home Assistant
// backup route. Confirmed changes run in process as the person who proposed them.
#include <string>
#include <vector>

#include "ai/text.h"
#include "api/ai_agent.h"
#include "api/held.h"
#include "api/server.h"
#include "api/updates.h"
#include "base/lang.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

// The same reply for every held change; tests compare it character for character.
constexpr char kWaiting[] = "waiting for the person to confirm (a button is shown)";
// The byte cap on the install summary; ai::cutText ends the cut text with "…" and never cuts
// inside a UTF-8 character.
constexpr std::size_t kSummaryBytes = 400;
// Longest accepted backup id: 80 characters pass and 81 are refused.
constexpr std::size_t kMostBackupID = 80;

base::Json status(std::string_view text) {
  base::Json out = base::Json::Object();
  out.Set("status", std::string(text));
  return out;
}

std::string attrText(const ha::State& st, std::string_view key) {
  const base::Json* v = st.attributes.Find(key);
  // Missing or non-string attributes read as empty. For example, update.b's numeric latest_version
  // 7 gives "".
  return v != nullptr && v->is_string() ? v->string_value() : "";
}

// Holds run for the person's confirmation, adds it to the run's trail and answers that
// it waits.
base::Json hold(Server& s, const AiCall& call, const std::string& text, HeldRun run) {
  // The id from holdPut is paired with the same summary in the trail's pending list, so the
  // confirm button and the held change refer to one entry.
  std::string id = holdPut(s, HeldStore::kPending, heldOwner(call.principal), "", {}, text, std::move(run), nullptr);
  call.trail->add([&](ai::TrailLists& l) { l.pending.push_back({id, text}); });
  return status(kWaiting);
}

// A held change that calls the hub's own route; an error reply is its error.
HeldRun routeCall(Server& s, const auth::Principal& p, std::string method, std::string path,
                  std::map<std::string, std::string> values, base::Json body) {
  // Only a pointer to the server is captured; everything else is copied by value. So the server
  // must outlive the held change, which can run long after this call returns.
  Server* sp = &s;
  return [sp, p, method, path, values, body](const base::Context& c) -> base::Result<HeldUndo> {
    InnerReply r = inner(*sp, c, p, method, path, values, body);
    // A refusing route reply becomes the change's error. For example, update.c fails at Do with
    // "Camera cannot be installed from here…".
    RETURN_IF_ERROR(innerErr(r.status, r.body));
    return HeldUndo();
  };
}

base::Result<base::Json> installUpdates(Server& s, const AiCall& call, const base::Json& args) {
  // argList accepts an array or a comma-separated string; blank parts are dropped, so ", ," counts
  // as no ids.
  const std::vector<std::string> ids = argList(args, "entities");
  if (ids.empty()) return base::Error("which updates? (list_updates)");
  std::vector<std::string> lines;
  for (const std::string& id : ids) {
    // A missing store is treated like an unknown entity.
    std::optional<ha::State> st = s.store != nullptr ? s.store->StateOf(id) : std::nullopt;
    // Every id is checked before anything is held, so one bad id holds nothing. An entity outside
    // the update domain, such as light.x, is refused even if it exists.
    if (!st || !id.starts_with("update.")) return base::Error("no such update " + id + "; call list_updates");
    // Only entities in state "on" are accepted.
    if (st->state != "on") return base::Error(id + " has nothing to install");
    const std::string name = attrText(*st, "friendly_name");
    // A line is the name, or the id when unnamed, plus the latest version, which may be empty.
    lines.push_back((name.empty() ? id : name) + " " + attrText(*st, "latest_version"));
  }
  // Entries follow LangIndex order: Chinese, English, Japanese, Korean.
  static const char* const kSuffix[] = {"（先备份，装完检查）", " (backup first, check after)",
                                        "（先にバックアップし、あとで確認）", " (먼저 백업하고 설치 후 확인)"};
  std::string text = "⬆ ";
  // The separator follows the language: "、" for Chinese and Japanese, ", " for English and Korean.
  for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? listSeparator(call.lang) : "") + lines[i];
  // The suffix is appended before the cut, so a long list can lose it. The thirty long names in
  // the tests end in "…" well before it.
  text = ai::cutText(text + kSuffix[base::LangIndex(call.lang)], kSummaryBytes);
  base::Json body = base::Json::Object();
  base::Json list = base::Json::Array();
  for (const std::string& id : ids) list.Push(id);
  body.Set("entities", std::move(list));
  // Whether Home Assistant offers each update is checked by the route only at confirmation, not
  // here.
  return hold(s, call, text, routeCall(s, call.principal, "POST", "/api/v1/updates/install", {}, std::move(body)));
}

base::Result<base::Json> updateStatus(Server& s) {
  std::optional<setup::UpdateJob> job = s.updates.Current();
  if (!job) return status("no update has run since Tarvel started");
  // The job is serialized and parsed back so that the tool returns Json; a serialization error is
  // passed on.
  TRY(std::string text, base::ToJson(*job));
  return base::ParseJson(text);
}

bool backupIDOK(std::string_view id) {
  // Only ASCII letters, digits, '_', '.' and '-' pass, which keeps '/' and spaces out of the route
  // path.
  if (id.empty() || id.size() > kMostBackupID) return false;
  for (char c : id)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
          c == '-'))
      return false;
  return true;
}

base::Result<base::Json> restoreBackup(Server& s, const AiCall& call, const base::Json& args) {
  const std::string id = argStr(args, "backup_id");
  if (!backupIDOK(id)) return base::Error("bad backup id");
  static const char* const kPrefix[] = {"恢复到备份 ", "restore backup ", "バックアップを復元 ", "백업 복원 "};
  static const char* const kSuffix[] = {"（Home Assistant 会重启）", " (Home Assistant restarts)",
                                        "（Home Assistant が再起動します）", " (Home Assistant가 다시 시작돼요)"};
  // One index selects both the prefix and the suffix, so the two arrays must share the LangIndex
  // order.
  const int lang = base::LangIndex(call.lang);
  const std::string text = std::string("⏪ ") + kPrefix[lang] + id + kSuffix[lang];
  return hold(s, call, text,
              routeCall(s, call.principal, "POST", "/api/v1/ha/backups/{id}/restore", {{"id", id}},
                        base::Json::Object()));
}

}  // namespace

std::vector<AiTool> updateTools(Server& s) {
  // Each tool's closure captures this pointer, so the server must outlive the returned tools.
  Server* sp = &s;
  std::vector<AiTool> out;
  out.push_back(makeTool(
      "install_updates",
      "Install updates (update.* entity ids from list_updates) the careful way: Home Assistant is backed up first, "
      "they are installed one by one, restarted if needed, and afterwards Tarvel checks that everything that worked "
      "still works (problems are pushed to phones with the backup to restore). The person confirms first. Follow "
      "with update_status.",
      R"j({"type":"object","properties":{"entities":{"type":"array","items":{"type":"string"},"description":"update entity ids"}},"required":["entities"]})j",
      2, true, "",
      [sp](const base::Context&, const AiCall& call, const base::Json& args) {
        return installUpdates(*sp, call, args);
      }));
  out.push_back(makeTool(
      "update_status",
      "How the last update run went: backup, installed, failed, and the check afterwards (what stopped working, the "
      "backup id to restore).",
      R"j({"type":"object","properties":{},"required":[]})j", 2, false, "",
      [sp](const base::Context&, const AiCall&, const base::Json&) { return updateStatus(*sp); }));
  out.push_back(makeTool(
      "restore_backup",
      "Put Home Assistant back to a backup (e.g. the one made before updates, when update_status found problems). "
      "Home Assistant restarts; the history database is kept. The person confirms first.",
      R"j({"type":"object","properties":{"backup_id":{"type":"string","description":"backup id (update_status → check.backupId)"}},"required":["backup_id"]})j",
      2, true, "",
      [sp](const base::Context&, const AiCall& call, const base::Json& args) {
        return restoreBackup(*sp, call, args);
      }));
  return out;
}

}  // namespace tarvel::api
