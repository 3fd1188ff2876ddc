// The Plugin API gateway (pluginapi.h): its two routes, the session check that replaces
// the route guard, the dispatcher with its fixed order of checks, the operation error
// and its status table, and the handler table. The call route runs on the network
// thread that read the request: it answers refusals and reads (handler.h) there and
// hands only blocking operations to the worker pool.
#include <arpa/inet.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "api/assistant.h"
#include "api/pluginapi/plugin_host.h"
#include "api/pluginapi/plugin_ops.h"
#include "api/pluginapi/pluginapi.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/blocking.h"
#include "base/gofmt.h"
#include "base/text.h"
#include "plugins/ops.h"
#include "plugins/signature.h"

namespace tarvel::api {

namespace {

// The cause under every operation error: it marks the error as one and keeps its
// message apart from its code.
constexpr const char kOpErrorMark[] = "plugin_op_error";

constexpr std::size_t kCallBodyMax = 262144;
constexpr std::chrono::seconds kCallDeadline{30};
constexpr std::chrono::seconds kBudgetWarnEvery{60};

// The registrars of the handler table, in their order (a later name replaces an earlier
// one): worldOps, actionOps, platformOps, contextOps, networkOps, backupTargetOps,
// infraOps, aiOfferOps, backupOps, whatIfOps, overlayOps, templateOps, developerOps,
// conditionOps, actionOfferOps, homeOps, firstPartyOps. Those this hub does not have yet
// are left out, and their operations answer as unknown ones.
constexpr void (*kRegistrars[])(Server&, OpTable&) = {
    worldOps,
    actionOps,
    platformOps,
    contextOps,
    backupTargetOps,
    aiOfferOps,
    backupOps,
    whatIfOps,
    overlayOps,
    templateOps,
    developerOps,
    conditionOps,
    actionOfferOps,
    homeOps,
    firstPartyOps,
    networkOps,
    infraOps,
};

// When each plugin was last told in its log that its call budget ran out; process-wide,
// entries are never removed.
class BudgetWarnings {
 public:
  // True (and noted) when the plugin was not warned within the last minute.
  bool Due(const std::string& id) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mu_);
    auto [it, fresh] = last_.emplace(id, now);
    if (!fresh && now - it->second <= kBudgetWarnEvery) return false;
    it->second = now;
    return true;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::chrono::steady_clock::time_point> last_;  // guarded by mu_
};

BudgetWarnings& budgetWarnings() {
  static BudgetWarnings* const w = new BudgetWarnings();
  return *w;
}

// Whether the peer of "ip:port" (or "[ip]:port") is a loopback address.
bool fromLoopback(std::string_view addr) {
  std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  char text[INET6_ADDRSTRLEN];
  if (host.size() >= sizeof text) return false;
  host.copy(text, host.size());
  text[host.size()] = '\0';
  unsigned char a[16];
  if (::inet_pton(AF_INET, text, a) == 1) return a[0] == 127;
  if (::inet_pton(AF_INET6, text, a) != 1) return false;
  static const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const unsigned char kMapped4[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(a, a + 16, kLoopback6)) return true;
  return std::equal(a, a + 12, kMapped4) && a[12] == 127;
}

// The first value of a header field, as a view into the request ("" when absent).
std::string_view headerValue(const base::Request& req, std::string_view name) {
  for (const auto& [key, value] : req.headers.fields())
    if (base::AsciiEqualFold(key, name)) return value;
  return {};
}

// The running plugin that calls, or null after answering the refusal. Reads memory
// only, and allocates nothing but a refusal's reply.
plugins::SessionPtr pluginSession(Server& s, base::ResponseWriter& w, const base::Request& req) {
  if (s.Plugins == nullptr) {
    writeError(w, 503, "unavailable", "the plugin runtime is not running");
    return nullptr;
  }
  if (!fromLoopback(req.remote_addr) || !headerValue(req, "X-Forwarded-For").empty()) {
    writeError(w, 403, "forbidden", "the Plugin API is only reachable from this machine");
    return nullptr;
  }
  std::string_view token = headerValue(req, "Authorization");
  if (token.starts_with("Bearer ")) token.remove_prefix(7);
  plugins::SessionPtr session = s.Plugins->Authenticate(token);
  if (session == nullptr) writeError(w, 401, "unauthenticated", "not a running plugin");
  return session;
}

// The session the call route's check found, kept on the request for the call itself.
const base::RequestKey<plugins::SessionPtr> kCallSession{"plugin session"};

// What the gateway's checks admitted: the operation's entry in the table, and whether
// and since when the call is timed.
struct Admitted {
  const Op* op = nullptr;
  std::chrono::steady_clock::time_point start;
  bool timed = false;
};

void recordTime(std::string_view op, const Admitted& a) {
  if (!a.timed) return;
  const auto took = std::chrono::steady_clock::now() - a.start;
  if (a.op->timing != nullptr) {
    a.op->timing->Record(took);
  } else {
    perfRing().Record(op, took);
  }
}

// The gateway's checks in their order (pluginCall). Every way out after the operation
// was found is timed, refusals too, but for the two operations that wait.
base::Result<Admitted> admit(Server& s, const plugins::SessionPtr& session, std::string_view op,
                             std::string_view correlation) {
  plugins::Manager& m = *s.Plugins;
  const std::string& id = session->ID();
  const OpTable& table = handlers(s);
  auto entry = table.find(op);
  const plugins::OpSpec* spec = entry == table.end()           ? nullptr
                                : entry->second.spec != nullptr ? entry->second.spec
                                                                : plugins::opCatalog().Find(op);
  if (spec == nullptr || (spec->FirstParty && session->Tier() != plugins::kTierOfficial))
    return opErr("not_found",
                 fmt::format("operation {} does not exist in Plugin API {}", base::QuoteCut(op), kPluginAPIVersion));
  Admitted a{&entry->second, std::chrono::steady_clock::now(), op != "inbox.poll" && op != "fp.wait"};
  auto refuse = [&](base::Error e) {
    recordTime(op, a);
    return e;
  };

  if (op != "inbox.poll" && op != "inbox.reply" && !session->AllowCall()) {
    const std::int64_t limit = session->CallLimit();
    session->Metric([](plugins::Metrics& x) { x.RateLimited++; });
    if (budgetWarnings().Due(id))
      m.Log(id, session->Version(), "warn",
            fmt::format("over its call limit ({} a minute): calls are refused with rate_limited until the budget "
                        "refills",
                        limit),
            op, correlation);
    return refuse(opErr("rate_limited", fmt::format("too many calls (limit {} a minute): slow down", limit)));
  }
  if (op == "net.fetch" && !session->Can("network.outbound") && !session->Can("network.lan")) {
    session->Metric([](plugins::Metrics& x) { x.Denied++; });
    return refuse(opErr("not_permitted", "net.fetch needs network.outbound (Internet) or network.lan (home network)"));
  }
  if (!spec->Permission.empty() && !session->Can(spec->Permission)) {
    session->Metric([](plugins::Metrics& x) { x.Denied++; });
    m.Log(id, session->Version(), "warn", fmt::format("denied: {} needs {}", op, spec->Permission), op, correlation);
    return refuse(opErr("not_permitted", fmt::format("{} needs the {} permission", op, spec->Permission)));
  }
  return a;
}

// Runs an admitted operation (run calls its handler or its writer): a crash becomes
// "failed" "the operation failed inside Tarvel"; the call is counted in the plugin's
// metrics and a failure (but inbox.poll's) written to its log. A writer's kWouldBlock
// passes back uncounted when mayDefer, for the caller to run the handler instead.
template <typename Run>
base::Status runAdmitted(Server& s, const plugins::SessionPtr& session, std::string_view op,
                         std::string_view correlation, bool mayDefer, Run&& run) {
  plugins::Manager& m = *s.Plugins;
  const std::string& id = session->ID();
  const base::Time started = base::Time::Now();
  base::Status out = base::Ok();
  std::string crash;
  try {
    out = run();
  } catch (const std::exception& e) {
    crash = e.what();
  } catch (...) {
    crash = "unknown exception";
  }
  if (!crash.empty()) {
    s.log.Error("plugin operation panicked", {{"plugin", id}, {"op", op}, {"panic", crash}});
    out = opErr("failed", "the operation failed inside Tarvel");
  } else if (mayDefer && !out.ok() && out.error().code() == kWouldBlock) {
    return out;
  }
  const bool failed = !out.ok();
  session->Metric([&](plugins::Metrics& x) {
    x.APICalls++;
    x.ByOp[std::string(op)]++;
    x.LastCall = started;
    if (failed) x.APIErrors++;
  });
  if (failed && op != "inbox.poll") {
    std::optional<OpError> e = asOpError(out.error());
    std::string text = e ? fmt::format("{}: {}: {}", op, e->Code, e->Message) : fmt::format("{}: {}", op, out.error().message());
    m.Log(id, session->Version(), "warn", text, op, correlation);
  }
  return out;
}

// An admitted operation through its handler.
base::Result<base::Json> runHandler(Server& s, const base::Context& ctx, const plugins::SessionPtr& session,
                                    std::string_view op, const base::Json& args, std::string_view correlation,
                                    const Admitted& a) {
  base::Json result;
  base::Status st = runAdmitted(s, session, op, correlation, false, [&]() -> base::Status {
    base::Result<base::Json> got = (*a.op)(ctx, *session, args);
    if (!got.ok()) return std::move(got).error();
    result = std::move(got).value();
    return base::Ok();
  });
  if (!st.ok()) return std::move(st).error();
  return result;
}

// The context of a call from its start: a blocking operation's ends at the call's
// deadline, 30 s on; a read's (and inbox.poll's, which waits as long as it allows) is
// ctx itself.
std::pair<base::Context, std::function<void()>> callContext(const base::Context& ctx, std::string_view op,
                                                            const Op* entry) {
  if (op == "inbox.poll" || (entry != nullptr && entry->read())) return {ctx, nullptr};
  return base::Context::WithDeadline(ctx, std::chrono::steady_clock::now() + kCallDeadline);
}

CallAnswer answerOf(base::Result<base::Json> out) {
  CallAnswer answer;
  if (out.ok()) {
    answer.Result = std::move(out).value();
  } else if (std::optional<OpError> op = asOpError(out.error())) {
    answer.Status = opErrorStatus(op->Code);
    answer.Code = std::move(op->Code);
    answer.Message = std::move(op->Message);
  } else {
    answer.Status = 500;
    answer.Code = "failed";
    answer.Message = out.error().message();
  }
  return answer;
}

void writeAnswer(base::ResponseWriter& w, const CallAnswer& answer) {
  if (!answer.ok()) {
    writeError(w, answer.Status, answer.Code, answer.Message);
    return;
  }
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Key("result");
    jw.Value(answer.Result);
    jw.EndObject();
  });
}

