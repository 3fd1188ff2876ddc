// The logs family: the hub's own recent log lines from the log ring together with Home
// Assistant's system log, and clearing Home Assistant's system log. Both routes are for
// the administrator.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "api/reply.h"
#include "api/server.h"
#include "base/json.h"
#include "base/text.h"
#include "ha/client.h"
#include "logbuf/logbuf.h"

namespace tarvel::api {

namespace {

constexpr auto kHATimeout = std::chrono::seconds(15);
// Exceptions longer than this are cut, so one runaway traceback cannot swell the reply.
constexpr std::size_t kExceptionMax = 4000;

// One entry of Home Assistant's system log as "system_log/list" returns it.
struct HALogEntry {
  std::string Name;
  std::vector<std::string> Message;
  std::string Level;
  std::vector<base::Json> Source;
  double Timestamp = 0;
  double FirstOccurred = 0;
  std::int64_t Count = 0;
  std::string Exception;  // left out when empty
};

// Source values are of any kind, written as a generic value: numbers in their shortest form.
void jsonFields(base::JsonRecord& r, HALogEntry& e) {
  r.Name("api.HALogEntry")
      .Field("name", e.Name)
      .Field("message", e.Message)
      .Field("level", e.Level)
      .Field("source", e.Source, base::kJsonGeneric)
      .Field("timestamp", e.Timestamp)
      .Field("first_occurred", e.FirstOccurred)
      .Field("count", e.Count)
      .Field("exception", e.Exception, base::kJsonOmitEmpty);
}

base::Result<std::vector<HALogEntry>> haSystemLog(Server& s, const base::Context& parent) {
  if (!s.ha) return base::Error(ha::kNotConnected);
  auto [ctx, cancel] = base::Context::WithTimeout(parent, kHATimeout);
  base::Json cmd = base::Json::Object();
  cmd.Set("type", base::Json("system_log/list"));
  base::Result<base::Json> got = s.ha->Command(ctx, std::move(cmd));
  cancel();
  if (!got.ok()) return got.error();
  std::vector<HALogEntry> entries;
  base::JsonDecoder d(base::JsonDecodeOptions{.strict = false});
  RETURN_IF_ERROR(d.Bind(*got, entries));
  return entries;
}

// GET /api/v1/logs: the ring's records at info or above ("level=warning": warning or
// above) and Home Assistant's entries in its own order, unfiltered. A failing Home
// Assistant still answers 200, with its error beside an empty list.
void logs(Server& s, base::ResponseWriter& w, base::Request& req) {
  base::LogLevel min = req.Query("level") == "warning" ? base::LogLevel::kWarn : base::LogLevel::kInfo;
  std::vector<logbuf::Record> core;
  if (s.Logs) core = s.Logs->Records(min);

  std::vector<HALogEntry> entries;
  std::string haError;
  if (auto got = haSystemLog(s, req.ctx); got.ok()) {
    entries = std::move(*got);
  } else {
    haError = got.error().message();
  }
  for (HALogEntry& e : entries) {
    if (e.Exception.size() <= kExceptionMax) continue;
    // The cut leaves out a character that would be split, so the text stays whole
    // UTF-8 instead of ending in a replacement character.
    e.Exception = std::string(base::TruncateUTF8(e.Exception, kExceptionMax)) + "…";
  }

  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("core", core).Field("homeAssistant", entries);
    jw.FieldOmitEmpty("homeAssistantError", haError);
    jw.EndObject();
  });
}

// POST /api/v1/logs/clear: clears Home Assistant's system log; the hub's ring stays.
void logsClear(Server& s, base::ResponseWriter& w, base::Request& req) {
  base::Status st = base::Error(ha::kNotConnected);
  if (s.ha) {
    auto [ctx, cancel] = base::Context::WithTimeout(req.ctx, kHATimeout);
    st = s.ha->CallServiceData(ctx, "system_log", "clear", base::Json());
    cancel();
  }
  if (!st.ok()) {
    backendErr(w, st.error());
    return;
  }
  writeJSONWith(w, 200, [](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("cleared", true);
    jw.EndObject();
  });
}

}  // namespace

void routeLogs(Router& r, Server& s) {
  r.Handle("GET /api/v1/logs", s.need(2, [&s](base::ResponseWriter& w, base::Request& req) { logs(s, w, req); }));
  r.Handle("POST /api/v1/logs/clear",
           s.need(2, [&s](base::ResponseWriter& w, base::Request& req) { logsClear(s, w, req); }));
}

}  // namespace tarvel::api
