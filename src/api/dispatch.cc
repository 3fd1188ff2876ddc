/*
 * Runs named tasks either in this process or on another node of the Home, and serves the other end
 * of that exchange. runTaskJSON builds the task table fresh, asks the scheduler to rank nodes for
 * the task's workload, and tries them in order over remoteTask. A node's own answer or a taskError
 * ends the search, while transport and status failures move on to the next node; if no node
 * succeeds, the task runs locally. nodeTask unseals a request, runs the named task, and seals the
 * answer back. Every run, local or remote, is recorded through noteTask in the shared task log.
 * AICapCache probes the local model service's model list and turns it into capability strings
 * matching the "model:" hardware that chatWorkload asks for.
 */
#include "api/dispatch.h"

#include "api/federation.h"

#include <algorithm>
#include <cstdlib>

#include "ai/assistant.h"
#include "ai/llm.h"
#include "api/habits.h"
#include "api/homeproxy.h"
#include "api/layers.h"
#include "api/modules.h"
#include "api/pool.h"
#include "api/reply.h"
#include "api/roles.h"
#include "api/server.h"
#include "base/text.h"

namespace tarvel::api {

namespace {

// Cap on the task log; add drops the oldest records beyond this count.
constexpr std::size_t kLogMax = 30;
// Cap on the size of the model service's tag listing body that the probe reads.
constexpr std::size_t kTagsMax = 1 << 20;
// How long a probe result, including a failed one, is reused.
constexpr std::chrono::seconds kCapsFresh{30};
// Used both as the HTTP request timeout and as the context deadline of one probe.
constexpr std::chrono::seconds kProbeLimit{2};
// Deadline given to a remote task call whose caller context has none.
constexpr std::chrono::seconds kRemoteDefault{60};
constexpr std::string_view kDefaultLocalAI = "http://localai:11434";

std::string_view withoutTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// An ok status gives an empty error text, which the task record then omits.
std::string errorText(const base::Status& st) { return st.ok() ? "" : st.error().message(); }

// The payload or result as JSON text: "" for none.
std::string jsonText(const base::Json& v) {
  // A null value stands for "nothing", so the result is "" rather than the text "null".
  if (v.is_null()) return "";
  base::JsonWriter w;
  w.Value(v);
  return w.Finish().value_or("");
}

// JSON text as a value that is written again as it came; null for "".
base::Result<base::Json> jsonValue(std::string_view text) {
  // Whitespace-only text becomes null, so the message field is left out on the wire, and the
  // receiver's jsonText turns it back into "".
  if (base::TrimSpace(text).empty()) return base::Json();
  return base::ParseJson(text);
}

// The chat task: one chat completion against this node's local model service, or its
// compute pool for a "pool/" model.
base::Result<std::string> runChat(Server& s, const base::Context& ctx, std::string_view payload) {
  // A failure to decode the task is returned as a plain error, not a taskError.
  ai::ChatTask t;
  RETURN_IF_ERROR(base::DecodeJson(payload, t));
  std::string baseURL = localAIURL(s) + "/v1";
  // A "pool/" model goes to the pool's address instead of the local service. If there is no
  // poolURL hook or it gives "", the result is the taskError pool_not_ready, which makes
  // runTaskJSON stop rather than try another node.
  if (t.Model.starts_with("pool/")) {
    std::string pool = s.poolURL ? s.poolURL(t.Model) : "";
    if (pool.empty()) return taskError("pool_not_ready", "the pooled model is not running here");
    baseURL = pool + "/v1";
  }
  ai::LlmRequest req;
  req.Feature = t.Feature;
  req.User = t.User;
  req.Messages = t.Messages;
  req.Tools = t.Tools;
  req.JSON = t.JSON;
  req.MaxTokens = static_cast<int>(t.MaxTokens);
  req.Timeout = std::chrono::milliseconds(t.TimeoutMs);
  TRY(ai::LlmReply reply, s.assistant().llmDirect(ctx, baseURL, t.Model, "", req));
  return base::ToJson(ai::ChatResult{std::move(reply.Text), std::move(reply.ToolCalls), reply.Tokens});
}

// A decoding error is ignored, so a bad payload still gets a workload. Its model tag is then ""
// and its hardware is just "model:".
sched::Workload chatWorkload(std::string_view payload) {
  ai::ChatTask t;
  (void)base::DecodeJson(payload, t);
  sched::Workload w;
  w.ID = "task:ai.chat";
  w.Kind = "ai";
  w.Class = "INTERACTIVE";
  w.Migration = "STATELESS";
  w.Scope = "ANY";
  // The hardware string takes the same form as the probe's capabilities: model "llama3" asks for
  // "model:llama3:latest".
  w.Hardware = {"model:" + modelTag(t.Model)};
  w.Prefer = {"gpu"};
  return w;
}

// The local run of a task: here, logged with this node's id.
TaskRun runLocal(Server& s, const base::Context& ctx, std::string_view name, const TaskDef& def,
                 std::string_view payload) {
  TaskRun out;
  // Without a cluster store the run is recorded with an empty node.
  out.node = s.Cluster ? s.Cluster->Self() : "";
  const base::Time start = s.wallNow();
  const auto began = std::chrono::steady_clock::now();
  out.result = def.run(ctx, payload);
  noteTask(s, name, out.node, start, began, out.result.ok() ? base::Ok() : base::Status(out.result.error()));
  return out;
}

}  // namespace

// Status 502 plus a non-empty code is what isTaskError checks for.
base::Error taskError(std::string code, std::string msg) { return base::Error::Http(502, std::move(code), std::move(msg)); }

// A 502 with no code, such as a bare gateway failure, does not count.
bool isTaskError(const base::Error& e) { return e.status() == 502 && !e.code().empty(); }

// Rebuilt on every call, so tasks added to extraTasks later are still found. ai.chat and
// habit.train are set by assignment, so a later set that writes the same key replaces them.
TaskDefs taskDefs(Server& s) {
  TaskDefs defs;
  // Holds s by reference, so the table must not outlive the server.
  defs["ai.chat"] = TaskDef{chatWorkload, [&s](const base::Context& ctx, std::string_view payload) {
                              return runChat(s, ctx, payload);
                            }};
  roleTaskDefs(s, defs);
  defs["habit.train"] = habitTrainTask();
  fedTaskDefs(s, defs);
  layerTaskDefs(s, defs);
  poolTaskDefs(s, defs);
  for (const auto& add : s.extraTasks) add(defs);
  return defs;
}

void jsonFields(base::JsonRecord& r, TaskWireError& v) {
  r.Name("api.taskError").Field("code", v.Code).Field("message", v.Message);
}

void jsonFields(base::JsonRecord& r, TaskMessage& v) {
  r.Name("api.taskMessage")
      .Field("kind", v.Kind, base::kJsonOmitEmpty)
      .Field("payload", v.Payload, base::kJsonOmitEmpty)
      .Field("result", v.Result, base::kJsonOmitEmpty)
      .Field("error", v.Error, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, TaskRecord& v) {
  r.Name("api.taskRecord")
      .Field("at", v.At)
      .Field("kind", v.Kind)
      .Field("node", v.Node)
      .Field("ms", v.Ms)
      .Field("ok", v.OK)
      .Field("error", v.Error, base::kJsonOmitEmpty);
}

void TaskLog::add(TaskRecord r) {
  std::lock_guard<std::mutex> lock(mu_);
  records_.push_back(std::move(r));
  // With 31 records, the first one is erased and the newest 30 are kept.
  if (records_.size() > kLogMax) records_.erase(records_.begin(), records_.end() - kLogMax);
}

std::vector<TaskRecord> TaskLog::recent() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Returns a copy taken under the lock, so callers can read it after the lock is released.
  return records_;
}

void noteTask(Server& s, std::string_view kind, std::string_view node, base::Time start,
              std::chrono::steady_clock::time_point began, const base::Status& err) {
  TaskRecord r;
  r.At = start.UTC();
  r.Kind = std::string(kind);
  r.Node = std::string(node);
  r.Ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
  r.OK = err.ok();
  r.Error = errorText(err);
  s.tasks.add(std::move(r));
}

base::Result<SealedBody> sealed(const Server& s, std::string_view json) {
  // Both a missing cluster store and a failed signature are reported as "no Home secret".
  if (!s.Cluster) return base::Error("no Home secret");
  TRY(std::string body, s.Cluster->Seal(json));
  std::optional<NodeSignature> sig = s.Cluster->Sign(body);
  if (!sig) return base::Error("no Home secret");
  SealedBody out;
  out.headers.Set("Content-Type", "application/octet-stream");
  out.headers.Set("X-Tarvel-Node", sig->Node);
  out.headers.Set("X-Tarvel-Time", sig->Time);
  out.headers.Set("X-Tarvel-Sig", sig->Sig);
  out.body = std::move(body);
  return out;
}

base::Result<std::string> unsealRaw(const Server& s, const base::Headers& headers, std::string_view body,
                                    std::string& plain) {
  if (!s.Cluster) return base::Error("this node is not in a Home with other nodes");
  std::string node = headers.Get("X-Tarvel-Node");
  // The signature over the sealed body is checked before anything is opened; a Verify failure
  // returns at once.
  RETURN_IF_ERROR(s.Cluster->Verify(node, headers.Get("X-Tarvel-Time"), headers.Get("X-Tarvel-Sig"), body));
  TRY(plain, s.Cluster->Open(body));
  return node;
}

base::Result<std::string> remoteTask(Server& s, const base::Context& ctx, std::string_view address,
                                     std::string_view name, std::string_view payload) {
  if (address.empty()) return base::Error("no address for that node");
  TaskMessage msg;
  msg.Kind = std::string(name);
  // The payload goes as parsed JSON, not as quoted text, so a payload that is not valid JSON fails
  // here before anything is sent.
  TRY(msg.Payload, jsonValue(payload));
  TRY(SealedBody out, sealed(s, msg));
  base::HttpRequest req;
  req.method = "POST";
  req.url = std::string(withoutTrailingSlashes(address)) + "/api/v1/node/task";
  req.headers = std::move(out.headers);
  req.body = std::move(out.body);
  // A caller without a deadline would wait for a stuck node for ever.
  base::Context callCtx = ctx;
  std::function<void()> cancel = [] {};
  // cancel is a no-op unless a timeout was added, and it is called right after the call to release
  // that timer.
  if (!ctx.Deadline()) std::tie(callCtx, cancel) = base::Context::WithTimeout(ctx, kRemoteDefault);
  base::Result<base::HttpResponse> got = base::DoLimited(*s.nodeTransport(), callCtx, req, kTaskBodyMax);
  cancel();
  if (!got.ok()) return got.error();
  base::HttpResponse& answer = *got;
  // A refusal from nodeTask (401, 404 or 409) arrives as a plain error, not a taskError, so
  // runTaskJSON goes on to the next node.
  if (answer.status != 200) return base::Error(answer.status_text);
  TaskMessage reply;
  TRY(std::string node, unseal(s, answer.headers, answer.body, reply));
  (void)node;
  // nodeTask always fills in a code, at least "task_failed", so this error counts as a taskError
  // and ends the search.
  if (reply.Error) return taskError(reply.Error->Code, reply.Error->Message);
  return jsonText(reply.Result);
}

TaskRun runTaskJSON(Server& s, const base::Context& ctx, std::string_view name, std::string_view payload) {
  TaskDefs defs = taskDefs(s);
  auto def = defs.find(name);
  // An unknown name returns before any run or log entry, with an empty node.
  if (def == defs.end()) return TaskRun{"", base::Error("unknown task " + std::string(name))};
  if (!s.Cluster || s.Cluster->Standalone()) return runLocal(s, ctx, name, def->second, payload);

  const std::string self = s.Cluster->Self();
  std::map<std::string, std::string> urls;
  for (const ClusterMember& m : s.Cluster->Members()) urls[m.ID] = m.URL;
  sched::Workload w = def->second.workload(payload);
  std::optional<base::Error> lastRemote;
  // The walk stops at the first ineligible fit, which means eligible nodes come first in the
  // ranking.
  for (const sched::Fit& fit : sched::Rank(s.Cluster->SchedNodes(), "", w)) {
    if (!fit.Eligible) break;
    // Once this node is reached in the ranking, its local result is final, even if it failed.
    if (fit.NodeID == self) return runLocal(s, ctx, name, def->second, payload);
    const base::Time start = s.wallNow();
    const auto began = std::chrono::steady_clock::now();
    auto url = urls.find(fit.NodeID);
    base::Result<std::string> got = remoteTask(s, ctx, url != urls.end() ? url->second : "", name, payload);
    noteTask(s, name, fit.NodeID, start, began, got.ok() ? base::Ok() : base::Status(got.error()));
    // A success or the node's own task failure is final. Transport errors, a missing address or a
    // non-200 status mean the next node is tried.
    if (got.ok() || isTaskError(got.error())) return TaskRun{fit.NodeID, std::move(got)};
    lastRemote = got.error();
  }
  TaskRun local = runLocal(s, ctx, name, def->second, payload);
  // When the fallback run also fails, the last remote error is reported instead of the local one.
  if (!local.result.ok() && lastRemote) local.result = *lastRemote;
  return local;
}

void nodeTask(Server& s, base::ResponseWriter& w, base::Request& req) {
  // clusterOff writes its own answer when it stops the request.
  if (clusterOff(s, w)) return;
  base::Result<std::string> body = req.ReadBody(kTaskBodyMax);
  if (!body.ok()) {
    writeError(w, 401, "refused", body.error().message());
    return;
  }
  TaskMessage msg;
  base::Result<std::string> from = unseal(s, req.headers, *body, msg);
  if (!from.ok()) {
    writeError(w, 401, "refused", from.error().message());
    return;
  }
  TaskDefs defs = taskDefs(s);
  auto def = defs.find(msg.Kind);
  if (def == defs.end()) {
    writeError(w, 404, "unknown_task", "this node does not know task " + msg.Kind);
    return;
  }
  const base::Time start = s.wallNow();
  const auto began = std::chrono::steady_clock::now();
  // The payload is turned back into JSON text, so a task body sees the same text the sender
  // encoded.
  base::Result<std::string> result = def->second.run(req.ctx, jsonText(msg.Payload));
  TaskMessage answer;
  base::Status st = base::Ok();
  if (result.ok()) {
    // A task whose result is not valid JSON is answered as a failure.
    base::Result<base::Json> value = jsonValue(*result);
    if (value.ok())
      answer.Result = std::move(*value);
    else
      st = value.error();
  } else {
    st = result.error();
  }
  if (!st.ok()) {
    const base::Error& e = st.error();
    // A taskError keeps its own code and any other failure becomes "task_failed", so the sender
    // always receives a taskError.
    answer.Error = TaskWireError{isTaskError(e) ? e.code() : "task_failed", e.message()};
  }
  // The log records the run under this node, with the sending node named in the kind.
  noteTask(s, msg.Kind + " (for " + *from + ")", s.Cluster->Self(), start, began, st);
  base::Result<SealedBody> out = sealed(s, answer);
  if (!out.ok()) {
    writeError(w, 409, "refused", out.error().message());
    return;
  }
  // Copies all four headers of the sealed answer, which the sender needs to verify it.
  for (const auto& [k, v] : out->headers.fields()) w.header().Set(k, v);
  w.WriteHeader(200);
  (void)w.Write(out->body);
}

std::string modelTag(std::string_view model) {
  std::string tag(base::TrimSpace(model));
  // " llama3 " becomes "llama3:latest", "qwen:7b" stays as it is, and "" stays "".
  if (!tag.empty() && tag.find(':') == std::string::npos) tag += ":latest";
  return tag;
}

std::string localAIURL(const Server& s) {
  if (!s.cfg.LocalAIBase.empty()) return s.cfg.LocalAIBase;
  return moduleURL("TARVEL_LOCALAI_URL", hostSetting(s, "localai", std::string(kDefaultLocalAI)));
}

std::vector<std::string> AICapCache::get(const Server& s) {
  std::lock_guard<std::mutex> lock(mu_);
  const base::Time now = s.wallNow();
  // Reuses the cached list only while the last probe is under 30 seconds old and not in the
  // future, so a wall clock set back forces a new probe.
  if (probed_ && now.Sub(at_) < kCapsFresh && now.Sub(at_) >= base::Duration::zero()) return caps_;
  probed_ = true;
  at_ = now;
  // Cleared before probing, so any failure below caches and returns an empty list.
  caps_.clear();
  if (!http_) {
    base::HttpClientOptions o;
    o.max_body = kTagsMax;
    http_ = base::NewHttpClient(o);
  }
  base::HttpRequest req;
  req.url = localAIURL(s) + "/api/tags";
  req.timeout = kProbeLimit;
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kProbeLimit);
  base::Result<base::HttpResponse> got = http_->Do(ctx, req);
  cancel();
  if (!got.ok() || got->status != 200) return caps_;
  base::Result<base::Json> doc = base::ParseJson(got->body);
  if (!doc.ok() || !doc->is_object() || !(*doc)["models"].is_array()) return caps_;
  std::vector<std::string> caps = {"localai"};
  for (const base::Json& m : (*doc)["models"].items()) {
    // One malformed entry throws away the whole list, returning the empty cache.
    if (!m.is_object() || !m["name"].is_string()) return caps_;
    caps.push_back("model:" + modelTag(m["name"].string_value()));
  }
  caps_ = std::move(caps);
  return caps_;
}

std::vector<std::string> localAICapabilities(Server& s) { return s.aiCaps.get(s); }

bool dispatchLocalAI(const Server& s, std::string_view baseURL) {
  if (!s.Cluster || s.Cluster->Standalone()) return false;
  std::string_view given = withoutTrailingSlashes(baseURL);
  std::string local(withoutTrailingSlashes(localAIURL(s)));
  // Trailing slashes are ignored on both sides, so "<local>/v1/" matches as well.
  return given == local || given == local + "/v1";
}

}  // namespace tarvel::api
