// The texts of outage recovery: the causes, a report for people, and the outage insight.
#include <fmt/format.h>

#include "guardian/recovery.h"

namespace tarvel::guardian {

namespace {

// One report cause: the type string stored in a report and its Chinese and English wording.
struct Cause {
  std::string_view type;
  Text text;
};

// Looked up by exact type. The last entry, "unknown", also serves as the fallback for any other
// type, so it must stay last.
const Cause kCauses[] = {
    {"whole_home_power",
     {"可能整屋停电（Tarvel 也一起断了电）", "Probably a whole-home power cut (Tarvel lost power too)"}},
    {"tarvel_restart", {"Tarvel 重启了，设备状态没有变化", "Tarvel restarted; the devices kept their states"}},
    {"ha_restart",
     {"Home Assistant 连接中断后恢复，设备状态没有变化",
      "The Home Assistant link dropped and came back; devices kept their states"}},
    {"power_outage",
     {"可能停电（很多设备一起断开，灯恢复后自己亮了）",
      "Probably a power cut (many devices dropped together; lights came back on)"}},
    {"network_outage",
     {"可能断网（很多设备一起断开，又按原样回来了）",
      "Probably a network outage (many devices dropped and came back as they were)"}},
    {"gateway_outage",
     {"一个网关下的设备一起断开（可能是网关断电或故障）",
      "Devices behind one gateway dropped together (the gateway lost power or failed)"}},
    {"device_group", {"几个设备一起断开后恢复", "Several devices dropped and came back"}},
    {"single_device", {"一个设备重启了", "One device restarted"}},
    {"unknown", {"设备断开后恢复，原因不明", "Devices dropped and came back; cause unknown"}},
};

// A missing key reads as empty, which outageText treats as "no stored text".
std::string param(const std::map<std::string, std::string>& params, const std::string& key) {
  auto it = params.find(key);
  return it == params.end() ? "" : it->second;
}

}  // namespace

// A linear search over the table; no match returns the final "unknown" entry.
Text outageCauseText(std::string_view type) {
  for (const Cause& c : kCauses)
    if (c.type == type && !c.text.En.empty()) return c.text;
  return kCauses[std::size(kCauses) - 1].text;
}

Text ReportText(const RecoveryReport& rep) {
  Text cause = outageCauseText(rep.Type);
  // Truncates to whole minutes, so 7 min 59 s gives 7; a report without a Recovered time reads 0.
  long long minutes =
      rep.Recovered ? std::chrono::duration_cast<std::chrono::minutes>(rep.Recovered->Sub(rep.Start)).count() : 0;
  // Each following sentence is appended to both languages so they stay in step; English sentences
  // end with a space, except the still-offline one.
  Text t{fmt::format("{}，约 {} 分钟。", cause.Zh, minutes), fmt::format("{}, about {} min. ", cause.En, minutes)};
  if (rep.Restored > 0) {
    t.En += fmt::format("{} light(s) that came back on by themselves were switched off again, as before. ", rep.Restored);
    t.Zh += fmt::format("恢复后自己亮起的 {} 盏灯已按停电前的状态关掉。", rep.Restored);
  }
  if (rep.Failed > 0) {
    t.En += fmt::format("{} device(s) did not confirm \u2014 please check. ", rep.Failed);
    t.Zh += fmt::format("{} 个设备没能确认恢复，请检查。", rep.Failed);
  }
  int others = 0;
  // A bool adds as 0 or 1: items left as they were (report_only or skipped_stale) count, while
  // restored, failed and skipped_user_changed items do not.
  for (const RestoreItem& i : rep.Items) others += i.Decision == "report_only" || i.Decision == "skipped_stale";
  if (others > 0) {
    t.En += fmt::format(
        "{} other device(s) differ from before; Tarvel left them (sockets, climate and covers are never restored "
        "automatically). ",
        others);
    t.Zh += fmt::format("另有 {} 个设备和之前不一样，Tarvel 没有动它们（插座、空调、窗帘不会自动处理）。", others);
  }
  if (!rep.Unrecovered.empty()) {
    t.En += fmt::format("{} device(s) are still offline.", rep.Unrecovered.size());
    t.Zh += fmt::format("{} 个设备还没有恢复在线。", rep.Unrecovered.size());
  }
  return t;
}

std::string outageText(int lang, const std::map<std::string, std::string>& params) {
  // Stored texts win. When a non-empty "zh" is present, language 0 gets it and every other
  // language gets "en", which is empty if that key is absent.
  if (std::string zh = param(params, "zh"); !zh.empty()) return lang == 0 ? zh : param(params, "en");
  std::string min = param(params, "min"), n = param(params, "n"), names = param(params, "names");
  // Only the exact string "0" picks the wording without names; any other value, including a
  // missing n, quotes n and names.
  bool none = n == "0";
  // 0 is Chinese, 2 Japanese, 3 Korean; 1 and any other value fall to English.
  switch (lang) {
    case 0:
      return none ? "刚才断电或断网约 " + min + " 分钟，设备已经恢复，状态和之前一样。"
                  : "刚才断电或断网约 " + min + " 分钟。恢复后 " + n + " 个设备自己打开了（" + names +
                        "），已按停电前的状态关掉。";
    case 2:
      return none ? "約 " + min + " 分間の停電またはネットワーク障害がありました。機器は元どおりに戻っています。"
                  : "約 " + min + " 分間の停電またはネットワーク障害がありました。復旧後に " + n +
                        " 台が勝手にオンになったため（" + names + "）、停電前の状態に戻してオフにしました。";
    case 3:
      return none ? "약 " + min + "분 동안 정전이나 네트워크 장애가 있었어요. 기기는 이전 상태로 돌아왔어요."
                  : "약 " + min + "분 동안 정전이나 네트워크 장애가 있었어요. 복구 후 " + n + "개 기기가 저절로 켜져서(" +
                        names + ") 정전 전 상태대로 껐어요.";
    default:
      return none ? "There was a power or network outage of about " + min +
                        " minutes; the devices are back as they were."
                  : "There was a power or network outage of about " + min + " minutes. " + n +
                        " devices came back on by themselves (" + names + ") and were switched off again, as they were "
                        "before.";
  }
}

}  // namespace tarvel::guardian
