/*
 * Holds the tool's fixed help texts: a general usage screen and a table of per-command entries
 * keyed by command word. PrintHelp maps the five words that share the enable entry onto it, looks
 * the word up in the table and writes the matching text to standard output. When the word has no
 * entry, it writes the general usage instead. HelpText and HelpWords expose the table as it
 * stands, without that mapping.
 */
#include "cmd/tarvel-plugin/help.h"

#include <cstdio>
#include <utility>

namespace tarvel::cmd {
namespace {

// A raw string literal, so quotes and line breaks appear as written; it ends without a newline,
// which PrintHelp adds. Each command word listed here resolves to an entry through PrintHelp, the
// five lifecycle words through the enable mapping.
constexpr std::string_view kUsage =
    R"(tarvel-plugin — build Tarvel plugins

  First plugin
    tarvel-plugin create my-plugin --id demo.plugins.my-plugin --kind ui
    cd my-plugin
    tarvel-plugin dev .          watch, rebuild and run on a synthetic home
    tarvel-plugin test .         validate, build, your tests, a Lab run
    tarvel-plugin keygen         once: your signing key
    tarvel-plugin pack . --key ~/.tarvel/dev-plugin.key --key-id dev-you
    tarvel-plugin devmode on     once, on your Tarvel (TARVEL_URL, TARVEL_TOKEN)
    tarvel-plugin enroll --key ~/.tarvel/dev-plugin.key --key-id dev-you
    tarvel-plugin install-local demo.plugins.my-plugin-0.1.0.tvx

  Commands
    Build:     create, validate, test, dev, lab, keygen, pack, inspect
    Your Tarvel (TARVEL_URL + TARVEL_TOKEN): devmode, enroll, unenroll, install-local, list, status, view,
               skill, command, perf, latency, settings, enable, disable, start, stop, restart, rollback, uninstall
    Community store: login, publish, submissions
    Other:     registry, version

