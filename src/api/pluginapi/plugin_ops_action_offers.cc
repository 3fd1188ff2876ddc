// automation.actions.publish: a plugin replaces the list of actions it offers the
// spatial rules (plugin_actions.h). Each entry must name a command the plugin declares
// for automations; the whole call is refused at the first bad entry, and the old list
// stays.
#include <fmt/format.h>

#include <set>

#include "api/pluginapi/plugin_actions.h"
#include "api/pluginapi/plugin_host.h"
#include "api/pluginapi/plugin_ops.h"
#include "api/pluginapi/plugin_requests.h"
#include "api/pluginapi/pluginapi.h"
#include "api/server.h"
#include "base/gofmt.h"

namespace tarvel::api {

namespace {

constexpr std::size_t kMaxActions = 50;
constexpr std::size_t kTitleMax = 80;
constexpr std::size_t kArgsMax = 2048;

// 2 to 61 characters: a lower-case letter or digit, then lower-case letters, digits and
// "_", "." or "-".
bool actionID(std::string_view id) {
  auto plain = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (id.size() < 2 || id.size() > 61 || !plain(id[0])) return false;
  for (char c : id.substr(1))
    if (!plain(c) && c != '_' && c != '.' && c != '-') return false;
  return true;
}

base::Result<base::Json> publishActions(Server& s, plugins::Session& session, const base::Json& args) {
  // Without a list the plugin offers nothing.
  const base::Json& list = args["actions"];
  const std::vector<base::Json> none;
  const std::vector<base::Json>& entries = list.is_array() ? list.items() : none;
  if (entries.size() > kMaxActions) return opErr("bad_request", "actions: at most 50");
  std::vector<PublishedAction> actions;
  std::set<std::string> seen;
  const base::Json empty = base::Json::Object();
  for (const base::Json& item : entries) {
    const base::Json& e = item.is_object() ? item : empty;
    PublishedAction a;
    a.ID = textArg(e, "id");
    a.Command = textArg(e, "command");
    if (const base::Json& v = e["args"]; v.is_object()) a.Args = v;
    std::optional<EnZh> title = enZhArg(e.Find("title"), kTitleMax);
    if (!actionID(a.ID) || !seen.insert(a.ID).second)
      return opErr("bad_request", fmt::format("action id {} must be unique, lowercase, without spaces", base::QuoteCut(a.ID)));
    if (!title || title->EN.empty()) return opErr("bad_request", fmt::format("action {}: title.en is required", a.ID));
    if (!automationCommand(session, a.Command))
      return opErr("permission_denied",
                   fmt::format("action {}: command {} is not declared for automations", a.ID, base::QuoteCut(a.Command)));
    if (a.Args.is_object() && jsonText(a.Args).size() > kArgsMax)
      return opErr("bad_request", fmt::format("action {}: arguments larger than 2 KB", a.ID));
    a.Title = std::move(*title);
    actions.push_back(std::move(a));
  }
  const std::size_t published = actions.size();
  s.pluginHost->offeredActions.Replace(session.ID(), std::move(actions));
  base::Json out = base::Json::Object();
  out.Set("ok", true);
  out.Set("published", static_cast<std::int64_t>(published));
  return out;
}

}  // namespace

void actionOfferOps(Server& s, OpTable& t) {
  t["automation.actions.publish"] = [&s](const base::Context&, plugins::Session& session, const base::Json& args) {
    return publishActions(s, session, args);
  };
}

}  // namespace tarvel::api
