// Rules written in plain language made automation configurations for the administrator
// (editor/migrate.h), without the language model and without saving anything. A line
// whose configuration would fail the drafts' safety check is answered without one.
#include <string>
#include <vector>

#include "ai/assistant.h"
#include "api/draft.h"
#include "api/guard.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/json_record.h"
#include "base/text.h"
#include "editor/draft.h"
#include "editor/migrate.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

// Builds the name targets once per request from the store's devices, then turns each trimmed line
// into a configuration with editor::parseAutomation and drops any configuration that
// editor::unsafeDraft flags, answering one item per kept line in their order. At most 100 lines
// are taken, and a line that is blank or longer than 300 characters is skipped without an item.
constexpr std::size_t kMaxLines = 100;
constexpr std::size_t kMaxLine = 300;

struct MigrateBody {
  std::vector<std::string> Lines;
};
void jsonFields(base::JsonRecord& r, MigrateBody& b) { r.Name("api.migrateBody").Field("lines", b.Lines); }

// Every device with a backing entity, longest name first.
std::vector<editor::NameTarget> migrateTargets(Server& s) {
  std::vector<editor::NameTarget> out;
  base::Result<std::vector<model::Device>> devices =
      s.store != nullptr ? s.store->Devices("", "") : base::Result<std::vector<model::Device>>(base::Error("no home"));
  if (!devices.ok()) return out;
  for (const model::Device& d : *devices) {
    if (d.BackingEntities.empty()) continue;
    // Only the first backing entity is used; its domain is what precedes the first dot, so
    // "light.kitchen" gives "light".
    const std::string& entity = d.BackingEntities.front();
    out.push_back({d.Name, entity, entity.substr(0, entity.find('.'))});
  }
  editor::sortTargets(out);
  return out;
}

void migrateParse(Server& s, base::ResponseWriter& w, base::Request& req) {
  MigrateBody body;
  // The body is capped at kBodyLimit; zero lines or more than 100 answer 400.
  if (!readBodyN(req, body, kBodyLimit).ok() || body.Lines.empty() || body.Lines.size() > kMaxLines) {
    writeError(w, 400, "bad_request", "send 1 to 100 lines");
    return;
  }
  const std::vector<editor::NameTarget> targets = migrateTargets(s);
  const editor::DeviceClassFn deviceClass = draftDeviceClass(s);
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Key("items");
    jw.BeginArray();
    for (const std::string& raw : body.Lines) {
      const std::string line(base::TrimSpace(raw));
      // Skipped lines leave no item, so the items can be fewer than the lines sent.
      if (line.empty() || base::RuneCount(line) > kMaxLine) continue;
      std::optional<base::Json> config = editor::parseAutomation(line, targets);
      // A non-empty answer from unsafeDraft names a problem; the configuration is dropped but its
      // line is still reported.
      if (config && !editor::unsafeDraft(*config, deviceClass).empty()) config.reset();
      jw.BeginObject();
      if (config) jw.Field("config", *config);
      jw.Field("line", line);
      // via marks only the items that carry a configuration.
      if (config) jw.Field("via", "local");
      jw.EndObject();
    }
    jw.EndArray();
    // Tells the client whether the assistant's write feature is switched on.
    jw.Field("modelAvailable", s.assistant().settings().FeatureOn("write"));
    jw.EndObject();
  });
}

}  // namespace

void routeMigrate(Router& r, Server& s) {
  r.Handle("POST /api/v1/migrate/parse", guardedRoute(s, auth::kScopeAdmin, migrateParse));
}

}  // namespace tarvel::api
