/*
 * Unit tests for the plugin action path: the order in which actionGate's refusals take precedence,
 * the two-language explanations that explain builds for each kind of outcome, and how the trace
 * ring drops its oldest entry and filters by device and time when read back. Each test that needs
 * a Server builds its own with a default Config and a logger that discards output, so the tests
 * share no state.
 */
#include "api/pluginapi/plugin_ops_actions.h"

#include <gtest/gtest.h>

#include "api/server.h"
#include "base/log.h"

namespace tarvel::api {
namespace {

// Builds a device with the fixed ID "d1" and name "Front"; only the type, the offered actions and
// the online flag vary between cases.
model::Device device(std::string type, std::vector<std::string> actions, bool online = true) {
  model::Device d;
  d.ID = "d1";
  d.Name = "Front";
  d.Type = std::move(type);
  d.Actions = std::move(actions);
  d.Online = online;
  return d;
}

TEST(ActionGate, ChecksInTheirOrder) {
  Server s(Config{}, base::Logger(base::DiscardSink()));
  const std::string never = " (locks, alarms and garage doors stay with people)";
  const std::string keep = "safety: plugins cannot control locks, alarm panels or garage doors";
  struct Case {
    const char* type;
    const char* action;
    bool online;
    std::string want;  // "" when the action may run
  };
  // Each case lets the earlier checks pass so that one check decides. "light"/"unlock" gets the
  // never rule even though unlock is not among the device's actions, so that rule runs before the
  // support check. An offline garage door gets the type refusal, so the type check runs before the
  // online check.
  const Case cases[] = {
      {"light", "unlock", true, "safety: plugins can never unlock" + never},
      {"light", "disarm", true, "safety: plugins can never disarm" + never},
      {"lock", "open", true, "safety: plugins can never open" + never},
      {"garageDoor", "open", true, "safety: plugins can never open" + never},
      {"securitySystem", "turnOn", true, "safety: plugins can never turnOn" + never},
      {"securitySystem", "open", true, keep},
      {"lock", "turnOn", true, keep},
      {"garageDoor", "turnOn", false, keep},
      {"light", "setPosition", true, "this device does not support setPosition"},
      {"light", "turnOn", false, "the device is offline"},
      {"light", "turnOn", true, ""},
  };
  for (const Case& c : cases) {
    // Every device offers turnOn, turnOff and open, so setPosition is the only unsupported action
    // in the table.
    std::optional<std::string> got = actionGate(s, device(c.type, {"turnOn", "turnOff", "open"}, c.online), c.action);
    // value_or turns a permitted action (nullopt) into "", which is the want of the last case.
    EXPECT_EQ(got.value_or(""), c.want) << c.type << " " << c.action;
  }
}

TEST(Explain, BothLanguagesForEachKindOfTrace) {
  ActionTrace t;
  t.PluginName = "Sun Blinds";
  t.DeviceName = "Living room blinds";
  t.Action = "setPosition";
  t.Reason = "sunset";
  t.Permitted = true;
  t.Outcome = "success_verified";
  t.LatencyMs = 840;
  // With success_verified the latency goes into the sentence: 840 becomes "840 ms later".
  ActionExplanation e = explain(t);
  EXPECT_EQ(e.En,
            "Sun Blinds asked to move Living room blinds because sunset. Tarvel permitted the action. The device "
            "reported the change 840 ms later. Action verified.");
  EXPECT_EQ(e.Zh, "Sun Blinds 请求调位置Living room blinds，原因：sunset。Tarvel 允许了这个操作。设备在 840 毫秒后报告了变化，已确认。");

  struct Case {
    const char* action;
    bool permitted;
    const char* outcome;
    const char* en;
    const char* zh;
  };
  // One case per outcome string. An empty outcome on a permitted action reads as verification
  // being off, and an unknown outcome such as "odd" is echoed after "Outcome:".
  const Case cases[] = {
      {"turnOn", false, "", "P asked to switch on Lamp. Tarvel refused: no.", "P 请求打开Lamp。Tarvel 拒绝了：no。"},
      {"turnOff", true, "", "P asked to switch off Lamp. Tarvel permitted the action. The command was sent (verification is off).",
       "P 请求关闭Lamp。Tarvel 允许了这个操作。命令已发送（未开启结果确认）。"},
      {"toggle", true, "timed_out",
       "P asked to toggle Lamp. Tarvel permitted the action. The device did not report the change in time: not verified.",
       "P 请求切换Lamp。Tarvel 允许了这个操作。设备没有及时报告变化：未确认。"},
      {"setFanSpeed", true, "success_unverified",
       "P asked to set the speed of Lamp. Tarvel permitted the action. The command was accepted; there is nothing the "
       "device reports to check it.",
       "P 请求调风速Lamp。Tarvel 允许了这个操作。命令已被接受；设备没有可用于确认的状态。"},
      {"setBrightness", true, "failed", "P asked to set the brightness of Lamp. Tarvel permitted the action. The command failed.",
       "P 请求调亮度Lamp。Tarvel 允许了这个操作。命令执行失败。"},
      {"beep", true, "conflicted",
       "P asked to beep Lamp. Tarvel permitted the action. The device reported a different state: not verified.",
       "P 请求beepLamp。Tarvel 允许了这个操作。设备报告的状态不一致：未确认。"},
      {"beep", true, "device_unavailable", "P asked to beep Lamp. Tarvel permitted the action. The device was unavailable.",
       "P 请求beepLamp。Tarvel 允许了这个操作。设备不可用。"},
      {"beep", true, "odd", "P asked to beep Lamp. Tarvel permitted the action. Outcome: odd.",
       "P 请求beepLamp。Tarvel 允许了这个操作。结果：odd。"},
  };
  for (const Case& c : cases) {
    ActionTrace x;
    x.PluginName = "P";
    x.DeviceName = "Lamp";
    x.Action = c.action;
    x.Permitted = c.permitted;
    x.Refusal = c.permitted ? "" : "no";
    x.Outcome = c.outcome;
    ActionExplanation got = explain(x);
    EXPECT_EQ(got.En, c.en);
    EXPECT_EQ(got.Zh, c.zh);
  }
}

TEST(ActionTraces, TheRingKeepsTheNewest500AndReadsBackToTheStart) {
  Server s(Config{}, base::Logger(base::DiscardSink()));
  const base::Time t0 = base::Time::Unix(1700000000);
  // 501 traces is one more than kMaxActionTraces, so pa_0 must be dropped.
  for (int i = 0; i < 501; ++i) {
    ActionTrace t;
    t.ID = "pa_" + std::to_string(i);
    t.At = t0.Add(std::chrono::seconds(i));
    t.Device = i % 2 == 0 ? "even" : "odd";
    recordTrace(s, std::move(t));
  }
  // An empty device and a zero Time ask for every trace kept.
  std::vector<ActionTrace> all = pluginTraces(s, "", base::Time{});
  ASSERT_EQ(all.size(), 500u);
  EXPECT_EQ(all.front().ID, "pa_500");
  EXPECT_EQ(all.back().ID, "pa_1");
  // Since is t0+496 s. The "even" traces at or after it are pa_496, pa_498 and pa_500, so the
  // trace exactly at since is included and pa_494 is not.
  std::vector<ActionTrace> recent = pluginTraces(s, "even", t0.Add(std::chrono::seconds(496)));
  ASSERT_EQ(recent.size(), 3u);
  EXPECT_EQ(recent[0].ID, "pa_500");
  EXPECT_EQ(recent[2].ID, "pa_496");
}

}  // namespace
}  // namespace tarvel::api
