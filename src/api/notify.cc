#include "api/notify.h"

#include <utility>

#include "api/pluginapi/plugin_requests.h"
#include "api/server.h"
#include "base/lang.h"
#include "ha/records.h"
#include "store/store.h"

namespace tarvel::api {

void jsonFields(base::JsonRecord& r, NotifyRecord& x) {
  r.Name("api.NotifyRecord")
      .Field("at", x.At)
      .Field("cat", x.Cat)
      .Field("level", x.Level)
      .Field("homeOnly", x.HomeOnly, base::kJsonOmitEmpty)
      .Field("members", x.Members, base::kJsonOmitEmpty)
      .Field("targets", x.Targets, base::kJsonOmitEmpty)
      .Field("title", x.Title)
      .Field("text", x.Text)
      .Field("status", x.Status)
      .Field("error", x.Error, base::kJsonOmitEmpty);
}

void jsonFields(base::JsonRecord& r, CenterNote& x) {
  r.Name("api.CenterNote")
      .Field("id", x.ID)
      .Field("at", x.At)
      .Field("who", x.Who)
      .Field("device", x.Device, base::kJsonOmitEmpty)
      .Field("action", x.Action, base::kJsonOmitEmpty)
      .Field("mode", x.Mode, base::kJsonOmitEmpty)
      .Field("reason", x.Reason, base::kJsonOmitEmpty)
      .Field("person", x.Person, base::kJsonOmitEmpty)
      .Field("text", x.Text, base::kJsonOmitEmpty)
      .Field("whyText", x.WhyText, base::kJsonOmitEmpty)
      .Field("entity", x.Entity, base::kJsonOmitEmpty)
      .Field("undo", x.Undo, base::kJsonOmitEmpty)
      .Field("link", x.Link, base::kJsonOmitEmpty);
}

namespace {

template <typename T>
void keepNewest(std::vector<T>& list, std::size_t n) {
  if (list.size() > n) list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(n));
}

}  // namespace

void Notices::Record(NotifyRecord r) {
  std::lock_guard<std::mutex> lock(mu_);
  records_.push_back(std::move(r));
  keepNewest(records_, kRecordsKept);
}

CenterNote Notices::AddNote(CenterNote n, const base::Time& now) {
  if (n.At.IsZero()) n.At = now;
  n.ID = "n-" + randHex(8);
  std::lock_guard<std::mutex> lock(mu_);
  notes_.push_back(n);
  keepNewest(notes_, kNotesKept);
  return n;
}

std::vector<NotifyRecord> Notices::Records() const {
  std::lock_guard<std::mutex> lock(mu_);
  return records_;
}

std::vector<CenterNote> Notices::Notes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return notes_;
}

std::string_view categoryLevel(std::string_view cat) {
  static const std::map<std::string_view, std::string_view> kLevels = {
      {"timer", "scheduled"}, {"reminder", "scheduled"}, {"brief", "scheduled"}, {"task", "scheduled"},
      {"test", "scheduled"},  {"alert", "important"},    {"mcp", "important"},   {"update", "important"},
      {"plugin", "important"}, {"laundry", "info"},      {"tank", "info"},       {"date", "info"},
      {"chore", "info"},
  };
  auto it = kLevels.find(cat);
  return it == kLevels.end() ? "important" : it->second;
}

base::Status notify(Server& s, const base::Context& ctx, NotifyMessage m) {
  NotifyRecord r;
  r.At = s.wallNow();
  r.Level = m.Level.empty() ? std::string(categoryLevel(m.Cat)) : m.Level;
  r.Title = m.Title.empty() ? std::string(base::AppName(homeLang(s))) : m.Title;
  r.Cat = m.Cat;
  r.HomeOnly = m.HomeOnly;
  r.Members = m.Members;
  r.Targets = m.Targets;
  r.Text = m.Text;
  m.Level = r.Level;
  m.Title = r.Title;
  base::Status sent = s.pushHook ? s.pushHook(ctx, m) : base::Status();
  r.Status = sent.ok() ? "sent" : "failed";
  if (!sent.ok()) r.Error = sent.error().message();
  s.notices.Record(std::move(r));
  return sent;
}

CenterNote centerNoteAdd(Server& s, CenterNote n) { return s.notices.AddNote(std::move(n), s.wallNow()); }

std::string_view inverseOf(std::string_view action) {
  if (action == "turnOn") return "turnOff";
  if (action == "turnOff") return "turnOn";
  if (action == "open") return "close";
  if (action == "close") return "open";
  return "";
}

std::string homeLang(Server& s) {
  std::string configured;
  if (s.store != nullptr)
    s.store->LinkHome([&](const ha::Config& cfg, const auto&, const auto&, const auto&) { configured = cfg.language; });
  return base::HomeLang(configured);
}

}  // namespace tarvel::api
