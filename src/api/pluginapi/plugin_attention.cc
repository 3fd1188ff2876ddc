/*
 * Checks, stores, saves and exposes the attention items that plugins post, and answers lookups of
 * the latest data-source values. putPluginAttention checks an item, places it in the host's
 * per-plugin map under the host lock, charges the plugin's hourly bucket, then saves the whole map
 * outside that lock. loadPluginAttention fills the same map at start and decides whether later
 * saves may write the file. savePluginAttention copies the map under the host lock but writes
 * under a separate save lock. pluginAttentionItems turns stored items into feed items, and
 * pluginDataSource reads the host's source table.
 */
#include "api/pluginapi/plugin_attention.h"

#include <algorithm>
#include <chrono>

#include "api/pluginapi/plugin_host.h"
#include "api/pluginapi/plugin_ops.h"
#include "api/pluginapi/pluginapi.h"
#include "api/server.h"
#include "base/files.h"
#include "base/json_record.h"
#include "plugins/manager.h"

namespace tarvel::api {

namespace {

// These limits are compared with std::string size(), so they count bytes, not characters.
constexpr std::size_t kKeyMax = 80;
constexpr std::size_t kTitleMax = 120;
constexpr std::size_t kDetailMax = 600;
constexpr std::size_t kItemsMax = 10;
// The hourly allowance passed to the plugin's notify bucket. Every put that passes validation and
// the item cap spends one, whether it adds a key or replaces one.
constexpr int kUpdatesAnHour = 30;

// The feed weight of a severity. Anything else scores 0, such as a "critical" item read back from
// the file, which the loader accepts.
double severityScore(std::string_view severity) {
  if (severity == "info") return 1.2;
  if (severity == "notice") return 3.0;
  if (severity == "important") return 6.0;
  return 0;
}

}  // namespace

void jsonFields(base::JsonRecord& r, PluginAttention& a) {
  r.Name("api.PluginAttention")
      .Field("key", a.Key)
      .Field("title", a.Title)
      .Field("detail", a.Detail)
      .Field("severity", a.Severity)
      .Field("room", a.Room, base::kJsonOmitEmpty)
      .Field("device", a.Device, base::kJsonOmitEmpty)
      .Field("since", a.Since)
      .Field("action", a.Action, base::kJsonOmitEmpty)
      .Field("ref", a.Ref, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, DataSourceValue& v) {
  r.Name("api.DataSourceValue")
      .Field("kind", v.Kind)
      .Field("value", v.Value)
      .Field("observedAt", v.ObservedAt)
      .Field("source", v.Source)
      .Field("quality", v.Quality)
      .Field("ttlSec", v.TTLSec)
      .Field("plugin", v.Plugin);
}

// Returns the item as stored, with Severity defaulted and Since filled in. Rewriting an existing
// key keeps its first Since and is allowed even at the cap. A new key is refused once the plugin
// already holds 10.
base::Result<PluginAttention> putPluginAttention(Server& s, const plugins::Session& session, PluginAttention item) {
  if (item.Severity.empty()) item.Severity = "info";
  if (item.Severity != "info" && item.Severity != "notice" && item.Severity != "important")
    return opErr("bad_request", "severity must be info, notice or important (critical is for Tarvel's own safety alerts)");
  // Only the English title and detail are measured. The Chinese texts are not checked, and an
  // empty detail passes.
  if (item.Key.empty() || item.Key.size() > kKeyMax || item.Title.EN.empty() || item.Title.EN.size() > kTitleMax ||
      item.Detail.EN.size() > kDetailMax)
    return opErr("bad_request", "an item needs a key (≤80), title.en (≤120) and detail (≤600)");
  const base::Time now = base::Time::Now();
  {
    std::lock_guard<std::mutex> lock(s.pluginHost->mu);
    PluginAttentionMap& all = s.pluginHost->attention;
    // Looked up without inserting, so that a refusal leaves the map as it was.
    auto mine = all.find(session.ID());
    // held counts only this plugin's items. For example, a plugin holding 10 may still rewrite one
    // of them but cannot add an 11th.
    const std::size_t held = mine == all.end() ? 0 : mine->second.size();
    const PluginAttention* old = nullptr;
    if (mine != all.end())
      if (auto it = mine->second.find(item.Key); it != mine->second.end()) old = &it->second;
    if (old != nullptr) {
      item.Since = old->Since;
    } else if (held >= kItemsMax) {
      return opErr("rate_limited", "at most 10 attention items per plugin: clear old ones first");
    } else {
      item.Since = now;
    }
    // The bucket is charged after the cap check and before the store, so a rate-limited update
    // leaves the map unchanged. operator[] creates the plugin's bucket on its first update.
    if (!s.pluginHost->notifyBuckets[session.ID()].Take(now, kUpdatesAnHour))
      return opErr("rate_limited", "too many attention updates this hour");
    // The only write to the map, reached after every check passes. operator[] creates the plugin's
    // inner map on its first item.
    all[session.ID()][item.Key] = item;
  }
  // Saved after the host lock is released, because savePluginAttention takes that same std::mutex
  // itself and relocking it on this thread would deadlock.
  savePluginAttention(s);
  return item;
}

std::string pluginAttentionPath(const Server& s) {
  const std::string dir = s.pluginDir();
  return dir.empty() ? std::string() : base::JoinPath(dir, kPluginAttentionFile);
}

void loadPluginAttention(Server& s) {
  const std::string path = pluginAttentionPath(s);
  if (path.empty()) return;
  base::Result<std::string> bytes = base::ReadFileLimited(path, base::kStateFileMax);
  // A too_large read is not dropped: its error becomes the decode status below, so the file is set
  // aside like a damaged one. Any other read failure, a missing file included, returns and leaves
  // the host's items as they were.
  if (!bytes.ok() && bytes.error().code() != "too_large") return;
  PluginAttentionMap items;
  bool writable = true;
  if (base::Status st = bytes.ok() ? base::DecodeJson(*bytes, items) : base::Status(bytes.error()); !st.ok()) {
    items.clear();
    // If the damaged file cannot be moved aside, writable stays false and no later save overwrites
    // it.
    writable = base::KeepDamaged(path);
    s.log.Warn("plugin attention items set aside", {{"path", path}, {"err", st.error()}});
  }
  // Decoding happens before the lock is taken. Only the swap of map and flag happens under it.
  std::lock_guard<std::mutex> lock(s.pluginHost->mu);
  s.pluginHost->attention = std::move(items);
  s.pluginHost->attentionWritable = writable;
}

void savePluginAttention(Server& s) {
  const std::string path = pluginAttentionPath(s);
  if (path.empty()) return;
  PluginHost& host = *s.pluginHost;
  // saveMu is taken before host.mu and held through the write, so concurrent saves land in the
  // order they copied the map.
  std::lock_guard<std::mutex> saving(host.saveMu);
  base::Result<std::string> text = base::Error("not written");
  {
    std::lock_guard<std::mutex> lock(host.mu);
    if (!host.attentionWritable) return;
    text = base::ToJson(host.attention, base::kJsonReply);
  }
  // A failed encode or write is ignored, and the items stay in memory.
  if (text.ok()) (void)base::WriteFileDurable(path, *text);
}

std::vector<intel::AttentionItem> pluginAttentionItems(Server& s) {
  std::vector<intel::AttentionItem> out;
  plugins::Manager* m = s.Plugins.get();
  if (m == nullptr) return out;
  // The host lock is held throughout and taken before the manager's, as everywhere.
  std::lock_guard<std::mutex> lock(s.pluginHost->mu);
  for (const auto& [id, items] : s.pluginHost->attention) {  // ascending plugin ids
    // Items of stopped plugins, or of plugins without the permission, are skipped but not removed,
    // so they show again once the plugin qualifies.
    plugins::SessionPtr session = m->Session(id);
    if (session == nullptr || !session->Can("notification.send")) continue;
    const plugins::Text& name = session->Manifest().Name;
    // The plugin name goes through In. The test shows an English-only name also appearing in the
    // Chinese text, while the item's own texts are used as stored.
    const std::string en = name.In("en");
    const std::string zh = name.In("zh");
    for (const auto& [key, item] : items) {
      intel::AttentionItem a;
      a.Key = "plugin:" + id + ":" + item.Key;
      a.Kind = "plugin";
      a.Severity = item.Severity;
      a.Title = item.Title;
      // Built even when the item's detail is empty, giving " — Test" for a plugin named Test.
      a.Detail = item.Detail.EN + " — " + en;
      a.DetailText = intel::Text{item.Detail.ZH + "（来自" + zh + "）", item.Detail.EN + " (from " + en + ")"};
      a.Subject = item.Device;
      a.Room = item.Room;
      a.Since = item.Since;
      a.Score = severityScore(item.Severity);
      a.Action = "open_plugin";
      a.Ref = id;
      // Set for every plugin item, so these items only sit in the feed.
      a.Notify = false;
      out.push_back(std::move(a));
    }
  }
  return out;
}

DataSourceLookup pluginDataSource(Server& s, const std::string& kind, base::Time now) {
  DataSourceLookup out;
  std::lock_guard<std::mutex> lock(s.pluginHost->mu);
  auto it = s.pluginHost->sources.find(kind);
  if (it == s.pluginHost->sources.end()) return out;
  out.Value = it->second;
  out.Found = true;
  // A TTLSec of 0 or less never goes stale. Otherwise an age of exactly TTLSec is still fresh:
  // with TTL 60, age 60 is fresh and 61 is not. A value observed after now has a negative age and
  // counts as fresh.
  out.Fresh = out.Value.TTLSec <= 0 || now.Sub(out.Value.ObservedAt) <= std::chrono::seconds(out.Value.TTLSec);
  return out;
}

}  // namespace tarvel::api
