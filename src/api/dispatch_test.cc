// The dispatcher over a fake Home of three nodes on loopback: "a" (this node), "b" and
// "c", each a hub of its own serving the node-task route, sealed and signed with one
// Home secret by a fake cluster store.
#include "api/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>

#include "ai/assistant.h"
#include "api/homeproxy.h"
#include "api/pairing_stub.h"
#include "api/server.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/http_server.h"
#include "base/log.h"
#include "fake_llm.h"
#include "api/test_cluster.h"

namespace tarvel::api {
namespace {

sched::Node schedNode(std::string id, bool hasX, double load = 0) {
  sched::Node n;
  n.ID = std::move(id);
  n.Healthy = true;
  n.CPU = 4;
  n.CPULoad = load;
  if (hasX) n.Capabilities = {"x.hw"};
  return n;
}

// The task "x": needs the capability "x.hw"; runs fn.
using Body = std::function<base::Result<std::string>(std::string_view payload)>;
void addTask(Server& s, std::string name, Body fn) {
  s.extraTasks.push_back([name, fn](TaskDefs& defs) {
    defs[name] = TaskDef{[name](std::string_view) {
                           sched::Workload w;
                           w.ID = "task:" + name;
                           w.Class = "INTERACTIVE";
                           w.Migration = "STATELESS";
                           w.Scope = "ANY";
                           w.Hardware = {"x.hw"};
                           return w;
                         },
                         [fn](const base::Context&, std::string_view payload) { return fn(payload); }};
  });
}

// One hub of the Home, serving on loopback.
struct Hub {
  Hub(std::string id, std::string secret = "home secret")
      : server(std::make_unique<Server>(Config{}, base::Logger(base::DiscardSink()))),
        cluster(std::make_shared<FakeCluster>(id, std::move(secret))) {
    server->Cluster = cluster;
  }
  void Serve() {
    auto h = server->Handler();
    ASSERT_TRUE(h.ok()) << h.error().message();
    base::Handler inner = *h;
    auto l = base::HttpServer::Listen({}, [this, inner](base::ResponseWriter& w, base::Request& req) {
      ++hits;
      inner(w, req);
    });
    ASSERT_TRUE(l.ok());
    http = std::move(*l);
    url = "http://" + http->address();
  }
  ~Hub() {
    if (http) http->Stop();
  }
  std::unique_ptr<Server> server;
  std::shared_ptr<FakeCluster> cluster;
  std::unique_ptr<base::HttpServer> http;
  std::string url;
  std::atomic<int> hits{0};
};

std::string showLog(const Server& s) {
  std::string out;
  for (const TaskRecord& r : s.tasks.recent())
    out += r.Kind + "@" + r.Node + " " + (r.OK ? "ok" : r.Error) + "\n";
  return out;
}

class Walk : public ::testing::Test {
 protected:
  void SetUp() override {
    b.Serve();
    c.Serve();
    std::vector<ClusterMember> members = {mem("a", "http://127.0.0.1:1"), mem("b", b.url), mem("c", c.url)};
    for (Hub* h : {&a, &b, &c}) h->cluster->members = members;
    addTask(*a.server, "x", [](std::string_view) -> base::Result<std::string> { return std::string(R"("a")"); });
  }
  // The ranking of a's cluster store: the nodes in order of preference (a lower load
  // ranks higher); "-" before an id makes it ineligible.
  void rank(std::vector<std::string> order) {
    a.cluster->nodes.clear();
    double load = 0;
    for (const std::string& id : order) {
      bool eligible = id[0] != '-';
      a.cluster->nodes.push_back(schedNode(eligible ? id : id.substr(1), eligible, load));
      load += 0.1;
    }
  }
  std::pair<std::string, std::string> run(std::string_view name, std::string payload = "{}") {
    TaskRun r = runTaskJSON(*a.server, base::Context::Background(), name, payload);
    return {r.node, r.result.ok() ? "=" + *r.result : "!" + r.result.error().code() + " " + r.result.error().message()};
  }
  Hub a{"a"}, b{"b"}, c{"c"};
};

TEST_F(Walk, StopsAtTheFirstIneligibleNodeAndSkipsARemote404) {
  // c does not know the task: its 404 is skipped; b is ineligible, so the walk ends there
  // and the task runs here.
  addTask(*b.server, "x", [](std::string_view) -> base::Result<std::string> { return std::string(R"("b")"); });
  rank({"c", "-b", "-a"});
  EXPECT_EQ(run("x"), std::make_pair(std::string("a"), std::string(R"(=")" "a\"")));
  EXPECT_EQ(showLog(*a.server), "x@c 404 Not Found\nx@a ok\n");
  EXPECT_EQ(b.hits.load(), 0);
  EXPECT_EQ(showLog(*c.server), "");
  // A member without an address is skipped the same way.
  a.cluster->members.push_back(mem("d", ""));
  rank({"d", "a"});
  EXPECT_EQ(run("x").first, "a");
  EXPECT_EQ(showLog(*a.server), "x@c 404 Not Found\nx@a ok\nx@d no address for that node\nx@a ok\n");
}

TEST_F(Walk, ARemoteRunAnswersAndIsLoggedOnBothSides) {
  addTask(*b.server, "x", [](std::string_view payload) -> base::Result<std::string> {
    return "{\"got\":" + std::string(payload) + "}";
  });
  rank({"b", "a", "c"});
  EXPECT_EQ(run("x", R"({"n":1})"), std::make_pair(std::string("b"), std::string(R"(={"got":{"n":1}})")));
  EXPECT_EQ(showLog(*a.server), "x@b ok\n");
  EXPECT_EQ(showLog(*b.server), "x (for a)@b ok\n");
  // The best node being this one, nothing is sent.
  rank({"a", "b"});
  EXPECT_EQ(run("x").first, "a");
  EXPECT_EQ(b.hits.load(), 1);
}

TEST_F(Walk, ATaskErrorEndsTheWalkWithItsCode) {
  addTask(*b.server, "x", [](std::string_view) -> base::Result<std::string> {
    return taskError("busy_here", "b is busy");
  });
  addTask(*c.server, "x", [](std::string_view) -> base::Result<std::string> { return std::string("1"); });
  rank({"b", "c", "a"});
  EXPECT_EQ(run("x"), std::make_pair(std::string("b"), std::string("!busy_here b is busy")));
  EXPECT_EQ(c.hits.load(), 0);
  // Any other failure of a task body travels as "task_failed".
  addTask(*b.server, "y", [](std::string_view) -> base::Result<std::string> { return base::Error("no disk"); });
  EXPECT_EQ(run("y").second, "! unknown task y");  // this node does not know "y"
  addTask(*a.server, "y", [](std::string_view) -> base::Result<std::string> { return std::string("2"); });
  rank({"b", "-a"});
  EXPECT_EQ(run("y"), std::make_pair(std::string("b"), std::string("!task_failed no disk")));
}

TEST_F(Walk, LocalFailureAfterARemoteFailureAnswersTheRemoteError) {
  addTask(*a.server, "z", [](std::string_view) -> base::Result<std::string> { return base::Error("local broke"); });
  // The walk ends at the ineligible "a"; the fallback run here fails too.
  rank({"c", "-a"});
  EXPECT_EQ(run("z"), std::make_pair(std::string("a"), std::string("! 404 Not Found")));
  // Reached in the walk, this node's run answers for itself, as it does without a
  // remote attempt.
  rank({"c", "a"});
  EXPECT_EQ(run("z"), std::make_pair(std::string("a"), std::string("! local broke")));
  rank({"a", "c"});
  EXPECT_EQ(run("z"), std::make_pair(std::string("a"), std::string("! local broke")));
}

TEST_F(Walk, BodiesBeyondEightMiBAreRefused) {
  // An answer of 9 MiB is read up to 8 MiB, so its signature fails; the walk goes on.
  addTask(*b.server, "x", [](std::string_view) -> base::Result<std::string> {
    return "\"" + std::string(9 << 20, 'q') + "\"";
  });
  rank({"b", "a"});
  EXPECT_EQ(run("x").first, "a");
  EXPECT_EQ(showLog(*a.server), "x@b bad signature\nx@a ok\n");
  // A request of 9 MiB is refused by the serving node the same way.
  rank({"b", "a"});
  addTask(*b.server, "big", [](std::string_view) -> base::Result<std::string> { return std::string("1"); });
  addTask(*a.server, "big", [](std::string_view) -> base::Result<std::string> { return std::string("0"); });
  EXPECT_EQ(run("big", "\"" + std::string(9 << 20, 'p') + "\"").second, "=0");
  EXPECT_EQ(showLog(*a.server).substr(showLog(*a.server).find("big@b")), "big@b 401 Unauthorized\nbig@a ok\n");
}

// A POST of the node-task route with a body sealed by cluster.
base::Result<base::HttpResponse> post(const std::string& url, const ClusterMembership& cluster,
                                      const std::string& json) {
  base::HttpRequest req;
  req.method = "POST";
  req.url = url + "/api/v1/node/task";
  auto body = cluster.Seal(json);
  if (!body.ok()) return body.error();
  auto sig = cluster.Sign(*body);
  req.headers.Set("X-Tarvel-Node", sig->Node);
  req.headers.Set("X-Tarvel-Time", sig->Time);
  req.headers.Set("X-Tarvel-Sig", sig->Sig);
  req.body = *body;
  return base::NewHttpClient()->Do(base::Context::Background(), req);
}

TEST_F(Walk, TheRouteRefusesForeignSecretsAndUnknownTasks) {
  FakeCluster stranger("a", "another Home's secret");
  auto got = post(b.url, stranger, R"({"kind":"x"})");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->status, 401);
  EXPECT_EQ(got->body, "{\"error\":{\"code\":\"refused\",\"message\":\"bad signature\"}}\n");

