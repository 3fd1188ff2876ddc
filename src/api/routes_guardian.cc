// The guardian's routes under /api/v1/guardian: the outage recovery reports and policy,
// the leave-home check with its execution and configuration, and the weather signals,
// suggestions and policy. Reading needs the read level and refuses guests (notGuest);
// executing leave-home items needs control, every policy the administrator. The
// components are guardian/recovery.h, guardian/leave.h and guardian/weather.h.
#include <optional>
#include <string>
#include <vector>

#include "api/guard.h"
#include "api/guardian.h"
#include "api/insights.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/json_record.h"
#include "guardian/guardian.h"

namespace tarvel::api {

namespace {

// leaveExecute accepts between 1 and 100 keys; an empty list and a longer one are both refused.
constexpr std::size_t kMaxLeaveKeys = 100;
// The upper bound on one leave-home execution, applied on top of the request's own context.
constexpr auto kLeaveExecuteLimit = std::chrono::seconds(120);

// One recovery report together with its text form, as each entry of the GET reply.
struct ReportView {
  guardian::RecoveryReport Report;
  guardian::Text Text;
};
void jsonFields(base::JsonRecord& r, ReportView& v) {
  r.Name("api.recoveryReportView").Field("report", v.Report).Field("text", v.Text);
}

// The reply of GET /guardian/recovery: every report, each with its text, and the current policy.
struct RecoveryReply {
  std::vector<ReportView> Reports;
  guardian::RecoveryPolicy Policy;
};
void jsonFields(base::JsonRecord& r, RecoveryReply& v) {
  r.Name("api.recoveryReply").Field("reports", v.Reports).Field("policy", v.Policy);
}

// The reply of GET /guardian/leave. LastTriggered is written empty when the leave component holds
// no earlier check.
struct LeaveReply {
  guardian::LeaveCheck Check;
  std::optional<guardian::LeaveCheck> LastTriggered;
  guardian::LeaveConfig Config;
};
void jsonFields(base::JsonRecord& r, LeaveReply& v) {
  r.Name("api.leaveReply").Field("check", v.Check).Field("lastTriggered", v.LastTriggered).Field("config", v.Config);
}

// The reply of GET /guardian/weather. Signals stays empty until the weather component has
// something to report.
struct WeatherReply {
  std::optional<guardian::WeatherSignals> Signals;
  std::vector<guardian::WeatherSuggestion> Suggestions;
  guardian::WeatherPolicy Policy;
  std::string Note;
};
void jsonFields(base::JsonRecord& r, WeatherReply& v) {
  r.Name("api.weatherReply")
      .Field("signals", v.Signals)
      .Field("suggestions", v.Suggestions)
      .Field("policy", v.Policy)
      .Field("note", v.Note);
}

// The body of POST /guardian/leave/execute: the keys of the items picked from a leave check.
struct ExecuteBody {
  std::vector<std::string> Keys;
};
void jsonFields(base::JsonRecord& r, ExecuteBody& b) { r.Name("api.leaveExecuteBody").Field("keys", b.Keys); }

using Route = void (*)(Server&, guardian::Guardian&, base::ResponseWriter&, base::Request&);

void recoveryGet(Server&, guardian::Guardian& g, base::ResponseWriter& w, base::Request&) {
  RecoveryReply reply;
  // The text is built from rep before rep is moved into the reply; swapping the two lines would
  // build it from a moved-from report.
  for (guardian::RecoveryReport& rep : g.recovery().Reports()) {
    guardian::Text t = guardian::ReportText(rep);
    reply.Reports.push_back({std::move(rep), std::move(t)});
  }
  reply.Policy = g.recovery().Policy();
  writeJSON(w, 200, reply);
}

// Saves the outage light setting first and hands the policy to the recovery component after that;
// a failed save answers 500 and leaves the policy as it was.
void recoveryPolicy(Server& s, guardian::Guardian& g, base::ResponseWriter& w, base::Request& req) {
  guardian::RecoveryPolicy body;
  if (!readBody(req, body).ok()) {
    writeError(w, 400, "bad_request", "body must be a recovery policy");
    return;
  }
  // The outage lights are the insight rule "outage": the light settings change first,
  // and only once they are written does the recovery take the policy.
  if (base::Status st = setLightRule(s.setupDir, "outage", body.AutoLights); !st.ok()) {
    writeError(w, 500, "save_failed", st.error().message());
    return;
  }
  g.recovery().SetPolicy(body);
  // The reply is the body as received.
  writeJSON(w, 200, body);
}

void leaveGet(Server&, guardian::Guardian& g, base::ResponseWriter& w, base::Request&) {
  // Each GET runs a new check, labelled "manual", rather than returning a stored one.
  writeJSON(w, 200, LeaveReply{g.leave().Check("manual"), g.leave().Last(), g.leave().Config()});
}

void leaveExecute(Server& s, guardian::Guardian& g, base::ResponseWriter& w, base::Request& req) {
  ExecuteBody body;
  // One 400 covers an unreadable body, an empty key list and more than kMaxLeaveKeys keys.
  if (!readBody(req, body).ok() || body.Keys.empty() || body.Keys.size() > kMaxLeaveKeys) {
    writeError(w, 400, "bad_request", "body needs the keys of the items to handle (from GET /guardian/leave)");
    return;
  }
  auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kLeaveExecuteLimit);
  // The items run as the calling principal, labelled "leave-home". The reply is 200 with whatever
  // LeaveResult reports, including failed items.
  guardian::LeaveResult result = g.leave().ExecuteAs(ctx, body.Keys, entityExec(s, principal(req), "leave-home"));
  // cancel is called as soon as the execution returns, so the 120-second timer is released before
  // the reply is written.
  cancel();
  writeJSON(w, 200, result);
}

void leaveConfig(Server&, guardian::Guardian& g, base::ResponseWriter& w, base::Request& req) {
  guardian::LeaveConfig body;
  if (!readBody(req, body).ok()) {
    writeError(w, 400, "bad_request", "body must be a leave-home config");
    return;
  }
  // SetConfig can fail to save, which answers 500. On success the body is echoed back.
  if (base::Status st = g.leave().SetConfig(body); !st.ok()) {
    writeError(w, 500, "save_failed", st.error().message());
    return;
  }
  writeJSON(w, 200, body);
}

void weatherGet(Server&, guardian::Guardian& g, base::ResponseWriter& w, base::Request&) {
  // The note is fixed text that goes with every weather reply.
  writeJSON(w, 200,
            WeatherReply{g.weather().Latest(), g.weather().Suggestions(), g.weather().Policy(),
                         "forecasts are not certainties; nothing runs unless the policy allows it"});
}

void weatherPolicy(Server&, guardian::Guardian& g, base::ResponseWriter& w, base::Request& req) {
  guardian::WeatherPolicy body;
  if (!readBody(req, body).ok()) {
    writeError(w, 400, "bad_request", "body must be a weather policy");
    return;
  }
  g.weather().SetPolicy(body);
  // The reply is the policy read back from the weather component after SetPolicy, not the body as
  // received.
  writeJSON(w, 200, g.weather().Policy());
}

}  // namespace

