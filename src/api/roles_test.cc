// Node roles and the endpoint list in a Home of several nodes, over a cluster store of
// fixed members that seals nothing (so every call to another node fails as it would
// without the Home secret), and the choice of the node best placed for a component.
#include "api/roles.h"

#include <gtest/gtest.h>

#include "api/homeproxy.h"
#include "api/remote_access.h"
#include "api/server.h"

namespace tarvel::api {
namespace {

// A cluster membership whose members, statuses and data node the test sets directly; this node is
// always "a", and two or more members make the Home multi-node.
class FixedMembers : public ClusterMembership {
 public:
  bool Standalone() const override { return members.size() < 2; }
  std::string DataNode() const override { return dataNode; }
  std::string Self() const override { return "a"; }
  std::string NodeURL(std::string_view id) const override {
    for (const ClusterMember& m : members)
      if (m.ID == id) return m.URL;
    // An unknown id gets no address, the same as a member stored with an empty URL.
    return "";
  }
  std::vector<ClusterMember> Members() const override { return members; }
  std::string Status(std::string_view id) const override {
    auto it = statuses.find(std::string(id));
    // A member without an entry in statuses counts as "ACTIVE".
    return it == statuses.end() ? "ACTIVE" : it->second;
  }
  std::vector<ClusterMember> members;
  std::map<std::string, std::string> statuses;
  std::string dataNode;
};

ClusterMember member(std::string id, std::string name, std::string url) {
  ClusterMember m;
  m.ID = std::move(id);
  m.Name = std::move(name);
  m.URL = std::move(url);
  return m;
}

// One hub over four members: "a" is this node and the data node, "b" points at a loopback port and
// is SUSPECT, "c" is active, and "d" has no URL.
struct Home {
  Home() {
    // need hands back each handler as given, so the routes are served without any wrapping from
    // need.
    s.need = [](int, base::Handler h) { return h; };
    cluster->members = {member("a", "Hall", "http://a.lan:8080"), member("b", "Attic", "http://127.0.0.1:1"),
                        member("c", "Cellar", "http://c.lan:8080"), member("d", "Shed", "")};
    cluster->statuses = {{"b", "SUSPECT"}};
    cluster->dataNode = "a";
    s.Cluster = cluster;
  }
  base::ResponseRecorder serve(std::string method, std::string path, std::string body = "") {
    base::Request req = base::NewRequest(method, path, std::move(body));
    req.host = "hub.home.test";
    req.headers.Set("Host", "hub.home.test");
    req.headers.Set("Content-Type", "application/json");
    return s.serveInProcess(std::move(req));
  }
  Server s{Config{}, base::Logger(base::DiscardSink())};
  std::shared_ptr<FixedMembers> cluster = std::make_shared<FixedMembers>();
};

// The node without a URL ("d") is left out; after this node comes the ACTIVE "c", marked as data
// node, then the SUSPECT "b".
TEST(Endpoints, ThisNodeFirstThenActiveThenTheRest) {
  Home h;
  h.cluster->dataNode = "c";
  base::ResponseRecorder rec = h.serve("GET", "/api/v1/cluster/endpoints");
  EXPECT_EQ(rec.code(), 200);
  EXPECT_EQ(rec.body(),
            R"({"homeId":"","endpoints":[)"
            R"({"node":"a","name":"Hall","url":"http://hub.home.test","status":"ACTIVE","self":true},)"
            R"({"node":"c","name":"Cellar","url":"http://c.lan:8080","status":"ACTIVE","dataNode":true},)"
            R"({"node":"b","name":"Attic","url":"http://127.0.0.1:1","status":"SUSPECT"}]})"
            "\n");
}

TEST(Roles, OtherNodesThatCannotBeAskedStayListed) {
  Home h;
  base::ResponseRecorder rec = h.serve("GET", "/api/v1/roles");
  ASSERT_EQ(rec.code(), 200);
  base::Json nodes = (*base::ParseJson(rec.body()))["nodes"];
  ASSERT_EQ(nodes.size(), 4u);
  EXPECT_EQ(nodes[0]["id"].string_value(), "a");
  EXPECT_TRUE(nodes[0]["self"].bool_value() && nodes[0]["dataNode"].bool_value() && nodes[0]["reachable"].bool_value());
  // A node that cannot be asked keeps its name and status but shows a zeroed role state and the
  // reason; its empty radios list is omitted.
  EXPECT_EQ(*base::ToJson(nodes[1]),
            R"({"id":"b","name":"Attic","status":"SUSPECT","reachable":false,"supported":false,"installed":[],)"
            R"("host":{"known":false,"arch":"","ramMB":0,"freeGB":0,"dataDisks":0,"nics":0,"virtualization":false},)"
            R"("bluetooth":0,"freeRAMMB":0,"canApply":false,"error":"no Home secret"})");
  // "d", stored without a URL, gets this error instead of the one about the Home secret.
  EXPECT_EQ(nodes[3]["error"].string_value(), "no address for that node");
}

TEST(Roles, ChangesForAnotherNode) {
  Home h;
  const struct {
    std::string node, body;
    int code;
    std::string reply;
  } cases[] = {
      {"zzz", R"({"add":["mqtt"]})", 404, R"({"error":{"code":"not_found","message":"no such node in this home"}})"},
      {"d", R"({"add":["mqtt"]})", 404, R"({"error":{"code":"not_found","message":"no such node in this home"}})"},
      {"b", R"({"add":["mqtt"]})", 502, R"({"error":{"code":"node_failed","message":"no Home secret"}})"},
      // This node's own id (or "self") goes to this node's apply route, which refuses
      // off a home installation; the refusal is relayed as it is.
      {"a", R"({"add":["mqtt"]})", 409,
       R"({"error":{"code":"local_edition_only","message":"components are chosen on the local edition only"}})"},
  };
  // An id not in the Home and "d" without an address both give 404; "b" gives 502 with its failure
  // as the message.
  for (const auto& c : cases) {
    base::ResponseRecorder rec = h.serve("POST", "/api/v1/roles/" + c.node + "/components", c.body);
    EXPECT_EQ(rec.code(), c.code) << c.node;
    EXPECT_EQ(rec.body(), c.reply + "\n") << c.node;
  }
  // A body of more than 64 KiB sent through "self" is refused with 400.
  base::ResponseRecorder big = h.serve("POST", "/api/v1/roles/self/components",
                                       R"({"add":[")" + std::string(65536, 'a') + R"("]})");
  EXPECT_EQ(big.code(), 400);
}

TEST(Roles, TheApplyTaskCarriesARefusalAsItsJSONText) {
  Home h;
  TaskDefs defs = taskDefs(h.s);
  ASSERT_EQ(defs.count("roles.apply"), 1u);
  // A task's workload ID is "task:" followed by the task name.
  EXPECT_EQ(defs["roles.apply"].workload("{}").ID, "task:roles.apply");
  EXPECT_EQ(defs["roles.state"].workload("{}").Class, "INTERACTIVE");
  base::Result<std::string> got = defs["roles.apply"].run(base::Context::Background(), R"({"add":["mqtt"],"by":"ann"})");
  ASSERT_FALSE(got.ok());
  // The refusal comes back as a task error whose message is the whole JSON error reply, not plain
  // text.
  EXPECT_TRUE(isTaskError(got.error()));
  EXPECT_EQ(got.error().message(),
            R"({"error":{"code":"local_edition_only","message":"components are chosen on the local edition only"}})");
  // A payload that is not a JSON object also fails.
  EXPECT_FALSE(defs["roles.apply"].run(base::Context::Background(), "[]").ok());
  base::Result<std::string> state = defs["roles.state"].run(base::Context::Background(), "{}");
  ASSERT_TRUE(state.ok());
  // Off a home installation the state reports unsupported with nothing installed, yet the task
  // still succeeds.
  EXPECT_TRUE(state->starts_with(R"({"supported":false,"installed":[],)")) << *state;
}

// Builds a node with just the fields bestNode weighs: reachability, support, whether the host is
// known, RAM in MiB and free disk in GB.
RoleNode node(std::string id, bool reachable, bool supported, bool known, std::int64_t ram, std::int64_t free) {
  RoleNode n;
  n.ID = std::move(id);
  n.Reachable = reachable;
  n.State.Supported = supported;
  n.State.Host.Known = known;
  n.State.Host.RAMMB = ram;
  n.State.Host.FreeGB = free;
  return n;
}

TEST(Roles, BestNode) {
  const struct {
    std::vector<RoleNode> nodes;
    std::int64_t need;
    std::optional<std::string> best;
  } cases[] = {
      {{node("a", true, true, true, 8192, 50), node("b", true, true, true, 8192, 200)}, 4096, "b"},
      {{node("a", true, true, true, 8192, 50), node("b", true, true, true, 8192, 50)}, 4096, "a"},
      {{node("a", true, true, true, 16384, 1), node("b", true, true, true, 8192, 900)}, 4096, "a"},
      {{node("a", true, true, true, 4096, 50), node("b", true, true, false, 0, 0)}, 8192, "b"},
      {{node("a", false, true, true, 16384, 50), node("b", true, false, true, 16384, 50)}, 1024, std::nullopt},
      {{node("a", true, true, true, 4096, 50)}, 8192, std::nullopt},
      {{}, 1, std::nullopt},
  };
  // Rows in order: with equal RAM the larger free disk wins; a full tie goes to the earlier node;
  // more RAM beats more disk; a host of unknown size qualifies where a known 4096 MiB falls short
  // of 8192; unreachable or unsupported nodes never qualify; too little RAM or no nodes give none.
  for (const auto& c : cases) EXPECT_EQ(bestNode(c.nodes, c.need), c.best) << c.need;
}

}  // namespace
}  // namespace tarvel::api
