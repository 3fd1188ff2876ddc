/*
 * Answers the MCP JSON-RPC methods for outside assistants. mcpHandle dispatches each request that
 * has an id to builders for initialize, tool listing and calls, and the fixed resource and prompt
 * tables, and turns failed reads, bad prompts and unknown methods into error codes. A tool call
 * goes through usableTools with the assistant's settings forced to enabled and non-local, runs
 * under a 60-second deadline, and is reported from the call's trail. Changes the tool held for
 * confirmation are stored in the shared mcp::State, announced to the household from a separate
 * task, and logged with the call.
 */
#include "api/mcp.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "ai/text.h"
#include "api/ai.h"
#include "api/ai_agent.h"
#include "api/held.h"
#include "api/notify.h"
#include "api/server.h"
#include "base/text.h"
#include "mcp/state.h"

namespace tarvel::api {

// std::call_once builds the state on the first call only, so concurrent requests share one
// instance rooted at setupDir; later calls just return it.
mcp::State& Server::mcp() {
  std::call_once(mcpOnce_, [this] { mcp_ = std::make_shared<mcp::State>(setupDir); });
  return *mcp_;
}

// Reads the switch from the shared state; the first call here also creates that state.
bool mcpSettings(Server& s) { return s.mcp().enabled(); }

// Starts from the assistant's own settings and overrides two fields, so MCP callers get Enabled
// true and Local false whatever the assistant itself holds.
ai::AISettings mcpAISettings(Server& s) {
  ai::AISettings a = s.assistant().settings();
  a.Enabled = true;
  a.Local = false;
  return a;
}

namespace {

// Versions accepted as asked in initialize; any other asked version is answered with kMCPProtocol
// instead.
constexpr std::array<std::string_view, 4> kVersions = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};

constexpr std::string_view kInstructions =
    "This is a home, run by Tarvel OS. Find devices with find_devices before acting. Device actions answer with "
    "whether the device confirmed the change: say 'done' only when it did. Some changes wait for the owner's "
    "confirmation in Tarvel: tell the person so, never claim they happened. Ask 'why' questions with the explain "
    "tools.";

// One text for an unknown tool and for a tool this principal may not use, so the reply does not
// tell the two apart.
constexpr std::string_view kNoTool = "no such tool, or not allowed for this token";
constexpr std::string_view kWaitingNote =
    "These changes wait for the owner to confirm in Tarvel (Settings → MCP); they have NOT happened.";

// One readable resource: its MCP uri and listing fields, plus the hub route that is read in
// process when the uri is requested.
struct Resource {
  std::string_view uri, name, title, description, path;
};
constexpr std::array<Resource, 4> kResources = {{
    {"tarvel://home", "home", "The home now", "Rooms, how many devices are on or offline, the home mode, the backend.",
     "/api/v1/home"},
    {"tarvel://rooms", "rooms", "Rooms", "Every room with its devices and their states.", "/api/v1/rooms"},
    {"tarvel://attention", "attention", "Worth a look", "What needs the owner's attention, most important first.",
     "/api/v1/intel/attention"},
    {"tarvel://activity", "activity", "Activity", "What happened in the home lately, with causes.",
     "/api/v1/intel/timeline?limit=50"},
}};

// A prompt takes at most one argument; an empty argument means none, and a nonempty one is listed
// as required.
struct Prompt {
  std::string_view name, title, description, argument, argumentDesc;
};
constexpr std::array<Prompt, 3> kPrompts = {{
    {"home_brief", "Home brief", "A short brief: what matters at home right now.", "", ""},
    {"why", "Why", "Why did something happen (or not)?", "question", "e.g. why did the hall light come on"},
    {"plan_scene", "Plan a scene", "Plan a scene for a moment of the day.", "moment",
     "e.g. movie night in the living room"},
}};

// Wraps text as an MCP content array holding a single text item.
base::Json textContent(std::string text) {
  base::Json item = base::Json::Object();
  item.Set("type", "text");
  item.Set("text", std::move(text));
  base::Json content = base::Json::Array();
  content.Push(std::move(item));
  return content;
}

// Puts sep only between items: {"a","b"} with "; " gives "a; b", and an empty list gives an empty
// string.
std::string joined(const std::vector<std::string>& texts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) out += (i ? std::string(sep) : std::string()) + texts[i];
  return out;
}

// Appends one entry to the call log in the shared state, stamped with heldNow and the caller's
// name.
void logCall(Server& s, const auth::Principal& p, std::string tool, bool ok, std::string note) {
  s.mcp().record({base::Time::FromSys(heldNow(s)), p.Name, std::move(tool), ok, std::move(note)});
}

