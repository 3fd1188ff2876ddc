// Platform operations of the Plugin API: the plugin's private storage, its health
// report and log, and its inbox.
#include <chrono>
#include <cmath>

#include "api/pluginapi.h"
#include "api/server.h"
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

// Waits for the plugin's messages on the request's own thread until one arrives, the
// wait passes or ctx ends. The one place where a call blocks while it waits for
// something outside the hub.
std::vector<plugins::InboxMessage> waitForMessages(const base::Context& ctx, plugins::Session& session, int max,
                                                   std::chrono::milliseconds wait) {
  return session.Poll(ctx, max, wait);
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
    // A WebAssembly plugin runs on its module's own thread and never waits here.
    std::chrono::milliseconds wait = kind == "process" ? kProcessPollWait : std::chrono::milliseconds(0);
    std::vector<plugins::InboxMessage> got = waitForMessages(ctx, session, max, wait);
    auto text = base::ToJson(got);
    if (!text.ok()) return opErr("failed", text.error().message());
    TRY(base::Json messages, base::ParseJson(*text));
    base::Json out = base::Json::Object();
    out.Set("messages", std::move(messages));
    return out;
  };
}

}  // namespace tarvel::api