// Makes the call and writes its reply.
void writeCall(Server& s, base::ResponseWriter& w, base::Request& req, const plugins::SessionPtr& session,
               CallRequest call) {
  writeAnswer(w, answerCall(s, req.ctx, session, std::move(call)));
}

// A read, on the thread that read the request: through its writer into the reply when
// it has one, else through its handler. False, with nothing written or counted, when the
// writer cannot answer without waiting.
bool answerRead(Server& s, base::ResponseWriter& w, base::Request& req, const plugins::SessionPtr& session,
                const CallRequest& call, const Admitted& a) {
  base::NonBlockingScope reading;
  if (!a.op->write) {
    base::Result<base::Json> out = runHandler(s, req.ctx, session, call.Op, call.Args, call.Correlation, a);
    recordTime(call.Op, a);
    writeAnswer(w, answerOf(std::move(out)));
    return true;
  }
  base::JsonWriter jw(base::JsonWriteOptions{0, false, false});
  base::Status st = runAdmitted(s, session, call.Op, call.Correlation, true, [&]() -> base::Status {
    jw.BeginObject();
    jw.Key("result");
    RETURN_IF_ERROR(a.op->write(*session, call.Args, jw));
    jw.EndObject();
    return base::Ok();
  });
  if (!st.ok() && st.error().code() == kWouldBlock) return false;
  recordTime(call.Op, a);
  if (!st.ok()) {
    writeAnswer(w, answerOf(std::move(st).error()));
    return true;
  }
  base::Result<std::string> doc = jw.Finish();
  if (!doc.ok()) {
    writeError(w, 500, "internal", "internal error");
    return true;
  }
  writeJSONText(w, 200, *doc);
  return true;
}