  got = post(b.url, *a.cluster, R"({"kind":"nope"})");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->status, 404);
  EXPECT_EQ(got->body,
            "{\"error\":{\"code\":\"unknown_task\",\"message\":\"this node does not know task nope\"}}\n");
  EXPECT_EQ(showLog(*b.server), "");

  // Calling a task that this node does not know sends and logs nothing.
  EXPECT_EQ(run("nope").second, "! unknown task nope");
  EXPECT_EQ(showLog(*a.server), "");
  EXPECT_EQ(b.hits.load() + c.hits.load(), 2);
}

TEST(Dispatch, WithoutAClusterEverythingRunsHere) {
  Server s(Config{}, base::Logger(base::DiscardSink()));
  addTask(s, "x", [](std::string_view) -> base::Result<std::string> { return std::string(R"({"n":2})"); });
  addTask(s, "first", [](std::string_view) -> base::Result<std::string> { return std::string("null"); });
  EXPECT_EQ(runTaskJSON(s, base::Context::Background(), "first", "{}").node, "");
  for (int i = 0; i < 30; ++i) {
    TaskRun r = runTaskJSON(s, base::Context::Background(), "x", "{}");
    ASSERT_TRUE(r.result.ok());
    EXPECT_EQ(*r.result, R"({"n":2})");
  }
  std::vector<TaskRecord> log = s.tasks.recent();
  ASSERT_EQ(log.size(), 30u);  // the 31st run dropped the oldest
  base::Json out;
  base::Result<std::string> node = runTask(s, base::Context::Background(), "x", base::Json::Object(), out);
  ASSERT_TRUE(node.ok());
  EXPECT_EQ(*node, "");
  EXPECT_EQ(out["n"].Int64(), 2);
  EXPECT_EQ(log.front().Kind, "x");
  EXPECT_EQ(log.front().Node, "");
  EXPECT_TRUE(log.front().OK);

  // The route answers cluster_off, whatever headers come with it.
  auto h = s.Handler();
  ASSERT_TRUE(h.ok());
  base::Request req = base::NewRequest("POST", "/api/v1/node/task", "junk");
  req.headers.Set("X-Tarvel-Node", "b");
  req.headers.Set("X-Tarvel-Principal", "eyJraW5kIjoiYWRtaW4ifQ");
  base::ResponseRecorder rec = s.serveInProcess(std::move(req));
  EXPECT_EQ(rec.code(), 404);
  EXPECT_EQ(rec.body(),
            "{\"error\":{\"code\":\"cluster_off\",\"message\":\"the distributed runtime is not running on this "
            "node\"}}\n");

  // A pooled model without a pool.
  TaskRun chat = runTaskJSON(s, base::Context::Background(), "ai.chat", R"({"model":"pool/x","messages":[]})");
  ASSERT_FALSE(chat.result.ok());
  EXPECT_EQ(chat.result.error().code(), "pool_not_ready");
  EXPECT_EQ(chat.result.error().message(), "the pooled model is not running here");
}

