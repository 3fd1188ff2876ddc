// POST /api/v1/ai/explain: the kind decides who may ask and which AI feature gates it;
// three kinds are answered from the automation sentences (ai_sentences.cc), every other
// kind by the agent with that kind's own few tools and six model calls.
#include <fmt/format.h>

#include <chrono>

#include "ai/explain.h"
#include "ai/text.h"
#include "api/ai.h"
#include "api/ai_agent.h"
#include "api/ai_features.h"
#include "api/assistant.h"
#include "api/guard.h"
#include "api/haadmin.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/text.h"
#include "store/store.h"

namespace tarvel::api {

namespace {

// The person's own text is cut to this many runes before any prompt is built.
constexpr std::size_t kTextRunes = 4000;
constexpr std::size_t kReleaseNotesBytes = 8000;
// The number of model rounds each agent kind gets.
constexpr int kExplainRounds = 6;

// What the agent is given for one kind: its tools, in the order offered, and what the
// system text asks of the model.
struct AgentKind {
  // Matched against the request's kind.
  std::string_view kind;
  // Passed to runAgent as the allow-list, so the agent sees no other tools.
  std::vector<std::string> tools;
  std::string_view ask;
};

// Built once on first use (the language makes that first build safe across threads) and shared by
// all requests afterwards.
const std::vector<AgentKind>& agentKinds() {
  static const std::vector<AgentKind> kinds = {
      {"trace",
       {"get_automation", "automation_runs", "get_run", "get_activity", "get_history", "find_entities", "get_device"},
       "You explain one run of a Home Assistant automation. Say which trigger fired or which condition stopped it, "
       "with times, then one concrete fix if something is wrong."},
      {"device",
       {"get_device", "get_activity", "get_history", "find_entities", "find_devices", "list_automations"},
       "You help someone understand one device of their home and how to use it. Look at it with get_device first."},
      {"change",
       {"get_activity", "get_device", "get_automation", "list_automations"},
       "You explain why a device changed. Use get_activity, which says which person, automation or device caused "
       "each change; when an automation did it, look at that automation."},
      {"health",
       {"system_health", "find_devices", "get_device", "get_history"},
       "You check the health of the home's devices. Group the problems (offline, low battery, weak signal, "
       "unavailable entities), most important first, each with its likely cause and what to do. If all is well, say "
       "so in one sentence."},
      {"log",
       {"list_integrations", "read_logs", "find_entities"},
       "You are a Home Assistant expert explaining a log message: what it means, whether it matters, the likely "
       "cause and the steps to fix it (in Tarvel: Settings → Integrations, Home Assistant restart…)."},
      {"update",
       {"list_updates", "list_integrations", "list_automations", "find_devices", "find_entities"},
       "You check an update before it is installed, against the integrations, devices and automations this home "
       "uses. Say what is new that matters, what might break and what to do before or after; end with a one-line "
       "verdict: safe to install / install with care / wait."},
      {"system",
       {"system_health", "list_updates", "read_logs", "list_integrations"},
       "You write a short checkup report of the home system: health, notices, backups, disk, waiting updates, log "
       "errors and failing integrations; first a one-line verdict, then the problems by importance, each with what "
       "to do."},
      {"integration",
       {"search_integration_catalog", "list_integrations", "find_devices"},
       "You find the Home Assistant integration for a brand (try the brand in English and Chinese), check what is "
       "already set up, then give the steps in Tarvel: Settings → Integrations → Add, and what the person needs "
       "(account, gateway, local key, HACS plugin)."},
      {"energy",
       {"energy_report", "find_devices", "get_history", "weather"},
       "You are an energy adviser. Use energy_report for the period and the one before, explain the changes by the "
       "biggest users, then give two or three concrete ways to use less, with the saving where it can be "
       "estimated."},
      {"template",
       {"find_entities", "get_device", "find_devices"},
       "You write a Home Assistant (Jinja) template with real entity ids of this home. Reply with a short "
       "explanation and the template in one ```jinja code block."},
      {"engine",
       {"smart_engines", "get_history", "weather"},
       "You explain the hub's self-learning engines (the smart dehumidifier, the smart desk lamp): what it does now "
       "and why, what it expects next, how far its learning is and anything to act on; never list raw attribute "
       "names."},
      {"rooms",
       {"find_devices", "get_device", "weather", "get_history"},
       "You go through the home room by room and say what stands out (too warm, humid, left on), with one or two "
       "concrete things to do; skip rooms where all is fine."},
      {"devices",
       {"find_devices", "get_device", "system_health"},
       "You give an overview of the home's devices: how many there are, what is on, what is offline or low on "
       "battery and anything unusual; problems first."},
      {"autoday",
       {"list_automations", "automation_runs", "get_run", "get_automation"},
       "You review today's automations: which ran and how often, which failed and why, which are switched off, and "
       "one improvement."},
      {"page",
       {"system_health", "find_devices", "list_integrations", "list_updates", "list_automations"},
       ""},  // built with the page id
      {"calendar",
       {"calendar", "weather", "people", "find_devices"},
       "You plan the next 7 days with the calendar (and the weather if it helps): busy and free days, clashes, and "
       "one or two suggestions that fit the home."},
      {"todo",
       {"todo_lists", "system_health"},
       "You tidy the family's to-do and shopping lists: duplicates, overdue items, the shopping list grouped by "
       "supermarket area, and one or two items the home suggests (low batteries, filters). Do not change anything; "
       "suggest."},
      {"people",
       {"people", "get_activity", "find_entities"},
       "You say who is home and who is away and where (zones), since when, with today's arrivals and departures. "
       "Never guess positions you do not have."},
      {"history",
       {"get_history", "get_activity", "weather", "find_entities", "get_device"},
       "You read the history of sensors and devices: the pattern, highs and lows with times, anything unusual and "
       "its likely cause, and whether something needs attention."},
      {"activity",
       {"get_activity", "people", "list_automations"},
       "You tell what happened in the home (today by default: the hours since midnight), grouped. A short story, "
       "not a list of every event."},
      {"media", {"media_players"}, "You say what is playing where in the home and answer the person's question."},
  };
  return kinds;
}

// A linear search; an unknown kind gives nullptr.
const AgentKind* agentKind(std::string_view kind) {
  for (const AgentKind& k : agentKinds())
    if (k.kind == kind) return &k;
  return nullptr;
}

std::string orText(const std::string& text, std::string_view otherwise) {
  return text.empty() ? std::string(otherwise) : text;
}

// The entity ids of a comma-separated list, trimmed, empty pieces dropped.
std::string entityList(std::string_view ids) {
  std::string out;
  while (!ids.empty()) {
    std::size_t comma = ids.find(',');
    std::string_view piece = base::TrimSpace(ids.substr(0, comma));
    if (!piece.empty()) out += (out.empty() ? "" : ", ") + std::string(piece);
    if (comma == std::string_view::npos) break;
    ids.remove_prefix(comma + 1);
  }
  return out;
}

// The device's name for "device" and "change"; none when the home model lacks it.
std::optional<std::string> deviceName(Server& s, const std::string& id) {
  if (s.store == nullptr) return std::nullopt;
  auto d = s.store->Device(id);
  if (!d) return std::nullopt;
  return d->first.Name;
}

// The one user message of an agent kind; none after answering 404 for a device that
// the home model does not hold.
std::optional<std::string> userMessage(Server& s, base::ResponseWriter& w, const base::Context& ctx,
                                       const ExplainBody& b) {
  // A chain of tests on the kind; any agent kind not matched before the end gets the media
  // question.
  const std::string& k = b.Kind;
  if (k == "trace") {
    std::string m = "Why did the automation " + b.ID + " do what it did";
    if (!b.Run.empty()) m += " in run " + b.Run;
    // With no text, the trace question also covers a run that did not happen, e.g. "Why did the
    // automation X do what it did in run R — or, if it did not run when expected, why not?".
    m += b.Text.empty() ? " — or, if it did not run when expected, why not" : ". The person asks: " + b.Text;
    return m + "?";
  }
  if (k == "device" || k == "change") {
    std::optional<std::string> name = deviceName(s, b.ID);
    // The 404 is already written, so the caller must return without writing anything more.
    if (!name) {
      writeError(w, 404, "not_found", "no such device");
      return std::nullopt;
    }
    if (k == "change")
      return "Why did " + *name + " (id " + b.ID + ") change recently? One or two sentences, newest change first, with times.";
    if (!b.Text.empty()) return "About the device " + *name + " (id " + b.ID + "): " + b.Text;
    return "What can this device (" + *name + ", id " + b.ID +
           ") do, and what are two or three useful ways to use it in this home (automations people like)?";
  }
  if (k == "health") return std::string("How healthy are my devices, and what should I do?");
  if (k == "log") return "The log says:\n" + b.Text;
  if (k == "update")
    return "Update " + b.ID + ". Release notes:\n" + ai::cutText(releaseNotes(s, ctx, b.ID), kReleaseNotesBytes);
  if (k == "system") return std::string("Give my home system a checkup.");
  // For these two kinds the person's text is the whole question, and it may be empty.
  if (k == "integration" || k == "template") return b.Text;
  if (k == "energy") {
    // Any period other than "week" or "month" is asked as "day".
    const std::string period = b.Period == "week" || b.Period == "month" ? b.Period : "day";
    return "Explain my energy use for this " + period + " (offset " + itoa(b.Offset) + ") and how to use less.";
  }
  if (k == "engine") return orText(b.Text, "What is the engine doing now, and why?");
  if (k == "rooms") {
    if (!b.Text.empty()) return b.Text;
    if (!b.ID.empty())
      return "How is the room " + b.ID +
             " right now (temperature, humidity, what is on or open), and what would make it more comfortable?";
    return std::string(
        "How comfortable is each room right now (temperature, humidity, light, what is on), and what would make it "
        "better?");
  }
  if (k == "devices") return orText(b.Text, "Give me an overview of my devices: what is on, what needs attention?");
  if (k == "autoday") return orText(b.Text, "How did my automations do today? Anything failing or worth improving?");
  if (k == "page") return orText(b.Text, "What is this page for, and is there anything here I should look at?");
  if (k == "calendar") return orText(b.Text, "What is coming up this week, and anything I should prepare?");
  if (k == "todo") return orText(b.Text, "Look over my lists: what is due, what can be grouped or removed?");
  if (k == "people") return orText(b.Text, "Where is everyone right now, and who came or left today?");
  if (k == "history") {
    // Offset holds the number of hours here: 1 to 168 is kept, anything else (0 or 200, say)
    // becomes 24.
    const std::int64_t hours = b.Offset >= 1 && b.Offset <= 168 ? b.Offset : 24;
    return fmt::format("Explain the last {} hours of {}. {}", hours, entityList(b.ID), b.Text);
  }
  if (k == "activity") return orText(b.Text, "What happened at home today?");
  return orText(b.Text, "What is playing in the home right now?");  // media
}

}  // namespace

// Maps the JSON request fields to ExplainBody; absent fields keep their defaults.
void jsonFields(base::JsonRecord& r, ExplainBody& b) {
  r.Name("api.explainBody")
      .Field("kind", b.Kind)
      .Field("id", b.ID)
      .Field("run", b.Run)
      .Field("text", b.Text)
      .Field("config", b.Config)
      .Field("lang", b.Lang)
      .Field("period", b.Period)
      .Field("offset", b.Offset);
}

std::string itoa(std::int64_t n) { return std::to_string(n); }

// Only update.* entities have notes. Home Assistant is asked first, with a 20 second limit; if
// that fails or gives no text, the entity's release_summary and release_url attributes are used,
// with a non-string attribute read as "".
std::string releaseNotes(Server& s, const base::Context& ctx, const std::string& entityID) {
  if (!entityID.starts_with("update.")) return "";
  base::Json cmd = base::Json::Object();
  cmd.Set("type", "update/release_notes");
  cmd.Set("entity_id", entityID);
  if (base::Result<base::Json> got = haCommand(s, ctx, std::move(cmd), std::chrono::seconds(20));
      got.ok() && got->is_string() && !got->string_value().empty())
    return got->string_value();
  if (s.store == nullptr) return "";
  std::optional<ha::State> st = s.store->StateOf(entityID);
  if (!st) return "";
  auto text = [&](std::string_view key) {
    const base::Json& v = st->attributes[key];
    return v.is_string() ? v.string_value() : std::string();
  };
  return text("release_summary") + "\n" + text("release_url");
}

void aiExplain(Server& s, base::ResponseWriter& w, base::Request& req) {
  ExplainBody body;
  // Bodies over 64 KiB or with bad JSON get a 400 with the parser's message.
  if (base::Status st = readBodyN(req, body, 64 * 1024); !st.ok())
    return writeError(w, 400, "bad_request", st.error().message());
  // The kind's record decides whether only an administrator may ask and which AI feature has to be
  // on.
  const ai::ExplainKind* kind = ai::explainKind(body.Kind);
  if (kind == nullptr) return writeError(w, 400, "bad_kind", "unknown kind");
  const auth::Principal& p = *principal(req);
  if (kind->admin && !auth::Can(&p, auth::kScopeAdmin))
    return writeError(w, 403, "forbidden", "only the administrator can ask this");
  // Not a structured binding: the reply's writer below captures the settings.
  std::pair<bool, ai::AISettings> gate = aiOn(s, w, kind->feature);
  if (!gate.first) return;
  const ai::AISettings& settings = gate.second;
  // Cut before any path uses it, so the sentence paths and the agent paths see the same text.
  body.Text = ai::firstRunes(body.Text, kTextRunes);
  // A JSON null config counts as no config.
  if (body.Config && body.Config->is_null()) body.Config.reset();

  // A placeholder: each path below either returns or sets it.
  base::Result<std::string> answer = base::Error("");
  // This kind writes its own reply.
  if (body.Kind == "automations") return explainAll(s, w, req.ctx, p, settings, body);
  if (body.Kind == "automation") {
    answer = explainAutomation(s, req.ctx, p, settings, body);
  } else if (body.Kind == "review") {
    answer = reviewConfig(s, req.ctx, p, settings, body);
  } else {
    const AgentKind* agent = agentKind(body.Kind);
    // Builds the question before anything else runs; an unknown device has already been answered
    // with 404 at this point.
    std::optional<std::string> user = userMessage(s, w, req.ctx, body);
    if (!user) return;
    std::string ask(agent->ask);
    // The page kind has no fixed ask: the page id goes into the ask, kept to one line and cut to
    // 60.
    if (body.Kind == "page")
      ask = "You help someone with the Tarvel page they are on (" + ai::oneLine(ai::cutText(body.ID, 60)) +
            "). Explain briefly what it is for and what, if anything, needs their attention there; use the tools to "
            "check.";
    std::string system = ask + "\nAnswer in " + ai::answerLanguage(body.Lang) +
                         ", plainly, for someone who is not an engineer. No markdown tables; short paragraphs or a "
                         "few bullet lines.";
    // Only the reply is used; the run's trail is not returned to the caller.
    answer = runAgent(s, req.ctx, p, kind->feature, body.Lang, std::move(system), {ai::textMsg("user", *user)},
                      agent->tools, settings, kExplainRounds)
                 .reply;
  }
  if (!answer.ok()) return aiFail(w, answer.error());
  // The reply is {"text", "model"}, where model is the configured model name.
  writeJSONWith(w, 200, [&](base::JsonWriter& jw) {
    jw.BeginObject();
    jw.Field("text", *answer);
    jw.Field("model", settings.Model);
    jw.EndObject();
  });
}

}  // namespace tarvel::api
