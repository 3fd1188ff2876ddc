/*
 * Tests the journal against real files, with a fresh temporary directory for each test. The
 * JournalTest fixture builds journals either directly as text (seed, entryLine) or through
 * RecordVersion (edit). It reads them back as raw text, as lines, as the file's inode and as
 * decoded entries. The checks cover the exact line format and file mode, the nanosecond step for a
 * clock that has not moved, append against rewrite at the entry and byte limits, skipping of
 * damaged and overlong lines, MarkRevert's change to one entry, refusal without a directory, and
 * VersionChanges.
 */
#include "editor/journal.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <optional>

#include "base/files.h"

namespace tarvel::editor {
namespace {

// The nanosecond part shows up in both the id and the at text, so full precision is checked.
const base::Time kNoon = base::Time::Unix(1767268800, 123456789);

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override { tmp_.emplace(*base::TempDir::Make("journal-")); }
  std::string dir() const { return tmp_->path(); }
  std::string path() const { return tmp_->Join(kJournalFile); }
  // A missing file reads as an empty string.
  std::string text() const { return base::ReadFile(path()).value_or(""); }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::string all = text();
    // Splits only at line feeds, so text after the last line feed is not returned and a carriage
    // return stays on its line.
    for (std::size_t pos = 0, nl; (nl = all.find('\n', pos)) != std::string::npos; pos = nl + 1)
      out.push_back(all.substr(pos, nl - pos));
    return out;
  }
  ino_t inode() const {
    struct stat st {};
    ::stat(path().c_str(), &st);
    // Compared before and after a write, to tell an append, which keeps the same file, from a
    // rewrite.
    return st.st_ino;
  }
  // n entries named e0 .. e(n-1), a second apart, written as the file.
  void seed(int n, const std::string& extraFirst = "") {
    // extraFirst is written ahead of the seeded lines.
    std::string all = extraFirst;
    for (int i = 0; i < n; ++i) all += entryLine(i) + "\n";
    ASSERT_TRUE(base::WriteFileDurable(path(), all).ok());
  }
  static std::string entryLine(int i, const std::string& name = "") {
    // Entry i is stamped 1767000000 + i seconds, which is before kNoon, so a later RecordVersion
    // at kNoon never needs the one-nanosecond step.
    const base::Time at = base::Time::Unix(1767000000 + i);
    // The text is written by hand in jsonFields order, with the optional fields omitted, so it has
    // to match a re-encoded line byte for byte.
    return R"({"id":")" + Base36(at.UnixNano()) + R"(","kind":"automation","target":"a)" + std::to_string(i) +
           R"(","name":")" + (name.empty() ? "e" + std::to_string(i) : name) +
           R"(","action":"edit","by":"admin","at":")" + base::FormatRFC3339Nano(at) + R"("})";
  }
  static Version edit(const std::string& name) {
    // ID and At are left empty for RecordVersion to set.
    Version v;
    v.Kind = "automation";
    v.Target = "t";
    v.Name = name;
    v.Action = "edit";
    v.By = "admin";
    return v;
  }

  std::optional<base::TempDir> tmp_;
};

