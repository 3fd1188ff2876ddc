/*
 * Tests Validate, Apply and checkMigrationFiles by decoding JSON texts into Migration and
 * comparing error messages as plain strings, so each expected message must match the code's
 * wording exactly. The parse and validate helpers turn a text into a Migration or a message. Apply
 * cases compare the storage only when no error is expected. The chain test changes one file at a
 * time in a copy of a valid two-file package.
 */
#include "plugins/migration.h"

#include <gtest/gtest.h>

namespace tarvel::plugins {
namespace {

// On a decoding failure this records a test failure but still returns the partly filled Migration,
// so the caller's own check also reports.
Migration parse(std::string_view text) {
  Migration m;
  base::JsonDecoder d;
  base::Status s = d.Decode(text, m);
  EXPECT_TRUE(s.ok()) << text;
  return m;
}

// An empty string stands for OK, so each case compares a single string.
std::string validate(std::string_view text) {
  base::Status s = parse(text).Validate();
  return s.ok() ? "" : s.error().message();
}

TEST(Migration, Validate) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Builds exactly 100 delete steps joined by commas, so the cases can show that 100 steps pass
  // and 101 fail the 1–100 bound.
  const std::string hundred = [] {
    std::string ops;
    for (int i = 0; i < 100; i++) ops += std::string(i ? "," : "") + R"({"op":"delete","key":"k"})";
    return ops;
  }();
  // Step numbers in messages count from zero: in the copy case the valid fail step is step 0 and
  // the incomplete copy is step 1.
  const Case cases[] = {
      {R"({"from":1,"to":2,"ops":[{"op":"fail"}]})", ""},
      {R"({"from":2,"to":4,"ops":[{"op":"fail"}]})", "a migration goes from n to n+1 (got 2 → 4)"},
      {R"({"from":0,"to":1,"ops":[{"op":"fail"}]})", "a migration goes from n to n+1 (got 0 → 1)"},
      {R"({"from":1,"to":2,"ops":[]})", "a migration has 1–100 steps"},
      {R"({"from":1,"to":2,"ops":[)" + hundred + "]}", ""},
      {R"({"from":1,"to":2,"ops":[)" + hundred + R"(,{"op":"fail"}]})", "a migration has 1–100 steps"},
      {R"({"from":1,"to":2,"ops":[{"op":"fail"},{"op":"copy","key":"a"}]})", "step 1: copy needs key and to"},
      {R"({"from":1,"to":2,"ops":[{"op":"rename","to":"a"}]})", "step 0: rename needs key and to"},
      {R"({"from":1,"to":2,"ops":[{"op":"delete"}]})", "step 0: delete needs key"},
      {R"({"from":1,"to":2,"ops":[{"op":"set_default"}]})", "step 0: set_default needs key"},
      {R"({"from":1,"to":2,"ops":[{"op":"delete_field","prefix":"p"}]})",
       "step 0: delete_field needs prefix and field"},
      {R"({"from":1,"to":2,"ops":[{"op":"set_field_default","field":"f"}]})",
       "step 0: set_field_default needs prefix and field"},
      {R"({"from":1,"to":2,"ops":[{"op":"rename_field","prefix":"p","field":"f"}]})",
       "step 0: rename_field needs prefix and field"},
      {R"({"from":1,"to":2,"ops":[{"op":"Copy","key":"a","to":"b"}]})", R"(step 0: op "Copy" is unknown)"},
  };
  for (const Case& c : cases) EXPECT_EQ(validate(c.text), c.want) << c.text;
}

TEST(Migration, ApplyEveryOperation) {
  using Store = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    std::string ops;
    Store before;
    Store after;
    std::string error;
  };
  // A plain value plus two records under "rec:", one lacking field x, so field operations meet
  // records both with and without the field.
  const Store base = {{"a", "1"}, {"rec:1", R"({"x":1,"y":"s"})"}, {"rec:2", R"({"y":[1, 2]})"}};
  // The expected texts show that field operations rewrite each visited record in compact form
  // ("[1, 2]" becomes "[1,2]"), and that set_field_default appends a missing field after the
  // existing ones.
  const Case cases[] = {
      {"copy", R"({"op":"copy","key":"a","to":"b"})", base,
       {{"a", "1"}, {"b", "1"}, {"rec:1", R"({"x":1,"y":"s"})"}, {"rec:2", R"({"y":[1, 2]})"}}, ""},
      {"copy of a missing key", R"({"op":"copy","key":"zz","to":"b"})", base, base, ""},
      {"rename", R"({"op":"rename","key":"a","to":"b"})", {{"a", R"({"k": 1})"}}, {{"b", R"({"k": 1})"}}, ""},
      {"rename onto itself keeps the value", R"({"op":"rename","key":"a","to":"a"})", {{"a", "1"}},
       {{"a", "1"}}, ""},
      {"delete", R"({"op":"delete","key":"a"})", {{"a", "1"}, {"b", "2"}}, {{"b", "2"}}, ""},
      {"set_default of a stored key", R"({"op":"set_default","key":"a","value":5})", {{"a", "1"}},
       {{"a", "1"}}, ""},
      {"set_default", R"({"op":"set_default","key":"b","value":{"on":true}})", {{"a", "1"}},
       {{"a", "1"}, {"b", R"({"on":true})"}}, ""},
      {"set_default without value", R"({"op":"set_default","key":"b"})", {}, {{"b", "null"}}, ""},
      {"delete_field writes every visited record",
       R"({"op":"delete_field","prefix":"rec:","field":"x"})", base,
       {{"a", "1"}, {"rec:1", R"({"y":"s"})"}, {"rec:2", R"({"y":[1,2]})"}}, ""},
      {"rename_field", R"({"op":"rename_field","prefix":"rec:","field":"y","to":"z"})",
       {{"rec:1", R"({"x":1,"y":"s"})"}, {"rec:2", R"({"x":2})"}},
       {{"rec:1", R"({"x":1,"z":"s"})"}, {"rec:2", R"({"x":2})"}}, ""},
      {"rename_field onto itself", R"({"op":"rename_field","prefix":"r","field":"y","to":"y"})",
       {{"r", R"({"y":1})"}}, {{"r", R"({"y":1})"}}, ""},
      {"set_field_default", R"({"op":"set_field_default","prefix":"rec:","field":"x","value":0})",
       base, {{"a", "1"}, {"rec:1", R"({"x":1,"y":"s"})"}, {"rec:2", R"({"y":[1,2],"x":0})"}}, ""},
      {"a text under the prefix", R"({"op":"delete_field","prefix":"rec:","field":"x"})",
       {{"rec:1", R"({"x":1})"}, {"rec:2", R"("text")"}}, {}, "step 0: rec:2 is not a record"},
      {"fail after a step", R"({"op":"delete","key":"a"},{"op":"fail"})", {{"a", "1"}}, {},
       "step 1: migration failed on purpose"},
  };
  for (const Case& c : cases) {
    // Every case's steps get the same valid 1 to 2 header, so only the steps vary.
    Migration m = parse(R"({"from":1,"to":2,"ops":[)" + c.ops + "]}");
    // ASSERT stops the whole test, since Apply is only meant to run on a migration that passed
    // Validate.
    ASSERT_TRUE(m.Validate().ok()) << c.name;
    Store store = c.before;
    base::Status s = m.Apply(store);
    // For error cases the store is not compared, because steps before the failing one stay applied
    // to the copy.
    if (c.error.empty()) {
      EXPECT_TRUE(s.ok()) << c.name << ": " << s.error().message();
      EXPECT_EQ(store, c.after) << c.name;
    } else {
      EXPECT_EQ(s.ok() ? "" : s.error().message(), c.error) << c.name;
    }
  }
}