// How the rest of a call that may block runs: on a worker thread, its body already read.
constexpr base::ProceedOptions kBlockingStage{.body_limit = kCallBodyMax + 1, .blocking = true};

void pluginAPICall(Server& s, base::ResponseWriter& w, base::Request& req) {
  const plugins::SessionPtr* checked = req.Value(kCallSession);
  plugins::SessionPtr session = checked != nullptr ? *checked : pluginSession(s, w, req);
  if (session == nullptr) return;
  auto body = req.ReadBody(kCallBodyMax + 1);
  base::Result<CallRequest> call = base::Error("");
  if (body.ok() && body->size() <= kCallBodyMax) call = decodeCallRequest(*body);
  if (!call.ok()) {
    writeError(w, 400, "bad_request", std::string(kBadCallRequest));
    return;
  }
  if (call->Op == "inbox.poll") {
    w.Proceed(req, kBlockingStage,
              [&s, session, poll = std::move(call).value()](base::ResponseWriter& pw, base::Request& preq) {
                auto answer = [&s, &preq, session, poll](base::ResponseWriter& hw) mutable {
                  writeCall(s, hw, preq, session, std::move(poll));
                };
                // A process plugin with nothing queued: the reply waits for a message holding no
                // thread, and the call is made once it comes.
                if (!waitForMessages(session, pw, preq, answer)) answer(pw);
              });
    return;
  }
  base::Result<Admitted> admitted = admit(s, session, call->Op, call->Correlation);
  if (!admitted.ok()) {
    writeAnswer(w, answerOf(std::move(admitted).error()));
    return;
  }
  if (call->Args.is_null()) call->Args = base::Json::Object();
  if (admitted->op->read() && answerRead(s, w, req, session, *call, *admitted)) return;
  w.Proceed(req, kBlockingStage,
            [&s, session, a = *admitted, c = std::move(call).value()](base::ResponseWriter& bw, base::Request& breq) {
              auto [ctx, release] = callContext(breq.ctx, c.Op, a.op);
              base::Result<base::Json> out = runHandler(s, ctx, session, c.Op, c.Args, c.Correlation, a);
              if (release) release();
              recordTime(c.Op, a);
              writeAnswer(bw, answerOf(std::move(out)));
            });
}