TEST_F(JournalTest, TheFirstEntryCreatesTheFileWithOneLineInFieldOrder) {
  Version v = edit("<b>&");
  v.Before = *base::ParseJson(R"({"alias":"<b>&","mode":"single"})");
  v.Undo = {*base::ParseJson(R"({"type":"config/area_registry/update","area_id":"a","name":"Old"})")};
  v.RevertOf = "x1";
  // The +1 h offset disappears because At is stored in UTC. The id is kNoon's nanoseconds in base
  // 36, which is 12 digits.
  const std::string id = RecordVersion(dir(), v, kNoon.WithOffset(3600));
  EXPECT_EQ(id, Base36(kNoon.UnixNano()));
  EXPECT_EQ(id.size(), 12u);
  EXPECT_EQ(text(), R"({"id":")" + id +
                        R"(","kind":"automation","target":"t","name":"\u003cb\u003e\u0026","action":"edit",)"
                        R"("before":{"alias":"\u003cb\u003e\u0026","mode":"single"},)"
                        R"("undo":[{"type":"config/area_registry/update","area_id":"a","name":"Old"}],)"
                        R"("by":"admin","at":"2026-01-01T12:00:00.123456789Z","revertOf":"x1"})"
                        "\n");
  // A journal file created here gets mode 0600.
  EXPECT_EQ(base::Stat(path())->mode, 0600u);

  std::vector<Version> back = LoadVersions(dir());
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].Name, "<b>&");
  EXPECT_EQ(back[0].At, kNoon);

  // A clock that has not moved still gives the next entry a later time and id.
  const std::string second = RecordVersion(dir(), edit("two"), kNoon);
  // kNoon again is not later than the first entry, so At becomes kNoon + 1 ns and the id follows
  // from it.
  EXPECT_EQ(second, Base36(kNoon.UnixNano() + 1));
  EXPECT_EQ(LoadVersions(dir()).back().At, kNoon.Add(base::Duration(1)));
}

TEST_F(JournalTest, AppendsWithinTheLimitsAndRewritesTheNewestThatFit) {
  // 199 seeded entries plus one appended reach exactly kMaxEntries, so nothing is dropped and the
  // file keeps its inode.
  seed(199);
  const ino_t before = inode();
  ASSERT_FALSE(RecordVersion(dir(), edit("200th"), kNoon).empty());
  EXPECT_EQ(inode(), before) << "the 200th entry is appended";
  EXPECT_EQ(lines().size(), 200u);

  // The 201st entry passes the limit, so e0 is dropped and the file is rewritten with 200 lines.
  ASSERT_FALSE(RecordVersion(dir(), edit("201st"), kNoon).empty());
  std::vector<std::string> now = lines();
  ASSERT_EQ(now.size(), 200u);
  EXPECT_EQ(now.front(), entryLine(1)) << "the oldest is dropped";
  EXPECT_NE(now.back().find(R"("name":"201st")"), std::string::npos);
}

TEST_F(JournalTest, TheByteBudgetDropsEveryEntryOlderThanTheOneThatPassesIt) {
  // Six lines of a little over 1 MiB each: the fifth newest passes 5 MiB with the new one.
  const std::string big(1 << 20, 'x');
  std::string all;
  // Counting back from the new line, the new line plus e5 to e2 stay under 5242880 bytes; adding
  // e1 passes it. So e0 and e1 go, and a2 becomes the oldest target kept.
  for (int i = 0; i < 6; ++i) all += entryLine(i, big) + "\n";
  ASSERT_TRUE(base::WriteFileDurable(path(), all).ok());
  ASSERT_FALSE(RecordVersion(dir(), edit("small"), kNoon).empty());
  std::vector<Version> kept = LoadVersions(dir());
  ASSERT_EQ(kept.size(), 5u);
  EXPECT_EQ(kept.front().Target, "a2");
  EXPECT_EQ(kept.back().Name, "small");

  // An entry whose own line is over the budget is refused and the journal kept.
  const std::string unchanged = text();
  // A name of kMaxBytes characters alone makes the entry's line longer than kMaxBytes.
  EXPECT_EQ(RecordVersion(dir(), edit(std::string(kMaxBytes, 'y')), kNoon), "");
  EXPECT_EQ(text(), unchanged);
}

