// The home handover, for the administrator: GET /api/v1/handover previews what goes,
// what stays and what the new owner must replace; POST /api/v1/handover gives the home
// to a new owner in one confirmed step.
//
// The handover sets the new administrator password and ends every session (a new
// session key) before it removes anything, so the old household cannot stay signed in
// to an emptied home. Then it asks the host for a backup and removes the family
// members, paired apps, developer tokens and webhooks, the recovery settings, every
// personal item and account secret of the privacy inventory (api/privacy.h), the care
// watch's and the presence simulation's memory, and on request Home Assistant's people
// and history. Single items that cannot be removed are not counted; the handover
// carries on. The preview and the count of files removed take an item as there only
// when it holds something of the household (itemHeld): an emptied store is nothing.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "api/care.h"
#include "api/guard.h"
#include "api/pairing.h"
#include "api/privacy.h"
#include "api/reply.h"
#include "api/server.h"
#include "auth/auth.h"
#include "base/files.h"
#include "base/http.h"
#include "base/text.h"
#include "devapi/devapi.h"
#include "guardian/privacy.h"
#include "ha/client.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

constexpr std::chrono::seconds kHomeAssistantLimit{60};

const char* const kNotes[] = {
    "Home Assistant's own accounts, mobile-app trackers, zones and vendor cloud logins are not changed by Tarvel: "
    "review them in Home Assistant",
    "the backup made before the handover still contains the old owner's data: download it for yourself and delete "
    "it from the server afterwards",
    "this is not a factory reset: devices, rooms, automations and the floor plan stay",
};

bool canBackup(const Server& s) {
  return s.securitySources.CanApply && s.securitySources.CanApply() && s.role() != "local";
}

struct HandoverPlan {
  std::vector<guardian::DataItem> Remove;
  std::vector<guardian::DataItem> Keep;
  std::vector<guardian::DataItem> Flagged;
};
void jsonFields(base::JsonRecord& r, HandoverPlan& p) {
  r.Name("api.handoverPlan").Field("remove", p.Remove).Field("keep", p.Keep).Field("flagged", p.Flagged);
}

struct Preview {
  int Members = 0;
  int Clients = 0;
  int Tokens = 0;
  int People = 0;
  std::vector<std::string> Files;
  int RecoveryCodes = 0;
  bool Questions = false;
  bool CanBackup = false;
  HandoverPlan Plan;
  std::vector<std::string> Notes;
};
void jsonFields(base::JsonRecord& r, Preview& p) {
  r.Name("api.handoverPreview")
      .Field("members", p.Members)
      .Field("clients", p.Clients)
      .Field("tokens", p.Tokens)
      .Field("people", p.People)
      .Field("files", p.Files)
      .Field("recoveryCodes", p.RecoveryCodes)
      .Field("questions", p.Questions)
      .Field("canBackup", p.CanBackup)
      .Field("plan", p.Plan)
      .Field("notes", p.Notes);
}

void handoverPreview(Server& s, base::ResponseWriter& w, base::Request&) {
  Preview p;
  if (s.auth) {
    p.Members = static_cast<int>(s.auth->Members().size());
    p.RecoveryCodes = s.auth->RecoveryCodesLeft();
    p.Questions = !s.auth->Questions().empty();
  }
  if (s.Pairing) p.Clients = static_cast<int>(s.Pairing->Clients().size());
  if (s.Dev) p.Tokens = static_cast<int>(s.Dev->Tokens().size() + s.Dev->Webhooks().size());
  if (s.store) p.People = static_cast<int>(s.store->StatesWithPrefix({"person."}).size());
  // What is really there: a folder or a store that was emptied (a document reset to its
  // defaults) holds nothing to remove, so the plan after a handover lists no personal
  // data even while the components that keep it run on.
  for (const guardian::DataItem& item : guardian::dataInventory()) {
    if (!itemHeld(s, item)) continue;
    if (item.Class == guardian::kClassOwnerPrivate && !item.Dir) p.Files.push_back(item.Path);
    if (item.Class == guardian::kClassOwnerPrivate || item.Class == guardian::kClassAccountSecret)
      p.Plan.Remove.push_back(item);
    else if (item.Class == guardian::kClassDeviceCredential)
      p.Plan.Flagged.push_back(item);
    else
      p.Plan.Keep.push_back(item);
  }
  p.CanBackup = canBackup(s);
  p.Notes.assign(std::begin(kNotes), std::end(kNotes));
  writeJSON(w, 200, p);
}

struct HandoverBody {
  std::string Password;
  std::string Confirm;
  std::string NewPassword;
  bool PurgeHistory = false;
  bool RemovePeople = false;
};
void jsonFields(base::JsonRecord& r, HandoverBody& b) {
  r.Name("api.handoverBody")
      .Field("password", b.Password)
      .Field("confirm", b.Confirm)
      .Field("newPassword", b.NewPassword)
      .Field("purgeHistory", b.PurgeHistory)
      .Field("removePeople", b.RemovePeople);
}

// What was done; the optional keys only when their step ran.
struct Done {
  std::optional<bool> Backup;
  int Members = 0;
  std::optional<int> Clients;
  std::optional<bool> Tokens;
  int Files = 0;
  std::optional<int> People;
  std::optional<bool> History;
};
void jsonFields(base::JsonRecord& r, Done& d) {
  r.Name("api.handoverDone")
      .Field("backup", d.Backup, base::kJsonOmitEmpty)
      .Field("members", d.Members)
      .Field("clients", d.Clients, base::kJsonOmitEmpty)
      .Field("tokens", d.Tokens, base::kJsonOmitEmpty)
      .Field("files", d.Files)
      .Field("people", d.People, base::kJsonOmitEmpty)
      .Field("history", d.History, base::kJsonOmitEmpty);
}