void pluginAPIInfo(Server& s, base::ResponseWriter& w, base::Request& req) {
  plugins::SessionPtr session = pluginSession(s, w, req);
  if (session == nullptr) return;
  const std::map<std::string, base::Json> settings = session->Settings();
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("pluginApi", kPluginAPIVersion);
    jw.Field("id", session->ID());
    jw.Field("version", session->Version());
    jw.Field("tier", session->Tier());
    jw.Key("granted");
    jw.BeginArray();
    for (const auto* list : {&session->Manifest().Permissions.Required, &session->Manifest().Permissions.Optional})
      for (const std::string& perm : *list)
        if (session->Can(perm)) jw.String(perm);
    jw.EndArray();
    jw.Field("settings", settings);
    jw.EndObject();
  });
}

}  // namespace

base::Error opErr(std::string_view code, std::string message) {
  return base::Error::Code(kOpErrorMark, std::move(message)).Wrap(code).WithCode(std::string(code));
}

std::optional<OpError> asOpError(const base::Error& e) {
  for (const base::Error* at = &e; at != nullptr; at = at->cause())
    if (const base::Error* mark = at->cause(); mark != nullptr && mark->code() == kOpErrorMark && mark->cause() == nullptr)
      return OpError{at->code(), mark->message()};
  return std::nullopt;
}

int opErrorStatus(std::string_view code) {
  static const std::map<std::string_view, int> kStatus = {
      {"not_permitted", 403}, {"rate_limited", 429}, {"bad_request", 400}, {"not_found", 404},
      {"unavailable", 503},   {"refused", 409},      {"flag", 403},        {"quota", 413},
      {"busy", 429},          {"not_set_up", 409},   {"no_host_actions", 501}, {"real_home", 403},
  };
  auto it = kStatus.find(code);
  return it == kStatus.end() ? 500 : it->second;
}

void jsonFields(base::JsonRecord& r, LatencyRow& x) {
  r.Name("api.LatencyRow")
      .Field("op", x.Op)
      .Field("count", x.Count)
      .Field("p50Ms", x.P50Ms)
      .Field("p95Ms", x.P95Ms)
      .Field("p99Ms", x.P99Ms, base::kJsonOmitEmpty);
}

void OpSamples::Record(std::chrono::nanoseconds took) {
  const double ms = static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()) / 1000.0;
  const std::uint64_t n = count.fetch_add(1, std::memory_order_relaxed);
  samples[n % kSlots].store(ms, std::memory_order_relaxed);
}

OpSamples& PerfRing::Of(std::string_view op) {
  if (OpSamples* r = find(op)) return *r;
  std::unique_lock<std::shared_mutex> lock(mu_);
  auto it = rings_.find(op);
  if (it == rings_.end()) it = rings_.emplace(std::string(op), std::make_unique<OpSamples>()).first;
  return *it->second;
}

