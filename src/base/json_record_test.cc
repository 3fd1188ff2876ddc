/*
 * Exercises the declared-record machinery of json_record.h. Part, Box and Blob each list their
 * members once in a jsonFields function, and the tests write them with ToJson, read them with
 * DecodeJson in strict and lenient modes, round-trip one into the other and compare
 * JsonFieldNames. Box has one member of each option and kind, so a single expected string checks
 * omitting, null-if-empty, read-only, write-only, custom, nested, list, map and optional members
 * together. Blob adds generic Json members and a hand-written fromJson that starts with
 * BindJsonFields and then checks more, so the declaration's errors come before its own.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarvel::base {
namespace {

struct Part {
  std::string Name;
  std::int32_t Count = 0;
  bool operator==(const Part&) const = default;
};

void jsonFields(JsonRecord& r, Part& p) {
  // Count is omitted when zero, so a Part with count 0 is written with its name alone, as in
  // {"name":"p"} in the expected text below.
  r.Name("kit.Part").Field("name", p.Name).Field("count", p.Count, kJsonOmitEmpty);
}

// One member of every kind and option.
struct Box {
  std::string Label;                  // plain
  std::string Note;                   // omit when empty
  std::vector<std::string> Tags;      // null when empty
  std::string Computed;               // written only
  std::string Secret;                 // read only
  int Doubled = 0;                    // custom: written as twice its value, read back halved
  Part Main;                          // nested record
  std::vector<Part> Parts;            // list of records
  std::map<std::string, Part> ByKey;  // map of records
  std::optional<double> Ratio;        // optional: null when absent
  bool operator==(const Box&) const = default;
};

void jsonFields(JsonRecord& r, Box& b) {
  // The Custom member sits between secret and main, and the writer keeps that place, so doubled is
  // written after computed and before main.
  r.Name("kit.Box")
      .Field("label", b.Label)
      .Field("note", b.Note, kJsonOmitEmpty)
      .Field("tags", b.Tags, kJsonNullIfEmpty)
      .Field("computed", b.Computed, kJsonWriteOnly)
      .Field("secret", b.Secret, kJsonReadOnly)
      .Custom(
          "doubled",
          [&b](const Json& j, JsonDecoder& d) -> Status {
            int twice = 0;
            // The custom reader binds the raw member with the ordinary int reader, so a string
            // fails with the decoder's int32 message naming Box.doubled; halving then undoes the
            // writer's doubling, so 8 reads back as 4.
            RETURN_IF_ERROR(fromJson(j, twice, d));
            b.Doubled = twice / 2;
            return Ok();
          },
          [&b](JsonWriter& w) { w.Int(b.Doubled * 2); })
      .Field("main", b.Main)
      .Field("parts", b.Parts)
      .Field("byKey", b.ByKey)
      .Field("ratio", b.Ratio);
}

// A failed write records a test failure and returns an empty string, so the comparison that
// follows fails instead of dereferencing an error.
std::string Write(const Box& b) {
  Result<std::string> text = ToJson(b);
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text : "";
}

TEST(JsonRecordTest, WritesMembersInDeclaredOrderWithTheirOptions) {
  struct Case {
    const char* what;
    Box box;
    std::string want;
  };
  Box full;
  full.Label = "a";
  full.Note = "n";
  full.Tags = {"x"};
  full.Computed = "c";
  full.Secret = "s";
  // Written through the custom writer as 21 * 2 = 42.
  full.Doubled = 21;
  full.Main = {"m", 2};
  full.Parts = {{"p", 0}};
  // std::map keeps its keys sorted, so "b" is written before "z" whatever order is given here, and
  // the zero count of "bb" is omitted.
  full.ByKey = {{"z", {"zz", 1}}, {"b", {"bb", 0}}};
  full.Ratio = 0.5;
  // Empty case: note is dropped by kJsonOmitEmpty, tags becomes null by kJsonNullIfEmpty, secret
  // is never written, main's zero count is omitted and the absent ratio is null. Computed is still
  // written as "" because write-only says nothing about emptiness.
  std::vector<Case> cases = {
      {"empty", Box{},
       R"({"label":"","tags":null,"computed":"","doubled":0,"main":{"name":""},"parts":[],"byKey":{},"ratio":null})"},
      {"full", full,
       R"({"label":"a","note":"n","tags":["x"],"computed":"c","doubled":42,"main":{"name":"m","count":2},)"
       R"("parts":[{"name":"p"}],"byKey":{"b":{"name":"bb"},"z":{"name":"zz","count":1}},"ratio":0.5})"},
  };
  for (const Case& c : cases) EXPECT_EQ(Write(c.box), c.want) << c.what;
}

TEST(JsonRecordTest, ReadsWithTheOptionsAndTheDecodersMessages) {
  struct Case {
    const char* what;
    const char* json;
    bool strict;
    std::string error;  // "" for success
  };
  // A strict decoder accepts "computed" because a write-only member is declared through Ignore
  // when reading. In member messages the innermost record appears by the part of its Name after
  // the dot, followed by the path from the top (Part.main.count). A record value of the wrong kind
  // is named in full (kit.Part). 3000000000 exceeds the int32 maximum of 2147483647.
  std::vector<Case> cases = {
      {"every member", R"({"label":"a","secret":"s","computed":"ignored","doubled":8,"main":{"name":"m"}})", true, ""},
      {"case-folded key", R"({"LABEL":"a"})", true, ""},
      {"unknown member, strict", R"({"label":"a","colour":"red"})", true, R"(json: unknown field "colour")"},
      {"unknown member, lenient", R"({"label":"a","colour":"red"})", false, ""},
      {"wrong kind at the top", R"([1])", false, "json: cannot unmarshal array into Go value of type kit.Box"},
      {"wrong kind of a member", R"({"label":7})", false,
       "json: cannot unmarshal number into Go struct field Box.label of type string"},
      {"wrong kind inside a nested record", R"({"main":{"count":"x"}})", false,
       "json: cannot unmarshal string into Go struct field Part.main.count of type int32"},
      {"out of range for the field's type", R"({"main":{"count":3000000000}})", false,
       "json: cannot unmarshal number 3000000000 into Go struct field Part.main.count of type int32"},
      {"list of records", R"({"parts":[{"name":1}]})", false,
       "json: cannot unmarshal number into Go struct field Part.parts.name of type string"},
      {"map of records", R"({"byKey":{"k":[]}})", false,
       "json: cannot unmarshal array into Go struct field Box.byKey of type kit.Part"},
      {"custom member's own error", R"({"doubled":"x"})", false,
       "json: cannot unmarshal string into Go struct field Box.doubled of type int32"},
      {"optional", R"({"ratio":"x"})", false,
       "json: cannot unmarshal string into Go struct field Box.ratio of type float64"},
      {"syntax", R"({"label":)", false, "unexpected EOF"},
  };
  for (const Case& c : cases) {
    Box b;
    JsonDecodeOptions o;
    o.strict = c.strict;
    Status s = DecodeJson(c.json, b, o);
    if (c.error.empty()) {
      EXPECT_TRUE(s.ok()) << c.what << ": " << s.error().message();
    } else {
      ASSERT_FALSE(s.ok()) << c.what;
      EXPECT_EQ(s.error().message(), c.error) << c.what;
    }
  }

  Box b;
  ASSERT_TRUE(DecodeJson(R"({"label":"a","secret":"s","computed":"c","doubled":8,"ratio":null})", b).ok());
  EXPECT_EQ(b.Secret, "s");      // read-only members are read
  EXPECT_EQ(b.Computed, "");     // write-only members are not
  EXPECT_EQ(b.Doubled, 4);
  // A null for an optional leaves it without a value.
  EXPECT_FALSE(b.Ratio.has_value());
}

TEST(JsonRecordTest, RoundTripsAndListsItsKeys) {
  Box b;
  b.Label = "a";
  b.Note = "n";
  b.Tags = {"x", "y"};
  b.Doubled = 5;
  b.Main = {"m", 3};
  b.Parts = {{"p", 1}, {"q", 0}};
  b.ByKey = {{"k", {"v", 9}}};
  b.Ratio = 1e-7;
  Box back;
  // Secret and Computed stay empty in b: the writer drops secret and the reader ignores computed,
  // so a value in either would not survive the trip and the equality would fail.
  ASSERT_TRUE(DecodeJson(Write(b), back, {.strict = true}).ok());
  EXPECT_EQ(back, b);

  // Keys of Box and of every nested record, sorted and each listed once. name and count come from
  // Part through main, parts and byKey, and doubled is listed by its own key. Computed, which
  // reading only ignores, is absent.
  std::vector<std::string> want = {"byKey", "count", "doubled", "label", "main",
                                   "name",  "note",     "parts", "ratio",   "secret", "tags"};
  EXPECT_EQ(JsonFieldNames<Box>(), want);
}

// Generic members, and a reader that checks more once the members are bound.
struct Blob {
  Json Any;
  std::map<std::string, Json> Params;
  std::optional<Json> Maybe;
  std::vector<Json> List;
  int Count = 0;
};

void jsonFields(JsonRecord& r, Blob& b) {
  r.Name("kit.Blob")
      .Field("any", b.Any, kJsonGeneric)
      .Field("params", b.Params, kJsonGeneric | kJsonOmitEmpty)
      .Field("maybe", b.Maybe, kJsonGeneric | kJsonOmitEmpty)
      .Field("list", b.List, kJsonGeneric | kJsonOmitEmpty)
      .Field("count", b.Count);
}

// Reading also refuses a negative count.
Status fromJson(const Json& j, Blob& b, JsonDecoder& d) {
  RETURN_IF_ERROR(BindJsonFields(j, b, d));
  // The extra check applies only when the decoder is in kBind mode; BindJsonFields has already
  // run, so a wrong-kind count reports the declaration's message, not this one.
  if (d.mode() == JsonDecoder::Mode::kBind && b.Count < 0) return Error("negative count");
  return Ok();
}

TEST(JsonRecordTest, GenericMembersAndAReaderThatChecksMore) {
  struct Case {
    const char* what;
    const char* json;
    std::string want;  // the value written again, or the error
  };
  // Generic writing sorts object members by bytes and writes numbers as the nearest double's text:
  // 1.0 becomes 1, 1e2 becomes 100, 0.50 becomes 0.5. With no members given, any has no omit
  // option and is written as null, the omit-empty members vanish, and count is written as 0.
  std::vector<Case> cases = {
      {"generic values sorted, numbers as floats",
       R"({"any":{"b":1.0,"a":[1e2]},"params":{"z":{"y":2,"x":1},"k":0.50},"maybe":{"q":1,"p":2},"list":[2.0,{"b":1,"a":0}],"count":1})",
       R"({"any":{"a":[100],"b":1},"params":{"k":0.5,"z":{"x":1,"y":2}},"maybe":{"p":2,"q":1},"list":[2,{"a":0,"b":1}],"count":1})"},
      {"empty generic members", R"({})", R"({"any":null,"count":0})"},
      {"the reader's own check", R"({"count":-1})", "negative count"},
      {"the declaration's checks come first", R"({"count":"x"})",
       "json: cannot unmarshal string into Go struct field Blob.count of type int32"},
  };
  for (const Case& c : cases) {
    Blob b;
    Status s = DecodeJson(c.json, b, {.strict = true});
    if (!s.ok()) {
      EXPECT_EQ(s.error().message(), c.want) << c.what;
      continue;
    }
    Result<std::string> text = ToJson(b);
    ASSERT_TRUE(text.ok()) << c.what;
    EXPECT_EQ(*text, c.want) << c.what;
  }
  // Keys inside generic values are not listed; only the five declared members are.
  std::vector<std::string> want = {"any", "count", "list", "maybe", "params"};
  EXPECT_EQ(JsonFieldNames<Blob>(), want);
}

}  // namespace
}  // namespace tarvel::base