bool confirmed(std::string_view word) {
  word = base::TrimSpace(word);
  return word == "移交" || base::AsciiEqualFold(word, "HANDOVER");
}

// Deletes every person of Home Assistant's person integration; the number deleted, or
// none when the list could not be read.
std::optional<int> removePeople(Server& s, const base::Context& ctx) {
  if (!s.ha) return std::nullopt;
  base::Json list = base::Json::Object();
  list.Set("type", "person/list");
  base::Result<base::Json> got = s.ha->Command(ctx, list);
  if (!got.ok()) return std::nullopt;
  const base::Json* storage = got->Find("storage");
  if (storage == nullptr || !storage->is_array()) return std::nullopt;
  int removed = 0;
  for (const base::Json& person : storage->items()) {
    const base::Json* id = person.Find("id");
    if (id == nullptr || !id->is_string()) continue;
    base::Json del = base::Json::Object();
    del.Set("type", "person/delete");
    del.Set("person_id", id->string_value());
    if (s.ha->Command(ctx, del).ok()) removed++;
  }
  return removed;
}

void handover(Server& s, base::ResponseWriter& w, base::Request& req) {
  // 1. Only a person signed in on the server.
  const auth::Principal* p = principal(req);
  if (p == nullptr || p->Kind != "user" || s.role() == "local" || !s.auth) {
    writeError(w, 403, "people_only", "sign in on the server with the administrator password to hand the home over");
    return;
  }
  // 2.-5. The body, the confirmation word, the new password, the current password.
  HandoverBody body;
  if (base::Status st = readBodyN(req, body, kBodyLimit); !st.ok()) {
    writeError(w, 400, "bad_request", st.error().message());
    return;
  }
  if (!confirmed(body.Confirm)) {
    writeError(w, 400, "confirm", "type the confirmation word");
    return;
  }
  if (body.NewPassword.size() < 8 || body.NewPassword.size() > 256) {
    writeError(w, 400, "weak_password", "password must be 8 to 256 characters");
    return;
  }
  if (base::Status st = s.auth->CheckAdminPassword(req, body.Password); !st.ok()) {
    if (st.error().code() == auth::kErrThrottled)
      writeError(w, 429, "throttled", "too many failed attempts, try again later");
    else
      writeError(w, 400, "wrong_password", "the current password is not correct");
    return;
  }
  s.log.Warn("handing the home over",
             {{"by", p->Name}, {"purgeHistory", body.PurgeHistory}, {"removePeople", body.RemovePeople}});

  // The new owner's password, and the end of every session, before anything goes: a
  // failure here leaves the home as it was.
  if (base::Status st = s.auth->SetAdminPassword(body.NewPassword); !st.ok()) {
    writeError(w, 500, "internal", "nothing was removed: setting the new password failed: " + st.error().message());
    return;
  }
  if (base::Status st = s.auth->RotateSessionKey(); !st.ok()) {
    writeError(w, 500, "internal",
               "nothing was removed: the new password is set, but ending the old sessions failed: " +
                   st.error().message());
    return;
  }

  Done done;
  // 7. A backup first, while the host can make one.
  if (s.securitySources.CanApply && s.securitySources.CanApply() && s.securitySources.RequestFile &&
      s.securitySources.RequestFile("backup"))
    done.Backup = true;
  // 8.-11. People and access.
  for (const auth::MemberInfo& m : s.auth->Members())
    if (s.auth->RemoveMember(m.Name).ok()) done.Members++;
  if (s.Pairing) {
    int revoked = 0;
    for (const PairedClient& c : s.Pairing->Clients())
      if (s.Pairing->Revoke(c.ID).ok()) revoked++;
    done.Clients = revoked;
  }
  if (s.Dev) {
    for (const devapi::Token& t : s.Dev->Tokens()) (void)s.Dev->RevokeToken(t.ID);
    for (const devapi::Webhook& h : s.Dev->Webhooks()) (void)s.Dev->DeleteWebhook(h.ID);
    done.Tokens = true;
  }
  (void)s.auth->ClearQuestions();
  s.auth->ClearRecoveryCodes();
  // 12. The household's data and the accounts' secrets: every such item is forgotten,
  //     and those that held something, as the preview lists them, are counted.
  for (const guardian::DataItem& item : guardian::dataInventory())
    if (item.Class == guardian::kClassOwnerPrivate || item.Class == guardian::kClassAccountSecret) {
      bool held = itemHeld(s, item);
      if (forgetItem(s, item) && held) done.Files++;
    }
  // 13. Nothing of the old household stays in memory: the care watch's days and the
  //     presence simulation's record.
  s.light.ForgetHousehold(s.care);
  // 14.-16. Home Assistant, within one minute together.
  {
    auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kHomeAssistantLimit);
    if (body.RemovePeople) done.People = removePeople(s, ctx);
    if (body.PurgeHistory) {
      base::Json data = base::Json::Object();
      data.Set("keep_days", 0);
      data.Set("repack", true);
      if (s.callService(ctx, "recorder", "purge", {}, data).ok()) done.History = true;
    }
    cancel();
  }
  // 18.
  s.startEdgeSync();
  base::Result<std::string> summary = base::ToJson(done);
  s.log.Warn("home handed over", {{"done", summary.ok() ? *summary : std::string()}});
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("done", done);
    jw.EndObject();
  });
}

}  // namespace

void routeHandover(Router& r, Server& s) {
  r.Handle("GET /api/v1/handover", guardedRoute(s, auth::kScopeAdmin, handoverPreview));
  r.Handle("POST /api/v1/handover", guardedRoute(s, auth::kScopeAdmin, handover));
}

}  // namespace tarvel::api