// Logs the failure with the message as its note, then returns a tool result with isError set
// rather than a JSON-RPC error, so the client reads the message as tool output.
base::Json toolError(Server& s, const auth::Principal& p, const std::string& name, std::string message) {
  logCall(s, p, name, false, message);
  base::Json out = base::Json::Object();
  out.Set("isError", true);
  out.Set("content", textContent(std::move(message)));
  return out;
}

// Tells the household about held changes, from a task of its own that the end of the
// request does not stop.
void tellOwner(Server& s, const std::string& client, const std::vector<std::string>& texts) {
  // Members "*" sends the notice to every member; the held texts are joined and cut to 200 by
  // ai::cutText before the fixed ending is added.
  NotifyMessage m;
  m.Cat = "mcp";
  m.Members = {"*"};
  m.Text = client + " 想要：" + ai::cutText(joined(texts, "；"), 200) + "。在塔维 设置 → MCP 里确认。";
  // The message is moved into the task so it outlives this call; s is captured by reference, so
  // the server must outlive the task.
  s.startTask("mcp notice", [&s, m = std::move(m)] {
    if (base::Status st = notify(s, base::Context::Background(), m); !st.ok())
      s.log.Warn("mcp notice not sent", {{"error", st.error()}});
  });
}

// Lists the agent tools this principal may use under the MCP settings, skipping names that start
// with mcp_, which mcpCallTool refuses too. Tools that act are hinted destructive, the rest
// read-only.
base::Json toolsList(Server& s, const auth::Principal& p) {
  base::Json tools = base::Json::Array();
  for (const AiTool& t : usableTools(s, &p, mcpAISettings(s), {}).tools) {
    if (t.Name.starts_with("mcp_")) continue;
    base::Json d = base::Json::Object();
    d.Set("name", t.Name);
    d.Set("description", t.Desc);
    d.Set("inputSchema", t.Params);
    base::Json ann = base::Json::Object();
    ann.Set("readOnlyHint", !t.Acts);
    ann.Set("destructiveHint", t.Acts);
    ann.Set("openWorldHint", false);
    d.Set("annotations", std::move(ann));
    tools.Push(std::move(d));
  }
  base::Json out = base::Json::Object();
  out.Set("tools", std::move(tools));
  return out;
}

// Each initialize sets a fresh session id header; nothing here stores it. The version echoes a
// known ask, e.g. 2025-03-26 gives 2025-03-26, while an empty or unknown one gives kMCPProtocol.
base::Json initializeResult(Server& s, const base::Json& params, base::ResponseWriter& w) {
  std::string asked = mcp::ParamText(params, "protocolVersion");
  bool known = std::find(kVersions.begin(), kVersions.end(), asked) != kVersions.end();
  w.header().Set("Mcp-Session-Id", newID());
  base::Json caps = base::Json::Object();
  base::Json tools = base::Json::Object();
  tools.Set("listChanged", false);
  caps.Set("tools", std::move(tools));
  // Empty objects advertise resources and prompts with no optional features.
  caps.Set("resources", base::Json::Object());
  caps.Set("prompts", base::Json::Object());
  base::Json info = base::Json::Object();
  info.Set("name", "Tarvel");
  info.Set("title", "塔维 Tarvel OS");
  info.Set("version", s.cfg.Version);
  base::Json out = base::Json::Object();
  out.Set("protocolVersion", known ? asked : std::string(kMCPProtocol));
  out.Set("capabilities", std::move(caps));
  out.Set("serverInfo", std::move(info));
  out.Set("instructions", std::string(kInstructions));
  return out;
}

// Every resource is listed even when its service is off; reading such a resource then fails in
// readResource.
base::Json resourcesList() {
  base::Json list = base::Json::Array();
  for (const Resource& r : kResources) {
    base::Json row = base::Json::Object();
    row.Set("uri", r.uri);
    row.Set("name", r.name);
    row.Set("title", r.title);
    row.Set("description", r.description);
    row.Set("mimeType", "application/json");
    list.Push(std::move(row));
  }
  base::Json out = base::Json::Object();
  out.Set("resources", std::move(list));
  return out;
}

