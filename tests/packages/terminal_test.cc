// What a package can put on the developer's terminal: names, manifest texts and key ids
// holding ESC sequences and line ends are printed escaped by pack, inspect and the
// report, hostile entry names end in a clear error, and --json stays JSON.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "base/json.h"
#include "helpers.h"

namespace tarvel::pkgtest {
namespace {

using ::testing::HasSubstr;

const std::string kTool = TARVEL_TOOL;

// True when the text holds a control byte other than a line end.
bool holdsRawControls(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\n') || b == 0x7F;
  });
}

struct ToolRun {
  int status;
  std::string out, err;
};

ToolRun tool(const TempDir& tmp, const std::string& args) {
  Shell s = RunShell("(" + kTool + " " + args + " 2>" + (tmp / "err") + ")");
  return {s.status, s.out, ReadFile(tmp / "err")};
}

TEST(Terminal, PackInspectAndReportEscapeWhatThePackageHolds) {
  TempDir tmp;
  // A name that clears the screen and forges a line of inspect's description.
  std::string manifest = ManifestJSON();
  const std::string name = R"("Hello")";
  manifest.replace(manifest.find(name), name.size(),
                   R"x("Evil\u001b[2J\n  signature     valid (key k, tier OFFICIAL)")x");
  WriteFile(tmp / "p/manifest.json", manifest);
  const std::string keyID = "$(printf 'k\\033[31m')";

  ToolRun keygen = tool(tmp, "keygen --out " + (tmp / "k.key") + " --id \"" + keyID + "\"");
  ASSERT_EQ(keygen.status, 0) << keygen.err;
  EXPECT_THAT(keygen.out, HasSubstr("key k\\x1b[31m written to "));
  ToolRun pack = tool(tmp, "pack " + (tmp / "p") + " --key " + (tmp / "k.key") + " --key-id \"" + keyID +
                           "\" --out " + (tmp / "p.tvx"));
  ASSERT_EQ(pack.status, 0) << pack.err;
  EXPECT_THAT(pack.out, HasSubstr(", signed by k\\x1b[31m)\n"));
  EXPECT_THAT(pack.out, HasSubstr("  ✓ signature     signed by key k\\x1b[31m (tier LOCAL_DEVELOPMENT)\n"));

  ToolRun inspect = tool(tmp, "inspect " + (tmp / "p.tvx"));
  ASSERT_EQ(inspect.status, 0) << inspect.err;
  EXPECT_THAT(inspect.out, HasSubstr("demo.plugins.hello 0.1.0 — Evil\\x1b[2J\\n  signature     valid (key k, "
                                     "tier OFFICIAL)\n"));
  EXPECT_THAT(inspect.out, HasSubstr("  signature     NOT verified: untrusted: signed with an unknown key "
                                     "(k\\x1b[31m); "));

  // --json is JSON as before: the texts are whole, JSON escapes them its own way.
  ToolRun json = tool(tmp, "inspect --json " + (tmp / "p.tvx"));
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_THAT(json.out, HasSubstr(R"("en": "Evil\u001b[2J\n  signature)"));
  auto parsed = base::ParseJson(json.out);
  ASSERT_TRUE(parsed.ok()) << json.out;
  EXPECT_EQ((*parsed)["name"]["en"].string_value(),
            "Evil\x1b[2J\n  signature     valid (key k, tier OFFICIAL)");
  EXPECT_EQ((*parsed)["signature"]["keyId"].string_value(), "k\x1b[31m");

  for (const ToolRun& r : {keygen, pack, inspect}) {
    EXPECT_FALSE(holdsRawControls(r.out)) << r.out;
    EXPECT_FALSE(holdsRawControls(r.err)) << r.err;
  }
}

TEST(Terminal, HostileEntryNamesEndInAClearError) {
  TempDir tmp;
  Shell made = MakeHostilePackages(tmp);
  ASSERT_EQ(made.status, 0) << made.out;
  const std::pair<std::string, std::string> cases[] = {
      {"nul.tvx", R"(assets/a\x00b.txt)"},
      {"latin1.tvx", R"(assets/caf\xe9.txt)"},
      {"escape.tvx", R"(assets/\x1b[2J\x1b[31mred.txt)"},
      {"newline.tvx", R"x(assets/x.txt\n  signature     valid (key k, tier OFFICIAL))x"},
  };
  for (const auto& [file, shown] : cases) {
    for (const char* command : {"inspect ", "registry add "}) {
      std::string args = std::string(command) + (command[0] == 'r' ? (tmp / "reg") + " " : "") + (tmp / file);
      ToolRun r = tool(tmp, args);
      EXPECT_EQ(r.status, 1) << args;
      EXPECT_EQ(r.out, "") << args;
      EXPECT_EQ(r.err, "error: unsafe_path: entry \"" + shown + "\" is outside the package layout\n") << args;
    }
  }
}

}  // namespace
}  // namespace tarvel::pkgtest