OpSamples* PerfRing::find(std::string_view op) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  auto it = rings_.find(op);
  return it == rings_.end() ? nullptr : it->second.get();
}

std::vector<LatencyRow> PerfRing::Summary() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  std::vector<LatencyRow> out;
  for (const auto& [op, ring] : rings_) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(ring->count.load(), kSlots));
    if (n == 0) continue;
    std::vector<double> s(n);
    for (std::size_t i = 0; i < n; ++i) s[i] = ring->samples[i].load(std::memory_order_relaxed);
    std::sort(s.begin(), s.end());
    auto at = [&](double p) { return s[std::min(static_cast<std::size_t>(p * static_cast<double>(n)), n - 1)]; };
    LatencyRow row;
    row.Op = op;
    row.Count = static_cast<std::int64_t>(n);
    row.P50Ms = at(0.5);
    row.P95Ms = at(0.95);
    if (n >= 100) row.P99Ms = at(0.99);
    out.push_back(std::move(row));
  }
  return out;
}

PerfRing& perfRing() {
  static PerfRing* const ring = new PerfRing();
  return *ring;
}

void writePluginAnswerError(base::ResponseWriter& w, const base::Error& e) {
  const std::string text = e.message();
  if (text.find("did not answer in time") != std::string::npos) {
    writeError(w, 504, "timed_out", text);
    return;
  }
  std::string_view rest = text;
  std::string_view code;
  for (;;) {
    const std::size_t sep = rest.find(": ");
    if (sep == std::string_view::npos) break;
    const std::string_view head = rest.substr(0, sep);
    if (opErrorStatus(head) == 500) break;
    code = head;
    rest = rest.substr(sep + 2);
  }
  if (code.empty()) {
    writeError(w, 502, "failed", text);
    return;
  }
  writeError(w, opErrorStatus(code), code, rest);
}

const OpTable& handlers(Server& s) {
  PluginHost& host = *s.pluginHost;
  std::call_once(host.handlersOnce, [&] {
    auto table = std::make_unique<OpTable>();
    for (auto registrar : kRegistrars) registrar(s, *table);
    for (auto& [name, op] : *table) {
      op.spec = plugins::opCatalog().Find(name);
      op.timing = &perfRing().Of(name);
    }
    host.handlers = std::move(table);
  });
  return *host.handlers;
}

void jsonFields(base::JsonRecord& r, CallRequest& x) {
  r.Name("api.CallRequest").Field("op", x.Op).Field("args", x.Args).Field("correlation", x.Correlation);
}

namespace {

bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The quick reading of a request in its usual shape, which builds no JSON tree but for
// the args object: one object whose members are op, args and correlation only (keys in
// any case of ASCII letters), op and correlation plain texts of printable ASCII without
// escapes, args an object. Anything else (also every malformed request) is left to the
// record reader, which decides it: none then.
std::optional<CallRequest> quickCallRequest(std::string_view b) {
  std::size_t i = 0;
  auto space = [&] {
    while (i < b.size() && jsonSpace(b[i])) i++;
  };
  // A plain text at i (which is '"'), without its quotes.
  auto plain = [&]() -> std::optional<std::string_view> {
    const std::size_t from = ++i;
    for (; i < b.size(); i++) {
      const unsigned char c = static_cast<unsigned char>(b[i]);
      if (c == '"') return b.substr(from, i++ - from);
      if (c == '\\' || c < 0x20 || c > 0x7e) return std::nullopt;
    }
    return std::nullopt;
  };
  // The end of the object at i (which is '{'), nested at most 64 deep; none when cut.
  auto objectEnd = [&]() -> std::optional<std::size_t> {
    int depth = 0;
    for (std::size_t at = i; at < b.size(); at++) {
      const char c = b[at];
      if (c == '"') {
        for (at++; at < b.size() && b[at] != '"'; at++)
          if (b[at] == '\\') at++;
        if (at >= b.size()) return std::nullopt;
      } else if (c == '{' || c == '[') {
        if (++depth > 64) return std::nullopt;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return at + 1;
      }
    }
    return std::nullopt;
  };
  CallRequest call;
  space();
  if (i >= b.size() || b[i] != '{') return std::nullopt;
  i++;
  for (;;) {
    space();
    if (i >= b.size() || b[i] != '"') return std::nullopt;
    std::optional<std::string_view> key = plain();
    if (!key) return std::nullopt;
    space();
    if (i >= b.size() || b[i] != ':') return std::nullopt;
    i++;
    space();
    if (i >= b.size()) return std::nullopt;
    if (base::AsciiEqualFold(*key, "args")) {
      if (b[i] != '{') return std::nullopt;
      std::optional<std::size_t> end = objectEnd();
      if (!end) return std::nullopt;
      base::Result<base::Json> args = base::ParseJson(b.substr(i, *end - i));
      if (!args.ok()) return std::nullopt;
      call.Args = std::move(args).value();
      i = *end;
    } else {
      const bool op = base::AsciiEqualFold(*key, "op");
      if ((!op && !base::AsciiEqualFold(*key, "correlation")) || b[i] != '"') return std::nullopt;
      std::optional<std::string_view> text = plain();
      if (!text) return std::nullopt;
      (op ? call.Op : call.Correlation).assign(*text);
    }
    space();
    if (i < b.size() && b[i] == ',') {
      i++;
      continue;
    }
    if (i < b.size() && b[i] == '}') break;
    return std::nullopt;
  }
  if (call.Op.empty()) return std::nullopt;
  return call;
}

}  // namespace

