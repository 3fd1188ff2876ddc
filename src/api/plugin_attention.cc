// Plugin attention items: what plugins put into the owner's attention feed, at most 10
// keys a plugin and 30 accepted updates a plugin an hour, kept in attention.json of the
// plugin directory.
#include <algorithm>

#include "api/plugin_host.h"
#include "api/plugin_ops.h"
#include "api/pluginapi.h"
#include "api/server.h"
#include "base/files.h"

namespace tarvel::api {

namespace {

constexpr std::size_t kKeyMax = 80;
constexpr std::size_t kTitleMax = 120;
constexpr std::size_t kDetailMax = 600;
constexpr std::size_t kItemsMax = 10;
constexpr int kUpdatesAnHour = 30;
constexpr const char kAttentionFile[] = "attention.json";

std::string en(const base::Json& text) {
  const base::Json* v = text.is_object() ? text.Find("en") : nullptr;
  return v != nullptr && v->is_string() ? v->string_value() : "";
}

using AttentionMap = std::map<std::string, std::map<std::string, PluginAttention>>;

}  // namespace

void jsonFields(base::JsonRecord& r, PluginAttention& x) {
  r.Name("api.PluginAttention")
      .Field("key", x.Key)
      .Field("title", x.Title)
      .Field("detail", x.Detail)
      .Field("severity", x.Severity)
      .Field("room", x.Room, base::kJsonOmitEmpty)
      .Field("device", x.Device, base::kJsonOmitEmpty)
      .Field("since", x.Since)
      .Field("action", x.Action, base::kJsonOmitEmpty)
      .Field("ref", x.Ref, base::kJsonOmitEmpty);
}

base::Result<PluginAttention> putPluginAttention(Server& s, const plugins::Session& session, PluginAttention item) {
  if (item.Severity.empty()) item.Severity = "info";
  if (item.Severity != "info" && item.Severity != "notice" && item.Severity != "important")
    return opErr("bad_request", "severity must be info, notice or important (critical is for Tarvel's own safety alerts)");
  const std::string title = en(item.Title), detail = en(item.Detail);
  if (item.Key.empty() || item.Key.size() > kKeyMax || title.empty() || title.size() > kTitleMax ||
      detail.size() > kDetailMax)
    return opErr("bad_request", "an item needs a key (≤80), title.en (≤120) and detail (≤600)");
  const base::Time now = base::Time::Now();
  {
    std::lock_guard<std::mutex> lock(s.pluginHost->mu);
    auto& mine = s.pluginHost->attention[session.ID()];
    if (auto it = mine.find(item.Key); it != mine.end()) {
      item.Since = it->second.Since;
    } else if (mine.size() >= kItemsMax) {
      return opErr("rate_limited", "at most 10 attention items per plugin: clear old ones first");
    } else {
      item.Since = now;
    }
    if (!s.pluginHost->notifyBuckets[session.ID()].Take(now, kUpdatesAnHour))
      return opErr("rate_limited", "too many attention updates this hour");
    mine[item.Key] = item;
  }
  savePluginAttention(s);
  return item;
}

void savePluginAttention(Server& s) {
  const std::string dir = s.pluginDir();
  if (dir.empty()) return;
  std::lock_guard<std::mutex> writing(s.pluginHost->attentionSaveMu);
  AttentionMap copy;
  {
    std::lock_guard<std::mutex> lock(s.pluginHost->mu);
    copy = s.pluginHost->attention;
  }
  auto text = base::ToJson(copy);
  base::Status st = text.ok() ? base::WriteFileDurable(base::JoinPath(dir, kAttentionFile), *text) : text.error();
  if (!st.ok()) s.log.Error("plugin attention items not saved", {{"err", st.error()}});
}

std::vector<intel::AttentionItem> pluginAttentionItems(Server& s) {
  std::vector<intel::AttentionItem> out;
  if (s.Plugins == nullptr) return out;
  AttentionMap copy;
  {
    std::lock_guard<std::mutex> lock(s.pluginHost->mu);
    copy = s.pluginHost->attention;
  }
  for (const auto& [id, items] : copy) {
    std::optional<plugins::Installed> rec = s.Plugins->Get(id);
    if (!rec || std::find(rec->Granted.begin(), rec->Granted.end(), "notification.send") == rec->Granted.end()) continue;
    for (const auto& [key, item] : items) {
      intel::AttentionItem a;
      a.Key = "plugin:" + id + ":" + key;
      a.Kind = "plugin";
      a.Severity = item.Severity;
      a.Title = intel::Text{item.Title["zh"].string_value(), item.Title["en"].string_value()};
      a.DetailText = intel::Text{item.Detail["zh"].string_value(), item.Detail["en"].string_value()};
      a.Subject = item.Device;
      a.Room = item.Room;
      a.Since = item.Since;
      a.Action = item.Action;
      a.Ref = item.Ref;
      out.push_back(std::move(a));
    }
  }
  return out;
}

void loadPluginAttention(Server& s) {
  const std::string dir = s.pluginDir();
  if (dir.empty()) return;
  const std::string path = base::JoinPath(dir, kAttentionFile);
  if (!base::Exists(path)) return;
  auto text = base::ReadFile(path);
  AttentionMap items;
  if (text.ok() && base::DecodeJson(*text, items).ok()) {
    std::lock_guard<std::mutex> lock(s.pluginHost->mu);
    s.pluginHost->attention = std::move(items);
    return;
  }
  s.log.Error("plugin attention items unreadable; set aside", {{"path", path}});
  base::KeepDamaged(path);
}

}  // namespace tarvel::api