// "resources/read": the row's route read in process as the caller, its JSON written
// again compactly.
base::Result<base::Json> readResource(Server& s, const base::Context& ctx, const auth::Principal& p,
                                      const std::string& uri) {
  auto row = std::find_if(kResources.begin(), kResources.end(), [&](const Resource& r) { return r.uri == uri; });
  if (row == kResources.end()) return base::Error("no such resource");
  // The timeline and attention routes need their services; without them the read fails with a
  // message and the route is never called.
  if (row->name == "activity" && !s.Live) return base::Error("the home's timeline is not running");
  if (row->name == "attention" && !s.Intel) return base::Error("the attention inbox is not running");
  AiCall call;
  call.server = &s;
  call.principal = p;
  TRY(base::Json value, innerJSON(call, ctx, "GET", row->path));
  // Compact output with no indent and no final newline, HTML escaping on; the JSON is returned as
  // a string in text.
  base::JsonWriter jw(base::JsonWriteOptions{.indent = 0, .escape_html = true, .final_newline = false});
  jw.Value(value, base::JsonStyle::kGeneric);
  TRY(std::string text, jw.Finish());
  base::Json item = base::Json::Object();
  item.Set("uri", uri);
  item.Set("mimeType", "application/json");
  item.Set("text", std::move(text));
  base::Json contents = base::Json::Array();
  contents.Push(std::move(item));
  base::Json out = base::Json::Object();
  out.Set("contents", std::move(contents));
  return out;
}

base::Json promptsList() {
  base::Json list = base::Json::Array();
  for (const Prompt& p : kPrompts) {
    base::Json row = base::Json::Object();
    row.Set("name", p.name);
    row.Set("title", p.title);
    row.Set("description", p.description);
    // A prompt with an empty argument gets no arguments key at all.
    if (!p.argument.empty()) {
      base::Json arg = base::Json::Object();
      arg.Set("name", p.argument);
      arg.Set("description", p.argumentDesc);
      arg.Set("required", true);
      base::Json args = base::Json::Array();
      args.Push(std::move(arg));
      row.Set("arguments", std::move(args));
    }
    list.Push(std::move(row));
  }
  base::Json out = base::Json::Object();
  out.Set("prompts", std::move(list));
  return out;
}

// "prompts/get": the prompt's text, or the message of its -32602 error.
base::Result<base::Json> promptGet(const base::Json& params) {
  std::string name = mcp::ParamText(params, "name");
  base::Json args = mcp::ParamObject(params, "arguments");
  // Reads a string argument trimmed of spaces; a missing or non-string value gives "", and so does
  // "  ", which the required checks below treat as absent.
  auto arg = [&args](std::string_view key) -> std::string {
    return args[key].is_string() ? std::string(base::TrimSpace(args[key].string_value())) : std::string();
  };
  std::string text;
  if (name == "home_brief") {
    text =
        "Read tarvel://attention and tarvel://home, then give me a short brief of what matters at home right now: "
        "anything that needs me first, then the rest in a sentence or two.";
  } else if (name == "why") {
    std::string q = arg("question");
    if (q.empty()) return base::Error("question is required");
    text =
        "Answer from the home's own records (the timeline, the automations and their traces, the devices' causes), "
        "not guesses: " +
        q;
  } else if (name == "plan_scene") {
    std::string m = arg("moment");
    if (m.empty()) return base::Error("moment is required");
    text = "Look at the devices in the rooms involved and propose a scene for: " + m +
           ". List the devices and settings; do not save or run anything until I say so.";
  } else {
    return base::Error("no such prompt");
  }
  // The built text goes back as a single user message for the client to hand to its model.
  base::Json content = base::Json::Object();
  content.Set("type", "text");
  content.Set("text", std::move(text));
  base::Json msg = base::Json::Object();
  msg.Set("role", "user");
  msg.Set("content", std::move(content));
  base::Json messages = base::Json::Array();
  messages.Push(std::move(msg));
  base::Json out = base::Json::Object();
  out.Set("messages", std::move(messages));
  return out;
}

}  // namespace

