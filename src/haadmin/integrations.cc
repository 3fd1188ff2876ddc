/*
 * Builds the integration listings for the admin pages from the replies of Home Assistant commands,
 * which are sent through a command function the caller supplies. Integrations caches translations
 * by language, domain and category, and keeps the raw descriptions bytes for kDescriptionsFor. It
 * holds mu_ only around cache reads and writes, so commands run without the lock. ListDescriptions
 * and walk decode the descriptions, and Available names and sorts the result. ListEntries,
 * FeaturedRows and the id checks are stateless helpers for the integrations page.
 */
#include "haadmin/integrations.h"

#include <algorithm>
#include <set>

#include "base/lang.h"
#include "base/text.h"
#include "haadmin/json_read.h"

namespace tarvel::haadmin {

namespace {


// Asks for texts of a list of domains. config_flow is sent for every category but "title", and it
// is true only for "config".
base::Json translationCommand(const std::string& language, const std::string& category, base::Json domains) {
  base::Json cmd = base::Json::Object();
  cmd.Set("type", "frontend/get_translations");
  cmd.Set("language", language);
  cmd.Set("category", category);
  cmd.Set("integration", std::move(domains));
  if (category != "title") cmd.Set("config_flow", category == "config");
  return cmd;
}

// The resources object of a get_translations reply; none when it has none.
std::optional<base::Json> resources(const base::Result<base::Json>& got) {
  if (!got.ok()) return std::nullopt;
  const base::Json& r = Member(*got, "resources");
  if (!r.is_object()) return std::nullopt;
  return r;
}

// Appends every addable integration found under integrations. An entry with a non-empty nested
// integrations object is replaced by a recursion into it. An entry is kept when config_flow is
// true, its key is unseen and its type is not helper, entity, system or virtual. seen is shared by
// the core and custom walks, so a core domain shadows a custom one with the same key. A domain
// dropped for its type is not marked seen.
void walk(const base::Json& integrations, bool custom, std::set<std::string>& seen,
          std::vector<IntegrationInfo>& out) {
  if (!integrations.is_object()) return;
  for (const base::JsonMember& m : integrations.members()) {
    const base::Json& desc = m.value;
    const base::Json& nested = Member(desc, "integrations");
    if (nested.is_object() && !nested.empty()) {
      walk(nested, custom, seen, out);
      continue;
    }
    const base::Json& flow = Member(desc, "config_flow");
    if (!flow.bool_value() || seen.contains(m.key)) continue;
    const std::string type = TextOf(Member(desc, "integration_type"));
    if (type == "helper" || type == "entity" || type == "system" || type == "virtual") continue;
    seen.insert(m.key);
    IntegrationInfo info;
    info.Domain = m.key;
    info.Name = TextOf(Member(desc, "name"));
    info.Type = type;
    info.IoTClass = TextOf(Member(desc, "iot_class"));
    info.Custom = custom;
    out.push_back(std::move(info));
  }
}

// Allows lower-case letters, digits and underscore, plus upper case when upper is set and dash
// when dash is set.
bool idChar(char c, bool upper, bool dash) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || (upper && c >= 'A' && c <= 'Z') ||
         (dash && c == '-');
}
bool idOK(std::string_view text, bool upper, bool dash) {
  // The length is in bytes, 1 to 64, and every byte must pass idChar, so any non-ASCII byte fails.
  if (text.empty() || text.size() > 64) return false;
  return std::all_of(text.begin(), text.end(), [&](char c) { return idChar(c, upper, dash); });
}

}  // namespace

// Only the Chinese, Japanese and Korean indexes get their own tags; every other index gives "en".
std::string HALang(std::string_view lang) {
  switch (base::LangIndex(lang)) {
    case base::kLangZh:
      return "zh-Hans";
    case base::kLangJa:
      return "ja";
    case base::kLangKo:
      return "ko";
    default:
      return "en";
  }
}

