/*
 * Pins the JSON that developerTools builds from a base, a plugin and a network tool list: the key
 * order, scopes 0, 1 and 2 written as read, control and admin, and a name starting with plugin_
 * giving source plugin whichever list holds the tool.
 */
#include <gtest/gtest.h>

#include "api/pluginapi/plugin_ops.h"
#include "base/json.h"

namespace tarvel::api {
namespace {

// Derives the description from the name and gives only scope 0 a data value, so the expected text
// shows that data passes through unchanged.
AiTool tool(std::string name, int scope, bool acts = false) {
  AiTool t;
  t.Name = std::move(name);
  t.Desc = "does " + t.Name;
  t.Params = base::Json::Object();
  t.Scope = scope;
  t.Acts = acts;
  t.Data = scope == 0 ? "history" : "";
  return t;
}

// The base tools, the plugins' tools, then the network tools, each with its source.
TEST(DeveloperTools, SourcesByListAndName) {
  // plugin_legacy sits in the base list and plugin_router_reboot in the network list, yet both
  // come out with source plugin.
  base::Json got = developerTools({tool("home_status", 0), tool("plugin_legacy", 1)}, {tool("plugin_bell_ring", 1, true)},
                                  {tool("net_scan", 2), tool("plugin_router_reboot", 2, true)});
  EXPECT_EQ(base::ToJson(got).value_or(""),
            R"([{"name":"home_status","source":"core","description":"does home_status","params":{},"scope":"read","acts":false,"data":"history"},)"
            R"({"name":"plugin_legacy","source":"plugin","description":"does plugin_legacy","params":{},"scope":"control","acts":false,"data":""},)"
            R"({"name":"plugin_bell_ring","source":"plugin","description":"does plugin_bell_ring","params":{},"scope":"control","acts":true,"data":""},)"
            R"({"name":"net_scan","source":"network","description":"does net_scan","params":{},"scope":"admin","acts":false,"data":""},)"
            R"({"name":"plugin_router_reboot","source":"plugin","description":"does plugin_router_reboot","params":{},"scope":"admin","acts":true,"data":""}])");
}

}  // namespace
}  // namespace tarvel::api