  tarvel-plugin <command> --help   details, examples and common errors
  Docs: docs/developers/README.md)";

// Each entry: its synopsis, a blank line, the body indented by two blanks, and the
// "Examples" and "Common errors" sections where an entry has them.
constexpr std::pair<std::string_view, std::string_view> kHelp[] = {
    {"create",
     R"(tarvel-plugin create <dir> --id demo.plugins.thing [--kind basic|ui|automation|process|wasm|datasource]

  Make a new plugin project that validates, builds and runs in the Lab as it is.
  basic        a declarative plugin (no code) with one page that lists rooms
  ui           Quick Light, a declarative plugin with a page and a widget: a device selector, a switch and a slider
  automation   automation templates filled into Tarvel rules
  process      a process plugin that reads rooms, publishes a page, answers a button command
  wasm         the process example as a sandboxed WebAssembly module (the kind the community store takes)
  datasource   a process plugin that publishes a local data source (mock data, no API key)

  Examples
    tarvel-plugin create room-comfort --id demo.plugins.room-comfort --kind ui
    tarvel-plugin create air --id demo.plugins.air --kind datasource

  Common errors
    <dir> already has a plugin — choose an empty directory
    id must be reverse-DNS — use your own reverse-DNS name, then the plugin's name: com.yourname.thing)"},
    {"validate",
     R"(tarvel-plugin validate <dir> [--report] [--json]

  Check manifest.json and the plugin's files the way Tarvel will at install time: manifest rules,
  permissions, views and UI extensions, package rules.
  --report also packs a throwaway package and prints the full report: API compatibility, permissions
  for review, package contents, localization, license.

  Examples
    tarvel-plugin validate .
    tarvel-plugin validate . --report

  Common errors
    permission "…" is unknown — see docs/developers/permissions.md
    uiExtensions sidebar: page "…" is not declared in uiExtensions.pages — add it to uiExtensions.pages)"},
    {"test",
     R"(tarvel-plugin test <dir>

  Validate, build (process plugins), run the plugin's own tests, then run it in the Lab on a synthetic
  home and print what it published.)"},
    {"dev",
     R"(tarvel-plugin dev <dir> [--every 1s]

  The development loop: watch the directory; on every change validate, build and run the plugin in a fresh Lab,
  then print its health, views, logs and any synthetic device calls.
  Ctrl-C stops. Nothing touches a real home.)"},
    {"lab",
     R"(tarvel-plugin lab <dir> [options]
tarvel-plugin lab --home

  Run the plugin on a synthetic home (rooms, devices, presence, a mock router) and print a JSON report: state,
  health, views' data, logs, metrics, synthetic device calls, Home Attention items and the result of each step.
  Nothing touches a real home. Template steps run first, before --fail, --state and --network take effect,
  so that their automations meet the situation; after --for the other steps run: the steps file, then --view,
  --command, --skill. The report lists the steps in the order they ran.
  --home                             print the synthetic home: rooms, devices, capabilities, entity names
  --setting key=value                a setting (JSON or text); repeatable
  --for 10s                          keep running before reporting (background work, Every ticks)
  --fail entity=timeout              a synthetic device misbehaves: timeout | unavailable | error; repeatable
  --state entity=on                  a synthetic device changes after the plugin starts; repeatable
  --network up|down|off              the synthetic router (default up; down: the Internet drops after start)
  --view id='{"room":"living"}'      load a view with a device or room context
  --command name='{"device":"…"}'    run a command as a person would (add --confirm for commands that act)
  --skill name='{"room":"living"}'   call an assistant skill as the assistant would
  --template id='{"room":"living"}'  create an automation from a template (add --enable to switch it on)
  --steps steps.json                 a list of steps: [{"kind":"command","name":"light.on","args":{…}}, …]

  Examples
    tarvel-plugin lab . --command light.on='{"device":"d_…"}'
    tarvel-plugin lab . --fail light.living_ceiling=timeout --command light.on='{"device":"d_…"}'
    tarvel-plugin lab . --skill summarize_room_conditions='{"room":"living"}'
    tarvel-plugin lab . --for 5s --setting maxTemp=10)"},
    {"keygen",
     R"(tarvel-plugin keygen [--out ~/.tarvel/dev-plugin.key] [--id dev-<name>]

  Make your developer signing key (Ed25519). Keep the file private; enroll its public key on your Tarvel.)"},
    {"pack",
     R"(tarvel-plugin pack <dir> --key FILE --key-id ID [--out file.tvx]

  Validate and build, then write a signed, deterministic .tvx package and print its report summary.

  Common errors
    pack <dir> --key FILE --key-id ID (no key id) — pass the id you used with keygen (--key-id dev-yourname))"},
    {"inspect",
     R"(tarvel-plugin inspect <file.tvx> [--dev-key ID=BASE64] [--json]

  Show what a package is: identity, version, publisher, runtime, permissions, UI extensions (where it will
  appear), network access, dependencies, signature and files.)"},
    {"enroll",
     R"(tarvel-plugin enroll --url URL --key FILE --key-id ID

  Developer mode only: let your Tarvel trust packages signed with your key (LOCAL_DEVELOPMENT tier).
  TARVEL_TOKEN must hold an admin developer token (Settings → Developer).)"},
    {"install-local",
     R"(tarvel-plugin install-local <file.tvx> [--approve] [--force] [--url URL]

  Developer mode only: install the package, or update the plugin when it is already installed. The package
  is still validated, verified and its permissions reviewed; nothing is skipped.
  --approve   accept an update's new required permissions (without it the update is refused, listing them)
  --force     reinstall the same version (developer packages only)
  A failed update is rolled back and the command exits non-zero. TARVEL_TOKEN must hold an administrator token.)"},
    {"list",
     R"(tarvel-plugin list [--url URL] [--json]

  The plugins installed on your Tarvel: id, version, state, health, tier.)"},
    {"status",
     R"(tarvel-plugin status <plugin-id> [--url URL]

  One plugin on your Tarvel: its record (state, health, last error, granted permissions, settings),
  its recent logs and its metrics (calls, errors, latency).)"},
    {"view",
     R"(tarvel-plugin view <plugin-id> <view-id> [--room R | --device D | --automation A] [--url URL]

  What a page, widget or section shows on your Tarvel right now: the view and its data exactly as the
  apps get it. Sections need their context: --room for room sections, --device for device sections.)"},
    {"settings",
     R"(tarvel-plugin settings <plugin-id> [key=value …] [--url URL]

  Print a plugin's settings, or change some. Values are JSON when they parse (true, 12, "a quoted text"),
  text otherwise. Secret settings cannot be set here.)"},
    {"enable",
     R"(tarvel-plugin enable|disable|start|stop|restart|rollback <plugin-id> [--url URL]

  Turn a plugin on or off (off: its pages, sections and widgets disappear; settings stay), start, stop
  or restart it, or go back to its previous version.)"},
    {"uninstall",
     R"(tarvel-plugin uninstall <plugin-id> [--keep-data] [--url URL]

  Remove a plugin. Its data is deleted unless --keep-data. Automations it made stay, marked for you.)"},
    {"devmode",
     R"(tarvel-plugin devmode [on|off] [--url URL]

  Show or change plugin development mode on your Tarvel (also in Settings → Developer). With it on,
  packages signed with a developer key you enrolled can be installed; every other check still applies.)"},
    {"latency",
     R"(tarvel-plugin latency [--url URL]

  How fast your home reacts: each hop from a sensor's change reaching Tarvel to the device verified,
  as p50/p95 over the last changes that ran an automation. The column "whose" says whether a hop is
  Tarvel's own software, the provider (Home Assistant) handling the call, or the device reporting back.)"},
    {"perf",
     R"(tarvel-plugin perf [--url URL]

  Plugin API latency on your Tarvel: calls, p50, p95 and p99 per operation over the last samples,
  measured and kept on your Tarvel only.)"},
    {"skill",
     R"(tarvel-plugin skill <plugin-id> [skill-name ['{"arg":1}']] [--url URL]

  List a plugin's assistant skills on your Tarvel (with the tool name the assistant sees and whether
  it is available), or call one as the assistant would. Arguments are checked against the skill's params.)"},
    {"command",
     R"(tarvel-plugin command <plugin-id> <command> ['{"arg":1}'] [--confirm] [--url URL]

  Run a plugin command on your Tarvel as a person would (a button or a context action).)"},
    {"unenroll",
     R"(tarvel-plugin unenroll <key-id> [--url URL]

  Stop trusting one of your developer keys on your Tarvel (key rotation, cleanup). Plugins already
  installed with it keep running; new packages signed with it are refused.)"},
    {"version",
     R"(tarvel-plugin version

  The CLI's version and the Plugin API it targets.)"},
    {"registry",
     R"(tarvel-plugin registry add <registry-dir> <file.tvx> [--featured] [--distribution policy.json]

  Add a package to a local registry directory (for testing a Store listing).)"},
    {"login",
     R"(tarvel-plugin login [--store URL]

  Sign in to the Tarvel Community Store with your GitHub account: it shows a code to approve on GitHub's
  device approval page. Your plugin ids then start with a prefix made from your GitHub login.
  The session is kept in ~/.tarvel/store-login.json.)"},
    {"publish",
     R"(tarvel-plugin publish [dir] [--no-wait]

  Send the plugin's sources to the community store for its automatic review: rules, static analysis,
  a build by the store from source and a run in the Plugin Lab. When every check passes, the store signs
  and publishes it, and households that allow community plugins can install it. Community plugins are
  declarative or wasm (create --kind wasm), use only the standard library and the SDK, and need a LICENSE
  and a README.md. Build outputs, .tvx/.wasm files and keys are never sent. Each publish needs a new version.

  Common errors
    rejected — the review says which check failed and why; fix it and publish a new version.)"},
    {"submissions",
     R"(tarvel-plugin submissions [id]

  Your submissions to the community store, or one of them with every review check.)"},
};

// These five words have no entries of their own in kHelp; the synopsis of the "enable" entry names
// them together with enable, so their help is that entry.
bool sharesEnableEntry(std::string_view word) {
  return word == "disable" || word == "start" || word == "stop" || word == "restart" ||
         word == "rollback";
}

}  // namespace

// The view points into static data and stays valid for the whole program.
std::string_view UsageText() { return kUsage; }

// Exact, case-sensitive linear search that returns the first match. The pointer refers into the
// static table, so it never dangles. Unknown words give nullptr, and so do "disable", "start",
// "stop", "restart" and "rollback", since the enable mapping happens only in PrintHelp.
const std::string_view* HelpText(std::string_view word) {
  for (const auto& [w, text] : kHelp)
    if (w == word) return &text;
  return nullptr;
}

// One word per entry, in table order rather than alphabetical. The five words that share the
// enable entry are not included.
std::vector<std::string_view> HelpWords() {
  std::vector<std::string_view> out;
  for (const auto& entry : kHelp) out.push_back(entry.first);
  return out;
}

void PrintHelp(std::string_view word) {
  // "stop", for example, is looked up as "enable", so all six words print the same text.
  if (sharesEnableEntry(word)) word = "enable";
  const std::string_view* text = HelpText(word);
  // An unknown or empty word falls back to the general usage; nothing signals the fallback, so the
  // caller decides the exit status.
  std::string_view out = text != nullptr ? *text : kUsage;
  // The length is passed explicitly because a string_view carries no terminating null.
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fputc('\n', stdout);
  // Flushing makes the help appear before anything the caller writes afterwards to another stream.
  std::fflush(stdout);
}

}  // namespace tarvel::cmd
