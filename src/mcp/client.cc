/*
 * Talks to MCP servers as a JSON-RPC 2.0 client over HTTP POST. Exchange builds one request,
 * streams the reply through HttpClient::DoStream and pulls the answer out of either a plain JSON
 * body or a text/event-stream, capping how much it keeps; the session string passed by reference
 * is updated from each reply's Mcp-Session-Id header and sent back on the next call. Connect
 * chains initialize, the initialized notification and tools/list on one session. Probe,
 * ProbePorts, ToolName and HostPort are stand-alone helpers for finding endpoints and naming
 * tools.
 */
#include "mcp/client.h"

#include <algorithm>
#include <charconv>

#include "base/http.h"
#include "base/text.h"

namespace tarvel::mcp {

namespace {

// The first 300 bytes of a failing reply go into its error text; kProbeBody is the read limit
// Probe hands to DoLimited.
constexpr std::size_t kErrorBody = 300;
constexpr std::size_t kProbeBody = 64 << 10;

struct AnswerError {
  int Code = 0;
  std::string Message;
};
void jsonFields(base::JsonRecord& r, AnswerError& e) {
  r.Name("mcp.answerError").Field("code", e.Code).Field("message", e.Message);
}

// A reply may carry a result, an error or neither; Exchange turns an error into its message and a
// missing result into null Json.
struct Answer {
  std::optional<base::Json> Result;
  std::optional<AnswerError> Error;
};
void jsonFields(base::JsonRecord& r, Answer& a) {
  r.Name("mcp.answer").Field("result", a.Result).Field("error", a.Error);
}

struct ToolList {
  std::vector<RemoteTool> Tools;
};
void jsonFields(base::JsonRecord& r, ToolList& l) { r.Name("mcp.toolList").Field("tools", l.Tools); }

// ASCII only: any other byte, each byte of a multi-byte UTF-8 character included, counts as a
// separator.
bool wordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Each run of non-word bytes becomes one underscore, and existing underscores stay: "a.b -c" gives
// "a_b_c", "x__y" stays "x__y".
std::string squash(std::string_view s) {
  std::string out;
  bool run = false;
  for (char c : s) {
    if (wordChar(c)) {
      out += c;
      run = false;
    } else if (!run) {
      out += '_';
      run = true;
    }
  }
  return out;
}

// What one streamed reply left: the head's status, type and session, and the answer text.
struct Reply {
  int status = 0;
  std::string statusText, type, session, body;
  bool found = false;  // an event line with an id was met
};

// The answer line of an event stream in buf from offset `from`: complete lines only.
// Returns true once found; `from` moves past the lines read.
bool scanEvents(Reply& r, std::size_t& from, bool final) {
  // For the body "event: message\ndata: {\"id\":1,...}\n" the first line is skipped and from moves
  // past it, then the second matches. With final false, a line with no newline yet is left for the
  // next chunk, from still at its start so it is scanned again whole.
  while (true) {
    std::size_t nl = r.body.find('\n', from);
    if (nl == std::string::npos && !final) return false;
    std::string_view line = std::string_view(r.body).substr(from, nl == std::string::npos ? std::string::npos : nl - from);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The first data line that mentions "id" anywhere is taken as the answer; replacing body with
    // it discards the rest of the stream.
    if (line.starts_with("data:") && line.substr(5).find("\"id\"") != std::string_view::npos) {
      r.body = std::string(base::TrimSpace(line.substr(5)));
      r.found = true;
      return true;
    }
    if (nl == std::string::npos) return false;
    from = nl + 1;
  }
}

}  // namespace

void jsonFields(base::JsonRecord& r, ToolAnnotations& a) {
  r.Name("mcp.annotations").Field("readOnlyHint", a.ReadOnlyHint, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, RemoteTool& t) {
  r.Name("mcp.remoteTool")
      .Field("name", t.Name)
      .Field("description", t.Description, base::kJsonOmitEmpty)
      .Field("inputSchema", t.InputSchema, base::kJsonOmitEmpty)
      .Field("annotations", t.Annotations);
}

base::Result<base::Json> Exchange(base::HttpClient& client, const base::Context& ctx, const Endpoint& at,
                                  std::string& session, std::string_view method,
                                  const std::optional<base::Json>& params, bool notification) {
  base::Json msg = base::Json::Object();
  msg.Set("jsonrpc", "2.0");
  msg.Set("method", std::string(method));
  if (params) msg.Set("params", *params);
  // Each Exchange sends one request and reads one reply, so a fixed id of 1 is used; a
  // notification carries none.
  if (!notification) msg.Set("id", 1);
  base::HttpRequest req;
  req.method = "POST";
  req.url = at.URL;
  TRY(req.body, base::ToJson(msg));
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Accept", "application/json, text/event-stream");
  req.headers.Set("MCP-Protocol-Version", kClientProtocol);
  if (!at.Token.empty()) req.headers.Set("Authorization", "Bearer " + at.Token);
  for (const auto& [name, value] : at.Headers) req.headers.Set(name, value);
  // The session header goes out only once a server has issued one.
  if (!session.empty()) req.headers.Set("Mcp-Session-Id", session);

  Reply r;
  bool events = false, ok = false, enough = false;
  std::size_t scanned = 0;
  base::Status st = client.DoStream(
      ctx, req,
      [&](const base::HttpResponse& head) {
        r.status = head.status;
        r.statusText = head.status_text;
        r.type = head.headers.Get("Content-Type");
        r.session = head.headers.Get("Mcp-Session-Id");
        ok = r.status >= 200 && r.status < 300;
        events = ok && r.type.starts_with("text/event-stream");
        // For a notification, failing right after the head stops the transfer without reading a
        // body; `enough` marks such a stop as wanted so it is not reported as an error.
        if (notification) {
          enough = true;
          return base::Status(base::Error("enough"));
        }
        return base::Ok();
      },
      [&](std::string_view chunk) -> base::Status {
        // Only what fits under the cap is appended: with the 300-byte cap, 250 bytes kept and a
        // 100-byte chunk, 50 bytes are added and the transfer is stopped.
        const std::size_t most = ok ? kMaxAnswer : kErrorBody;
        r.body.append(chunk.substr(0, most - std::min(most, r.body.size())));
        if ((events && scanEvents(r, scanned, false)) || r.body.size() >= most) {
          enough = true;
          return base::Error("enough");
        }
        return base::Ok();
      });
  if (!st.ok() && !enough) return st.error();
  // The session is taken even from a failing reply and left unchanged when the reply names none.
  if (!r.session.empty()) session = r.session;
  if (notification) return base::Json();
  if (!ok) {
    // The status line's code and reason ("401 Unauthorized").
    std::string line = std::to_string(r.status);
    std::string_view reason = r.statusText;
    // Code 401 with status text "401 Unauthorized" gives "401 Unauthorized: <body>"; with an empty
    // text base::StatusText supplies the reason.
    if (reason.starts_with(line)) reason = base::TrimSpace(reason.substr(line.size()));
    if (reason.empty()) reason = base::StatusText(r.status);
    if (!reason.empty()) line += " " + std::string(reason);
    return base::Error(line + ": " + std::string(base::TrimSpace(r.body)));
  }
  // The stream ended without a matching line; the final scan also looks at a last line that has no
  // newline.
  if (events && !r.found) {
    if (!scanEvents(r, scanned, true)) return base::Error("not an MCP answer");
  }
  Answer a;
  if (!base::DecodeJson(r.body, a, base::JsonDecodeOptions{.strict = false, .first_value_only = false}).ok())
    return base::Error("not an MCP answer");
  // Only the server's message is returned; its code is dropped.
  if (a.Error) return base::Error(a.Error->Message);
  return a.Result.value_or(base::Json());
}

base::Result<Connection> Connect(base::HttpClient& client, const base::Context& ctx, const Endpoint& at) {
  Connection c;
  base::Json init = base::Json::Object();
  init.Set("protocolVersion", std::string(kClientProtocol));
  init.Set("capabilities", base::Json::Object());
  base::Json info = base::Json::Object();
  info.Set("name", "Tarvel");
  info.Set("version", "1");
  init.Set("clientInfo", std::move(info));
  // The initialize result is not used, only the session it sets in c.Session; a failing
  // initialized notification is ignored.
  TRY(base::Json ignored, Exchange(client, ctx, at, c.Session, "initialize", init, false));
  (void)ignored;
  (void)Exchange(client, ctx, at, c.Session, "notifications/initialized", std::nullopt, true);
  TRY(base::Json listed, Exchange(client, ctx, at, c.Session, "tools/list", base::Json::Object(), false));
  ToolList l;
  base::JsonDecoder d(base::JsonDecodeOptions{.strict = false});
  // A null result leaves the tool list empty instead of failing.
  if (!listed.is_null()) RETURN_IF_ERROR(d.Bind(listed, l));
  c.Tools = std::move(l.Tools);
  return c;
}

std::string_view ProbeBody() {
  return R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
         R"("capabilities":{},"clientInfo":{"name":"Tarvel","version":"1"}}})";
}

ProbeResult Probe(base::HttpClient& client, const base::Context& ctx, const std::string& url) {
  // The probe gets at most 3 seconds within ctx's own limits; cancel releases the timer once the
  // request is done.
  auto [c, cancel] = base::Context::WithTimeout(ctx, std::chrono::seconds(3));
  base::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.body = std::string(ProbeBody());
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Accept", "application/json, text/event-stream");
  base::Result<base::HttpResponse> r = base::DoLimited(client, c, req, kProbeBody);
  cancel();
  if (!r.ok()) return ProbeResult::None;
  // A 401 counts as needing a token only for URLs ending in "/mcp". Open needs a 200 whose body
  // contains both keys, found by text search, not by parsing.
  if (r->status == 401 && url.ends_with("/mcp")) return ProbeResult::NeedsToken;
  if (r->status == 200 && r->body.find("\"protocolVersion\"") != std::string::npos &&
      r->body.find("\"jsonrpc\"") != std::string::npos)
    return ProbeResult::Open;
  return ProbeResult::None;
}

std::vector<int> ProbePorts(const base::Json& network, int ingressPort) {
  std::vector<int> ports;
  if (network.is_object())
    for (const base::JsonMember& m : network.members()) {
      if (!m.key.ends_with("/tcp")) continue;
      std::string_view num = std::string_view(m.key).substr(0, m.key.find('/'));
      int port = 0;
      auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), port);
      // Skips keys whose port part is empty ("/tcp") or not wholly numeric ("http/tcp",
      // "80x/tcp").
      if (ec != std::errc() || end != num.data() + num.size() || num.empty()) continue;
      if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
    }
  std::sort(ports.begin(), ports.end());
  // The ingress port is appended after the sort, so it can sit out of order: keys "80/tcp",
  // "443/tcp" and "53/udp" with ingress 22 give [80, 443, 22]; ingress 443 adds nothing.
  if (ingressPort > 0 && std::find(ports.begin(), ports.end(), ingressPort) == ports.end())
    ports.push_back(ingressPort);
  return ports;
}

// Server "My Server!" with tool "get-weather": lowered and squashed to "my_server_", edge
// underscores trimmed to "my_server", giving "mcp_my_server_get_weather". The tool part is not
// lowercased, and a server with no word characters leaves "mcp__" before the tool.
std::string ToolName(std::string_view server, std::string_view tool) {
  std::string head = squash(base::ToLower(server));
  std::size_t b = head.find_first_not_of('_');
  head = b == std::string::npos ? std::string() : head.substr(b, head.find_last_not_of('_') - b + 1);
  std::string name = "mcp_" + head + "_" + squash(tool);
  if (name.size() > 64) name.resize(64);
  return name;
}

std::string HostPort(std::string_view host, int port) {
  std::string h(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return "http://" + h + ":" + std::to_string(port);
}

}  // namespace tarvel::mcp
