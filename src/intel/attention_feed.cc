// The attention feed: the anomalies (offline devices of one room gathered into one
// item once there are three), binding conflicts, live health issues, static rule
// conflicts, new suggestions and the registered sources, ranked, counted and headed.
#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "intel/intel.h"
#include "intel/views.h"

namespace tarvel::intel {

// resolvedAt, room, evidence and params are left out when empty, so an active anomaly has no
// resolvedAt key.
void jsonFields(base::JsonRecord& r, AnomalyView& a) {
  r.Name("intel.AnomalyView")
      .Field("id", a.ID)
      .Field("kind", a.Kind)
      .Field("severity", a.Severity)
      .Field("subject", a.Subject)
      .Field("room", a.Room, base::kJsonOmitEmpty)
      .Field("since", a.Since)
      .Field("lastSeen", a.LastSeen)
      .Field("state", a.State)
      .Field("resolvedAt", a.ResolvedAt, base::kJsonOmitEmpty)
      .Field("expected", a.Expected)
      .Field("observed", a.Observed)
      .Field("evidence", a.Evidence, base::kJsonOmitEmpty)
      .Field("params", a.Params, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, SuggestionView& s) {
  r.Name("intel.SuggestionView")
      .Field("id", s.ID)
      .Field("kind", s.Kind)
      .Field("state", s.State)
      .Field("room", s.Room, base::kJsonOmitEmpty)
      .Field("roomName", s.RoomName, base::kJsonOmitEmpty)
      .Field("reason", s.Reason)
      .Field("createdAt", s.CreatedAt)
      .Field("pattern", s.Pattern, base::kJsonOmitEmpty)
      .Field("draft", s.Draft, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, ConflictView& c) {
  r.Name("intel.ConflictView")
      .Field("id", c.ID)
      .Field("entity", c.Entity)
      .Field("actors", c.Actors)
      .Field("explanation", c.Explanation)
      .Field("mitigation", c.Mitigation);
}

void jsonFields(base::JsonRecord& r, AttentionSummary& s) {
  r.Name("intel.AttentionSummary")
      .Field("allGood", s.AllGood)
      .Field("text", s.Text)
      .Field("items", s.Items)
      .Field("counts", s.Counts);
}

// This is the base of every feed score, so it sets the order between severities. Age (at most 2)
// is added on top: an info item two days old scores 3, the same as a fresh notice, and the key
// then breaks the tie. An unknown severity gets 0.
double severityWeight(std::string_view severity) {
  if (severity == "info") return 1.0;
  if (severity == "notice") return 3.0;
  if (severity == "important") return 7.0;
  if (severity == "critical") return 10.0;
  return 0;
}

namespace {

// Built once on first use. The transparent comparator allows lookups without building a new key
// string.
const std::map<std::string, intel::Text, std::less<>>& anomalyTitles() {
  static const std::map<std::string, intel::Text, std::less<>> titles = {
      {"safety_alarm", {"安全传感器报警", "A safety sensor is alarming"}},
      {"device_unavailable", {"设备离线", "A device is offline"}},
      {"battery_low", {"电池电量低", "Low battery"}},
      {"sensor_suspect", {"传感器可能卡住了", "A sensor may be stuck"}},
      {"occupancy_implausible",
       {"房间“有人”状态持续过久，先检查传感器", "A room has read occupied for too long — check the sensor"}},
      {"state_oscillating", {"设备状态来回跳变", "A device keeps switching back and forth"}},
      {"humidity_high", {"湿度长时间偏高", "Humidity has been high for a long time"}},
      {"temperature_unusual", {"温度和平时差别很大", "Temperature is far from usual"}},
      {"light_left_on", {"没人的房间灯一直开着", "Lights on in an empty room"}},
      {"automation_conflict", {"自动化在互相打架", "Automations are fighting"}},
      {"automation_overridden", {"有个自动化总被手动撤销", "An automation keeps being undone by hand"}},
  };
  return titles;
}

// An unknown kind is shown as its own name in both languages.
intel::Text anomalyTitle(const std::string& kind) {
  auto it = anomalyTitles().find(kind);
  return it == anomalyTitles().end() ? intel::Text{kind, kind} : it->second;
}

// The age of a time in days, capped at two.
double ageDays(base::Time now, base::Time t) {
  // Dividing the count by 3.6e12 per hour treats it as nanoseconds. For example, 36 hours gives
  // 1.5 days, and 72 hours is capped at 2. A time in the future gives a negative age.
  double hours = static_cast<double>(now.Sub(t).count()) / 3.6e12;
  return std::min(hours / 24.0, 2.0);
}

// An empty list gives an empty string, and a single part gets no separator.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

struct Summary2 {
  std::string zh, en;
};

// An unknown kind is returned as its own name in both languages.
Summary2 suggestionSummary(const SuggestionView& s) {
  const std::string& r = s.RoomName;
  if (s.Kind == "auto_light_on") return {r + " 进门自动开灯", "turn on " + r + "'s light when someone enters"};
  if (s.Kind == "sleep_routine")
    return {r + " 每晚差不多同一时间安静下来，要不要设个“晚安”？",
            r + " goes quiet at about the same time each night — set up a \"good night\"?"};
  if (s.Kind == "lights_left_on") return {r + " 没人时自动关灯", "turn off " + r + "'s lights when it is empty"};
  return {s.Kind, s.Kind};
}

// The whole number under "days" of a suggestion's pattern; 0 when absent.
double patternDays(const SuggestionView& s) {
  auto it = s.Pattern.find("days");
  if (it == s.Pattern.end()) return 0;
  // Fractions are cut, not rounded: 6.8 becomes 6. A value that is not a number counts as 0.
  return std::trunc(it->second.Double().value_or(0));
}

}  // namespace

// Takes minutes and returns a bilingual duration. Below 90 it shows whole minutes (45 → "45 min").
// Below two days it shows hours to one decimal (150 → "2.5 h"). Otherwise it shows whole days
// (4320 → "3 days").
intel::Text dur(double m) {
  if (m < 90) return {fmt::format("{:.0f} 分钟", m), fmt::format("{:.0f} min", m)};
  if (m < 2880) return {fmt::format("{:.1f} 小时", m / 60), fmt::format("{:.1f} h", m / 60)};
  return {fmt::format("{:.0f} 天", m / 1440), fmt::format("{:.0f} days", m / 1440)};
}

// Strips the room name, or its first word if a space follows at position 2 or later, from the
// front of a device name. For example, with room "Living Room", the name "Living · Lamp" becomes
// "Lamp". If nothing is left, the next candidate is tried, and finally the full name is returned.
std::string withoutRoom(std::string_view name, std::string_view room) {
  std::vector<std::string_view> candidates = {room};
  if (std::size_t blank = room.find(' '); blank != std::string_view::npos && blank > 1)
    candidates.push_back(room.substr(0, blank));
  static const std::vector<std::string_view> trim = {" ", "·", "-", "_", ":", "：", "|", "/"};
  for (std::string_view c : candidates) {
    if (c.empty() || !name.starts_with(c)) continue;
    std::string_view rest = name.substr(c.size());
    // Repeats until a full pass cuts nothing, because removing one separator can expose another
    // earlier in the list: " · " needs two passes.
    for (bool cut = true; cut && !rest.empty();) {
      cut = false;
      for (std::string_view t : trim) {
        if (rest.starts_with(t)) rest.remove_prefix(t.size()), cut = true;
        if (rest.ends_with(t)) rest.remove_suffix(t.size()), cut = true;
      }
    }
    if (!rest.empty()) return std::string(rest);
  }
  return std::string(name);
}

std::optional<intel::Text> anomalyDetail(std::string_view room, std::string_view name, const AnomalyView& a) {
  const std::string& k = a.Kind;
  // Without Params there is no text, except for the three kinds whose sentence needs no numbers.
  if (!a.Params && k != "safety_alarm" && k != "sensor_suspect" && k != "automation_conflict") return std::nullopt;
  std::string s(name);
  // With no friendly name, the part of the entity ID after its first dot is used, with underscores
  // turned into spaces: "light.hall_lamp" becomes "hall lamp". A subject that contains a space is
  // kept whole.
  if (s.empty()) {
    s = a.Subject;
    std::size_t dot = s.find('.', 1);
    if (dot != std::string::npos && s.find(' ') == std::string::npos) {
      s = s.substr(dot + 1);
      std::replace(s.begin(), s.end(), '_', ' ');
    }
  }
  // For example, room "Kitchen" and name "Kitchen Ceiling Light" give "Kitchen · Ceiling Light".
  if (!room.empty()) s = std::string(room) + " · " + withoutRoom(s, room);
  // A missing Params or key reads as 0, so the sentence shows 0 instead of failing.
  auto p = [&](const char* key) {
    if (!a.Params) return 0.0;
    auto it = a.Params->find(key);
    return it == a.Params->end() ? 0.0 : it->second;
  };
  std::string r(room);
  intel::Text d = dur(p("minutes"));
  if (k == "battery_low")
    return intel::Text{fmt::format("{} 电量 {:.0f}%，建议换电池", s, p("value")),
                       fmt::format("{} battery at {:.0f}% — replace soon", s, p("value"))};
  if (k == "safety_alarm") return intel::Text{s + " 正在报警，请立即查看", s + " is alarming — check now"};
  // The room-level kinds (humidity, lights, temperature, occupancy) name only the room `r`, which
  // is empty when the anomaly has no room.
  if (k == "humidity_high")
    return intel::Text{fmt::format("{} 湿度 {:.0f}%，已超过平时（{:.0f}%）{}", r, p("value"), p("limit"), d.ZH),
                       fmt::format("{} humidity {:.0f}%, above its usual {:.0f}% for {}", r, p("value"), p("limit"),
                                   d.EN)};
  if (k == "light_left_on")
    return intel::Text{fmt::format("{} 没人，{:.0f} 盏灯已开了 {}", r, p("lights"), d.ZH),
                       fmt::format("{} is empty with {:.0f} light(s) on for {}", r, p("lights"), d.EN)};
  if (k == "sensor_suspect")
    return intel::Text{s + " 长时间显示有人或频繁误触发，可能需要检查位置或更换",
                       s + " reads occupied for very long or keeps re-triggering — check its position"};
  if (k == "state_oscillating")
    return intel::Text{fmt::format("{} 10 分钟内变化了 {:.0f} 次", s, p("changes")),
                       fmt::format("{} changed {:.0f} times in 10 minutes", s, p("changes"))};
  if (k == "device_unavailable")
    return intel::Text{fmt::format("{} 已离线 {}", s, d.ZH), fmt::format("{} offline for {}", s, d.EN)};
  if (k == "automation_conflict") return intel::Text{s + " 被几方来回开关：" + a.Observed, s + ": " + a.Observed};
  if (k == "temperature_unusual")
    return intel::Text{fmt::format("{} 温度 {:.1f}°C，平时约 {:.1f}°C", r, p("value"), p("median")),
                       fmt::format("{} at {:.1f}°C, usually about {:.1f}°C", r, p("value"), p("median"))};
  if (k == "automation_overridden")
    return intel::Text{
        fmt::format("自动化 {} 运行后 2 分钟内被手动撤销了 {:.0f} 次，可能需要调整", a.Subject, p("times")),
        fmt::format("automation {} was undone by hand {:.0f} times within 2 minutes — it may need adjusting",
                    a.Subject, p("times"))};
  if (k == "occupancy_implausible")
    return intel::Text{fmt::format("{} 已连续 {:.0f} 小时显示有人，先检查传感器", r, p("hours")),
                       fmt::format("{} has read occupied for {:.0f} h — check the sensor first", r, p("hours"))};
  return std::nullopt;
}

AttentionSummary summarize(std::vector<AttentionItem> items) {
  // Higher score first. Equal scores fall back to key order, so the feed order is repeatable from
  // one call to the next.
  std::stable_sort(items.begin(), items.end(), [](const AttentionItem& a, const AttentionItem& b) {
    if (a.Score != b.Score) return a.Score > b.Score;
    return a.Key < b.Key;
  });
  AttentionSummary s;
  for (const AttentionItem& it : items) s.Counts[it.Severity]++;
  auto count = [&](const char* sev) {
    auto it = s.Counts.find(sev);
    return it == s.Counts.end() ? 0 : it->second;
  };
  // critical and important share the top headline tier. Only the highest non-empty tier is named:
  // 1 critical and 2 notices give "1 important thing(s) need attention".
  int important = count("critical") + count("important"), notice = count("notice"), info = count("info");
  if (important >= 1) {
    s.AllGood = false;
    s.Text = {fmt::format("{} 件重要的事需要处理", important), fmt::format("{} important thing(s) need attention", important)};
  } else if (notice >= 1) {
    s.AllGood = false;
    s.Text = {fmt::format("{} 件事需要留意", notice), fmt::format("{} thing(s) to look at", notice)};
  } else if (info >= 1) {
    s.Text = {fmt::format("一切正常 · {} 条可以看看", info), fmt::format("All good · {} to look at when convenient", info)};
  } else {
    s.Text = {"一切正常", "All good"};
  }
  s.Items = std::move(items);
  return s;
}

// Returns an empty string when the entity is unknown or its friendly_name is not a string.
std::string Intel::subjectName(std::string_view entity) const {
  std::optional<ha::State> st = live_.RawState(entity);
  if (!st) return "";
  const base::Json& name = st->attributes["friendly_name"];
  return name.is_string() ? name.string_value() : "";
}

std::string Intel::anomalyName(const AnomalyView& a) const {
  // An offline anomaly can stand for several entities of one device, so the device name is
  // preferred when there is one.
  if (a.Kind == "device_unavailable") {
    std::string device = live_.DeviceNameOf(a.Subject);
    if (!device.empty()) return device;
  }
  return subjectName(a.Subject);
}

AttentionSummary Intel::Attention(const std::vector<live::SpatialRule>& rules) const {
  const base::Time now = live_.Now();
  // Every model section below reads from this one local value, so they all reflect the same state.
  const Learned models = learned();
  std::vector<AttentionItem> items;

  // Offline devices gathered per room; three or more make one item for the room.
  std::vector<AnomalyView> active = models.anomalies(false);
  std::map<std::string, std::vector<AnomalyView>> offline;
  for (const AnomalyView& a : active)
    if (a.Kind == "device_unavailable" && !a.Room.empty()) offline[a.Room].push_back(a);
  for (auto& [room, group] : offline) {
    // A room with one or two offline devices keeps one item per device, from the loop that
    // follows.
    if (group.size() < 3) continue;
    // Oldest first, so the front gives the earliest Since and the listed names are the three
    // devices that have been offline longest.
    std::stable_sort(group.begin(), group.end(),
                     [](const AnomalyView& a, const AnomalyView& b) { return a.Since < b.Since; });
    std::string roomName = live_.RoomName(room);
    std::vector<std::string> names;
    bool important = false;
    for (std::size_t i = 0; i < group.size(); i++) {
      if (i < 3) names.push_back(withoutRoom(anomalyName(group[i]), roomName));
      important = important || group[i].Severity == "important";
    }
    bool more = group.size() > 3;
    AttentionItem it;
    it.Key = "anomaly:offline-room:" + room;
    it.Kind = "anomaly";
    // One important device, such as a smoke detector, makes the whole group important and turns on
    // Notify.
    it.Severity = important ? "important" : "notice";
    it.Title = {"设备离线", "Devices offline"};
    it.Detail = fmt::format("{} devices offline in {}", group.size(), roomName);
    it.DetailText = intel::Text{
        fmt::format("{} · {} 个设备离线：{}{}", roomName, group.size(), join(names, "、"), more ? " 等" : ""),
        fmt::format("{} · {} devices offline: {}{}", roomName, group.size(), join(names, ", "), more ? "…" : "")};
    it.Subject = group.front().Subject;
    it.Since = group.front().Since;
    it.Room = room;
    it.Ref = room;
    it.Action = "open_room";
    // The extra 0.5 lifts a group above a single item of the same severity and age: a notice group
    // offline one day scores 3 + 1 + 0.5 = 4.5.
    it.Score = severityWeight(it.Severity) + ageDays(now, group.front().Since) + 0.5;
    it.Notify = important;
    items.push_back(std::move(it));
  }

  for (const AnomalyView& a : models.anomalies(false)) {
    if (a.Kind == "device_unavailable" && offline.count(a.Room) && offline[a.Room].size() >= 3) continue;
    AttentionItem it;
    it.Key = "anomaly:" + a.ID;
    it.Kind = "anomaly";
    it.Severity = a.Severity;
    it.Title = anomalyTitle(a.Kind);
    it.Detail = a.Observed + " (expected: " + a.Expected + ")";
    it.DetailText = anomalyDetail(a.Room.empty() ? "" : live_.RoomName(a.Room), anomalyName(a), a);
    it.Subject = a.Subject;
    it.Ref = a.Subject;
    it.Room = a.Room;
    it.Since = a.Since;
    it.Action = "open_device";
    // A critical item is weighted 30 plus its age, so it outranks every other built-in item here:
    // the most any other can reach is 7 + 2 + 0.5.
    it.Score = severityWeight(a.Severity) * (a.Severity == "critical" ? 3 : 1) + ageDays(now, a.Since);
    it.Notify = a.Severity == "critical" || a.Severity == "important";
    items.push_back(std::move(it));
  }

  for (const live::WorldDeviceBinding& b : live_.Bindings()) {
    if (b.Conflict.empty()) continue;
    AttentionItem it;
    it.Key = "binding:" + b.WorldEntityID;
    it.Kind = "binding_conflict";
    it.Severity = "notice";
    it.Title = {"一个物体对应了多个设备，需要你选择", "A thing matches several devices — choose one"};
    it.Detail = fmt::format("{}: {} or [{}]", b.WorldEntityID, b.DeviceID, join(b.Conflict, " "));
    it.Subject = b.WorldEntityID;
    it.Ref = b.WorldEntityID;
    it.Since = b.At;
    it.Action = "choose_binding";
    // A fixed score with no age term, so a conflict ranks the same however long it has been open.
    it.Score = severityWeight("notice") + 0.5;
    items.push_back(std::move(it));
  }

  for (const live::HealthIssue& h : live_.HealthIssues()) {
    if (h.Severity == "info") continue;
    AttentionItem it;
    it.Key = "health:" + h.Code + ":" + h.Subject;
    it.Kind = "health";
    // Any severity other than info or important is shown as notice. Since is always now, so the
    // score never gains age.
    it.Severity = h.Severity == "important" ? "important" : "notice";
    it.Title = {"实时世界：" + h.Code, "Roda zadov: " + h.Code};
    it.Detail = h.Detail;
    it.Subject = h.Subject;
    it.Since = now;
    it.Score = severityWeight(it.Severity);
    items.push_back(std::move(it));
  }

  for (const ConflictView& c : models.staticConflicts(rules)) {
    AttentionItem it;
    it.Key = "rules:" + c.ID;
    it.Kind = "automation_conflict";
    it.Severity = "info";
    it.Title = {"两个空间自动化可能冲突", "Two spatial automations may conflict"};
    it.Detail = c.Explanation + " — " + c.Mitigation;
    it.Subject = c.Entity;
    // Points the reference at the first actor only, and leaves it empty when there are no actors.
    if (!c.Actors.empty()) it.Ref = c.Actors.front();
    it.Since = now;
    it.Action = "review_automation";
    it.Score = severityWeight("info") + 0.5;
    items.push_back(std::move(it));
  }

  for (const SuggestionView& s : models.suggestions(false)) {
    Summary2 sum = suggestionSummary(s);
    AttentionItem it;
    it.Key = "suggestion:" + s.ID;
    it.Kind = "suggestion";
    it.Severity = "info";
    it.Title = {"自动化建议：" + sum.zh, "Suggestion: " + sum.en};
    it.Detail = s.Reason;
    it.Room = s.Room;
    it.Since = s.CreatedAt;
    it.Ref = s.ID;
    it.Action = "review_suggestion";
    // Scales up to 1.0 at ten days of pattern: 4 days gives 0.4, and no days entry gives 0. This
    // keeps suggestions at or below the lowest built-in anomaly.
    it.Score = severityWeight("info") * std::min(patternDays(s), 10.0) / 10;
    items.push_back(std::move(it));
  }

  // The sources are called with no lock held: one may call the intelligence itself.
  for (const AttentionSource& source : attentionSources())
    for (AttentionItem& it : source()) items.push_back(std::move(it));
  return summarize(std::move(items));
}

std::pair<intel::Text, std::optional<intel::Text>> Intel::AnomalyWords(const AnomalyView& a) const {
  // Gives the same title and detail text as the feed's per-anomaly items, for callers outside the
  // feed.
  return {anomalyTitle(a.Kind), anomalyDetail(a.Room.empty() ? "" : live_.RoomName(a.Room), anomalyName(a), a)};
}

}  // namespace tarvel::intel
