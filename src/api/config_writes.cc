/*
 * Journals the hub's automation, scene and script writes, keeps a process-wide cache of automation
 * configurations, and reloads the state after registry changes. configWrite reads the old
 * configuration through haConfig, performs the write, then builds an editor::Version (action,
 * display name, author, key-sorted before and after) and appends it with recordVersion to the
 * journal in the setup store's directory. automationConfigs fills the cache from the ids found on
 * "automation." entities, and forgetAutomationConfigs clears it.
 */
#include "api/config_writes.h"

#include "api/guard.h"
#include "api/scenes.h"
#include "api/server.h"
#include "auth/principal.h"
#include "base/json_record.h"
#include "setup/store.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

// Built once with thread-safe static initialisation and never deleted, so it stays usable even
// during static destruction.
editor::ConfigCache& configCache() {
  static editor::ConfigCache* const cache = new editor::ConfigCache;
  return *cache;
}

// Gives "" for a null or non-object value and for a member that is missing or not a string.
std::string stringMember(const base::Json* obj, std::string_view key) {
  if (obj == nullptr || !obj->is_object()) return "";
  const base::Json* v = obj->Find(key);
  return v != nullptr && v->is_string() ? v->string_value() : "";
}

// The value written with sorted keys and read back, so equal configurations journal
// equally.
base::Json sortedCopy(const base::Json& v) {
  // Writing with the kGeneric style and parsing the text back gives the sorted-key copy; any
  // failure yields an empty Json.
  base::JsonWriter w;
  w.Value(v, base::JsonStyle::kGeneric);
  base::Result<std::string> text = w.Finish();
  if (!text.ok()) return base::Json();
  base::Result<base::Json> back = base::ParseJson(*text);
  return back.ok() ? std::move(*back) : base::Json();
}

}  // namespace

std::string journalDir(Server& s) { return s.Setup ? s.Setup->Dir() : ""; }

std::string recordVersion(Server& s, editor::Version v) {
  return editor::RecordVersion(journalDir(s), std::move(v), s.wallNow());
}

base::Result<std::string> configWrite(Server& s, const base::Context& ctx, const base::Request* req,
                                      std::string_view method, std::string_view kind, std::string_view id,
                                      const base::Json* body) {
  base::Json old;
  // A failed read or a non-object value counts as having no old configuration, which makes a POST
  // journal as "create".
  const bool hadOld = haConfig(s, ctx, "GET", kind, id, nullptr, &old).ok() && old.is_object();
  // A failed write returns haConfig's error before anything is journalled.
  RETURN_IF_ERROR(haConfig(s, ctx, method, kind, id, body, nullptr));

  editor::Version v;
  v.Kind = std::string(kind);
  v.Target = std::string(id);
  // A null body always means "delete"; for example, a POST over an existing object journals
  // "edit".
  v.Action = body == nullptr ? "delete" : hadOld ? "edit" : "create";
  const base::Json* oldp = hadOld ? &old : nullptr;
  // The name is the first non-empty of: new alias, old alias, new name, old name, id. For example,
  // body {"alias": ""} with old {"alias": "Night"} gives "Night".
  for (std::string name : {stringMember(body, "alias"), stringMember(oldp, "alias"), stringMember(body, "name"),
                           stringMember(oldp, "name"), std::string(id)}) {
    if (!name.empty()) {
      v.Name = std::move(name);
      break;
    }
  }
  // With a request but no principal, By stays empty.
  if (req == nullptr) {
    v.By = "Tarvel";
  } else if (const auth::Principal* p = principal(*req)) {
    v.By = p->Name;
  }
  // Both sides are key-sorted so that equal configurations journal as equal text.
  if (hadOld) v.Before = sortedCopy(old);
  if (body != nullptr) v.After = sortedCopy(*body);
  return recordVersion(s, std::move(v));
}

std::shared_ptr<const editor::ConfigMap> automationConfigs(Server& s, const base::Context& ctx) {
  // Collects the non-empty string "id" attributes of "automation." states; without a state store
  // the list is empty.
  auto list = [&s] {
    std::vector<std::string> ids;
    if (s.store == nullptr) return ids;
    for (const ha::State& st : s.store->StatesWithPrefix({"automation."})) {
      const base::Json* id = st.attributes.Find("id");
      if (id != nullptr && id->is_string() && !id->string_value().empty()) ids.push_back(id->string_value());
    }
    return ids;
  };
  // A configuration that is not a JSON object is an error for that id.
  auto fetch = [&s](const base::Context& c, const std::string& id) -> base::Result<base::Json> {
    base::Json config;
    RETURN_IF_ERROR(haConfig(s, c, "GET", "automation", id, nullptr, &config));
    if (!config.is_object()) return base::Error("the configuration is not an object");
    return config;
  };
  return configCache().Get(ctx, list, fetch);
}

void forgetAutomationConfigs() { configCache().Forget(); }

// Without a state store there is nothing to reload.
void registryDone(Server& s, const base::Context& ctx) {
  if (s.store == nullptr) return;
  if (base::Status st = s.store->Reload(ctx); !st.ok())
    s.log.Warn("reload after a registry change", {{"err", st.error()}});
}

}  // namespace tarvel::api
