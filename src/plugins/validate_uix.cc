// The rules of uiExtensions: pages, the sidebar entry, widgets, device, room and
// automation sections, context actions, the settings page and the infrastructure page.
#include <map>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/gofmt.h"
#include "plugins/validate.h"

namespace tarvel::plugins {
namespace {

using base::Quote;

// An id starts with a lowercase letter followed by 1 to 40 ASCII letters or digits, so 2 to 41
// characters in all. "statusPage" passes, while "x", "my_page" and "Panel" fail.
bool extensionID(std::string_view id) {
  static const RE2 re(R"(^[a-z][a-zA-Z0-9]{1,40}$)");
  return RE2::FullMatch(id, re);
}

const std::vector<std::string>& nativeScreens() {
  // Each list of allowed values is a function-local static, built once on the first call and
  // shared by later calls.
  static const std::vector<std::string> v = {"network", "infrastructure", "floorplan", "energy",
                                             "cameras"};
  return v;
}
const std::vector<std::string>& pageKinds() {
  static const std::vector<std::string> v = {"page", "tool", "developer"};
  return v;
}
const std::vector<std::string>& sidebarPlacements() {
  static const std::vector<std::string> v = {"main", "life", "tools", "developer"};
  return v;
}
const std::vector<std::string>& sidebarBadges() {
  static const std::vector<std::string> v = {"none", "health", "attention"};
  return v;
}
const std::vector<std::string>& widgetSizes() {
  static const std::vector<std::string> v = {"small", "medium", "large"};
  return v;
}
const std::vector<std::string>& actionTargets() {
  static const std::vector<std::string> v = {"device", "room", "automation"};
  return v;
}
const std::vector<std::string>& infrastructureDomains() {
  static const std::vector<std::string> v = {"network", "storage", "power", "cameras",
                                             "ai",      "bluetooth", "smart_home"};
  return v;
}

// Empty, or one of values.
bool emptyOr(const std::vector<std::string>& values, const std::string& s) {
  // An empty value means the field was left out, which the optional kind, placement and badge
  // fields accept.
  return s.empty() || contains(values, s);
}

}  // namespace

void validateUIExtensions(const Manifest& m, const AddProblem& add) {
  // Without a uiExtensions block there is nothing to check, so no problem is reported.
  if (!m.UIX) return;
  const UIExtensions& u = *m.UIX;

  // The lookup sets and the page map hold string_views into the manifest's own strings, so they
  // stay valid only while m is alive and unchanged during this call.
  std::set<std::string_view> views, commands;
  for (const View& v : m.UI) views.insert(v.ID);
  for (const Command& c : m.Commands) commands.insert(c.Name);
  std::map<std::string_view, const PageExtension*> pages;  // a later page replaces an earlier one
  // The map is built before any checks so that parents, the sidebar, widgets, actions, settings
  // and infrastructure can refer to a page declared anywhere in the list.
  for (const PageExtension& p : u.Pages) pages[p.ID] = &p;
  // Reports a reference to an unknown page id. For example, "sidebar" and "missing" give:
  // uiExtensions sidebar: page "missing" is not declared in uiExtensions.pages.
  auto undeclared = [&](std::string_view where, const std::string& page) {
    add(fmt::format("uiExtensions {}: page {} is not declared in uiExtensions.pages", where,
                    Quote(page)));
  };

  // The count check and the per-page checks are independent, so an over-long list still has each
  // of its pages checked.
  if (u.Pages.size() > 12) add("uiExtensions: at most 12 pages");
  std::set<std::string_view> seen;
  for (const PageExtension& p : u.Pages) {
    // insert reports false for a repeat, so only the second and later pages with a given id are
    // flagged. An invalid id and a repeated id share one message.
    bool fresh = seen.insert(p.ID).second;
    if (!extensionID(p.ID) || !fresh)
      add(fmt::format("uiExtensions page id {} must be unique, camelCase", Quote(p.ID)));
    if (!p.Title.Has("en")) add(fmt::format("uiExtensions page {}: title.en is required", p.ID));
    // Exactly one of view and native must be set. When both are set, neither value is checked
    // further.
    if (!p.View.empty() && !p.Native.empty()) {
      add(fmt::format("uiExtensions page {}: a view or a native screen, not both", p.ID));
    } else if (!p.View.empty()) {
      if (!views.contains(p.View))
        add(fmt::format("uiExtensions page {}: view {} is not one of the plugin's ui views", p.ID,
                        Quote(p.View)));
    } else if (!p.Native.empty()) {
      if (!contains(nativeScreens(), p.Native))
        add(fmt::format("uiExtensions page {}: unknown native screen {}", p.ID, Quote(p.Native)));
    } else {
      add(fmt::format("uiExtensions page {}: needs a view", p.ID));
    }
    if (!emptyOr(pageKinds(), p.Kind))
      add(fmt::format("uiExtensions page {}: kind must be page, tool or developer", p.ID));
  }
  // A second pass, run after every page is in the map, so a parent may be declared after its
  // child.
  for (const PageExtension& p : u.Pages) {
    if (p.Parent.empty()) continue;
    auto parent = pages.find(p.Parent);
    // A parent must exist, differ from the page and have no parent itself, which limits nesting to
    // one level. A self-parent fails either way, since its own Parent is set.
    if (parent == pages.end() || p.Parent == p.ID || !parent->second->Parent.empty())
      add(fmt::format("uiExtensions page {}: parent must be another top-level page", p.ID));
  }

  if (u.Sidebar) {
    const SidebarExtension& s = *u.Sidebar;
    auto page = pages.find(s.Page);
    // A missing destination and a bad title, placement or badge are reported independently. The
    // top-level check runs only when the page was found.
    if (page == pages.end()) undeclared("sidebar", s.Page);
    if (!s.Title.Has("en")) add("uiExtensions sidebar: title.en is required");
    if (!emptyOr(sidebarPlacements(), s.Placement))
      add("uiExtensions sidebar: placement must be main, life, tools or developer");
    if (!emptyOr(sidebarBadges(), s.Badge))
      add("uiExtensions sidebar: badge must be health, attention or none");
    if (page != pages.end() && !page->second->Parent.empty())
      add("uiExtensions sidebar: the destination must be a top-level page");
  }

  if (u.Widgets.size() > 4) add("uiExtensions: at most 4 widgets");
  for (const WidgetExtension& w : u.Widgets) {
    // One combined message covers a bad id, a missing English title, or a view outside the
    // plugin's ui views, including an empty view.
    if (!extensionID(w.ID) || !w.Title.Has("en") || !views.contains(w.View))
      add(fmt::format("uiExtensions widget {}: camelCase id, title.en and one of the plugin's views",
                      Quote(w.ID)));
    // Each unknown size adds its own message, so a widget with two bad sizes reports the same text
    // twice.
    for (const std::string& size : w.Sizes)
      if (!contains(widgetSizes(), size))
        add(fmt::format("uiExtensions widget {}: sizes are small, medium, large", w.ID));
    // A widget's page is optional; only a non-empty one is looked up.
    if (!w.Page.empty() && !pages.contains(w.Page)) undeclared("widget " + w.ID, w.Page);
  }

  // Pairs each section list with its label so the same limit and checks run for device, room and
  // automation sections. Neither widget nor section ids are checked for uniqueness.
  const std::pair<const char*, const std::vector<SectionExtension>*> kinds[] = {
      {"device", &u.DeviceSections}, {"room", &u.RoomSections}, {"automation", &u.AutomationSections}};
  for (const auto& [kind, sections] : kinds) {
    if (sections->size() > 4) add(fmt::format("uiExtensions: at most 4 {} sections", kind));
    for (const SectionExtension& s : *sections)
      if (!extensionID(s.ID) || !s.Title.Has("en") || !views.contains(s.View))
        add(fmt::format(
            "uiExtensions {} section {}: camelCase id, title.en and one of the plugin's views", kind,
            Quote(s.ID)));
  }

  if (u.ContextActions.size() > 8) add("uiExtensions: at most 8 context actions");
  for (const ContextAction& a : u.ContextActions) {
    // Unlike the Has checks elsewhere, this also rejects an English title that is present but
    // empty.
    auto title = a.Title.entries.find("en");
    if (!extensionID(a.ID) || title == a.Title.entries.end() || title->second.empty())
      add(fmt::format("uiExtensions context action {}: camelCase id and title.en", Quote(a.ID)));
    if (!contains(actionTargets(), a.Target))
      add(fmt::format("uiExtensions context action {}: target must be device, room or automation",
                      a.ID));
    // Equal emptiness means both or neither are set. Only when exactly one is set is that
    // reference looked up.
    if (a.Page.empty() == a.Command.empty())
      add(fmt::format("uiExtensions context action {}: a page or a command", a.ID));
    else if (!a.Page.empty() && !pages.contains(a.Page))
      undeclared("context action " + a.ID, a.Page);
    else if (!a.Command.empty() && !commands.contains(a.Command))
      add(fmt::format("uiExtensions context action {}: command {} is not declared", a.ID,
                      Quote(a.Command)));
  }

  // A settings page is optional. An infrastructure page, by contrast, must name a declared page,
  // so an empty one is reported as undeclared.
  if (u.Settings && !u.Settings->Page.empty() && !pages.contains(u.Settings->Page))
    undeclared("settings", u.Settings->Page);
  if (u.Infrastructure) {
    if (!contains(infrastructureDomains(), u.Infrastructure->Domain))
      add(fmt::format("uiExtensions infrastructure: unknown domain {}",
                      Quote(u.Infrastructure->Domain)));
    if (!pages.contains(u.Infrastructure->Page)) undeclared("infrastructure", u.Infrastructure->Page);
  }

  // Checked only when pages are declared, so widgets, sections or actions on their own do not
  // require the ui extension.
  if (!u.Pages.empty() && !contains(m.Extensions, "ui")) add("uiExtensions need the ui extension");
}

void validateUIExtensionRules(const Manifest& m, const RuleContext&, Problems& out) {
  // Adapts validateUIExtensions to the rule signature, appending each message to out in the order
  // found. The rule context is not used.
  validateUIExtensions(m, [&out](std::string problem) { out.Add(std::move(problem)); });
}

}  // namespace tarvel::plugins
