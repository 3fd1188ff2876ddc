// The exact help texts: the 22-line usage text and the 27 help entries, byte for byte
// (testdata/usage.txt, testdata/help/<word>.txt), each entry's synopsis and the phrases
// its body must hold, and the layout every entry follows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "run_tool.h"

namespace tarvel::testing {
namespace {

using ::testing::HasSubstr;

// A help entry's expectations. word names both the file help/<word>.txt and the argument given to
// "help". synopsis may span lines joined by "\n" (lab's has two).
struct Entry {
  std::string word;
  std::string synopsis;  // the first line(s), as printed
  // Substrings that must appear verbatim. Some start with "\n  Examples" or "\n  Common errors",
  // so they pin headings and indentation as well as wording.
  std::vector<std::string> phrases;
};

// The synopsis of every entry and the phrases that stand in its body as they are.
const std::vector<Entry>& entries() {
  // Built once on first call and shared by the three tests below. Adding a help entry means adding
  // it here, adding its testdata file, and raising the count of 27 asserted in
  // EveryEntryIsPrintedExactly.
  static const std::vector<Entry> kEntries = {
      {"create",
       "tarvel-plugin create <dir> --id demo.plugins.thing "
       "[--kind basic|ui|automation|process|wasm|datasource]",
       {"Make a new plugin project that validates, builds and runs in the Lab as it is.",
        "a declarative plugin (no code) with one page that lists rooms", "Quick Light",
        "automation templates filled into Tarvel rules",
        "reads rooms, publishes a page, answers a button command",
        "the process example as a sandboxed WebAssembly module",
        "a process plugin that publishes a local data source (mock data, no API key)",
        "\n  Examples\n    tarvel-plugin create room-comfort --id demo.plugins.room-comfort --kind ui\n"
        "    tarvel-plugin create air --id demo.plugins.air --kind datasource\n",
        "\n  Common errors\n    <dir> already has a plugin", "choose an empty directory",
        "id must be reverse-DNS"}},
      {"validate",
       "tarvel-plugin validate <dir> [--report] [--json]",
       {"Check manifest.json and the plugin's files the way Tarvel will at install time",
        "--report also packs a throwaway package and prints the full report",
        "\n  Examples\n    tarvel-plugin validate .\n    tarvel-plugin validate . --report\n",
        "see docs/developers/permissions.md", "add it to uiExtensions.pages"}},
      {"test", "tarvel-plugin test <dir>", {"in the Lab on a synthetic"}},
      {"dev",
       "tarvel-plugin dev <dir> [--every 1s]",
       {"The development loop: watch the directory; on every change validate, build and run "
        "the plugin in a fresh Lab,",
        "Ctrl-C stops. Nothing touches a real home."}},
      {"lab",
       "tarvel-plugin lab <dir> [options]\ntarvel-plugin lab --home",
       {"Run the plugin on a synthetic home (rooms, devices, presence, a mock router) and print "
        "a JSON report: state,",
        "Nothing touches a real home.",
        "print the synthetic home: rooms, devices, capabilities, entity names",
        "a setting (JSON or text); repeatable",
        "keep running before reporting (background work, Every ticks)",
        "a synthetic device misbehaves: timeout | unavailable | error; repeatable",
        "a synthetic device changes after the plugin starts; repeatable",
        "the synthetic router (default up; down: the Internet drops after start)",
        "load a view with a device or room context",
        "run a command as a person would (add --confirm for commands that act)",
        "call an assistant skill as the assistant would",
        "create an automation from a template (add --enable to switch it on)",
        R"([{"kind":"command","name":"light.on","args":{…}}, …])",
        R"(    tarvel-plugin lab . --command light.on='{"device":"d_…"}')",
        R"(    tarvel-plugin lab . --fail light.living_ceiling=timeout --command light.on='{"device":"d_…"}')",
        R"(    tarvel-plugin lab . --skill summarize_room_conditions='{"room":"living"}')",
        "    tarvel-plugin lab . --for 5s --setting maxTemp=10"}},
      {"keygen",
       "tarvel-plugin keygen [--out ~/.tarvel/dev-plugin.key] [--id dev-<name>]",
       {"Make your developer signing key (Ed25519). Keep the file private; enroll its public key "
        "on your Tarvel."}},
      {"pack",
       "tarvel-plugin pack <dir> --key FILE --key-id ID [--out file.tvx]",
       {"Validate and build, then write a signed, deterministic .tvx package and print its "
        "report summary.",
        "pass the id you used with keygen (--key-id dev-yourname)"}},
      {"inspect",
       "tarvel-plugin inspect <file.tvx> [--dev-key ID=BASE64] [--json]",
       {"Show what a package is: identity, version, publisher, runtime, permissions, UI "
        "extensions (where it will"}},
      {"enroll",
       "tarvel-plugin enroll --url URL --key FILE --key-id ID",
       {"Developer mode only: let your Tarvel trust packages signed with your key "
        "(LOCAL_DEVELOPMENT tier).",
        "TARVEL_TOKEN must hold an admin developer token (Settings → Developer)."}},
      {"install-local",
       "tarvel-plugin install-local <file.tvx> [--approve] [--force] [--url URL]",
       {"--approve", "--force",
        "A failed update is rolled back and the command exits non-zero. TARVEL_TOKEN must hold "
        "an administrator token."}},
      {"list",
       "tarvel-plugin list [--url URL] [--json]",
       {"The plugins installed on your Tarvel: id, version, state, health, tier."}},
      {"status", "tarvel-plugin status <plugin-id> [--url URL]", {"logs", "metrics"}},
      {"view",
       "tarvel-plugin view <plugin-id> <view-id> [--room R | --device D | --automation A] "
       "[--url URL]",
       {"Sections need their context: --room for room sections, --device for device sections."}},
      {"settings",
       "tarvel-plugin settings <plugin-id> [key=value …] [--url URL]",
       {"Secret settings cannot be set here."}},
      {"enable",
       "tarvel-plugin enable|disable|start|stop|restart|rollback <plugin-id> [--url URL]",
       {"previous version"}},
      {"uninstall",
       "tarvel-plugin uninstall <plugin-id> [--keep-data] [--url URL]",
       {"Remove a plugin. Its data is deleted unless --keep-data. Automations it made stay, "
        "marked for you."}},
      {"devmode",
       "tarvel-plugin devmode [on|off] [--url URL]",
       {"every other check still applies."}},
      {"latency", "tarvel-plugin latency [--url URL]", {"p50/p95", "\"whose\""}},
      {"perf", "tarvel-plugin perf [--url URL]", {"p99"}},
      {"skill",
       R"(tarvel-plugin skill <plugin-id> [skill-name ['{"arg":1}']] [--url URL])",
       {"Arguments are checked against the skill's params."}},
      {"command",
       R"(tarvel-plugin command <plugin-id> <command> ['{"arg":1}'] [--confirm] [--url URL])",
       {"Run a plugin command on your Tarvel as a person would (a button or a context action)."}},
      {"unenroll", "tarvel-plugin unenroll <key-id> [--url URL]", {"key rotation, cleanup"}},
      {"version",
       "tarvel-plugin version",
       {"The CLI's version and the Plugin API it targets."}},
      {"registry",
       "tarvel-plugin registry add <registry-dir> <file.tvx> [--featured] "
       "[--distribution policy.json]",
       {"Add a package to a local registry directory (for testing a Store listing)."}},
      {"login",
       "tarvel-plugin login [--store URL]",
       {"The session is kept in ~/.tarvel/store-login.json."}},
      {"publish",
       "tarvel-plugin publish [dir] [--no-wait]",
       {"create --kind wasm",
        "Build outputs, .tvx/.wasm files and keys are never sent. Each publish needs a new "
        "version.",
        "rejected — the review says which check failed and why; fix it and publish a new "
        "version."}},
      {"submissions",
       "tarvel-plugin submissions [id]",
       {"Your submissions to the community store, or one of them with every review check."}},
  };
  return kEntries;
}

// getline splits on '\n', so a final newline adds no empty element while interior blank lines
// become empty strings. For example, "a\n\nb" gives {"a", "", "b"} and "a\n" gives {"a"}. It
// counts both usage lines and synopsis lines.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(HelpTexts, UsageTextHas22Lines) {
  std::string usage = ReadFile(TARVEL_CLI_TESTDATA "/usage.txt");
  // Because a trailing newline adds no element, 22 here means 22 printed lines whether or not the
  // file ends in one. The next check then rules the trailing newline out.
  EXPECT_EQ(splitLines(usage).size(), 22u);
  EXPECT_NE(usage.back(), '\n');
  Outcome o = RunTool({"help"});
  // "help" alone prints the file plus the tool's single newline, the same text the entry tests
  // expect on standard output.
  EXPECT_EQ(o.out, usage + "\n");
}

TEST(HelpTexts, EveryEntryIsPrintedExactly) {
  // ASSERT stops here so that a changed table is noticed before 27 separate comparisons report on
  // it.
  ASSERT_EQ(entries().size(), 27u);
  for (const Entry& e : entries()) {
    std::string want = ReadFile(TARVEL_CLI_TESTDATA "/help/" + e.word + ".txt");
    // ReadFile returns an empty string for a missing file. This assertion turns a missing or empty
    // testdata file into a clear failure instead of a comparison against "".
    ASSERT_FALSE(want.empty()) << e.word;
    Outcome o = RunTool({"help", e.word});
    EXPECT_EQ(o.status, 0) << e.word;
    EXPECT_EQ(o.out, want + "\n") << e.word;
  }
  // The five lifecycle words without an entry of their own show enable's.
  std::string enable = ReadFile(TARVEL_CLI_TESTDATA "/help/enable.txt") + "\n";
  // These five words have no entry file of their own; each must print enable.txt plus the newline.
  // Only standard output is compared.
  for (std::string word : {"disable", "start", "stop", "restart", "rollback"})
    EXPECT_EQ(RunTool({"help", word}).out, enable) << word;
}

TEST(HelpTexts, EntriesHoldTheirSynopsisAndPhrases) {
  for (const Entry& e : entries()) {
    std::string text = ReadFile(TARVEL_CLI_TESTDATA "/help/" + e.word + ".txt");
    // Compares the first synopsis-length-plus-two bytes with the synopsis and two newlines, so the
    // synopsis must be followed by exactly one blank line. For lab that means "…lab --home\n\n".
    EXPECT_EQ(text.substr(0, e.synopsis.size() + 2), e.synopsis + "\n\n") << e.word;
    // Each phrase is a substring check only; neither the order of the phrases nor how often they
    // appear is checked.
    for (const std::string& phrase : e.phrases) EXPECT_THAT(text, HasSubstr(phrase)) << e.word;
  }
}

// Synopsis, blank line, body indented by two; "Examples" and "Common errors" headings
// indented by two after a blank line, their lines by four.
TEST(HelpTexts, EntriesFollowTheLayout) {
  for (const Entry& e : entries()) {
    std::vector<std::string> lines =
        splitLines(ReadFile(TARVEL_CLI_TESTDATA "/help/" + e.word + ".txt"));
    // The number of synopsis lines, so lines[first] is the line right after the synopsis and must
    // be blank. For lab, first is 2.
    size_t first = splitLines(e.synopsis).size();
    // Requires at least one body line after that blank line.
    ASSERT_GT(lines.size(), first + 1) << e.word;
    EXPECT_EQ(lines[first], "") << e.word;
    // True after an "Examples" or "Common errors" heading, where lines are indented by four. Every
    // blank line resets it to the body's two.
    bool in_section = false;
    for (size_t i = first + 1; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      // Inside the body a blank line may only come right before a heading. So paragraphs contain
      // no blank lines, and the file cannot end with one; ASSERT avoids reading past the end.
      if (line.empty()) {
        in_section = false;
        ASSERT_LT(i + 1, lines.size()) << e.word << ": a blank last line";
        EXPECT_TRUE(lines[i + 1] == "  Examples" || lines[i + 1] == "  Common errors")
            << e.word << ": a blank line inside a section, before: " << lines[i + 1];
        continue;
      }
      // A heading must come right after a blank line. i starts at first + 1, so lines[i - 1]
      // always exists.
      if (line == "  Examples" || line == "  Common errors") {
        EXPECT_EQ(lines[i - 1], "") << e.word << ": " << line;
        in_section = true;
        continue;
      }
      // The indent must be exact, not a minimum: the character after it must not be a space. A
      // body line with four spaces outside a section therefore fails.
      std::string indent = in_section ? "    " : "  ";
      EXPECT_EQ(line.substr(0, indent.size()), indent) << e.word << ": " << line;
      EXPECT_NE(line[indent.size()], ' ') << e.word << ": " << line;
    }
  }
}

}  // namespace
}  // namespace tarvel::testing