TEST(Dispatch, ModelTagsAndTheDispatchDecision) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{{" m ", "m:latest"}, {"qwen2.5:7b", "qwen2.5:7b"}, {"  ", ""}, {"a:", "a:"}})
    EXPECT_EQ(modelTag(c.in), c.want) << c.in;

  Server s(Config{}, base::Logger(base::DiscardSink()));
  s.cfg.LocalAIBase = "http://127.0.0.1:11434";
  EXPECT_FALSE(dispatchLocalAI(s, "http://127.0.0.1:11434/v1"));  // no cluster
  auto cluster = std::make_shared<FakeCluster>("a", "s");
  cluster->members = {mem("a", "")};
  s.Cluster = cluster;
  EXPECT_FALSE(dispatchLocalAI(s, "http://127.0.0.1:11434/v1"));  // a Home of one
  cluster->members.push_back(mem("b", "http://127.0.0.1:2"));
  for (const char* yes : {"http://127.0.0.1:11434/v1/", "http://127.0.0.1:11434", "http://127.0.0.1:11434/v1"})
    EXPECT_TRUE(dispatchLocalAI(s, yes)) << yes;
  for (const char* no : {"http://127.0.0.1:11434/v2", "http://127.0.0.1:8080/v1"})
    EXPECT_FALSE(dispatchLocalAI(s, no)) << no;
}

