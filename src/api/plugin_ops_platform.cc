// Platform operations of the Plugin API: the plugin's private storage, its health
// report and log, and its inbox.
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>

#include "api/pluginapi.h"
#include "api/server.h"
#include "base/async.h"
#include "plugins/manager.h"

namespace tarvel::api {

namespace {

constexpr int kDefaultPollMax = 50;
constexpr std::chrono::seconds kProcessPollWait{25};

base::Json okResult() {
  base::Json j = base::Json::Object();
  j.Set("ok", true);
  return j;
}

// One waiting poll. Whichever of a message, the time-out and the client's going away
// comes first ends it (fired); the other two are cancelled then.
struct PollWait {
  plugins::SessionPtr session;
  std::shared_ptr<base::AsyncReply> hold;
  const base::Request* req = nullptr;  // valid until hold is finished
  std::function<void(base::ResponseWriter&)> answer;
  std::atomic<bool> fired{false};
  // Held while the three waits are set up, so that the end finds all their ids.
  std::mutex mu;
  std::function<void()> cancelTimer;               // guarded by mu
  std::uint64_t pushWait = 0;                      // guarded by mu
  std::optional<base::Context::CallbackId> gone;  // guarded by mu
};

void endPoll(const std::shared_ptr<PollWait>& p) {
  if (p->fired.exchange(true)) return;
  base::Post([p] {
    std::function<void()> cancelTimer;
    std::uint64_t pushWait = 0;
    std::optional<base::Context::CallbackId> gone;
    {
      std::lock_guard<std::mutex> lock(p->mu);
      cancelTimer = std::move(p->cancelTimer);
      pushWait = p->pushWait;
      gone = p->gone;
    }
    if (cancelTimer) cancelTimer();
    if (pushWait != 0) p->session->CancelOnMessage(pushWait);
    if (gone) p->req->ctx.RemoveCallback(*gone);
    if (!p->req->ctx.Done()) p->answer(*p->hold);
    p->answer = nullptr;
    p->hold->Finish();
  });
}
base::Result<base::Json> storageGet(const base::Context&, plugins::Session& session, const base::Json& args) {
  auto stored = session.Storage().Get(textArg(args, "key"));
  if (!stored.ok()) return opErr("failed", stored.error().message());
  base::Json value;
  if (stored->has_value()) {
    // Stored values are JSON by construction; one that no longer reads is answered null.
    if (auto parsed = base::ParseJson(**stored); parsed.ok()) value = std::move(parsed).value();
  }
  base::Json out = base::Json::Object();
  out.Set("value", std::move(value));
  return out;
}

base::Result<base::Json> storageSet(const base::Context&, plugins::Session& session, const base::Json& args) {
  base::JsonWriter w(base::JsonWriteOptions{.indent = 0, .escape_html = false, .final_newline = false});
  w.Value(args["value"]);
  base::Status st = session.Storage().Set(textArg(args, "key"), w.text());
  if (!st.ok()) {
    if (st.error().message() == "storage quota exceeded") return opErr("refused", st.error().message());
    return opErr("bad_request", st.error().message());
  }
  return okResult();
}

}  // namespace

bool waitForMessages(const plugins::SessionPtr& session, base::ResponseWriter& w, const base::Request& req,
                     std::function<void(base::ResponseWriter&)> answer) {
  if (session->Manifest().Runtime.Kind != "process" || session->HasMessages()) return false;
  auto p = std::make_shared<PollWait>();
  p->session = session;
  p->hold = w.Suspend();
  p->req = &req;
  p->answer = std::move(answer);
  std::lock_guard<std::mutex> lock(p->mu);
  p->cancelTimer = base::After(kProcessPollWait, [p] { endPoll(p); });
  p->pushWait = session->OnMessage([p] { endPoll(p); });
  p->gone = req.ctx.OnDone([p] { endPoll(p); });
  return true;
}

void platformOps(Server& s, OpTable& t) {
  t["storage.get"] = storageGet;
  t["storage.set"] = storageSet;
  t["health.report"] = [&s](const base::Context&, plugins::Session& session,
                            const base::Json& args) -> base::Result<base::Json> {
    base::Status st = s.Plugins->ReportHealth(session.ID(), textArg(args, "status"), textArg(args, "message"));
    if (!st.ok()) return opErr("bad_request", st.error().message());
    return okResult();
  };
  t["log.write"] = [&s](const base::Context&, plugins::Session& session,
                        const base::Json& args) -> base::Result<base::Json> {
    std::string level = textArg(args, "level");
    if (level != "debug" && level != "info" && level != "warn" && level != "error") level = "info";
    s.Plugins->Log(session.ID(), session.Version(), level, textArg(args, "message"), textArg(args, "op"),
                   textArg(args, "correlation"));
    return okResult();
  };
  t["inbox.poll"] = [](const base::Context& ctx, plugins::Session& session,
                       const base::Json& args) -> base::Result<base::Json> {
    const std::string& kind = session.Manifest().Runtime.Kind;
    if (kind != "process" && kind != "wasm")
      return opErr("bad_request", "only plugins with code (process or wasm) have an inbox");
    int max = kDefaultPollMax;
    if (std::optional<double> n = numberArg(args, "max"))
      max = std::isfinite(*n) && std::abs(*n) < 1e9 ? static_cast<int>(std::trunc(*n)) : 0;
    // What is queued now: a process plugin's wait for more was the gateway's
    // (waitForMessages), and a WebAssembly plugin runs on its module's own thread and
    // never waits.
    std::vector<plugins::InboxMessage> got = session.Poll(ctx, max, std::chrono::milliseconds(0));
    auto text = base::ToJson(got);
    if (!text.ok()) return opErr("failed", text.error().message());
    TRY(base::Json messages, base::ParseJson(*text));
    base::Json out = base::Json::Object();
    out.Set("messages", std::move(messages));
    return out;
  };
}

}  // namespace tarvel::api
