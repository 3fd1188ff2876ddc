/*
 * Tests the assistant tools made from plugin skills: the argument checker over a table of schemas
 * and arguments, the tools a running plugin's manifest yields, which skills act, and running tools
 * both ways. The fixture starts the door-bell plugin with a budget of two calls a minute. Skills
 * without an operation are answered by a test thread that polls the plugin's inbox and replies
 * with inbox.reply. Skills with an operation go through the gateway, where the budget refuses the
 * third call.
 */
#include "api/pluginapi/plugin_skills.h"

#include <gtest/gtest.h>

#include <thread>

#include "api/pluginapi/pluginapi_fixture.h"

namespace tarvel::api {
namespace {

using testing::kID;

TEST(CheckSkillArgs, Table) {
  // Beside "room", "required" holds an empty string and a number; the cases expect only a missing
  // room to be reported, so those entries require nothing. "mode" mixes types in its enum, and the
  // string "2" is expected to match the number 2.
  const std::string schema = R"({"type":"object","required":["room","",3],"properties":{
      "room":{"type":"string"},"level":{"type":"integer"},"ratio":{"type":"number"},"on":{"type":"boolean"},
      "tags":{"type":"array"},"opts":{"type":"object"},"any":{},"mode":{"enum":["eco",2,true]},
      "size":{"type":"string","enum":["s","m"]}}})";
  struct Case {
    std::string schema, args, error;
  } cases[] = {
      {"", R"({"x":1})", ""},
      {schema, R"({})", "room is required"},
      {schema, R"({"room":"a","level":2,"ratio":2.5,"on":false,"tags":[],"opts":{},"any":[1],"extra":1})", ""},
      {schema, R"({"room":"a","level":2.5})", "level must be a integer"},
      {schema, R"({"room":7})", "room must be a string"},
      {schema, R"({"room":"a","ratio":"2"})", "ratio must be a number"},
      {schema, R"({"room":"a","on":1})", "on must be a boolean"},
      {schema, R"({"room":"a","tags":{}})", "tags must be a array"},
      {schema, R"({"room":"a","opts":[]})", "opts must be a object"},
      {schema, R"({"room":"a","mode":"2"})", ""},
      {schema, R"({"room":"a","mode":true})", ""},
      {schema, R"({"room":"a","mode":"fast"})", "mode must be one of [eco 2 true]"},
      {schema, R"({"room":"a","size":"l"})", "size must be one of [s m]"},
      {R"({"additionalProperties":false,"properties":{"a":{}}})", R"({"a":1,"b":2})", "b is not a parameter"},
      {R"({"additionalProperties":true})", R"({"b":2})", ""},
  };
  for (const Case& c : cases) {
    // An empty schema text becomes a null Json, which the first case shows accepts any arguments.
    base::Json sch = c.schema.empty() ? base::Json() : *base::ParseJson(c.schema);
    base::Status st = checkSkillArgs(sch, *base::ParseJson(c.args));
    // An accepted call compares as "", so one column holds both outcomes.
    EXPECT_EQ(st.ok() ? "" : st.error().message(), c.error) << c.args;
  }
}

// Manifest members rather than a whole object, ending in a comma. ring_now has no op, so the
// plugin answers it; read_it runs storage.get; who_home needs the optional presence.read.
constexpr const char kSkills[] = R"(
  "permissions": {"required": ["agent.skill.register", "storage.private"],
                  "optional": ["presence.read"]},
  "skills": [
    {"name": "ring_now", "description": {"en": "Rings the bell", "zh": "响铃"},
     "params": {"type": "object", "required": ["room"], "properties": {"room": {"type": "string"}}}},
    {"name": "read_it", "description": {"en": "Reads", "zh": "读"}, "op": "storage.get",
     "params": {"type": "object", "properties": {"key": {"type": "string"}}}},
    {"name": "who_home", "description": {"en": "Who"}, "op": "presence.rooms", "permission": "presence.read",
     "params": {"type": "object"}}
  ],)";

class PluginSkillsTest : public testing::PluginAPITest {
 protected:
  void SetUp() override {
    PluginAPITest::SetUp();
    std::string runtime = plugins::testing::processRuntime();
    // Swaps the runtime text's last closing brace for a limits member and a new brace, so
    // {..."x":1} becomes {..."x":1, "limits": {"callsPerMinute": 2}}.
    runtime.replace(runtime.rfind('}'), 1, R"(, "limits": {"callsPerMinute": 2}})");
    Start(kSkills, runtime, kBell, R"("agent")");
  }
  static constexpr const char kBell[] = "demo.plugins.door-bell";
};