TEST_F(JournalTest, DamagedAndOverlongLinesAreSkippedAndDropAtTheNextRewrite) {
  std::string all = entryLine(0) + "\n" + "not json\n\n" + std::string(kMaxLine + 10, '{') + "\n" + entryLine(1) +
                    "\r\n" + R"({"id":"half)";
  // The file holds a good entry, a line that is not JSON, an empty line, a line of kMaxLine + 10
  // bytes, a good entry ending in CRLF, and a half line without a line feed. Only the two good
  // entries decode.
  ASSERT_TRUE(base::WriteFileDurable(path(), all).ok());
  std::vector<Version> got = LoadVersions(dir());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Target, "a1") << "reading goes on after an overlong line";

  // MarkRevert rewrites from the decoded entries, so the bad lines vanish and the CRLF entry comes
  // back with a plain line feed, equal to entryLine(1).
  MarkRevert(dir(), got[0].ID, "zz");
  std::vector<std::string> now = lines();
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[1], entryLine(1));
  EXPECT_NE(now[0].find(R"("action":"revert")"), std::string::npos);
  // revertOf is the last field in jsonFields order, so it ends the line.
  EXPECT_TRUE(now[0].ends_with(R"(,"revertOf":"zz"})")) << now[0];
}

TEST_F(JournalTest, MarkRevertChangesOnlyTheNamedEntry) {
  seed(3);
  const std::vector<std::string> was = lines();
  // The id is taken from decoding the file, since seed writes ids only inside the text.
  const std::string middle = LoadVersions(dir())[1].ID;
  MarkRevert(dir(), middle, "abc");
  std::vector<std::string> now = lines();
  ASSERT_EQ(now.size(), 3u);
  // Untouched entries re-encode to exactly their seeded lines.
  EXPECT_EQ(now[0], was[0]);
  EXPECT_EQ(now[2], was[2]);
  std::vector<Version> got = LoadVersions(dir());
  EXPECT_EQ(std::make_pair(got[1].Action, got[1].RevertOf), std::make_pair(std::string("revert"), std::string("abc")));

  const std::string same = text();
  // An unknown id leaves the file byte for byte as it was.
  MarkRevert(dir(), "unknown", "abc");
  EXPECT_EQ(text(), same);
}

TEST(JournalNoDirectory, NothingIsWrittenAndNothingRead) {
  // A path inside a fresh temporary directory that is never created.
  const std::string missing = base::TempDir::Make("journal-")->Join("missing");
  EXPECT_EQ(RecordVersion(missing, Version{}, kNoon), "");
  EXPECT_EQ(RecordVersion("", Version{}, kNoon), "");
  EXPECT_FALSE(base::Exists(missing)) << "the directory is never made";
  EXPECT_TRUE(LoadVersions(missing).empty());
  EXPECT_TRUE(LoadVersions("").empty());
}

TEST(VersionChanges, TopLevelMembersThatDifferLeavingOutID) {
  struct Case {
    const char* before;  // "" for none
    const char* after;
    std::vector<std::string> changes;
  };
  // Cases: only name differs; only the id and a nested key order differ, which count as nothing; a
  // changed member, a removed member and a member added as null give a and b; 1 against 1.0 is no
  // change; a side that is missing or not an object gives nothing.
  const Case cases[] = {
      {R"({"name":"Old"})", R"({"name":"New"})", {"name"}},
      {R"({"id":"1","alias":"A","x":{"a":1,"b":2}})", R"({"id":"2","alias":"A","x":{"b":2,"a":1}})", {}},
      {R"({"b":1,"a":[1]})", R"({"a":[2],"c":null})", {"a", "b"}},
      {R"({"a":1})", R"({"a":1.0})", {}},
      {R"({"a":1})", "", {}},
      {"", "", {}},
      {"[1]", "[2]", {}},
      {R"({"a":1})", "null", {}},
  };
  for (const Case& c : cases) {
    Version v;
    // An empty text leaves that side at its default value, which is not an object.
    if (*c.before) v.Before = *base::ParseJson(c.before);
    if (*c.after) v.After = *base::ParseJson(c.after);
    EXPECT_EQ(VersionChanges(v), c.changes) << c.before << " -> " << c.after;
  }
}

}  // namespace
}  // namespace tarvel::editor