void jsonFields(base::JsonRecord& r, IntegrationInfo& i) {
  r.Name("haadmin.IntegrationInfo")
      .Field("domain", i.Domain)
      .Field("name", i.Name)
      .Field("type", i.Type, base::kJsonOmitEmpty)
      .Field("configFlow", i.ConfigFlow)
      .Field("custom", i.Custom, base::kJsonOmitEmpty)
      .Field("iotClass", i.IoTClass, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, ConfigEntry& e) {
  r.Name("haadmin.ConfigEntry")
      .Field("entry_id", e.EntryID)
      .Field("domain", e.Domain)
      .Field("title", e.Title)
      .Field("source", e.Source)
      .Field("state", e.State)
      .Field("reason", e.Reason)
      .Field("disabled_by", e.DisabledBy)
      .Field("supports_options", e.SupportsOptions);
}

// Uses the injected clock when there is one, so tests can age the one-hour descriptions cache.
std::chrono::system_clock::time_point Integrations::now() const {
  return clock_ != nullptr ? clock_->Now() : std::chrono::system_clock::now();
}

base::Json Integrations::TranslationsIn(const base::Context& ctx, const CommandFn& command,
                                        const std::string& language, const std::string& domain,
                                        const std::string& category) {
  // A key such as "zh-Hans/hue/config".
  const std::string key = language + "/" + domain + "/" + category;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The lock is released before any command. Two callers missing the same key both fetch, and
    // the later store replaces the earlier one.
    if (auto it = translations_.find(key); it != translations_.end()) return it->second;
  }
  base::Json one = base::Json::Array();
  one.Push(domain);
  std::optional<base::Json> texts = resources(command(ctx, translationCommand(language, category, one)));
  // A failed reply, or one without resources, returns {} and stores nothing, so the next call asks
  // again.
  if (!texts) return base::Json::Object();
  // Only top-level keys missing from the language's resources are filled from English. If the
  // English fetch fails, the gaps stay and the result is still cached.
  if (language != "en") {
    if (std::optional<base::Json> en = resources(command(ctx, translationCommand("en", category, one)))) {
      for (const base::JsonMember& m : en->members())
        if (texts->Find(m.key) == nullptr) texts->Set(m.key, m.value);
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  translations_[key] = *texts;
  return *texts;
}

base::Result<std::vector<IntegrationInfo>> ListDescriptions(std::string_view bytes) {
  TRY(base::Json all, base::ParseJson(bytes));
  std::vector<IntegrationInfo> out;
  std::set<std::string> seen;
  walk(Member(Member(all, "core"), "integration"), false, seen, out);
  walk(Member(Member(all, "custom"), "integration"), true, seen, out);
  return out;
}

base::Result<std::vector<IntegrationInfo>> Integrations::Available(const base::Context& ctx,
                                                                   const CommandFn& command) {
  std::string bytes;
  bool fresh = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    bytes = descriptions_;
    // Fresh means cached bytes exist and were fetched less than kDescriptionsFor ago. Empty bytes
    // force a fetch whatever fetched_ holds.
    fresh = !bytes.empty() && now() - fetched_ < kDescriptionsFor;
  }
  if (!fresh) {
    base::Json cmd = base::Json::Object();
    cmd.Set("type", "integration/descriptions");
    // A command or encoding failure returns before the lock is taken, so the old cache stays as it
    // was.
    TRY(base::Json got, command(ctx, std::move(cmd)));
    base::JsonWriter jw(base::JsonWriteOptions{0, false, false});
    jw.Value(got);
    TRY(bytes, jw.Finish());
    std::lock_guard<std::mutex> lock(mu_);
    descriptions_ = bytes;
    fetched_ = now();
  }
  TRY(std::vector<IntegrationInfo> list, ListDescriptions(bytes));

  // All nameless domains share one English title request, sent on every call. A name is read from
  // component.<domain>.title, and the domain itself is used when the reply fails or lacks that
  // key.
  base::Json nameless = base::Json::Array();
  for (const IntegrationInfo& i : list)
    if (i.Name.empty()) nameless.Push(i.Domain);
  if (!nameless.empty()) {
    std::optional<base::Json> titles = resources(command(ctx, translationCommand("en", "title", nameless)));
    for (IntegrationInfo& i : list) {
      if (!i.Name.empty()) continue;
      if (titles) i.Name = TextOf(Member(*titles, "component." + i.Domain + ".title"));
      if (i.Name.empty()) i.Name = i.Domain;
    }
  }
  std::vector<std::pair<std::string, IntegrationInfo>> keyed;
  keyed.reserve(list.size());
  // Each lower-cased name is computed once. std::sort is not stable, so entries whose lower-cased
  // names are equal may come out in either order.
  for (IntegrationInfo& i : list) keyed.emplace_back(base::ToLower(i.Name), std::move(i));
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  list.clear();
  for (auto& [_, i] : keyed) list.push_back(std::move(i));
  return list;
}

// fetched_ is left unchanged; the emptied descriptions alone make the next Available fetch again.
void Integrations::ForgetTranslations() {
  std::lock_guard<std::mutex> lock(mu_);
  translations_.clear();
  descriptions_.clear();
}

// --- the integrations page ----------------------------------------------------------

base::Json ListEntries(const std::vector<ConfigEntry>& entries, const base::Json& devices, const base::Json& flows,
                       const std::map<std::string, std::string>& names) {
  static const std::set<std::string_view> kHidden = {"sun",          "backup",        "go2rtc",          "hassio",
                                                     "shopping_list", "radio_browser", "google_translate"};
  // Counts devices per config entry id, once for each listing in a device's config_entries.
  // Entries with no device read 0.
  std::map<std::string, int> counts;
  if (devices.is_array())
    for (const base::Json& d : devices.items()) {
      const base::Json& in = Member(d, "config_entries");
      if (!in.is_array()) continue;
      for (const base::Json& id : in.items())
        if (id.is_string()) counts[id.string_value()]++;
    }
  auto nameOf = [&](const std::string& domain) {
    auto it = names.find(domain);
    return it != names.end() ? it->second : std::string();
  };

  std::vector<const ConfigEntry*> kept;
  for (const ConfigEntry& e : entries)
    if (!kHidden.contains(e.Domain) && e.Source != "system") kept.push_back(&e);
  // Titles are compared byte by byte, so "Zeta" sorts before "alpha". Entries with equal titles
  // keep their input order.
  std::stable_sort(kept.begin(), kept.end(), [](const ConfigEntry* a, const ConfigEntry* b) { return a->Title < b->Title; });

  base::Json list = base::Json::Array();
  for (const ConfigEntry* e : kept) {
    base::Json o = base::Json::Object();
    o.Set("entryId", e->EntryID);
    o.Set("domain", e->Domain);
    o.Set("title", e->Title);
    o.Set("name", nameOf(e->Domain));
    o.Set("state", e->State);
    o.Set("devices", counts[e->EntryID]);
    o.Set("disabled", e->DisabledBy.has_value());
    o.Set("options", e->SupportsOptions);
    if (e->Reason) o.Set("reason", *e->Reason);
    list.Push(std::move(o));
  }

  base::Json discovered = base::Json::Array();
  if (flows.is_array())
    for (const base::Json& f : flows.items()) {
      const base::Json& context = Member(f, "context");
      const std::string source = TextOf(Member(context, "source"));
      // Flows with no source, or started by the user, are not discoveries.
      if (source.empty() || source == "user") continue;
      const std::string domain = TextOf(Member(f, "handler"));
      const std::string name = nameOf(domain);
      // The flow's placeholder name comes first, and the domain's display name fills in when it is
      // empty.
      std::string title = TextOf(Member(Member(context, "title_placeholders"), "name"));
      if (title.empty()) title = name;
      base::Json o = base::Json::Object();
      o.Set("flowId", TextOf(Member(f, "flow_id")));
      o.Set("domain", domain);
      o.Set("name", name);
      o.Set("title", title);
      o.Set("source", source);
      discovered.Push(std::move(o));
    }

  base::Json out = base::Json::Object();
  out.Set("entries", std::move(list));
  out.Set("discovered", std::move(discovered));
  return out;
}

const std::vector<Featured>& FeaturedIntegrations() {
  static const std::vector<Featured> kRows = {
      {"xiaomi_home", "Xiaomi Home (official)", "小米官方 Xiaomi Home", "xiaomi_home",
       "Mi Home devices, sign in with a Xiaomi account", "米家 App 里的设备，登录小米账号"},
      {"xiaomi_miot", "Xiaomi Miot Auto", "Xiaomi Miot Auto", "xiaomi_miot", "Almost every MIoT device, LAN or cloud",
       "几乎全部米家设备，局域网/云端"},
      {"tuya", "Tuya", "涂鸦智能", "", "Tuya / Smart Life devices", "涂鸦 / 智能生活 App 的设备"},
      {"midea_ac_lan", "Midea (LAN)", "美的美居", "midea_ac_lan", "Midea appliances over LAN",
       "美的空调、除湿机等，局域网控制"},
      {"gree", "Gree", "格力空调", "", "Gree air conditioners on the LAN", "局域网控制格力空调"},
      {"sonoff", "Sonoff (eWeLink)", "易微联 Sonoff", "sonoff", "Sonoff / eWeLink devices", "易微联 / Sonoff 设备"},
      {"yeelight", "Yeelight", "Yeelight 易来", "", "Yeelight lights (enable LAN control)",
       "易来灯具，需在 App 中开启局域网控制"},
      {"broadlink", "BroadLink", "博联 BroadLink", "", "IR/RF remotes and plugs", "红外/射频遥控器、插座"},
      {"homekit_controller", "HomeKit devices", "HomeKit 设备", "", "Any HomeKit-compatible device",
       "支持 HomeKit 的设备直接接入"},
      {"matter", "Matter", "Matter", "", "Needs a Matter server (coming next)", "需要 Matter Server（下一阶段提供）"},
      {"mqtt", "MQTT", "MQTT", "", "Zigbee2MQTT and friends (install with --enable-mqtt)",
       "Zigbee2MQTT 等（安装时 --enable-mqtt）"},
      {"esphome", "ESPHome", "ESPHome", "", "DIY ESP32/ESP8266 devices", "自制 ESP32/ESP8266 设备"},
      {"hue", "Philips Hue", "飞利浦 Hue", "", "Hue bridge", "Hue 桥接器"},
      {"xiaomi_gateway3", "Xiaomi Gateway 3", "小米多模网关", "xiaomi_gateway3", "Local control of gateway sub-devices",
       "网关下的 Zigbee/蓝牙子设备本地控制"},
      {"cast", "Google Cast", "投屏 Google Cast", "", "Chromecast and Cast speakers/TVs",
       "Chromecast、支持 Cast 的电视音箱"},
      {"smart_dehumidifier", "Tarvel Smart Dehumidifier", "Tarvel 智能除湿", "smart_dehumidifier",
       "Self-learning dehumidifier control", "自学习除湿控制"},
  };
  return kRows;
}

base::Json FeaturedRows(bool zh, const std::vector<IntegrationInfo>& available,
                        const std::map<std::string, base::Json>& plugins) {
  // Views into the domains of available, valid only during this call.
  std::set<std::string_view> ready;
  for (const IntegrationInfo& i : available) ready.insert(i.Domain);
  base::Json rows = base::Json::Array();
  for (const Featured& f : FeaturedIntegrations()) {
    base::Json o = base::Json::Object();
    o.Set("domain", f.domain);
    o.Set("name", zh ? f.nameZH : f.nameEN);
    o.Set("note", zh ? f.noteZH : f.noteEN);
    o.Set("ready", ready.contains(f.domain));
    // Rows whose plugin is "" get no plugin keys. pluginInstalled copies the plugin object's
    // installed member, and only when plugins lists that id.
    if (*f.plugin != '\0') {
      o.Set("plugin", f.plugin);
      if (auto it = plugins.find(f.plugin); it != plugins.end()) o.Set("pluginInstalled", Member(it->second, "installed"));
    }
    rows.Push(std::move(o));
  }
  return rows;
}

// Flow ids allow upper case and dash; domains allow only lower case, digits and underscore.
bool FlowIDOK(std::string_view text) { return idOK(text, true, true); }
bool DomainOK(std::string_view text) { return idOK(text, false, false); }

}  // namespace tarvel::haadmin