base::Json mcpCallTool(Server& s, const base::Context& ctx, const auth::Principal& p, const std::string& name,
                       const base::Json& args) {
  ai::AISettings a = mcpAISettings(s);
  // Asks usableTools for this one name; the first tool it returns is the one run below.
  UsableTools usable = usableTools(s, &p, a, {name});
  // Tools imported from remote MCP servers are not passed on.
  if (name.starts_with("mcp_") || usable.tools.empty()) {
    // Only a non-mcp_ name shows the first refusal note; mcp_ names and refusals without notes get
    // kNoTool.
    std::string message = !name.starts_with("mcp_") && !usable.notes.empty() ? usable.notes[0] : std::string(kNoTool);
    return toolError(s, p, name, std::move(message));
  }
  const AiTool& tool = usable.tools[0];
  AiCall call;
  call.server = &s;
  call.principal = p;
  call.lang = homeLang(s);
  call.settings = a;
  // The trail records the tool as used before it runs; the run may add done and pending entries,
  // read back after it.
  call.trail->add([&](ai::TrailLists& l) { l.used.push_back(tool.Name); });
  // A 60-second deadline derived from the request context bounds the run, and cancel releases it
  // as soon as the run returns.
  auto [toolCtx, cancel] = base::Context::WithTimeout(ctx, std::chrono::seconds(60));
  base::Result<base::Json> result = tool.Run(toolCtx, call, args.is_object() ? args : base::Json::Object());
  cancel();
  // A failed run becomes an isError result carrying its message, logged as failed.
  if (!result.ok()) return toolError(s, p, name, result.error().message());

  // Done entries go back with undoId and status only when set, and their texts, joined and cut to
  // 200, become the log note.
  const ai::TrailLists lists = call.trail->lists();
  base::Json outcome = base::Json::Object();
  outcome.Set("result", std::move(*result));
  std::vector<std::string> doneTexts;
  if (!lists.done.empty()) {
    base::Json done = base::Json::Array();
    for (const ai::Done& d : lists.done) {
      base::Json item = base::Json::Object();
      item.Set("text", d.Text);
      if (!d.UndoID.empty()) item.Set("undoId", d.UndoID);
      if (!d.Status.empty()) item.Set("status", d.Status);
      done.Push(std::move(item));
      doneTexts.push_back(d.Text);
    }
    outcome.Set("done", std::move(done));
  }
  std::string note = ai::cutText(joined(doneTexts, "; "), 200);
  // Each pending change is held in the shared state under its id, with the caller's name, one
  // shared timestamp and the principal; the reply lists their texts and the log note is replaced
  // by them.
  if (!lists.pending.empty()) {
    std::vector<std::string> texts;
    const base::Clock::TimePoint now = heldNow(s);
    for (const ai::Pending& pd : lists.pending) {
      s.mcp().hold({pd.ID, pd.Text, p.Name, now, p});
      texts.push_back(pd.Text);
    }
    base::Json waiting = base::Json::Array();
    for (const std::string& t : texts) waiting.Push(t);
    outcome.Set("waiting_for_owner", std::move(waiting));
    outcome.Set("note", std::string(kWaitingNote));
    // The notice runs in its own task, so this reply does not wait for it to be sent.
    tellOwner(s, p.Name, texts);
    note = "waiting: " + joined(texts, "; ");
  }
  logCall(s, p, name, true, std::move(note));

  base::Json out = base::Json::Object();
  // The outcome goes out twice: serialized as text content, "{}" if serializing fails, and as
  // structuredContent.
  out.Set("content", textContent(base::ToJson(outcome).value_or("{}")));
  out.Set("structuredContent", std::move(outcome));
  return out;
}

std::optional<mcp::RpcReply> mcpHandle(Server& s, const base::Context& ctx, const auth::Principal& p,
                                       base::ResponseWriter& w, const mcp::RpcRequest& req) {
  // A request without id is a notification: no method runs and nothing is answered.
  if (!req.id) return std::nullopt;
  // Result and error start empty; every branch below fills exactly one of them.
  mcp::RpcReply reply{*req.id, std::nullopt, std::nullopt};
  const std::string& m = req.method;
  auto fail = [&reply](int code, std::string message) { reply.error = mcp::RpcError{code, std::move(message)}; };
  if (m == "ping") {
    reply.result = base::Json::Object();
  } else if (m == "initialize") {
    reply.result = initializeResult(s, req.params, w);
  } else if (m == "tools/list") {
    reply.result = toolsList(s, p);
  } else if (m == "tools/call") {
    // tools/call never sets a JSON-RPC error: tool failures come back inside the result as
    // isError.
    reply.result =
        mcpCallTool(s, ctx, p, mcp::ParamText(req.params, "name"), mcp::ParamObject(req.params, "arguments"));
  } else if (m == "resources/list") {
    reply.result = resourcesList();
  } else if (m == "resources/read") {
    base::Result<base::Json> r = readResource(s, ctx, p, mcp::ParamText(req.params, "uri"));
    // Every read failure, including a stopped service or a failing route, maps to the
    // resource-not-found code.
    if (r.ok()) reply.result = std::move(*r);
    else fail(mcp::kResourceNotFound, r.error().message());
  } else if (m == "prompts/list") {
    reply.result = promptsList();
  } else if (m == "prompts/get") {
    base::Result<base::Json> r = promptGet(req.params);
    // An unknown prompt and a missing argument both map to invalid params.
    if (r.ok()) reply.result = std::move(*r);
    else fail(mcp::kInvalidParams, r.error().message());
  } else {
    fail(mcp::kMethodNotFound, "unknown method " + m);
  }
  return reply;
}

}  // namespace tarvel::api
