// The task dispatcher: every named task of the hub (a chat turn with the local model
// service, and the tasks of the pool, layers, federation, roles and habits as they come)
// goes through runTask. On a hub without a cluster store, or in a Home of one node, the
// task runs in this process; otherwise the scheduler ranks the Home's nodes for the
// task's workload and the task is sent to the best eligible one over the sealed
// node-task wire (remoteTask, served by nodeTask on POST /api/v1/node/task), falling
// back to running it here.
//
// On the wire a task travels as a taskMessage, sealed and signed by the cluster store
// (sealed, unseal) with the headers X-Tarvel-Node, X-Tarvel-Time and X-Tarvel-Sig; both
// sides read at most 8 MiB of a body. A task that ran and failed with a reason of its
// own is a taskError, which travels as the answer's `error`.
//
// Also here: the log of the last 30 task runs (Server::tasks), the capability probe of
// this node's local model service with its 30-second cache (Server::aiCaps), modelTag
// and the decision whether a chat request goes through the dispatcher
// (dispatchLocalAI).
//
// Thread-safe: runTask holds no lock while a task runs; the log and the cache have
// their own locks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/http.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "sched/sched.h"

namespace tarvel::api {

class Server;

// The most either side reads of a node-task body.
inline constexpr std::size_t kTaskBodyMax = 8 << 20;

// A task failure with a code of its own (lower snake case); its text is msg. It carries
// status 502, so a route that passes it on answers it like a model error.
base::Error taskError(std::string code, std::string msg);
// Whether e is a taskError (or a model error, which travels the same way).
bool isTaskError(const base::Error& e);

// One entry of the task table: what the task needs of a node, and its body, which
// answers the result as JSON text. Both get the payload as JSON text.
struct TaskDef {
  std::function<sched::Workload(std::string_view payload)> workload;
  std::function<base::Result<std::string>(const base::Context& ctx, std::string_view payload)> run;
};
using TaskDefs = std::map<std::string, TaskDef, std::less<>>;

// The task table, built afresh: the chat task "ai.chat", then the task sets of the
// subsystems that own them, then Server::extraTasks.
TaskDefs taskDefs(Server& s);

// The record that travels on the node-task wire; every member omitted when empty.
struct TaskWireError {
  std::string Code;
  std::string Message;
};
struct TaskMessage {
  std::string Kind;  // the task name, in requests
  base::Json Payload;  // in requests
  base::Json Result;   // in successful answers
  std::optional<TaskWireError> Error;  // in failed answers
};
void jsonFields(base::JsonRecord& r, TaskWireError& v);
void jsonFields(base::JsonRecord& r, TaskMessage& v);

// One run in the task log.
struct TaskRecord {
  base::Time At;  // when the run started, in UTC
  std::string Kind;
  std::string Node;
  std::int64_t Ms = 0;  // whole milliseconds the run took
  bool OK = false;
  std::string Error;
};
void jsonFields(base::JsonRecord& r, TaskRecord& v);

// The last 30 task runs, oldest first, in memory only.
class TaskLog {
 public:
  void add(TaskRecord r);
  std::vector<TaskRecord> recent() const;

 private:
  mutable std::mutex mu_;
  std::vector<TaskRecord> records_;  // guarded by mu_; at most 30
};

// The local model service's capabilities as last probed.
class AICapCache {
 public:
  // The capability list, probed again once the last probe is 30 seconds old (a failed
  // probe is cached too). Holds its lock during the probe, so concurrent callers wait
  // for one probe of at most 2 seconds.
  std::vector<std::string> get(const Server& s);

 private:
  std::mutex mu_;
  bool probed_ = false;          // guarded by mu_
  base::Time at_;                // guarded by mu_
  std::vector<std::string> caps_;  // guarded by mu_
  base::HttpClientPtr http_;     // made on first probe, under mu_
};

// The headers and body of a sealed value.
struct SealedBody {
  base::Headers headers;  // Content-Type, X-Tarvel-Node, X-Tarvel-Time, X-Tarvel-Sig
  std::string body;
};

// The JSON text of value, sealed and signed by the cluster store. Errors: the sealing
// failure, "no Home secret".
base::Result<SealedBody> sealed(const Server& s, std::string_view json);
template <typename T>
base::Result<SealedBody> sealed(const Server& s, const T& value) {
  TRY(std::string json, base::ToJson(value));
  return sealed(s, std::string_view(json));
}

// Checks the signature headers against body, opens it and decodes it into target;
// gives the sending node's id. Errors: the cluster store's Verify and Open failures,
// then the decoding error.
base::Result<std::string> unsealRaw(const Server& s, const base::Headers& headers, std::string_view body,
                                    std::string& plain);
template <typename T>
base::Result<std::string> unseal(const Server& s, const base::Headers& headers, std::string_view body, T& target) {
  std::string plain;
  TRY(std::string node, unsealRaw(s, headers, body, plain));
  RETURN_IF_ERROR(base::DecodeJson(plain, target));
  return node;
}

// Sends one task to the node at address and answers its result as JSON text ("" when
// the task returned nothing). Errors: "no address for that node", the sealing or
// transport failure, a taskError from the node's answer, the answer's status line for
// any status but 200, or the opening failure of the answer. Without a deadline of its
// own ctx gets one of 60 seconds.
base::Result<std::string> remoteTask(Server& s, const base::Context& ctx, std::string_view address,
                                     std::string_view name, std::string_view payload);

// What runTask gives: the node that ran the task ("" without a cluster store) and the
// task's result as JSON text, or the error.
struct TaskRun {
  std::string node;
  base::Result<std::string> result = std::string();
};

// Runs the task where it suits best (see the file comment). Errors: "unknown task " +
// name (nothing sent or logged), the local run's error, a remote node's taskError, or,
// when every remote attempt and the local run failed, the last remote error.
TaskRun runTaskJSON(Server& s, const base::Context& ctx, std::string_view name, std::string_view payload);

// runTaskJSON with the payload encoded from, and the result decoded into, records.
template <typename P, typename R>
base::Result<std::string> runTask(Server& s, const base::Context& ctx, std::string_view name, const P& payload,
                                  R& result) {
  TRY(std::string json, base::ToJson(payload));
  TaskRun run = runTaskJSON(s, ctx, name, json);
  if (!run.result.ok()) return run.result.error();
  if (!run.result->empty()) RETURN_IF_ERROR(base::DecodeJson(*run.result, result));
  return run.node;
}

// Appends a run of the task to Server::tasks.
void noteTask(Server& s, std::string_view kind, std::string_view node, base::Time start,
              std::chrono::steady_clock::time_point began, const base::Status& err);

// POST /api/v1/node/task: runs a task that another node of the Home sent.
void nodeTask(Server& s, base::ResponseWriter& w, base::Request& req);

// The model tag of a model name: trimmed, with ":latest" added when it has no tag.
std::string modelTag(std::string_view model);

// The effective address of this node's local model service: Config::LocalAIBase, else
// TARVEL_LOCALAI_URL without trailing "/", else the built-in default.
std::string localAIURL(const Server& s);

// The local model service's capability strings: "localai", then "model:" + the tag of
// each model it lists; empty when it does not answer.
std::vector<std::string> localAICapabilities(Server& s);

// Whether a chat request aimed at baseURL must go through the dispatcher as "ai.chat":
// in a Home of several nodes, when baseURL is the local model service's address (with
// or without "/v1").
bool dispatchLocalAI(const Server& s, std::string_view baseURL);

}  // namespace tarvel::api