TEST(Migration, PackageFilesChain) {
  Manifest m;
  m.Storage.SchemaVersion = 3;
  m.Migrations = {"migrations/1.json", "migrations/2.json"};
  // Migrations 1→2 and 2→3 chain and end at schema version 3, so this package passes.
  std::map<std::string, std::string, std::less<>> files = {
      {"migrations/1.json", R"({"from":1,"to":2,"ops":[{"op":"fail"}]})"},
      {"migrations/2.json", R"({"from":2,"to":3,"ops":[{"op":"fail"}]})"}};
  EXPECT_TRUE(checkMigrationFiles(m, files).ok());

  // Besides returning the message, this checks that every error carries the code "bad_manifest".
  auto problem = [&](const std::map<std::string, std::string, std::less<>>& f) {
    base::Status s = checkMigrationFiles(m, f);
    EXPECT_TRUE(s.ok() || s.error().code() == "bad_manifest");
    return s.ok() ? "" : s.error().message();
  };
  // Works on a copy, so each check changes one file and the next check starts from the valid
  // package again.
  auto with = [&](std::string path, std::string text) {
    auto f = files;
    f[path] = std::move(text);
    return f;
  };
  EXPECT_EQ(problem(with("migrations/2.json", R"({"from":3,"to":4,"ops":[{"op":"fail"}]})")),
            "migrations must chain: migrations/2.json starts at 3, the previous ends at 2");
  EXPECT_EQ(problem(with("migrations/2.json", R"({"from":2,"to":5,"ops":[{"op":"fail"}]})")),
            "migration migrations/2.json: a migration goes from n to n+1 (got 2 → 5)");
  // A string where a number is expected fails decoding, and the decoder's own message comes back
  // prefixed with "migration" and the path.
  EXPECT_EQ(problem(with("migrations/1.json", R"({"from":"1"})")),
            "migration migrations/1.json: json: cannot unmarshal string into Go struct field "
            "Migration.from of type int64");
  // With the version raised to 4, the same valid chain now ends one short and fails the last-step
  // rule.
  m.Storage.SchemaVersion = 4;
  EXPECT_EQ(problem(files), "the last migration must reach storage.schemaVersion 4");
  // other/1.json exists in the files but not under migrations/, and it is still reported as
  // missing.
  m.Migrations = {"other/1.json"};
  EXPECT_EQ(problem(with("other/1.json", "{}")), "migration other/1.json is missing");
}

}  // namespace
}  // namespace tarvel::plugins
