/*
 * Tests the tool selection, one tool call, the argument helpers and the device line through the
 * functions of api/ai_agent.h, with no server: selectTools gets a hand-built joined list, and
 * callTool gets a name map of local tools. Each selection case gives the expected tools in name
 * order and the withheld notes in join order, so the order is checked along with the contents. The
 * callTool test also checks how the text going back to the model is cut, how an error is wrapped,
 * how JSON is escaped, and which calls land in the call's trail.
 */
#include "api/ai_agent.h"

#include <gtest/gtest.h>

namespace tarvel::api {
namespace {

// Builds a tool with only the fields the selection reads; the Data text is what the privacy notes
// name, e.g. "odd_class" with Data "diary" is noted as "keep diary from a hosted model".
AiTool named(std::string name, int scope = 0, std::string data = "", bool acts = false, std::string feature = "") {
  AiTool t;
  t.Name = std::move(name);
  t.Scope = scope;
  t.Data = std::move(data);
  t.Acts = acts;
  t.Feature = std::move(feature);
  return t;
}

// Keeps the returned order, so the comparisons also prove that the tools come back sorted by name
// (a_read first, though it is joined last).
std::vector<std::string> names(const UsableTools& u) {
  std::vector<std::string> out;
  for (const AiTool& t : u.tools) out.push_back(t.Name);
  return out;
}

// The joined order matters for the notes: control (2nd), camera (6th) and memo (7th) give the "AI
// off" notes in that order.
TEST(UsableTools, Selection) {
  std::vector<AiTool> joined = {named("z_read"),
                                named("control", 1, "", true),
                                named("admin_only", 2),
                                named("history", 0, "history"),
                                named("odd_class", 0, "diary"),
                                named("camera", 0, "camera"),
                                named("memo", 0, "", false, "memory"),
                                named("a_read")};
  auth::Principal admin{.Kind = "user", .ID = "", .Name = "admin", .Scope = auth::kScopeAdmin, .Sensitive = false, .Access = std::nullopt};
  auth::Principal reader{.Kind = "token", .ID = "", .Name = "ro", .Scope = auth::kScopeRead, .Sensitive = false, .Access = std::nullopt};
  ai::AISettings hosted;
  hosted.Enabled = true;
  ai::AISettings local = hosted;
  local.Local = true;
  ai::AISettings blind = local;
  // Setting Caps with Vision false makes the picture test withhold the camera tool.
  blind.Caps = ai::AICaps{};
  blind.Caps->Vision = false;
  // Default settings: the expected notes show acting, cameras and the memory feature all withheld.
  ai::AISettings off;  // AI switched off
  ai::AISettings noAct = local;
  // Only the "act" and "memory" switches are off, so control and memo are withheld and the camera
  // tool is not.
  noAct.Off = {"act", "memory"};

  struct Case {
    const char* what;
    const auth::Principal* p;
    const ai::AISettings* a;
    std::vector<std::string> allow;
    std::vector<std::string> tools;
    std::vector<std::string> notes;
  } cases[] = {
      {"local admin", &admin, &local, {}, {"a_read", "admin_only", "camera", "control", "history", "memo", "z_read"},
       {"odd_class (the privacy settings keep diary from a hosted model)"}},
      {"read scope: no note for what it may not have", &reader, &local, {},
       {"a_read", "camera", "history", "memo", "z_read"},
       {"odd_class (the privacy settings keep diary from a hosted model)"}},
      {"hosted",
       &admin,
       &hosted,
       {},
       {"a_read", "admin_only", "control", "memo", "z_read"},
       {"history (the privacy settings keep history from a hosted model)",
        "odd_class (the privacy settings keep diary from a hosted model)",
        "camera (the privacy settings keep camera from a hosted model)"}},
      {"a model without eyes",
       &admin,
       &blind,
       {"camera"},
       {},
       {"camera (the chosen model cannot look at pictures)"}},
      {"AI off",
       &admin,
       &off,
       {"control", "memo", "camera", "a_read"},
       {"a_read"},
       {"control (acting is switched off on the Intelligence page)", "camera (cameras are switched off for AI)",
        "memo (switched off on the Intelligence page)"}},
      {"acting and memos off",
       &admin,
       &noAct,
       {"control", "memo"},
       {},
       {"control (acting is switched off on the Intelligence page)", "memo (switched off on the Intelligence page)"}},
      {"no principal", nullptr, &local, {}, {}, {}},
  };
  // c.what names the failing case in the test output.
  for (const Case& c : cases) {
    UsableTools u = selectTools(joined, c.p, *c.a, c.allow);
    EXPECT_EQ(names(u), c.tools) << c.what;
    EXPECT_EQ(u.notes, c.notes) << c.what;
  }
}

// Three local tools: one returns a long text, one fails, and one echoes its arguments inside an
// object.
TEST(CallTool, ArgumentsResultsAndTheCut) {
  AiCall call;
  std::vector<AiTool> tools;
  AiTool big = named("big");
  big.Run = [](const base::Context&, const AiCall&, const base::Json& args) -> base::Result<base::Json> {
    // 19999 'x', then a multi-byte "€", then the "tail" argument: far more than the cut keeps.
    return base::Json(std::string(19999, 'x') + "€" + args["tail"].string_value());
  };
  AiTool fails = named("fails");
  fails.Run = [](const base::Context&, const AiCall&, const base::Json&) -> base::Result<base::Json> {
    return base::Error("no such device");
  };
  AiTool object = named("object");
  object.Run = [](const base::Context&, const AiCall&, const base::Json& args) -> base::Result<base::Json> {
    base::Json o = base::Json::Object();
    o.Set("z", "<b>");
    o.Set("args", args);
    return o;
  };
  ToolsByName byName{{"big", &big}, {"fails", &fails}, {"object", &object}};
  const base::Context ctx = base::Context::Background();
  std::string cut = callTool(ctx, call, byName, "big", R"({"tail":"y"})");
  // A text result goes back as plain text, not as a JSON string: only the first 10000 'x' remain
  // and "…" is added.
  EXPECT_EQ(cut, std::string(10000, 'x') + "…");
  // An empty argument text is accepted, and a tool error goes back as {"error": message}.
  EXPECT_EQ(callTool(ctx, call, byName, "fails", ""), R"({"error":"no such device"})");
  EXPECT_EQ(callTool(ctx, call, byName, "object", "  "), R"({"args":{},"z":"\u003cb\u003e"})");
  // Arguments that are valid JSON but not an object are refused before the tool runs.
  EXPECT_EQ(callTool(ctx, call, byName, "object", "[1]"), R"({"error":"the arguments are not valid JSON"})");
  // An unknown name gets the same answer as a tool the person may not use.
  EXPECT_EQ(callTool(ctx, call, byName, "nope", "{}"), R"x({"error":"no such tool (or not allowed for this person)"})x");
  // The trail lists every call to a known tool, including the one refused for its arguments, and
  // not the unknown "nope".
  EXPECT_EQ(call.trail->lists().used, (std::vector<std::string>{"big", "fails", "object", "object"}));
}

// The text pieces are trimmed and empty ones dropped; the array keeps only its non-empty texts, so
// 3 and "" go.
TEST(ToolArgs, ListsAndNumbers) {
  base::Json args = *base::ParseJson(R"({"t":"a, ,b","arr":["a",3,""],"n":"  21.5 degrees","b":true})");
  EXPECT_EQ(argList(args, "t"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(argList(args, "arr"), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(argList(args, "n2").empty());
  // argNum reads the number at the start of a text past leading spaces ("  21.5 degrees" gives
  // 21.5); a boolean gives the default 7.
  EXPECT_EQ(argNum(args, "n", 0), 21.5);
  EXPECT_EQ(argNum(args, "b", 7), 7);
}

// Each expected line shows the order of the state parts and how their values are rounded.
TEST(DeviceLine, Table) {
  auto device = [](bool online) {
    model::Device d;
    d.Online = online;
    return d;
  };
  model::Device offline = device(false);
  // Power is on, but an offline device shows only "offline".
  offline.State.power = true;
  model::Device light = device(true);
  light.State.power = true;
  light.State.brightness = 80.0;
  model::Device rich = device(true);
  // 19.96 shows as "temp 20", and battery 0.04 as "battery% 0": whole numbers.
  rich.State.temperature = 19.96;
  rich.State.hvacMode = "heat";
  rich.State.open = false;
  // Motion false adds nothing, while open false gives "closed" and occupancy true gives
  // "occupied".
  rich.State.motion = false;
  rich.State.occupancy = true;
  rich.State.mediaState = "playing";
  rich.State.battery = 0.04;
  rich.State.status = "docked";
  // Five readings, of which the expected line shows only r0 to r3, each as name, value and unit
  // ("r0 0lx").
  for (int i = 0; i < 5; ++i) rich.State.readings.push_back({"k", "r" + std::to_string(i), std::to_string(i), "lx", {}});
  struct Case {
    const model::Device* d;
    const char* line;
  } cases[] = {
      {&offline, "offline"},
      {&light, "on, brightness% 80"},
      {&rich, "temp 20, mode heat, closed, occupied, media playing, battery% 0, status docked, r0 0lx, r1 1lx, r2 2lx, "
              "r3 3lx"},
  };
  for (const Case& c : cases) EXPECT_EQ(deviceLine(*c.d), c.line);
  model::Device none = device(true);
  // An online device with no state gives an empty line.
  EXPECT_EQ(deviceLine(none), "");
}

}  // namespace
}  // namespace tarvel::api