base::Result<CallRequest> decodeCallRequest(std::string_view bytes) {
  if (std::optional<CallRequest> quick = quickCallRequest(bytes)) return std::move(*quick);
  CallRequest call;
  if (!base::DecodeJson(bytes, call, {.strict = false, .first_value_only = true}).ok() || call.Op.empty() ||
      !(call.Args.is_null() || call.Args.is_object()))
    return opErr("bad_request", std::string(kBadCallRequest));
  return call;
}

base::Error wouldBlock() { return base::Error::Code(std::string(kWouldBlock), "the read has to wait"); }

CallAnswer answerCall(Server& s, const base::Context& ctx, const plugins::SessionPtr& session, CallRequest call) {
  const OpTable& table = handlers(s);
  auto entry = table.find(call.Op);
  auto [opCtx, release] = callContext(ctx, call.Op, entry == table.end() ? nullptr : &entry->second);
  base::Result<base::Json> out = pluginCall(s, opCtx, session, call.Op, std::move(call.Args), call.Correlation);
  if (release) release();
  return answerOf(std::move(out));
}

base::Result<base::Json> pluginCall(Server& s, const base::Context& ctx, const plugins::SessionPtr& session,
                                    std::string_view op, base::Json args, std::string_view correlation) {
  TRY(Admitted a, admit(s, session, op, correlation));
  if (args.is_null()) args = base::Json::Object();
  base::Result<base::Json> out = runHandler(s, ctx, session, op, args, correlation, a);
  recordTime(op, a);
  return out;
}

std::string textArg(const base::Json& args, std::string_view key) {
  const base::Json* v = args.Find(key);
  if (v == nullptr || !v->is_string()) return "";
  return std::string(base::TrimSpace(v->string_value()));
}

std::optional<double> numberArg(const base::Json& args, std::string_view key) {
  const base::Json* v = args.Find(key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number()) return v->Double();
  if (!v->is_string()) return std::nullopt;
  std::string text(base::TrimSpace(v->string_value()));
  // The number the text begins with: a sign, digits and a fraction.
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) i++;
  const std::size_t digits = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') i++;
  if (i < text.size() && text[i] == '.') {
    i++;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') i++;
  }
  if (i == digits || (i == digits + 1 && text[digits] == '.')) return std::nullopt;
  return std::strtod(text.substr(0, i).c_str(), nullptr);
}

void routePluginAPI(Router& r, Server& s) {
  // The session check stands where the route guard would: a caller it refuses is
  // answered before any of the body is read.
  // The call itself runs where the request was read, once its body is in: reads and
  // refusals are answered there, and blocking operations go on to the worker pool.
  r.Handle("POST /plugin-api/v1/call",
           base::Guarded(
               [&s](base::ResponseWriter& w, base::Request& req) {
                 plugins::SessionPtr session = pluginSession(s, w, req);
                 if (session == nullptr) return false;
                 req.SetValue(kCallSession, std::move(session));
                 return true;
               },
                         [&s](base::ResponseWriter& w, base::Request& req) { pluginAPICall(s, w, req); }),
           {.body_limit = kCallBodyMax + 1, .blocking = false});
  r.Handle("GET /plugin-api/v1/info", [&s](base::ResponseWriter& w, base::Request& req) { pluginAPIInfo(s, w, req); },
           {.blocking = false});
}

}  // namespace tarvel::api
