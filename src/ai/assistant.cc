/*
 * Keeps the assistant's settings and key as files in the data directory and fills unset options
 * with defaults. settings() rebuilds the record from ai.json and the key file on every read. put
 * and storeCaps read, change and write under settingsMu_, so two writers never lose each other's
 * change. The members built in the constructor depend on opts_ being filled first.
 */
#include "ai/assistant.h"

#include <filesystem>

#include "base/files.h"
#include "base/text.h"

namespace tarvel::ai {

namespace {

constexpr std::size_t kSettingsMax = 1 << 20;

std::function<base::Time()> systemLocalTime() {
  // The zone is loaded once, when the default clock is made; if it cannot be loaded, times come in
  // UTC.
  base::Result<base::TimeZone> zone = base::TimeZone::Load("Local");
  base::TimeZone tz = zone.ok() ? *zone : base::TimeZone::UTC();
  return [tz] { return tz.In(base::Time::Now()); };
}

void removeFile(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);  // a missing file is no error; other errors are ignored
}

AssistantOptions withDefaults(AssistantOptions o) {
  if (!o.now) o.now = systemLocalTime();
  if (!o.http) o.http = base::NewHttpClient();
  return o;
}

}  // namespace

// opts_ is declared first, so withDefaults has set now before audit_ and memos_ take it.
Assistant::Assistant(AssistantOptions o) : opts_(withDefaults(std::move(o))), audit_(opts_.dir, opts_.now), memos_(opts_.dir, opts_.now),
      explainCache_(opts_.dir), suggestions_(opts_.dir) {}

std::string Assistant::path(std::string_view name) const { return base::JoinPath(opts_.dir, name); }

AISettings Assistant::settings() const {
  AISettings s;
  if (!hasDir()) return s;
  if (base::Result<std::string> text = base::ReadFileLimited(path(kSettingsFile), kSettingsMax); text.ok()) {
    base::JsonDecoder d;
    (void)d.Decode(*text, s);  // whatever decodes counts; the rest stays zero
  }
  base::Result<base::FileInfo> key = base::Stat(path(kKeyFile));
  // The key counts as present when its file is non-empty; its text is not read here.
  s.HasKey = key.ok() && key->size > 0;
  s.Local = !s.BaseURL.empty() && localModelURL(s.BaseURL);
  // Caps of another model or address is dropped, so a check-up result is never reported for a
  // model it did not test.
  if (s.Caps && (s.Caps->Model != s.Model || s.Caps->BaseURL != s.BaseURL)) s.Caps.reset();
  return s;
}

base::Status Assistant::saveSettings(AISettings s) const {
  if (!hasDir()) return base::Error("no data directory");
  // HasKey and Local are derived on every read, so they are not kept in the file.
  s.HasKey = false;
  s.Local = false;
  TRY(std::string text, base::ToJson(s, base::JsonWriteOptions{.indent = 2, .escape_html = true, .final_newline = true}));
  return base::WriteFileDurable(path(kSettingsFile), text);
}

std::string Assistant::key() const {
  if (!hasDir()) return "";
  base::Result<std::string> text = base::ReadFileLimited(path(kKeyFile), 64 * 1024);
  return text.ok() ? std::string(base::TrimSpace(*text)) : std::string();
}

bool Assistant::configured() const { return hasDir() && base::Exists(path(kSettingsFile)); }

base::Result<AISettings> Assistant::put(const AIBody& body) {
  if (!hasDir()) return base::Error::Http(409, "unsupported", "language model settings are made on the server");
  std::lock_guard<std::mutex> lock(settingsMu_);
  // Read under the lock, so omitted fields and the key's origin are compared with the latest
  // stored values.
  const AISettings stored = settings();
  // The key is settled before ai.json is written; a blank apiKey counts as none and falls through
  // to the origin check.
  if (body.ClearKey) {
    removeFile(path(kKeyFile));
  } else if (body.APIKey && !base::TrimSpace(*body.APIKey).empty()) {
    if (base::Status st = base::WriteFileDurable(path(kKeyFile), std::string(base::TrimSpace(*body.APIKey)) + "\n");
        !st.ok())
      return base::Error::Http(500, "internal", st.error().message());
  } else if (addressOrigin(stored.BaseURL) != addressOrigin(body.BaseURL)) {
    removeFile(path(kKeyFile));
  }
  AISettings next;
  next.Enabled = body.Enabled;
  next.Provider = body.Provider;
  next.BaseURL = body.BaseURL;
  next.Model = body.Model;
  next.Caps = stored.Caps;
  // Absent optional fields keep their stored values; Caps stays only while model and base address
  // are unchanged.
  next.Privacy = body.Privacy ? *body.Privacy : stored.Privacy;
  next.Off = body.Off ? *body.Off : stored.Off;
  next.FloorPlanLocal = body.FloorPlanLocal ? *body.FloorPlanLocal : stored.FloorPlanLocal;
  if (next.Caps && (next.Caps->Model != next.Model || next.Caps->BaseURL != next.BaseURL)) next.Caps.reset();
  if (base::Status st = saveSettings(next); !st.ok()) return base::Error::Http(500, "internal", st.error().message());
  return settings();
}

base::Status Assistant::storeCaps(const AICaps& caps) {
  std::lock_guard<std::mutex> lock(settingsMu_);
  AISettings s = settings();
  // A settings change during the check-up makes its result stale, so it is dropped and Ok is
  // returned.
  if (s.Model != caps.Model || s.BaseURL != caps.BaseURL) return base::Ok();
  s.Caps = caps;
  return saveSettings(std::move(s));
}

}  // namespace tarvel::ai
