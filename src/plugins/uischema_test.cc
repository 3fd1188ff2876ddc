/*
 * Tests ValidateUISchema and checkViewFiles by building view JSON with small helpers and comparing
 * the first reported problem text exactly, where an empty string means the view passed. Two
 * manifests give the context: one runs code, declares device.control, optional storage.private, a
 * room setting and two views; the other is declarative and declares nothing, so the same bytes can
 * pass under one and fail under the other. Table-driven cases cover decoding, whole-view checks
 * and per-component checks, and separate tests cover the component count, permission before
 * wiring, section depth and the package-level wrapping of errors.
 */
#include "plugins/uischema.h"

#include <string>

#include <gtest/gtest.h>

namespace tarvel::plugins {
namespace {

// A process plugin with device control, private storage, one setting and two views.
Manifest codePlugin() {
  Manifest m;
  m.ID = "com.acme.lights";
  // A process runtime is what lets published data and command actions pass; the declarative
  // manifest below is refused for both.
  m.Runtime.Kind = "process";
  // Required device.control is what toggles, sliders and intent actions need in these cases.
  m.Permissions.Required = {"device.control"};
  // Declared only as optional, yet storage.get passes under this manifest and fails under
  // declarative(), so optional permissions count as declared for view checks.
  m.Permissions.Optional = {"storage.private"};
  Setting s;
  // The only setting key: a selector writing room passes, while a picker writing lamp is refused.
  s.Key = "room";
  s.Type = "room";
  m.Settings = {s};
  // These ids are what a view action may name (details passes, more fails), and these file paths
  // are what checkViewFiles looks up in its map.
  m.UI = {View{.ID = "main", .Title = {}, .File = "ui/main.json", .Placement = "plugin"},
          View{.ID = "details", .Title = {}, .File = "ui/details.json", .Placement = "plugin"}};
  return m;
}

// No permissions, settings, views or code: the baseline for refusals that depend on what the
// manifest lacks.
Manifest declarative() {
  Manifest m;
  m.ID = "com.acme.plain";
  m.Runtime.Kind = "declarative";
  return m;
}

// A view with the given components (a JSON list) and an optional data member.
std::string view(std::string components, std::string data = "") {
  // Schema 1 and an English title satisfy the whole-view checks, so each case fails only on what
  // it adds; when given, data goes before components.
  std::string out = R"({"schema":1,"title":{"en":"Lights"},)";
  if (!data.empty()) out += R"("data":)" + data + ",";
  return out + R"("components":)" + components + "}";
}

// Folds the Status into one string so cases compare a single value; OK becomes the empty string.
std::string problem(std::string_view bytes, const Manifest& m) {
  base::Status s = ValidateUISchema(bytes, m);
  return s.ok() ? "" : s.error().message();
}

TEST(UISchema, KeyListHasEveryKeyOfTheViewRecords) {
  const auto& keys = uiViewFieldNames();
  // These counts are the ones the header promises; std::is_sorted on std::string compares bytes,
  // matching the byte order the header states.
  EXPECT_EQ(keys.size(), 33u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(uiComponentTypes().size(), 22u);
}

TEST(UISchema, Views) {
  struct Case {
    const char* name;
    std::string bytes;
    Manifest m;
    std::string want;
  };
  // A component list that passes on its own, reused where a case varies only the data member.
  const std::string text = R"([{"type":"text","text":{"en":"hi"}}])";
  // Decode failures carry the prefix "not a valid view:" and suggest the nearest key; schema is
  // checked before title, and a missing schema reads as 0; the title needs an en entry; URL and
  // markup markers match anywhere in any string, ignoring case, even inside a word such as
  // "Profile:"; data from an op must be a read operation, storage.get also needs storage.private,
  // and published data needs a process or wasm runtime.
  const Case cases[] = {
      {"plain view", view(text), codePlugin(), ""},
      {"misspelt key", R"({"schema":1,"titl":{"en":"x"}})", codePlugin(),
       R"(not a valid view: unknown field "titl" (did you mean "title"?))"},
      {"misspelt component key", view(R"([{"type":"text","lable":{"en":"x"}}])"), codePlugin(),
       R"(not a valid view: unknown field "lable" (did you mean "label"?))"},
      {"wrong kind", R"({"schema":"1"})", codePlugin(),
       R"(not a valid view: field "schema" should be int, not a JSON string)"},
      {"not JSON", "{", codePlugin(), "not a valid view: unexpected EOF"},
      {"schema 2 before title", R"({"schema":2})", codePlugin(),
       "schema 2 is not supported (this Tarvel renders 1)"},
      {"no schema", R"({"title":{"en":"x"}})", codePlugin(),
       "schema 0 is not supported (this Tarvel renders 1)"},
      {"title only in zh", R"({"schema":1,"title":{"zh":"灯"},"components":[]})", codePlugin(),
       "title.en is required"},
      {"no components", R"({"schema":1,"title":{"en":"x"}})", codePlugin(),
       "a view has 1–60 components"},
      {"script", view(R"([{"type":"text","text":{"en":"<SCRIPT>"}}])"), codePlugin(),
       R"(views cannot contain URLs or markup ("<script"))"},
      {"javascript", view(R"([{"type":"text","text":{"en":"JavaScript:go"}}])"), codePlugin(),
       R"(views cannot contain URLs or markup ("javascript:"))"},
      {"label Profile:", view(R"([{"type":"text","label":{"en":"Profile:"}}])"), codePlugin(),
       R"(views cannot contain URLs or markup ("file:"))"},
      {"address in an id", view(R"([{"type":"text","id":"https://x"}])"), codePlugin(),
       R"(views cannot contain URLs or markup ("https://"))"},
      {"first marker in list order wins", view(R"([{"type":"text","id":"onclick <iframe"}])"),
       codePlugin(), R"(views cannot contain URLs or markup ("<iframe"))"},
      {"data op without name", view(text, R"({"source":"op"})"), codePlugin(),
       R"(data op "" is not a read operation)"},
      {"data op that writes", view(text, R"({"source":"op","op":"storage.set"})"), codePlugin(),
       R"(data op "storage.set" is not a read operation)"},
      {"data op inbox.poll", view(text, R"({"source":"op","op":"inbox.poll"})"), codePlugin(),
       R"(data op "inbox.poll" is not a read operation)"},
      {"data op first-party", view(text, R"({"source":"op","op":"fp.snapshot"})"), codePlugin(),
       R"(data op "fp.snapshot" is not a read operation)"},
      {"settings.get needs nothing", view(text, R"({"source":"op","op":"settings.get"})"),
       declarative(), ""},
      {"storage.get with storage.private", view(text, R"({"source":"op","op":"storage.get"})"),
       codePlugin(), ""},
      {"storage.get without it", view(text, R"({"source":"op","op":"storage.get"})"),
       declarative(), "data op storage.get needs the storage.private permission"},
      {"published by code", view(text, R"({"source":"published"})"), codePlugin(), ""},
      {"published by a declarative plugin", view(text, R"({"source":"published"})"),
       declarative(), "published data needs a plugin with code (process or wasm)"},
      {"unknown source", view(text, R"({"source":"web"})"), codePlugin(),
       "data.source must be op or published"},
  };
  // The case name is streamed into the failure so a broken row can be found; comparison is exact,
  // including the en dash in "1–60".
  for (const Case& c : cases) EXPECT_EQ(problem(c.bytes, c.m), c.want) << c.name;
}

TEST(UISchema, SixtyComponentsAtTheTop) {
  // Builds n bare text components, putting a comma before every element but the first.
  auto list = [](int n) {
    std::string out = "[";
    for (int i = 0; i < n; i++) out += std::string(i ? "," : "") + R"({"type":"text"})";
    return out + "]";
  };
  EXPECT_EQ(problem(view(list(60)), codePlugin()), "");
  // 60 is the inclusive upper bound; 61 gets the same message as an empty list, and the limit
  // applies only to the top level.
  EXPECT_EQ(problem(view(list(61)), codePlugin()), "a view has 1–60 components");
  // A section may hold any number of children.
  EXPECT_EQ(problem(view(R"([{"type":"section","children":)" + list(100) + "}]"), codePlugin()), "");
}

TEST(UISchema, Components) {
  struct Case {
    const char* name;
    std::string component;  // one component, placed second after a text
    Manifest m;
    std::string want;       // without the "component 1 (type): " prefix
  };
  // Rules pinned here: a binding starts with $ or @ and allows {name} and [index] steps but no
  // empty step; interactive components need an en label or an a11y label; table columns and picker
  // items must bind into the row with @, and the picker title is checked before its value;
  // capabilities match case-sensitively; a device may name an undeclared setting; op actions need
  // a known op with a declared permission; children of non-section components go unchecked.
  const Case cases[] = {
      {"unknown type", R"({"type":"video"})", codePlugin(), "unknown component"},
      {"bind not a path", R"({"type":"text","bind":"rooms"})", codePlugin(),
       R"("rooms" is not a binding ($.path))"},
      {"value not a path", R"({"type":"text","value":"$.a..b"})", codePlugin(),
       R"("$.a..b" is not a binding ($.path))"},
      {"value with placeholder and index", R"({"type":"text","value":"$.{device}.list[2]"})",
       codePlugin(), ""},
      {"button without label", R"({"type":"button","label":{"zh":"开"}})", codePlugin(),
       "interactive components need a label (read by VoiceOver)"},
      {"button labelled by a11y", R"({"type":"button","a11y":{"en":"Go"}})", codePlugin(), ""},
      {"badge level", R"({"type":"badge","level":"error"})", codePlugin(),
       "level must be info, ok, warn or bad"},
      {"list without item", R"({"type":"list","bind":"$.rooms"})", codePlugin(),
       "a list needs bind and item.title"},
      {"grid without bind", R"({"type":"grid","item":{"title":"@.name"}})", codePlugin(),
       "a grid needs bind and item.title"},
      {"table without columns", R"({"type":"table","bind":"$.rows"})", codePlugin(),
       "a table needs bind and 1–6 columns (options)"},
      {"table column from the data", R"({"type":"table","bind":"$.rows","options":[{"value":"$.name"}]})",
       codePlugin(), R"(column "$.name" must be a binding into the row (@.path))"},
      {"table column bare name", R"({"type":"table","bind":"$.rows","options":[{"value":"name"}]})",
       codePlugin(), R"(column "name" must be a binding into the row (@.path))"},
      {"table", R"({"type":"table","bind":"$.rows","options":[{"value":"@.name"}]})", codePlugin(), ""},
      {"picker without item value",
       R"({"type":"picker","label":{"en":"Room"},"bind":"$.rooms","item":{"title":"@.name"}})",
       codePlugin(), "a picker needs bind, item.title and item.value"},
      {"picker title checked first",
       R"({"type":"picker","label":{"en":"R"},"bind":"$.r","item":{"title":"$.a","value":"x"}})",
       codePlugin(), R"("$.a" must be a binding into the option (@.path))"},
      {"picker value",
       R"({"type":"picker","label":{"en":"R"},"bind":"$.r","item":{"title":"@.a","value":"x"}})",
       codePlugin(), R"("x" must be a binding into the option (@.path))"},
      {"picker setting",
       R"({"type":"picker","label":{"en":"R"},"bind":"$.r","item":{"title":"@.a","value":"@.id"},"setting":"lamp"})",
       codePlugin(), R"(writes setting "lamp" which the manifest does not declare)"},
      {"selector", R"({"type":"roomSelector","label":{"en":"R"},"setting":"room"})", codePlugin(), ""},
      {"selector setting", R"({"type":"deviceSelector","label":{"en":"D"}})", codePlugin(),
       R"(writes setting "" which the manifest does not declare)"},
      {"toggle capability", R"({"type":"toggle","label":{"en":"On"},"capability":"Power"})",
       codePlugin(), "needs a known capability"},
      {"toggle device", R"({"type":"toggle","label":{"en":"On"},"capability":"power"})",
       codePlugin(), "needs a device (binding or setting:<key>)"},
      {"toggle on an undeclared setting passes",
       R"({"type":"toggle","label":{"en":"On"},"capability":"power","device":"setting:light"})",
       codePlugin(), ""},
      {"toggle without device.control",
       R"({"type":"toggle","label":{"en":"On"},"capability":"power","device":"$.d"})",
       declarative(), "controls need the device.control permission"},
      {"slider min equals max",
       R"({"type":"slider","label":{"en":"B"},"capability":"brightness","device":"$.d","min":1,"max":1})",
       codePlugin(), "a slider needs min < max"},
      {"slider without max",
       R"({"type":"slider","label":{"en":"B"},"capability":"brightness","device":"$.d","min":1})",
       codePlugin(), "a slider needs min < max"},
      {"slider",
       R"({"type":"slider","label":{"en":"B"},"capability":"brightness","device":"$.d","min":1,"max":100})",
       codePlugin(), ""},
      {"segmented with one option", R"({"type":"segmented","label":{"en":"M"},"options":[{"value":"a"}]})",
       codePlugin(), "2–6 options"},
      {"progress", R"({"type":"progress"})", codePlugin(),
       "progress needs value (0–max, max default 100)"},
      {"permission", R"({"type":"permission","permission":"camera.spy"})", codePlugin(),
       "unknown permission"},
      {"button without action", R"({"type":"button","label":{"en":"Go"}})", codePlugin(), ""},
      {"op unknown", R"({"type":"button","label":{"en":"Go"},"action":{"type":"op","op":"home.nuke"}})",
       codePlugin(), R"(op "home.nuke" is unknown or not permitted)"},
      {"op not declared", R"({"type":"button","label":{"en":"Go"},"action":{"type":"op","op":"network.publish"}})",
       codePlugin(), R"(op "network.publish" is unknown or not permitted)"},
      {"fp.snapshot needs no permission",
       R"({"type":"button","label":{"en":"Go"},"action":{"type":"op","op":"fp.snapshot"}})",
       codePlugin(), ""},
      {"view action", R"({"type":"button","label":{"en":"Go"},"action":{"type":"view","view":"more"}})",
       codePlugin(), R"(view "more" does not exist)"},
      {"view action to a view", R"({"type":"button","label":{"en":"Go"},"action":{"type":"view","view":"details"}})",
       codePlugin(), ""},
      {"intent", R"({"type":"button","label":{"en":"Go"},"action":{"type":"intent"}})", declarative(),
       "an intent needs device.control"},
      {"command without code", R"({"type":"button","label":{"en":"Go"},"action":{"type":"command","command":"run"}})",
       declarative(), "commands go to the inbox of a plugin with code"},
      {"command without name", R"({"type":"button","label":{"en":"Go"},"action":{"type":"command"}})",
       codePlugin(), "commands go to the inbox of a plugin with code"},
      {"storage.set", R"({"type":"button","label":{"en":"Go"},"action":{"type":"storage.set"}})",
       declarative(), "storage.set needs storage.private"},
      {"unknown action", R"({"type":"button","label":{"en":"Go"},"action":{"type":"open"}})",
       codePlugin(), R"(action type "open" is unknown)"},
      {"children of a list are not checked",
       R"({"type":"list","bind":"$.r","item":{"title":"@.n"},"children":[{"type":"nope"}]})",
       codePlugin(), ""},
  };
  for (const Case& c : cases) {
    // A text component is put first so the case sits at index 1, the index in the prefix built
    // below; that leading text must itself pass in every case.
    const std::string bytes = view(R"([{"type":"text"},)" + c.component + "]");
    std::string want;
    // Only failures carry the prefix; an expected pass stays empty.
    if (!c.want.empty()) {
      auto at = c.component.find("\"type\":\"") + 8;
      // The +8 above skips the eight characters of "type":" with its opening quote; for
      // {"type":"toggle",...} find returns 1, at becomes 9, the next quote is at 15, and substr(9,
      // 6) gives toggle.
      std::string type = c.component.substr(at, c.component.find('"', at) - at);
      want = "component 1 (" + type + "): " + c.want;
    }
    EXPECT_EQ(problem(bytes, c.m), want) << c.name;
  }
}

TEST(UISchema, WiringIsCheckedAfterTheCatalog) {
  const std::string fetch = view(
      R"([{"type":"button","label":{"en":"Go"},"action":{"type":"op","op":"net.fetch"}}])");
  // net.fetch is refused for a button under a manifest that declares no network permission, with
  // the component reported at index 0.
  EXPECT_EQ(problem(fetch, codePlugin()),
            "component 0 (button): op net.fetch cannot be wired to a button");
  const std::string publish = view(
      R"([{"type":"button","label":{"en":"Go"},"action":{"type":"op","op":"network.publish"}}])");
  Manifest m = codePlugin();
  // With this permission network.publish no longer gets "unknown or not permitted" as in the
  // Components cases but the wiring refusal, so the permission check runs first.
  m.Permissions.Optional.push_back("network.infrastructure.publish");
  EXPECT_EQ(problem(publish, m),
            "component 0 (button): op network.publish cannot be wired to a button");
}

TEST(UISchema, SectionsNamePositionsAndNestThreeDeep) {
  const std::string inner = R"({"type":"section","children":[{"type":"text"},{"type":"nope"}]})";
  // The bad child is index 1 of its section, not 3 of the view: positions count within the
  // innermost list, and the message names no enclosing section.
  EXPECT_EQ(problem(view(R"([{"type":"text"},{"type":"text"},)" + inner + "]"), codePlugin()),
            "component 1 (nope): unknown component");

  // Nests n sections, each the only child of the one above, with an empty children list at the
  // bottom.
  auto nested = [](int sections) {
    std::string out;
    for (int i = 0; i < sections; i++) out += R"({"type":"section","children":[)";
    for (int i = 0; i < sections; i++) out += "]}";
    return "[" + out + "]";
  };
  EXPECT_EQ(problem(view(nested(3)), codePlugin()), "");
  EXPECT_EQ(problem(view(nested(4)), codePlugin()), "sections nest at most 3 deep");
  // 60 sections are about 122 JSON levels (view object and components array, then an object and a
  // children array per section), still under the decoder's 128, so the depth rule and not the
  // decoder refuses them.
  EXPECT_EQ(problem(view(nested(60)), codePlugin()), "sections nest at most 3 deep");
  // Far deeper than any view: refused before reading, without running out of stack.
  EXPECT_EQ(problem(view(nested(4999)), codePlugin()),
            "not a valid view: it nests deeper than 128 levels");
}

TEST(UISchema, ViewFilesOfAPackage) {
  Manifest m = codePlugin();
  const std::string good = view(R"([{"type":"text"}])");
  std::map<std::string, std::string, std::less<>> files = {{"ui/main.json", good}, {"ui/details.json", good}};
  EXPECT_TRUE(checkViewFiles(m, files).ok());

  // Schema 3 fails ValidateUISchema; the message is prefixed with the view id, not the file path,
  // and carries the code bad_manifest.
  files["ui/details.json"] = R"({"schema":3})";
  base::Status s = checkViewFiles(m, files);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code(), "bad_manifest");
  EXPECT_EQ(s.error().message(),
            "ui view details: schema 3 is not supported (this Tarvel renders 1)");

  // With main's file gone the error names main although details is still bad, because views are
  // checked in manifest order and main comes first.
  files.erase("ui/main.json");
  EXPECT_EQ(checkViewFiles(m, files).error().message(), "ui view main: ui/main.json is missing");
}

}  // namespace
}  // namespace tarvel::plugins
