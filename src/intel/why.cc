// Why a device changed: the entity's newest change among its 50 newest events, its
// cause in words and, for a change the hub itself requested, the spatial automation and
// the action result around it (20 seconds before to 15 seconds after).
#include <fmt/format.h>

#include "base/gofmt.h"
#include "intel/intel.h"

namespace tarvel::intel {

// Change, automation and action leave the JSON when empty. An answer with no recorded change
// therefore carries only the entity, the cause, the text and an empty trace.
void jsonFields(base::JsonRecord& r, WhyAnswer& a) {
  r.Name("intel.WhyAnswer")
      .Field("entity", a.Entity)
      .Field("change", a.Change, base::kJsonOmitEmpty)
      .Field("cause", a.Cause)
      .Field("text", a.Text)
      .Field("automation", a.Automation, base::kJsonOmitEmpty)
      .Field("action", a.Action, base::kJsonOmitEmpty)
      .Field("trace", a.Trace);
}

namespace {

// The table is built once on first use and shared by every call. Each entry gives the Chinese text
// first and the English second, the same order Why uses for the texts it builds itself.
const std::map<std::string, intel::Text, std::less<>>& causeTexts() {
  static const std::map<std::string, intel::Text, std::less<>> texts = {
      {"tarvel_agent", {"塔维 AI 按你的要求操作的", "Tarvel's assistant did it, as asked"}},
      {"tarvel_automation", {"塔维的空间自动化做的", "a Tarvel spatial automation did it"}},
      {"tarvel_user", {"在塔维 App 或网页上操作的", "it was changed from the Tarvel app or web page"}},
      {"tarvel_plugin", {"塔维的一个插件做的", "a Tarvel plugin did it"}},
      {"ha_user",
       {"有人在 Home Assistant（或它连接的 App）里操作的",
        "someone changed it in Home Assistant (or an app connected to it)"}},
      {"ha_automation",
       {"Home Assistant 里的一个自动化或脚本做的（不是塔维建的）",
        "an automation or script in Home Assistant did it (not one Tarvel made)"}},
      {"device",
       {"设备自己或实体开关（比如墙上的开关、遥控器、断电重启）",
        "the device itself or a physical control (a wall switch, a remote, a power cycle)"}},
      {"unknown", {"没有足够的记录判断是谁改的", "there is not enough record to tell who changed it"}},
  };
  return texts;
}

// Only these three event types count as a change of the entity. Any other event among the queried
// ones, such as an action result, is passed over.
bool changeType(std::string_view t) {
  return t == "LIGHT_TURNED_ON" || t == "LIGHT_TURNED_OFF" || t == "DEVICE_STATE_CHANGED";
}

// %v of a payload value: a text as it is, anything else in its JSON form.
std::string plain(const live::HomeEvent& ev, const char* key) {
  auto it = ev.Payload.find(key);
  if (it == ev.Payload.end()) return "";
  if (it->second.is_string()) return it->second.string_value();
  return base::ToJson(it->second).value_or("");
}

// True when the event's outcomes list holds an object whose entity text equals entity. Items that
// are not objects, or whose entity is not a text, are skipped, and an event without outcomes gives
// false.
bool listsEntity(const live::HomeEvent& ev, const std::string& entity) {
  auto it = ev.Payload.find("outcomes");
  if (it == ev.Payload.end()) return false;
  for (const base::Json& o : it->second.items())
    if (o.is_object() && o["entity"].is_string() && o["entity"].string_value() == entity) return true;
  return false;
}

}  // namespace

WhyAnswer Intel::Why(const std::string& entity) const {
  WhyAnswer a;
  a.Entity = entity;
  // Stays unknown when the change carries no cause text, which also selects the unknown wording
  // from the table.
  a.Cause = "unknown";
  live::EventQuery q;
  q.Entity = entity;
  q.Limit = 50;
  std::optional<live::HomeEvent> change;
  // Takes the first change-type event in the order Events yields them and looks at no later ones.
  for (live::HomeEvent& ev : live_.Events(q))
    if (changeType(ev.Type)) {
      change = std::move(ev);
      break;
    }
  if (!change) {
    a.Text = {"最近没有记录到这个设备的变化", "no recent change of this device is recorded"};
    return a;
  }
  if (std::string cause = payloadText(*change, "cause"); !cause.empty()) a.Cause = cause;
  a.Trace.push_back(fmt::format("{} {} {} (cause: {})", base::FormatRFC3339(change->At), change->Type, entity, a.Cause));
  // A non-empty cause missing from the table keeps its own code in Cause and leaves Text as
  // constructed, unless an automation found below overwrites it.
  if (auto it = causeTexts().find(a.Cause); it != causeTexts().end()) a.Text = it->second;
  // Only causes the hub itself produced are traced further. For the Home Assistant, device and
  // unknown causes, the answer ends after the first trace line.
  bool ours = a.Cause == "tarvel_automation" || a.Cause == "tarvel_agent" || a.Cause == "tarvel_user" ||
              a.Cause == "tarvel_plugin";
  if (ours) {
    live::EventQuery around;
    // The window is asymmetric around the change: for a change at t it spans t − 20 s to t + 15 s,
    // capped at 200 events.
    around.Since = change->At.Add(-std::chrono::seconds(20));
    around.Until = change->At.Add(std::chrono::seconds(15));
    around.Limit = 200;
    for (live::HomeEvent& ev : live_.Events(around)) {
      // Each kind keeps its first match in the order returned. An action result must list the
      // entity among its entity ids; a fired automation must name it in its outcomes.
      if (!a.Action && ev.Type == "ACTION_RESULT" &&
          std::find(ev.EntityIDs.begin(), ev.EntityIDs.end(), entity) != ev.EntityIDs.end())
        a.Action = ev;
      else if (!a.Automation && ev.Type == "AUTOMATION_FIRED" && listsEntity(ev, entity))
        a.Automation = ev;
    }
    if (a.Automation) {
      std::string name = payloadText(*a.Automation, "name");
      // An automation without a name is shown by its ruleId.
      if (name.empty()) name = payloadText(*a.Automation, "ruleId");
      std::string reason = payloadText(*a.Automation, "reason"), summary = payloadText(*a.Automation, "summary");
      a.Trace.push_back(fmt::format("automation {} ran ({}): {}", base::Quote(name), reason, summary));
      // Only the Chinese text rewords the reason. "room empty" gets a fixed phrase and "event door
      // opened" becomes "发生了 door opened". A bare "event " (six characters, nothing after) or any
      // other reason is used as it stands.
      std::string zhReason = reason == "room empty"                              ? "房间没人了一段时间"
                             : reason.size() > 6 && reason.starts_with("event ") ? "发生了 " + reason.substr(6)
                                                                                 : reason;
      // A found automation replaces the cause's table text with one naming the automation, its
      // reason and its summary.
      a.Text = {fmt::format("空间自动化“{}”做的：{}（{}）", name, zhReason, summary),
                fmt::format("the spatial automation {} did it after {} ({})", base::Quote(name), reason, summary)};
    }
    // The action line pairs the action payload in its %v form with the outcome text. It always
    // follows the automation line, whichever event came first.
    if (a.Action) a.Trace.push_back(fmt::format("action {} → {}", plain(*a.Action, "action"), payloadText(*a.Action, "outcome")));
  }
  // Moved only at the end because every step above still reads the change.
  a.Change = std::move(change);
  return a;
}

}  // namespace tarvel::intel