TEST_F(PluginSkillsTest, SkillsBecomeToolsOfTheAssistant) {
  std::vector<AiTool> tools = pluginTools(*server_);
  // Of the three skills only who_home is dropped, since it depends on the optional permission.
  ASSERT_EQ(tools.size(), 2u) << "the skill needing an ungranted optional permission is left out";
  EXPECT_EQ(pluginToolNames(*server_),
            (std::vector<std::string>{"plugin_door_bell_ring_now", "plugin_door_bell_read_it"}));
  EXPECT_EQ(tools[0].Desc, "Rings the bell [tool from the plugin Test 1.0.0, LOCAL_DEVELOPMENT]");
  EXPECT_EQ(tools[0].Params["required"][0].string_value(), "room");
  EXPECT_FALSE(tools[1].Acts);
  EXPECT_EQ(tools[1].Data, "");

  // A skill acts when it says so or names an operation that writes; the assistant then
  // confirms first.
  struct Case {
    bool acts;
    std::string op;
    bool want;
  } acting[] = {{false, "", false}, {true, "", true}, {false, "storage.get", false}, {false, "storage.set", true},
                {false, "actions.request", true}, {false, "no.such", false}};
  for (const Case& c : acting) {
    plugins::Skill sk;
    sk.Acts = c.acts;
    sk.Op = c.op;
    EXPECT_EQ(skillActs(sk), c.want) << c.op;
  }
}

TEST_F(PluginSkillsTest, RunningATool) {
  // A bad argument never reaches the plugin.
  auto r = runPluginTool(*server_, base::Context::Background(), "plugin_door_bell_ring_now", base::Json::Object());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "bad_request: ring_now: room is required");
  // A zero-wait poll that finds nothing shows the refused call never reached the inbox.
  EXPECT_EQ(session(kBell)->Poll(base::Context::Background(), 10, std::chrono::milliseconds(0)).size(), 0u);

  // A skill without an operation is answered by the plugin.
  std::thread plugin([&] {
    auto got = session(kBell)->Poll(base::Context::Background(), 1, std::chrono::seconds(30));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Kind, "skill");
    EXPECT_EQ(got[0].Payload["skill"].string_value(), "ring_now");
    EXPECT_EQ(got[0].Payload["args"]["room"].string_value(), "hall");
    Call(R"({"op":"inbox.reply","args":{"id":")" + got[0].ID + R"(","result":{"rang":"hall"}}})",
         session(kBell)->Token());
  });
  r = runPluginTool(*server_, base::Context::Background(), "plugin_door_bell_ring_now", *base::ParseJson(R"({"room":"hall"})"));
  plugin.join();
  ASSERT_TRUE(r.ok()) << r.error().message();
  base::JsonWriter w;
  w.Value(*r);
  EXPECT_EQ(w.text(),
            R"({"source":{"plugin":"demo.plugins.door-bell","version":"1.0.0","tier":"LOCAL_DEVELOPMENT"},"result":{"rang":"hall"}})");

  // A skill naming an operation goes through the gateway: its budget of 2 a minute.
  const base::Json args = *base::ParseJson(R"({"key":"k"})");
  r = runPluginTool(*server_, base::Context::Background(), "plugin_door_bell_read_it", args);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // "k" was never stored, so storage.get gives a null value.
  EXPECT_TRUE((*r)["result"]["value"].is_null());
  EXPECT_TRUE(runPluginTool(*server_, base::Context::Background(), "plugin_door_bell_read_it", args).ok());
  r = runPluginTool(*server_, base::Context::Background(), "plugin_door_bell_read_it", args);
  ASSERT_FALSE(r.ok());
  // The third call exceeds the budget of two per minute.
  EXPECT_EQ(r.error().message().substr(0, 14), "rate_limited: ");
  // The refused third call is not counted.
  EXPECT_EQ(server_->Plugins->MetricsOf(kBell).ByOp["storage.get"], 2);

  r = runPluginTool(*server_, base::Context::Background(), "plugin_nope", base::Json::Object());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), R"(not_found: no assistant tool "plugin_nope")");

  // A tool made before its plugin stopped.
  std::vector<AiTool> tools = pluginTools(*server_);
  server_->Plugins->Stop(kBell);
  AiCall call;
  // The tool was built while the plugin ran but looks its session up again when run, so stopping
  // the plugin makes the run fail.
  r = tools[0].Run(base::Context::Background(), call, *base::ParseJson(R"({"room":"hall"})"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "unavailable: the plugin is not running");
}

}  // namespace
}  // namespace tarvel::api