void routeGuardian(Router& r, Server& s) {
  // Read routes need the read scope and refuse guests through notGuest. They dereference
  // s.guardian without the guardianReady check that the at routes make.
  auto read = [&s](Route h) {
    return s.need(auth::kScopeRead, notGuest(s, [&s, h](base::ResponseWriter& w, base::Request& req) {
                    h(s, *s.guardian, w, req);
                  }));
  };
  // Routes that change something take their scope as an argument, and their handler runs only when
  // guardianReady returns true.
  auto at = [&s](int scope, Route h) {
    return s.need(scope, [&s, h](base::ResponseWriter& w, base::Request& req) {
      if (guardianReady(s, w)) h(s, *s.guardian, w, req);
    });
  };
  r.Handle("GET /api/v1/guardian/recovery", read(recoveryGet));
  r.Handle("PUT /api/v1/guardian/recovery/policy", at(auth::kScopeAdmin, recoveryPolicy));
  r.Handle("GET /api/v1/guardian/leave", read(leaveGet));
  r.Handle("GET /api/v1/guardian/weather", read(weatherGet));
  r.Handle("PUT /api/v1/guardian/weather/policy", at(auth::kScopeAdmin, weatherPolicy));
  r.Handle("POST /api/v1/guardian/leave/execute", at(auth::kScopeControl, leaveExecute));
  r.Handle("PUT /api/v1/guardian/leave/config", at(auth::kScopeAdmin, leaveConfig));
}

}  // namespace tarvel::api
