/*
 * Tests how a plugin offers the spatial rules conditions and actions, end to end. The fixture
 * starts the demo NAS plugin with a manifest that declares two conditions and three commands. It
 * then drives the operations automation.condition.report and automation.actions.publish through
 * Call with the plugin's own token. The tests check the stored reports and offered actions in the
 * plugin host, the verdicts and action states the rules see, the runs that go through the plugin's
 * inbox, and the rule checks that accept only what a plugin provides.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "api/pluginapi/plugin_actions.h"
#include "api/pluginapi/plugin_conditions.h"
#include "api/pluginapi/plugin_host.h"
#include "api/pluginapi/pluginapi_fixture.h"
#include "base/timefmt.h"

namespace tarvel::api {
namespace {

// The plugin id, used both to start the session and as the key of its reports and offered actions
// in the host.
constexpr const char kNas[] = "demo.plugins.nas";

// A run of manifest members without enclosing braces. backup_done has an empty English title and a
// maxAgeSec of 120. tell_owner needs the optional notification.send permission. status is not
// marked for automation, so publishing an action on it is refused.
constexpr const char kOffers[] = R"(
  "permissions": {"required": ["automation.condition.provide", "automation.action.provide", "storage.private"],
                  "optional": ["notification.send"]},
  "conditions": [
    {"id": "nas_online", "title": {"en": "NAS online", "zh": "NAS 在线"}},
    {"id": "backup_done", "title": {"en": "", "zh": "备份完成"}, "maxAgeSec": 120}
  ],
  "commands": [
    {"name": "restore_route", "description": {"en": "Restores the route"}, "permission": "automation.action.provide",
     "automation": true},
    {"name": "tell_owner", "description": {"en": "Tells the owner"}, "permission": "notification.send",
     "automation": true},
    {"name": "status", "description": {"en": "Status"}, "permission": "automation.action.provide"}
  ],)";

// A rule with a fixed room_occupied trigger for the living room. The conditions and actions are
// raw JSON arrays that are spliced in without escaping.
std::string rule(const std::string& conditions, const std::string& actions) {
  return R"({"trigger":{"kind":"room_occupied","roomId":"living"},"conditions":)" + conditions +
         R"(,"actions":)" + actions + "}";
}

// A decode failure is only a non-fatal expectation that carries the text, so the caller still gets
// the default-constructed rule.
live::SpatialRule parseRule(const std::string& text) {
  live::SpatialRule r;
  EXPECT_TRUE(base::DecodeJson(text, r).ok()) << text;
  return r;
}

// One action entry whose title is "Do <id>". For example, offered("a0") gives
// {"id":"a0","title":{"en":"Do a0"},"command":"restore_route"}. Because more is spliced right
// after the command member, it must begin with a comma.
std::string offered(const std::string& id, const std::string& command = "restore_route", const std::string& more = "") {
  return R"({"id":")" + id + R"(","title":{"en":"Do )" + id + R"("},"command":")" + command + "\"" + more + "}";
}

class PluginOffersTest : public testing::PluginAPITest {
 protected:
  void SetUp() override {
    PluginAPITest::SetUp();
    // Every later Call in a test authenticates as this plugin through the token kept in nas_.
    Start(kOffers, plugins::testing::processRuntime(), kNas, R"("automation")");
    nas_ = session(kNas)->Token();
  }
  // The reply to one operation of the plugin, its status after a blank.
  std::string Op(const std::string& op, const std::string& args) {
    std::string got = Call(R"({"op":")" + op + R"(","args":)" + args + "}", nas_);
    // Removes only the last newline, so the body and the status compare as one line such as `{...}
    // 400`.
    if (std::size_t nl = got.rfind('\n'); nl != std::string::npos) got.erase(nl, 1);
    return got;
  }
  std::string Report(const std::string& list) { return Op("automation.condition.report", R"({"conditions":)" + list + "}"); }
  std::string Publish(const std::string& list) { return Op("automation.actions.publish", R"({"actions":)" + list + "}"); }
  // Flattens the condition state into one comparable string, "known|unknown true|false [title]
  // detail". The plugin defaults to the NAS.
  std::string Verdict(const std::string& condition, const std::string& plugin = kNas) {
    live::PluginConditionState st = pluginCondition(*server_, plugin, condition);
    return std::string(st.Known ? "known " : "unknown ") + (st.Value ? "true" : "false") + " [" + st.Title + "] " + st.Detail;
  }
  // The action counterpart of Verdict, "ok|not ok [title] detail".
  std::string State(const std::string& action) {
    live::PluginActionState st = pluginActionState(*server_, kNas, action);
    return std::string(st.OK ? "ok" : "not ok") + " [" + st.Title + "] " + st.Detail;
  }
  // Writes a report straight into the host with a chosen time and no detail, bypassing the
  // operation, so tests can back-date reports.
  void ReportAt(const std::string& condition, bool value, base::Time at) {
    server_->pluginHost->conditionReports.Merge(kNas, {{condition, ConditionReport{value, std::nullopt, at}}});
  }

  std::string nas_;
};

TEST_F(PluginOffersTest, ReportsAreRefusedWholeOrStoredAsGiven) {
  std::string seventeen = "[";
  // Seventeen entries, one more than the limit of 16.
  for (int i = 0; i < 17; ++i) seventeen += std::string(i ? "," : "") + R"({"id":"nas_online","value":true})";
  seventeen += "]";
  // The shared refusal for a missing list, an object in place of an array, an empty list and an
  // oversized list.
  const std::string count = R"({"error":{"code":"bad_request","message":"conditions: 1 to 16 reports {id, value}"}} 400)";
  struct Case {
    std::string args, want;
  } refused[] = {
      {"{}", count},
      {R"({"conditions":{"id":"nas_online","value":true}})", count},
      {R"({"conditions":[]})", count},
      {R"({"conditions":)" + seventeen + "}", count},
      {R"({"conditions":[{"id":"nas_online","value":true},{"id":" nope ","value":true}]})",
       R"({"error":{"code":"bad_request","message":"condition \"nope\" is not declared in the manifest"}} 400)"},
      {R"({"conditions":[{"id":"nas_online","value":true},"nas_online"]})",
       R"({"error":{"code":"bad_request","message":"condition \"\" is not declared in the manifest"}} 400)"},
      {R"({"conditions":[{"id":"nas_online","value":"true"}]})",
       R"({"error":{"code":"bad_request","message":"condition nas_online: value must be true or false"}} 400)"},
  };
  // Each case mixes a valid entry with a bad one. Only the error is expected, because the whole
  // call is refused.
  for (const Case& c : refused) EXPECT_EQ(Op("automation.condition.report", c.args), c.want) << c.args;
  // Still unreported, which proves that the valid first entries of the refused calls were not
  // stored.
  EXPECT_EQ(Verdict("nas_online"), "unknown false [NAS online] not reported yet, so the condition fails");

  // A later entry of the same id replaces an earlier one; details are cut to 80 characters.
  const std::string longText(100, 'd'), longZh = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "长";
    return s;
  }();
  // Three entries but "reported":2, because the repeated nas_online counts once and its last
  // value, true, wins. The detail is trimmed of its leading spaces before the cut.
  EXPECT_EQ(Report(R"([{"id":"nas_online","value":false},{"id":"nas_online","value":true,"detail":"  )" + longText +
                   R"("},{"id":"backup_done","value":false,"detail":{"en":" done ","zh":")" + longZh + R"("}}])"),
            R"({"result":{"ok":true,"reported":2}} 200)");
  EXPECT_EQ(Verdict("nas_online"), "known true [NAS online] " + std::string(80, 'd'));
  std::optional<ConditionReport> backup = server_->pluginHost->conditionReports.Find(kNas, "backup_done");
  ASSERT_TRUE(backup && backup->Detail);
  EXPECT_EQ(backup->Detail->EN, "done");
  // Each of the 100 "长" takes 3 bytes in UTF-8, so a cut at 80 characters keeps 240 bytes.
  EXPECT_EQ(backup->Detail->ZH, longZh.substr(0, 80 * 3));
  // The declared English title is empty, and no other is borrowed.
  EXPECT_EQ(Verdict("backup_done"), "known false [] done");

  // Reporting one condition leaves the other's report; a detail object without members
  // is no detail, and neither is an empty text.
  EXPECT_EQ(Report(R"([{"id":"nas_online","value":false,"detail":{}}])"), R"({"result":{"ok":true,"reported":1}} 200)");
  // The empty detail object leaves nothing after "] ", and backup_done keeps its earlier report.
  EXPECT_EQ(Verdict("nas_online"), "known false [NAS online] ");
  EXPECT_EQ(Verdict("backup_done"), "known false [] done");
  EXPECT_EQ(Report(R"([{"id":"nas_online","value":true,"detail":"   "}])"), R"({"result":{"ok":true,"reported":1}} 200)");
  // A detail of blanks only is trimmed to nothing, so no detail is stored at all.
  EXPECT_FALSE(server_->pluginHost->conditionReports.Find(kNas, "nas_online")->Detail.has_value());
}

TEST_F(PluginOffersTest, VerdictsFailClosed) {
  const base::Time now = base::Time::Now().UTC();
  // An unknown plugin, an undeclared condition and a declared but unreported condition each give
  // unknown and false, with a different detail.
  EXPECT_EQ(Verdict("nas_online", "demo.plugins.other"), "unknown false [] the plugin is not running, so the condition fails");
  EXPECT_EQ(Verdict("gone"), "unknown false [] the plugin no longer provides this condition, so it fails");
  EXPECT_EQ(Verdict("nas_online"), "unknown false [NAS online] not reported yet, so the condition fails");

  // Without maxAgeSec a report counts for 900 seconds, with it for that long.
  struct Case {
    std::string condition;
    std::chrono::seconds age;
    bool known;
  } ages[] = {
      {"nas_online", std::chrono::seconds(895), true},
      {"nas_online", std::chrono::seconds(901), false},
      {"backup_done", std::chrono::seconds(115), true},
      {"backup_done", std::chrono::seconds(121), false},
  };
  for (const Case& c : ages) {
    // Back-dates the report by the case's age. Each case replaces the previous report of the same
    // condition.
    const base::Time at = now.Add(-c.age);
    ReportAt(c.condition, true, at);
    live::PluginConditionState st = pluginCondition(*server_, kNas, c.condition);
    EXPECT_EQ(st.Known, c.known) << c.condition << " " << c.age.count();
    // Every report here says true, so Value is true exactly when the report is young enough to be
    // known.
    EXPECT_EQ(st.Value, c.known);
    if (!c.known) {
      EXPECT_EQ(st.Detail, "last reported " + base::FormatRFC3339(at) + " (too old), so the condition fails");
    }
  }

  // A stopped plugin's young report counts again once it runs.
  ReportAt("nas_online", true, now);
  // While the plugin is stopped, the verdict loses even the title. The stored report itself
  // survives the stop and counts again after the restart.
  server_->Plugins->Stop(kNas);
  EXPECT_EQ(Verdict("nas_online"), "unknown false [] the plugin is not running, so the condition fails");
  ASSERT_TRUE(server_->Plugins->Start(base::Context::Background(), kNas).ok());
  EXPECT_EQ(Verdict("nas_online"), "known true [NAS online] ");
}

TEST_F(PluginOffersTest, PublishingChecksEveryEntry) {
  std::string fifty = "[", fiftyOne;
  // Exactly fifty entries, a0 through a49, which is the most that is accepted.
  for (int i = 0; i < 50; ++i) fifty += std::string(i ? "," : "") + offered("a" + std::to_string(i));
  // The list is built from fifty before its closing bracket is added, so it holds the same fifty
  // entries plus one.
  fiftyOne = fifty + "," + offered("one-more") + "]";
  fifty += "]";
  EXPECT_EQ(Publish(fifty), R"({"result":{"ok":true,"published":50}} 200)");

  // One message covers a duplicate id, upper case, a single character, a space, and 62 characters,
  // which is one over the limit of 61.
  auto badID = [](const std::string& id) {
    return R"({"error":{"code":"bad_request","message":"action id \")" + id + R"(\" must be unique, lowercase, without spaces"}} 400)";
  };
  struct Case {
    std::string list, want;
  } refused[] = {
      {fiftyOne, R"({"error":{"code":"bad_request","message":"actions: at most 50"}} 400)"},
      {"[" + offered("same") + "," + offered("same") + "]", badID("same")},
      {"[" + offered("Restore") + "]", badID("Restore")},
      {"[" + offered("r") + "]", badID("r")},
      {"[" + offered("re store") + "]", badID("re store")},
      {"[" + offered(std::string(62, 'a')) + "]", badID(std::string(62, 'a'))},
      {R"([{"id":"zh-only","title":{"zh":"恢复"},"command":"restore_route"}])",
       R"({"error":{"code":"bad_request","message":"action zh-only: title.en is required"}} 400)"},
      {R"([{"id":"untitled","command":"restore_route"}])",
       R"({"error":{"code":"bad_request","message":"action untitled: title.en is required"}} 400)"},
      {"[" + offered("st", "status") + "]",
       R"({"error":{"code":"permission_denied","message":"action st: command \"status\" is not declared for automations"}} 500)"},
      {"[" + offered("tell", "tell_owner") + "]",
       R"({"error":{"code":"permission_denied","message":"action tell: command \"tell_owner\" is not declared for automations"}} 500)"},
      {"[" + offered("big", "restore_route", R"(,"args":{"pad":")" + std::string(2040, 'x') + R"("})") + "]",
       R"({"error":{"code":"bad_request","message":"action big: arguments larger than 2 KB"}} 400)"},
  };
  // The list is cut to 200 characters in the failure output, since several lists are long.
  for (const Case& c : refused) EXPECT_EQ(Publish(c.list), c.want) << c.list.substr(0, 200);
  // None of the refused calls replaced the list of fifty.
  EXPECT_EQ(State("a49"), "ok [Do a49] ") << "the refused calls left the list of fifty";

  // Titles are cut to 80 characters; a list replaces the whole previous one.
  EXPECT_EQ(Publish(R"([{"id":"long.one_1","title":{"en":")" + std::string(100, 't') +
                    R"(","zh":" 恢复 ","x":1},"command":" restore_route ","args":{"route":"normal"}}])"),
            R"({"result":{"ok":true,"published":1}} 200)");
  std::optional<PublishedAction> a = server_->pluginHost->offeredActions.Find(kNas, "long.one_1");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Title.EN, std::string(80, 't'));
  EXPECT_EQ(a->Title.ZH, "恢复");
  EXPECT_EQ(a->Command, "restore_route");
  // a49 is gone, because this publish replaced the whole list of fifty.
  EXPECT_EQ(State("a49"), "not ok [] the plugin does not offer this action now");

  // Without a list the plugin offers nothing.
  EXPECT_EQ(Op("automation.actions.publish", "{}"), R"({"result":{"ok":true,"published":0}} 200)");
  EXPECT_EQ(State("long.one_1"), "not ok [] the plugin does not offer this action now");
}

TEST_F(PluginOffersTest, ActionsRunThroughTheInboxWhileAllowed) {
  // Granting notification.send lets tell_owner be published. Without it, publishing tell is
  // refused, as in the previous test.
  ASSERT_TRUE(server_->Plugins->SetPermission(kNas, "notification.send", true).ok());
  ASSERT_EQ(Publish("[" + offered("restore", "restore_route", R"(,"args":{"route":"normal"})") + "," +
                    offered("tell", "tell_owner") + "]"),
            R"({"result":{"ok":true,"published":2}} 200)");
  EXPECT_EQ(State("tell"), "ok [Do tell] ");
  // The owner withdraws the permission: the action stays published but cannot run.
  ASSERT_TRUE(server_->Plugins->SetPermission(kNas, "notification.send", false).ok());
  EXPECT_EQ(State("tell"), "not ok [Do tell] the plugin no longer allows this action in automations");
  base::Status st = runPluginAction(*server_, base::Context::Background(), kNas, "tell", "r1");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "the plugin no longer allows this action in automations");

  // The plugin's next message; a wake-up left by an earlier push may end a poll empty.
  auto next = [&] {
    std::vector<plugins::InboxMessage> got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (got.empty() && std::chrono::steady_clock::now() < until)
      got = session(kNas)->Poll(base::Context::Background(), 1, std::chrono::seconds(30));
    return got;
  };
  // The plugin answers the command request; an error text in its result fails the run.
  for (const std::string result : {R"({"done":true})", R"({"error":"the router is busy"})", R"({"error":""})"}) {
    // This thread plays the plugin. It receives the command request, checks it, and replies
    // through inbox.reply with its own token.
    std::thread plugin([&] {
      auto got = next();
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].Kind, "command");
      base::JsonWriter w;
      w.Value(got[0].Payload);
      // The payload carries the published command and args, "by" built from the rule id r1, and
      // confirmed set to true.
      EXPECT_EQ(w.text(), R"({"command":"restore_route","args":{"route":"normal"},"by":"automation r1","confirmed":true})");
      Call(R"({"op":"inbox.reply","args":{"id":")" + got[0].ID + R"(","result":)" + result + "}}", nas_);
    });
    // Blocks until the plugin's reply arrives, and the thread is joined before the status is
    // checked.
    st = runPluginAction(*server_, base::Context::Background(), kNas, "restore", "r1");
    plugin.join();
    // Only the "busy" reply should fail the run, with the plugin's error text as its message.
    EXPECT_EQ(st.ok() ? "" : st.error().message(), result.find("busy") != std::string::npos ? "the router is busy" : "")
        << result;
  }

  // A run whose context ends stops waiting.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // The init-capture copies cancel, since a structured binding cannot be captured by name before
  // C++20. The thread waits for the request, then cancels without replying.
  std::thread stop([&, cancel = cancel] {
    next();
    cancel();
  });
  st = runPluginAction(*server_, ctx, kNas, "restore", "r1");
  stop.join();
  EXPECT_FALSE(st.ok());
  // The run's error is the context's own cancellation error.
  EXPECT_EQ(st.error().message(), ctx.Err().error().message());
}

TEST_F(PluginOffersTest, RulesNameOnlyWhatPluginsProvide) {
  ASSERT_EQ(Publish("[" + offered("restore") + "]"), R"({"result":{"ok":true,"published":1}} 200)");
  auto condition = [](const std::string& plugin, const std::string& id) {
    return R"([{"kind":"plugin_condition","plugin":")" + plugin + R"(","condition":")" + id + R"("}])";
  };
  auto action = [](const std::string& plugin, const std::string& id) {
    return R"([{"target":{},"plugin":")" + plugin + R"(","pluginAction":")" + id + R"("}])";
  };
  // An ordinary device action, so that rules testing only conditions still have an action.
  const std::string light = R"([{"target":{"roomId":"living","deviceType":"light"},"action":"turnOn"}])";
  struct Case {
    std::string rule, conditions, actions;
  } cases[] = {
      {rule(condition(kNas, "nas_online"), action(kNas, "restore")), "", ""},
      {rule(condition("demo.plugins.gone", "x"), light), "no installed plugin demo.plugins.gone", ""},
      {rule(condition(kNas, "nope"), light), "demo.plugins.nas does not provide the condition nope", ""},
      {rule("[]", action("demo.plugins.gone", "x")), "", "no installed plugin demo.plugins.gone"},
      {rule("[]", action(kNas, "nope")), "", "demo.plugins.nas: the plugin does not offer this action now"},
  };
  // An empty expectation means the check finds nothing to complain about.
  for (const Case& c : cases) {
    live::SpatialRule r = parseRule(c.rule);
    EXPECT_EQ(checkPluginConditions(*server_, r), c.conditions) << c.rule;
    EXPECT_EQ(checkPluginActions(*server_, r), c.actions) << c.rule;
  }
  // An installed plugin that is not running passes; without a plugin runtime nothing does.
  server_->Plugins->Stop(kNas);
  live::SpatialRule r = parseRule(rule(condition(kNas, "nope"), action(kNas, "nope")));
  EXPECT_EQ(checkPluginConditions(*server_, r), "");
  EXPECT_EQ(checkPluginActions(*server_, r), "");
  // Moving the runtime out leaves server_->Plugins null. It is moved back at the end so the
  // fixture still finds it.
  std::shared_ptr<plugins::Manager> runtime = std::move(server_->Plugins);
  EXPECT_EQ(checkPluginConditions(*server_, r), "plugins are not available");
  EXPECT_EQ(checkPluginActions(*server_, r), "plugins are not available");
  EXPECT_EQ(State("restore"), "not ok [] the plugin is not running");
  server_->Plugins = std::move(runtime);
}

}  // namespace
}  // namespace tarvel::api