// The number of model-list probes the fake local model service has seen.
int probes(fakellm::FakeLlm& fake) {
  int n = 0;
  base::Result<base::Json> log = fake.Log();
  if (!log.ok()) return -1;
  for (const base::Json& r : log->items()) n += r["path"].string_value() == "/api/tags";
  return n;
}

TEST(Dispatch, LocalModelProbeIsCachedForThirtySecondsFailuresIncluded) {
  auto fake = fakellm::FakeLlm::Start();
  ASSERT_TRUE(fake.ok()) << fake.error().message();
  ASSERT_TRUE((*fake)->Tags(R"(["qwen2.5","llama3:8b"])").ok());
  ::setenv("TARVEL_LOCALAI_URL", ((*fake)->URL() + "/").c_str(), 1);
  base::ManualClock clock;
  Server s(Config{}, base::Logger(base::DiscardSink()));
  s.clock = &clock;
  EXPECT_EQ(localAIURL(s), (*fake)->URL());
  const std::vector<std::string> want = {"localai", "model:qwen2.5:latest", "model:llama3:8b"};
  EXPECT_EQ(localAICapabilities(s), want);
  clock.Advance(std::chrono::seconds(29));
  EXPECT_EQ(localAICapabilities(s), want);
  EXPECT_EQ(probes(**fake), 1);

  // A failing service: one probe, then the empty list for 30 seconds.
  ASSERT_TRUE((*fake)->Tags("[]", 500).ok());
  clock.Advance(std::chrono::seconds(2));
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(localAICapabilities(s).empty());
    clock.Advance(std::chrono::seconds(2));
  }
  EXPECT_EQ(probes(**fake), 2);
  ASSERT_TRUE((*fake)->Tags(R"(["qwen2.5","llama3:8b"])").ok());
  clock.Advance(std::chrono::seconds(10));
  EXPECT_EQ(localAICapabilities(s), want);

  // A stopped service: empty, once a probe is due.
  fake->reset();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(localAICapabilities(s), want);
  clock.Advance(std::chrono::seconds(31));
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(localAICapabilities(s).empty());
  ::unsetenv("TARVEL_LOCALAI_URL");
}

