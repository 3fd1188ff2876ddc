// automation.condition.report: a plugin reports the current values of conditions its
// manifest declares (plugin_conditions.h). A call names 1 to 16 conditions; the first
// bad entry refuses it whole and nothing of it is stored, else each report replaces
// that condition's last one and the plugin's other conditions keep theirs.
#include <fmt/format.h>

#include <map>

#include "api/pluginapi/plugin_conditions.h"
#include "api/pluginapi/plugin_host.h"
#include "api/pluginapi/plugin_ops.h"
#include "api/pluginapi/pluginapi.h"
#include "api/server.h"
#include "base/gofmt.h"
#include "base/text.h"

namespace tarvel::api {

namespace {

constexpr std::size_t kMaxReports = 16;
constexpr std::size_t kDetailMax = 80;

// The detail of a report: an object's en and zh, else a text as en, else none.
std::optional<EnZh> reportDetail(const base::Json* v) {
  if (std::optional<EnZh> both = enZhArg(v, kDetailMax)) return both;
  if (v == nullptr || !v->is_string()) return std::nullopt;
  std::string en = firstChars(base::TrimSpace(v->string_value()), kDetailMax);
  if (en.empty()) return std::nullopt;
  return EnZh{std::move(en), ""};
}

base::Result<base::Json> reportConditions(Server& s, plugins::Session& session, const base::Json& args) {
  const base::Json& list = args["conditions"];
  if (!list.is_array() || list.empty() || list.size() > kMaxReports)
    return opErr("bad_request", "conditions: 1 to 16 reports {id, value}");
  const base::Time now = liveNow(s).UTC();
  std::map<std::string, ConditionReport> reports;
  const base::Json empty = base::Json::Object();
  for (const base::Json& item : list.items()) {
    const base::Json& e = item.is_object() ? item : empty;
    const std::string id = textArg(e, "id");
    if (declaredCondition(session, id) == nullptr)
      return opErr("bad_request", fmt::format("condition {} is not declared in the manifest", base::QuoteCut(id)));
    const base::Json& value = e["value"];
    if (!value.is_bool()) return opErr("bad_request", fmt::format("condition {}: value must be true or false", id));
    reports.insert_or_assign(id, ConditionReport{value.bool_value(), reportDetail(e.Find("detail")), now});
  }
  const std::size_t reported = reports.size();
  s.pluginHost->conditionReports.Merge(session.ID(), std::move(reports));
  base::Json out = base::Json::Object();
  out.Set("ok", true);
  out.Set("reported", static_cast<std::int64_t>(reported));
  return out;
}

}  // namespace

void conditionOps(Server& s, OpTable& t) {
  t["automation.condition.report"] = [&s](const base::Context&, plugins::Session& session, const base::Json& args) {
    return reportConditions(s, session, args);
  };
}

}  // namespace tarvel::api
