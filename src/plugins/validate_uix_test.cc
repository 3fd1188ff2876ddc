/*
 * Table-driven tests of the uiExtensions rules. Each case loads full.json from the source tree's
 * testdata, applies one change and compares the sorted problem list with the expected one. Because
 * the list is sorted, expected lists are written in sorted order, and each message must appear
 * exactly as often as it is reported. The helpers build titles and pages that pass their own
 * checks, so a case only produces the problems it sets up. The last test checks that these rules
 * reach the full Validate call.
 */
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "plugins/validate.h"

namespace tarvel::plugins {
namespace {

using ::testing::ElementsAreArray;
using Problems = std::vector<std::string>;

// Reads the file as raw bytes and decodes it. A decode failure is recorded as a non-fatal test
// failure, and an empty Manifest is returned so the test carries on.
Manifest fixture(const std::string& name) {
  std::ifstream in(std::string(TARVEL_SOURCE_DIR) + "/src/plugins/testdata/manifest/" + name,
                   std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  auto m = DecodeManifest(ss.str());
  EXPECT_TRUE(m.ok()) << name << ": " << m.error().message();
  return m.ok() ? std::move(m).value() : Manifest{};
}

// The problems of the uiExtensions rules alone, sorted.
Problems uixProblems(const Manifest& m) {
  Problems out;
  validateUIExtensions(m, [&out](std::string p) { out.push_back(std::move(p)); });
  // Sorting makes the comparison ignore report order. The sort is bytewise: a quoted id sorts
  // before a bare one because '"' is below the letters, and "uiExtensions: at most ..." sorts
  // after "uiExtensions page ..." because ':' is above a space.
  std::sort(out.begin(), out.end());
  return out;
}

// The nested braces build Text's entries map with a single English entry.
Text en(std::string s) { return Text{{{"en", std::move(s)}}}; }

// Every page built here has an English title and no kind or native screen, so it passes unless its
// id, view or parent is wrong.
PageExtension page(std::string id, std::string view, std::string parent = "") {
  PageExtension p;
  p.ID = std::move(id);
  p.Title = en("Page");
  p.View = std::move(view);
  p.Parent = std::move(parent);
  return p;
}

struct Case {
  std::string name;
  std::function<void(Manifest&)> change;
  Problems want;
};

void runCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one case's changes from leaking into the next.
    Manifest m = fixture("full.json");
    c.change(m);
    EXPECT_THAT(uixProblems(m), ElementsAreArray(c.want)) << c.name;
  }
}

TEST(ValidateUIExtensions, NoneGivesNothing) {
  Manifest m = fixture("minimal.json");
  // With its extensions cleared, the minimal manifest must still give nothing. full.json must also
  // give nothing unchanged, which every case below relies on.
  m.Extensions.clear();
  EXPECT_THAT(uixProblems(m), ElementsAreArray(Problems{}));
  Manifest full = fixture("full.json");
  EXPECT_THAT(uixProblems(full), ElementsAreArray(Problems{}));
}

TEST(ValidateUIExtensions, Pages) {
  runCases({
      {"thirteen pages",
       [](Manifest& m) {
         m.UIX->Pages.clear();
         // Thirteen valid ids, page0 to page12, all over the status view. The sidebar is repointed
         // to page0 so that the count is the only problem.
         for (int i = 0; i < 13; i++) m.UIX->Pages.push_back(page("page" + std::to_string(i), "status"));
         m.UIX->Sidebar->Page = "page0";
       },
       {"uiExtensions: at most 12 pages"}},
      {"page ids",
       [](Manifest& m) {
         // "statusPage" repeats the fixture's page, so only this second copy is flagged. "my_page"
         // has an underscore and "x" is a single character.
         m.UIX->Pages.push_back(page("statusPage", "status"));
         m.UIX->Pages.push_back(page("my_page", "status"));
         m.UIX->Pages.push_back(page("x", "status"));
       },
       {"uiExtensions page id \"my_page\" must be unique, camelCase",
        "uiExtensions page id \"statusPage\" must be unique, camelCase",
        "uiExtensions page id \"x\" must be unique, camelCase"}},
      {"view and native, even with an unknown view",
       [](Manifest& m) {
         // With both view and native set, the view "nothere" is never looked up, so only the
         // conflict is reported.
         PageExtension p = page("both", "nothere");
         p.Native = "energy";
         p.Title = en("");  // a present English title passes, even empty
         m.UIX->Pages.push_back(p);
       },
       {"uiExtensions page both: a view or a native screen, not both"}},
      {"view, native and kind faults",
       [](Manifest& m) {
         m.UIX->Pages.push_back(page("lost", "nothere"));
         // This one page collects three separate problems: an unknown native screen, an unknown
         // kind and a title with no entries at all.
         PageExtension n = page("screen", "");
         n.Native = "garage";
         n.Kind = "wizard";
         n.Title = Text{};
         m.UIX->Pages.push_back(n);
         m.UIX->Pages.push_back(page("empty", ""));
         // A valid native page with a known kind, which adds no problem.
         PageExtension ok = page("energyPage", "");
         ok.Native = "energy";
         ok.Kind = "tool";
         m.UIX->Pages.push_back(ok);
       },
       {"uiExtensions page empty: needs a view",
        "uiExtensions page lost: view \"nothere\" is not one of the plugin's ui views",
        "uiExtensions page screen: kind must be page, tool or developer",
        "uiExtensions page screen: title.en is required",
        "uiExtensions page screen: unknown native screen \"garage\""}},
      {"parents",
       [](Manifest& m) {
         // child is legal. grandChild's parent is itself a child, selfish names itself and orphan
         // names no page.
         m.UIX->Pages.push_back(page("child", "status", "statusPage"));
         m.UIX->Pages.push_back(page("grandChild", "status", "child"));
         m.UIX->Pages.push_back(page("selfish", "status", "selfish"));
         m.UIX->Pages.push_back(page("orphan", "status", "nowhere"));
       },
       {"uiExtensions page grandChild: parent must be another top-level page",
        "uiExtensions page orphan: parent must be another top-level page",
        "uiExtensions page selfish: parent must be another top-level page"}},
      {"pages without the ui extension",
       [](Manifest& m) {
         // std::erase removes "ui" from the extension list. Pages stay non-empty, so the
         // dependency rule fires.
         std::erase(m.Extensions, "ui");
         m.UIX->Pages.push_back(page("second", "status"));
       },
       {"uiExtensions need the ui extension"}},
  });
}

TEST(ValidateUIExtensions, SidebarWidgetsAndSections) {
  runCases({
      {"sidebar faults",
       [](Manifest& m) {
         m.UIX->Sidebar->Page = "missing";
         // A title holding only a non-English entry fails the title.en check.
         m.UIX->Sidebar->Title = Text{{{"zh", "房间"}}};
         m.UIX->Sidebar->Placement = "top";
         m.UIX->Sidebar->Badge = "count";
       },
       {"uiExtensions sidebar: badge must be health, attention or none",
        "uiExtensions sidebar: page \"missing\" is not declared in uiExtensions.pages",
        "uiExtensions sidebar: placement must be main, life, tools or developer",
        "uiExtensions sidebar: title.en is required"}},
      {"sidebar to a child page, without placement and badge",
       [](Manifest& m) {
         m.UIX->Pages.push_back(page("child", "status", "statusPage"));
         m.UIX->Sidebar->Page = "child";
         // Empty placement and badge are accepted, so the child destination is the only problem.
         m.UIX->Sidebar->Placement.clear();
         m.UIX->Sidebar->Badge.clear();
       },
       {"uiExtensions sidebar: the destination must be a top-level page"}},
      {"widgets",
       [](Manifest& m) {
         // The fields are, in order, id, title, view, sizes and page. Repeating ok four times
         // shows that repeated widget ids pass. Five widgets exceed the limit of four, and
         // wrongView reports its view, its "huge" size and its page separately.
         WidgetExtension ok{"roomCard", en("Rooms"), "status", {"small", "large"}, "statusPage"};
         WidgetExtension wrongView{"badView", en("Bad"), "nothere", {"small", "huge"}, "nopage"};
         m.UIX->Widgets = {ok, wrongView, ok, ok, ok};
       },
       {"uiExtensions widget \"badView\": camelCase id, title.en and one of the plugin's views",
        "uiExtensions widget badView: page \"nopage\" is not declared in uiExtensions.pages",
        "uiExtensions widget badView: sizes are small, medium, large",
        "uiExtensions: at most 4 widgets"}},
      {"sections of each kind",
       [](Manifest& m) {
         // The first three fields are id, title and view; the remaining two are not read by these
         // rules. Five device sections break the limit with no other problem, "Panel" fails the
         // lowercase start, and noTitle fails for lack of an English entry.
         SectionExtension ok{"panel", en("Panel"), "status", "", std::nullopt};
         SectionExtension bad{"Panel", en("Panel"), "status", "", std::nullopt};
         SectionExtension noTitle{"panel", Text{}, "status", "", std::nullopt};
         m.UIX->DeviceSections = {ok, ok, ok, ok, ok};
         m.UIX->RoomSections = {bad};
         m.UIX->AutomationSections = {noTitle, ok};
       },
       {"uiExtensions automation section \"panel\": camelCase id, title.en and one of the plugin's views",
        "uiExtensions room section \"Panel\": camelCase id, title.en and one of the plugin's views",
        "uiExtensions: at most 4 device sections"}},
  });
}

TEST(ValidateUIExtensions, ContextActionsSettingsAndInfrastructure) {
  runCases({
      {"context actions",
       [](Manifest& m) {
         // Each variant copies base and changes one or two fields. Nine actions exceed the limit
         // of eight, and repeating base shows that action ids need not be unique.
         ContextAction base = m.UIX->ContextActions[0];  // runs restart_router on a device
         ContextAction emptyTitle = base;
         emptyTitle.ID = "quiet";
         // For actions an empty English title fails, unlike the page case above.
         emptyTitle.Title = en("");
         ContextAction both = base;
         both.ID = "both";
         both.Page = "statusPage";
         ContextAction neither = base;
         neither.ID = "neither";
         neither.Command.clear();
         // Having neither a page nor a command, plus a bad target, gives two separate messages.
         neither.Target = "floor";
         ContextAction lostPage = base;
         lostPage.ID = "lostPage";
         lostPage.Command.clear();
         lostPage.Page = "nowhere";
         ContextAction lostCommand = base;
         lostCommand.ID = "lostCommand";
         lostCommand.Command = "reboot";
         ContextAction openPage = base;
         openPage.ID = "open";
         openPage.Command.clear();
         // A page reference to a declared page is accepted.
         openPage.Page = "statusPage";
         m.UIX->ContextActions = {base, emptyTitle, both, neither, lostPage, lostCommand, openPage, base, base};
       },
       {"uiExtensions context action \"quiet\": camelCase id and title.en",
        "uiExtensions context action both: a page or a command",
        "uiExtensions context action lostCommand: command \"reboot\" is not declared",
        "uiExtensions context action lostPage: page \"nowhere\" is not declared in uiExtensions.pages",
        "uiExtensions context action neither: a page or a command",
        "uiExtensions context action neither: target must be device, room or automation",
        "uiExtensions: at most 8 context actions"}},
      {"settings and infrastructure",
       [](Manifest& m) {
         m.UIX->Settings = SettingsExtension{"nowhere"};
         // The empty infrastructure page is reported as undeclared, while the next case shows that
         // a settings extension without a page is allowed.
         m.UIX->Infrastructure = InfrastructureExtension{"lighting", ""};
       },
       {"uiExtensions infrastructure: page \"\" is not declared in uiExtensions.pages",
        "uiExtensions infrastructure: unknown domain \"lighting\"",
        "uiExtensions settings: page \"nowhere\" is not declared in uiExtensions.pages"}},
      {"settings without a page, infrastructure with one",
       [](Manifest& m) {
         m.UIX->Settings = SettingsExtension{};
         m.UIX->Infrastructure = InfrastructureExtension{"smart_home", "statusPage"};
       },
       {}},
  });
}

TEST(ValidateUIExtensions, JoinTheValidateList) {
  Manifest m = fixture("full.json");
  m.UIX->Pages[0].View = "nothere";
  // A uiExtensions problem surfaces through Validate's error with the "invalid manifest: " prefix
  // and the message unchanged.
  auto err = Validate(m);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Error(),
            "invalid manifest: uiExtensions page statusPage: view \"nothere\" is not one of the "
            "plugin's ui views");
}

}  // namespace
}  // namespace tarvel::plugins
