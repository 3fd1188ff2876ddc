#include "api/insights.h"

#include <algorithm>

#include "api/care.h"
#include "api/server.h"
#include "base/files.h"
#include "base/json.h"
#include "base/json_record.h"
#include "guardian/guardian.h"
#include "guardian/incidents.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

constexpr std::size_t kMaxLightFile = 1 << 20;
constexpr auto kOutageInsightFor = std::chrono::hours(12);
constexpr int kEnglish = 1;

bool safetyClass(std::string_view c) {
  return c == "moisture" || c == "smoke" || c == "gas" || c == "carbon_monoxide";
}

// The light.json document, an empty object when missing or unreadable.
base::Json lightDoc(const std::string& dir) {
  if (dir.empty()) return base::Json::Object();
  base::Result<std::string> bytes = base::ReadFileLimited(base::JoinPath(dir, kLightFile), kMaxLightFile);
  if (!bytes.ok()) return base::Json::Object();
  base::Result<base::Json> doc = base::ParseJson(*bytes);
  return doc.ok() && doc->is_object() ? std::move(*doc) : base::Json::Object();
}

}  // namespace

std::vector<std::string> lightSettings(const std::string& dir) {
  std::vector<std::string> out;
  base::Json doc = lightDoc(dir);
  const base::Json* off = doc.Find("off");
  if (off == nullptr || !off->is_array()) return out;
  for (const base::Json& r : off->items())
    if (r.is_string()) out.push_back(r.string_value());
  return out;
}

base::Status setLightRule(const std::string& dir, const std::string& rule, bool on) {
  if (dir.empty()) return base::Ok();
  base::Json doc = lightDoc(dir);
  std::vector<std::string> off = lightSettings(dir);
  off.erase(std::remove(off.begin(), off.end(), rule), off.end());
  if (!on) off.push_back(rule);
  base::Json list = base::Json::Array();
  for (const std::string& r : off) list.Push(base::Json(r));
  doc.Set("off", std::move(list));
  TRY(std::string text, base::ToJson(doc));
  return base::WriteFileDurable(base::JoinPath(dir, kLightFile), text);
}

void jsonFields(base::JsonRecord& r, Insight& i) {
  r.Name("api.Insight")
      .Field("id", i.ID)
      .Field("rule", i.Rule)
      .Field("level", i.Level)
      .Field("text", i.Text)
      .Field("device", i.Device, base::kJsonOmitEmpty)
      .Field("entity", i.Entity, base::kJsonOmitEmpty)
      .Field("since", i.Since);
}

void Insights::Evaluate(Server& s, base::Time now) {
  if (s.store == nullptr) return;
  std::vector<std::string> off = lightSettings(s.setupDir);
  auto ruleOff = [&off](std::string_view rule) { return std::find(off.begin(), off.end(), rule) != off.end(); };
  struct Alarm {
    std::string kind, entity, name;
  };
  std::vector<Alarm> alarms;
  {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<Insight> next;
    if (!ruleOff("care") && s.role() != "local") {
      for (const guardian::CareInsight& c : s.care.Evaluate(s.setupDir, now, s.store->TimeZone(), *s.store)) {
        Insight in{c.ID, c.Rule, c.Level, guardian::careText(kEnglish, c), "", now, c.Params, ""};
        next.push_back(std::move(in));
      }
    }
    std::set<std::string> on;
    for (const ha::State& st : s.store->StatesWithPrefix({"binary_sensor."})) {
      std::string cls = guardian::textAttr(st, "device_class");
      if (!safetyClass(cls) || st.state != "on") continue;
      on.insert(st.entity_id);
      if (!alarmsOn_.contains(st.entity_id)) alarms.push_back({cls, st.entity_id, guardian::nameOf(st)});
    }
    alarmsOn_ = std::move(on);
    if (s.guardian != nullptr && !ruleOff("outage")) {
      for (const guardian::RecoveryReport& rep : s.guardian->recovery().Reports()) {
        if (!rep.Recovered || now.Sub(*rep.Recovered) > kOutageInsightFor) continue;
        if (rep.Type == "tarvel_restart" || rep.Type == "ha_restart") continue;
        guardian::Text t = guardian::ReportText(rep);
        std::map<std::string, std::string> params{{"zh", t.Zh}, {"en", t.En}};
        next.push_back({"outage|" + rep.ID, "outage", "info", guardian::outageText(kEnglish, params), "", now, params, ""});
        break;  // newest first: the newest that qualifies
      }
    }
    std::map<std::string, base::Time> seen;
    for (Insight& in : next) {
      auto it = firstSeen_.find(in.ID);
      in.Since = it == firstSeen_.end() ? now : it->second;
      seen[in.ID] = in.Since;
    }
    firstSeen_ = std::move(seen);
    current_ = std::move(next);
    evaluatedAt_ = now;
  }
  for (const Alarm& a : alarms) (void)guardian::noteIncident(s.setupDir, s.log, a.kind, a.entity, a.name, now);
}

std::vector<Insight> Insights::Current() const {
  std::lock_guard<std::mutex> g(mu_);
  return current_;
}

SimState Insights::Sim() const {
  std::lock_guard<std::mutex> g(mu_);
  return sim_;
}

void Insights::WithSim(const std::function<void(SimState&)>& fn) {
  std::lock_guard<std::mutex> g(mu_);
  fn(sim_);
}

void Insights::ForgetHousehold(CareWatch& care) {
  std::lock_guard<std::mutex> g(mu_);
  care.Reset();
  sim_ = SimState{};
}

std::vector<habit::Suggestion> Insights::Habits() const {
  std::lock_guard<std::mutex> g(mu_);
  return habits_;
}

base::Time Insights::HabitsAt() const {
  std::lock_guard<std::mutex> g(mu_);
  return habitsAt_;
}

void Insights::SetHabits(std::vector<habit::Suggestion> list, base::Time at) {
  std::lock_guard<std::mutex> g(mu_);
  habits_ = std::move(list);
  habitsAt_ = at;
}

std::optional<habit::Suggestion> Insights::FindHabit(const std::string& id) const {
  std::lock_guard<std::mutex> g(mu_);
  for (const habit::Suggestion& h : habits_)
    if (h.ID == id) return h;
  return std::nullopt;
}

void Insights::DropHabit(const std::string& id) {
  std::lock_guard<std::mutex> g(mu_);
  std::erase_if(habits_, [&](const habit::Suggestion& h) { return h.ID == id; });
  evaluatedAt_ = base::Time{};
}

void Insights::RestoreHabit(const habit::Suggestion& h) {
  std::lock_guard<std::mutex> g(mu_);
  if (std::none_of(habits_.begin(), habits_.end(), [&](const habit::Suggestion& x) { return x.ID == h.ID; }))
    habits_.push_back(h);
  evaluatedAt_ = base::Time{};
}

}  // namespace tarvel::api