TEST_F(Walk, AChatWithTheLocalModelRunsWhereTheModelIs) {
  // b serves the model "m" from its local model service; a's own is elsewhere.
  auto model = fakellm::FakeLlm::Start();
  ASSERT_TRUE(model.ok()) << model.error().message();
  b.server->cfg.LocalAIBase = (*model)->URL();
  a.server->cfg.LocalAIBase = "http://127.0.0.1:9";
  sched::Node withModel = schedNode("b", false);
  withModel.Capabilities = {"localai", "model:m:latest"};
  a.cluster->nodes = {schedNode("a", false), withModel};

  ASSERT_TRUE((*model)->Script(R"([{"text":"hello from b","tokens":7},{"status":500,"body":"broken"}])").ok());
  ai::LlmRequest req;
  req.Feature = "ask";
  ai::LlmMsg hi;
  hi.Role = "user";
  hi.Content = base::Json("hi");
  req.Messages = {hi};
  auto reply = a.server->assistant().llmWith(base::Context::Background(), "http://127.0.0.1:9/v1", "m", "", req);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->Text, "hello from b");
  EXPECT_EQ(reply->Tokens, 7);
  auto log = (*model)->Log();
  ASSERT_EQ(log->size(), 1u);
  EXPECT_EQ((*log)[0]["path"].string_value(), "/v1/chat/completions");
  EXPECT_EQ((*log)[0]["json"]["model"].string_value(), "m");
  EXPECT_EQ(showLog(*a.server), "ai.chat@b ok\n");

  // The model's failure on b comes back as a model error with its code.
  reply = a.server->assistant().llmWith(base::Context::Background(), "http://127.0.0.1:9/v1", "m", "", req);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().code(), "model_error");
  EXPECT_EQ(reply.error().status(), 502);
  EXPECT_NE(reply.error().message().find("500"), std::string::npos) << reply.error().message();
  // Another address is not the local model service: the call is made from here.
  EXPECT_FALSE(dispatchLocalAI(*a.server, "http://127.0.0.1:9/v2"));
}

class FakePairing : public StubPairing {
 public:
  PairingServer ServerInfo() const override { return {"srv-7", {}}; }
};

TEST(HomeJobs, WhereTheHomeJobsRun) {
  struct Case {
    std::string name;
    bool cluster;
    std::vector<ClusterMember> members;
    std::string dataNode;
    bool isolated;
    bool want;
  };
  const std::vector<ClusterMember> two = {mem("a", "http://127.0.0.1:1"), mem("b", "http://127.0.0.1:2")};
  const std::vector<ClusterMember> bWithoutAddress = {mem("a", "http://127.0.0.1:1"), mem("b", "")};
  const std::vector<Case> cases = {
      {"no cluster store", false, {}, "", false, true},
      {"no cluster store, isolated", false, {}, "", true, false},
      {"a Home of one", true, {mem("a", "")}, "b", false, true},
      {"no data node recorded", true, two, "", false, true},
      {"this node holds the data", true, two, "a", false, true},
      {"the data node, isolated", true, two, "a", true, false},
      {"another node holds the data", true, two, "b", false, false},
      {"the data node's address is unknown", true, bWithoutAddress, "b", false, true},
  };
  for (const Case& c : cases) {
    Server s(Config{}, base::Logger(base::DiscardSink()));
    if (c.cluster) {
      auto cl = std::make_shared<FakeCluster>("a", "s");
      cl->members = c.members;
      cl->dataNode = c.dataNode;
      s.Cluster = cl;
    }
    s.isolated = c.isolated;
    EXPECT_EQ(s.homeJobsHere(), c.want) << c.name;
  }
}

TEST(HomeJobs, HomeID) {
  Server s(Config{}, base::Logger(base::DiscardSink()));
  EXPECT_EQ(s.homeID(), "");
  s.Pairing = std::make_shared<FakePairing>();
  EXPECT_EQ(s.homeID(), "srv-7");
  auto cl = std::make_shared<FakeCluster>("a", "s");
  cl->members = {mem("a", "")};
  s.Cluster = cl;
  EXPECT_EQ(s.homeID(), "srv-7");  // a Home of one keeps the pairing store's id
  cl->members.push_back(mem("b", ""));
  EXPECT_EQ(s.homeID(), "home-1");
}

}  // namespace
}  // namespace tarvel::api
