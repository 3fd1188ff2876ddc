/*
 * Covers the parser, the binder and the writer of json.h through a small record tree (Limits,
 * Runtime, Setting, Doc) whose fromJson functions are written by hand with JsonFields. Parse tests
 * check syntax messages in whole-input and first-value modes, member order and duplicates, invalid
 * UTF-8, the nesting cap and number conversion. Bind tests check strict and lenient decoding, the
 * structured JsonProblem a decoder keeps and recovers from error text, key lists and named types
 * over built-ins. A mutation loop feeds damaged documents to all three parts, and write tests
 * check the reply and tool conventions, escaping, number text and generic output.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarvel::base {
namespace {

// A small record tree in the shape of the plugin manifest.
struct Limits {
  std::int64_t memory_mb = 0;
  int cpu_seconds = 0;
};
struct Runtime {
  std::string kind;
  Limits limits;
  std::vector<std::string> platforms;
};
struct Setting {
  std::string key;
  std::optional<double> min;
  Json def;
};
struct Doc {
  std::int64_t version = 0;
  std::string id;
  std::map<std::string, std::string> name;
  Runtime runtime;
  std::vector<Setting> settings;
  std::optional<Limits> extra;
  bool flag = false;
  // A uint8 member, so the tests can show that 256 and -1 are refused as out of range rather than
  // truncated.
  std::uint8_t small = 0;
};

// Each fromJson names its record, declares its members in order and binds j; the name appears in
// full (test.Runtime) when a whole record has the wrong kind, and by the part after the dot when a
// member inside it fails.
Status fromJson(const Json& j, Limits& l, JsonDecoder& d) {
  return JsonFields(d, "test.Limits").Field("memoryMB", l.memory_mb).Field("cpuSeconds", l.cpu_seconds).Bind(j);
}
Status fromJson(const Json& j, Runtime& r, JsonDecoder& d) {
  return JsonFields(d, "test.Runtime")
      .Field("kind", r.kind)
      .Field("limits", r.limits)
      .Field("platforms", r.platforms)
      .Bind(j);
}
Status fromJson(const Json& j, Setting& s, JsonDecoder& d) {
  // def is a plain Json, so "default" accepts any value, keeping the member order it was parsed
  // with.
  return JsonFields(d, "test.Setting").Field("key", s.key).Field("min", s.min).Field("default", s.def).Bind(j);
}
Status fromJson(const Json& j, Doc& m, JsonDecoder& d) {
  return JsonFields(d, "test.Doc")
      .Field("version", m.version)
      .Field("id", m.id)
      .Field("name", m.name)
      .Field("runtime", m.runtime)
      .Field("settings", m.settings)
      .Field("extra", m.extra)
      .Field("flag", m.flag)
      .Field("small", m.small)
      .Bind(j);
}

// Returns "ok" on success and otherwise the message, after checking that the code is kJsonSyntax,
// so one column holds both outcomes; the braced bool selects first-value-only mode.
std::string SyntaxError(std::string_view in, bool first_value_only) {
  Result<Json> r = ParseJson(in, {first_value_only});
  if (r.ok()) return "ok";
  EXPECT_EQ(r.error().code(), kJsonSyntax);
  return r.error().message();
}

TEST(JsonParse, SyntaxErrorsReadAsTheSourceLanguageWordsThem) {
  struct Case {
    std::string in;
    std::string whole;   // whole-input mode
    std::string stream;  // first value only
  };
  // Whole-input mode reports text after the value as an error, while first-value mode stops after
  // the value and succeeds. Empty input and an unfinished value read as EOF or unexpected EOF in
  // first-value mode. In "[01]" the number ends after the 0, so the 1 is reported after an array
  // element.
  const Case cases[] = {
      {"", "unexpected end of JSON input", "EOF"},
      {"  \n", "unexpected end of JSON input", "EOF"},
      {"x", "invalid character 'x' looking for beginning of value", "invalid character 'x' looking for beginning of value"},
      {"{\"a\" 1}", "invalid character '1' after object key", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\"}", "invalid character '\"' after object key:value pair", "invalid character '\"' after object key:value pair"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string", "invalid character '}' looking for beginning of object key string"},
      {"[1 2]", "invalid character '2' after array element", "invalid character '2' after array element"},
      {"{\"a\":tx}", "invalid character 'x' in literal true (expecting 'r')", "invalid character 'x' in literal true (expecting 'r')"},
      {"\"a\tb\"", "invalid character '\\t' in string literal", "invalid character '\\t' in string literal"},
      {"\"\\q\"", "invalid character 'q' in string escape code", "invalid character 'q' in string escape code"},
      {"[01]", "invalid character '1' after array element", "invalid character '1' after array element"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal", "invalid character 'x' after decimal point in numeric literal"},
      {"{} x", "invalid character 'x' after top-level value", "ok"},
      {"{\"a\":1}{", "invalid character '{' after top-level value", "ok"},
      {"{\"a\":", "unexpected end of JSON input", "unexpected EOF"},
      {"-", "invalid character ' ' in numeric literal", "unexpected EOF"},
      {"123", "ok", "ok"},
      {"\xff", "invalid character '\xc3\xbf' looking for beginning of value", "invalid character '\xc3\xbf' looking for beginning of value"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SyntaxError(c.in, false), c.whole) << c.in;
    EXPECT_EQ(SyntaxError(c.in, true), c.stream) << c.in;
  }
}

TEST(JsonParse, ValuesKeepOrderDuplicatesAndLiterals) {
  // members() keeps all three members in document order, duplicates included, along with each
  // number's literal text, while operator[] gives the last member of a name and null for a missing
  // one.
  Result<Json> r = ParseJson(R"({"b":1.50,"a":[true,null,"x\u00e9\ud83d\ude00"],"b":-0})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  const Json& j = *r;
  ASSERT_EQ(j.members().size(), 3u);
  EXPECT_EQ(j.members()[0].key, "b");
  EXPECT_EQ(j.members()[0].value.number_text(), "1.50");
  EXPECT_EQ(j["b"].number_text(), "-0");  // the last member of a name wins
  EXPECT_EQ(j["a"][2].string_value(), "x\u00e9\U0001F600");
  EXPECT_TRUE(j["a"][1].is_null());
  EXPECT_TRUE(j["missing"].is_null());
}

TEST(JsonParse, InvalidUTF8AndLoneSurrogatesBecomeReplacementCharacters) {
  // An invalid byte, a lone high surrogate followed by a plain character, and a high surrogate
  // followed by an escape that is not a low surrogate each become one replacement character, and
  // the character after it is kept.
  Result<Json> r = ParseJson("[\"a\xff" "b\", \"\\ud800x\", \"\\ud800\\u0041\"]");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)[0].string_value(), "a\uFFFDb");
  EXPECT_EQ((*r)[1].string_value(), "\uFFFDx");
  EXPECT_EQ((*r)[2].string_value(), "\uFFFDA");
}

TEST(JsonParse, NestingIsCappedAtTenThousand) {
  std::string ok = std::string(10000, '[') + std::string(10000, ']');
  Result<Json> r = ParseJson(ok);
  ASSERT_TRUE(r.ok()) << r.error().message();
  Json copy = *r;  // copying, writing and destroying a deep value must not crash
  EXPECT_TRUE(copy.is_array());
  JsonWriter w;
  w.Value(copy);
  EXPECT_EQ(w.text(), ok);
  // One level over the cap fails in whole-input mode.
  std::string deep = std::string(10001, '[') + std::string(10001, ']');
  EXPECT_EQ(SyntaxError(deep, false), "invalid character '[' exceeded max depth");
  std::string objects;
  // These objects are never closed, yet first-value mode still reports the depth error rather than
  // EOF, since the input passes the cap before its end is reached.
  for (int i = 0; i < 10001; i++) objects += "{\"a\":";
  EXPECT_EQ(SyntaxError(objects, true), "invalid character '{' exceeded max depth");
}

TEST(JsonParse, NumbersConvertByTheirLiteral) {
  // Int64 succeeds only for integer literals: 1.0 and 1e2 give none though they equal integers.
  // UINT64_MAX is read only through Uint64, 1e400 overflows a double and gives none, and 1e-400
  // underflows to 0.
  Result<Json> r = ParseJson("[1, 1.0, 1e2, -9223372036854775808, 18446744073709551615, 1e400, 1e-400]");
  ASSERT_TRUE(r.ok());
  const Json& j = *r;
  EXPECT_EQ(j[0].Int64(), 1);
  EXPECT_EQ(j[1].Int64(), std::nullopt);
  EXPECT_EQ(j[2].Int64(), std::nullopt);
  EXPECT_EQ(j[2].Double(), 100.0);
  EXPECT_EQ(j[3].Int64(), INT64_MIN);
  EXPECT_EQ(j[4].Int64(), std::nullopt);
  EXPECT_EQ(j[4].Uint64(), UINT64_MAX);
  EXPECT_EQ(j[5].Double(), std::nullopt);
  EXPECT_EQ(j[6].Double(), 0.0);
}

struct DecodeCase {
  std::string in;
  std::string error;  // "" for success
};

TEST(JsonBind, StrictDecodingRefusesUnknownMembersAndWrongKinds) {
  // Member messages start with the innermost record's short name and then the full path
  // (Limits.runtime.limits.memoryMB). A number that does not fit is quoted by its text, and maps
  // and lists are named as map[string]string and []string.
  const DecodeCase cases[] = {
      {R"({"id":"a","descripton":{}})", R"(json: unknown field "descripton")"},
      {R"({"runtime":{"kind":"x","limits":{"memoryMB":1.5}}})",
       "json: cannot unmarshal number 1.5 into Go struct field Limits.runtime.limits.memoryMB of type int64"},
      {R"({"runtime":{"limits":{"cpuSeconds":3000000000}}})",
       "json: cannot unmarshal number 3000000000 into Go struct field Limits.runtime.limits.cpuSeconds of type int32"},
      {R"({"name":"Demo"})", "json: cannot unmarshal string into Go struct field Doc.name of type map[string]string"},
      {R"({"name":{"en":5}})", "json: cannot unmarshal number into Go struct field Doc.name of type string"},
      {R"({"runtime":[]})", "json: cannot unmarshal array into Go struct field Doc.runtime of type test.Runtime"},
      {R"({"runtime":{"platforms":{}}})",
       "json: cannot unmarshal object into Go struct field Runtime.runtime.platforms of type []string"},
      {R"({"settings":["x"]})", "json: cannot unmarshal string into Go struct field Doc.settings of type test.Setting"},
      {R"({"settings":[{"min":"1"}]})",
       "json: cannot unmarshal string into Go struct field Setting.settings.min of type float64"},
      {R"({"small":256})", "json: cannot unmarshal number 256 into Go struct field Doc.small of type uint8"},
      {R"({"small":-1})", "json: cannot unmarshal number -1 into Go struct field Doc.small of type uint8"},
      {R"({"flag":1})", "json: cannot unmarshal number into Go struct field Doc.flag of type bool"},
      {R"({"version":1e400})", "json: cannot unmarshal number 1e400 into Go struct field Doc.version of type int64"},
      {R"([])", "json: cannot unmarshal array into Go value of type test.Doc"},
      // The first problem in document order is the one reported.
      {R"({"flag":"x","zzz":1})", "json: cannot unmarshal string into Go struct field Doc.flag of type bool"},
      {R"({"zzz":1,"flag":"x"})", R"(json: unknown field "zzz")"},
      {R"({"extra":{"bogus":1}})", R"(json: unknown field "bogus")"},
      // Syntax errors come before everything else.
      {R"({"zzz":1,"flag":})", "invalid character '}' looking for beginning of value"},
      {R"({"ID":"a","Version":2,"ſmall":3} trailing)", ""},
      {R"({"id":null,"settings":null,"extra":null})", ""},
  };
  for (const DecodeCase& c : cases) {
    Doc doc;
    Status s = DecodeJson(c.in, doc, {.strict = true});
    EXPECT_EQ(s.ok() ? "" : s.error().message(), c.error) << c.in;
  }
}

TEST(JsonBind, ProblemsCarryStructuredFacts) {
  Doc doc;
  // The decoder is kept so problem() can be read after each Decode; it is reused below, and each
  // decode replaces the previous problem.
  JsonDecoder d({.strict = true});
  Status s = d.Decode(R"({"runtime":{"limits":{"memoryMB":"big"}}})", doc);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code(), kJsonWrongKind);
  ASSERT_TRUE(d.problem().has_value());
  const JsonProblem& p = *d.problem();
  EXPECT_EQ(p.kind, JsonProblem::Kind::kWrongKind);
  EXPECT_EQ(p.path, "runtime.limits.memoryMB");
  EXPECT_EQ(p.member, "memoryMB");
  EXPECT_EQ(p.record, "Limits");
  EXPECT_EQ(p.expected, "int64");
  EXPECT_EQ(p.found, "string");

  // The same facts come back from the error text alone, also after wrapping.
  std::optional<JsonProblem> q = JsonProblemOf(s.error().Wrap("manifest.json"));
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->path, p.path);
  EXPECT_EQ(q->member, p.member);
  EXPECT_EQ(q->record, p.record);
  EXPECT_EQ(q->expected, p.expected);
  EXPECT_EQ(q->found, p.found);

  s = d.Decode("{\"id\":\"a\",}", doc);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(d.problem()->kind, JsonProblem::Kind::kSyntax);
  EXPECT_EQ(d.problem()->offset, 11);  // the closing brace is the 11th byte

  // "Kınd" does not fold to "kind", so it is unknown and is the member reported; decoding stops
  // there, before "wat\n".
  s = d.Decode(R"({"runtime":{"Kınd":1,"wat\n":2}})", doc);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code(), kJsonUnknownField);
  EXPECT_EQ(s.error().message(), "json: unknown field \"Kınd\"");
  EXPECT_EQ(d.problem()->path, "runtime.Kınd");
  // An error that does not carry a JSON message yields no problem.
  q = JsonProblemOf(Error("x").Wrap("y"));
  EXPECT_FALSE(q.has_value());
  // The quoted member name is unescaped, so the message's \n becomes a newline.
  q = JsonProblemOf(Error("json: unknown field \"wat\\n\""));
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->member, "wat\n");
}

TEST(JsonBind, MatchingNullsDuplicatesAndLenientReading) {
  Doc doc;
  doc.id = "kept";
  doc.settings = {{"old", std::nullopt, {}}};
  // DecodeJson without options reads leniently, so "unknown" is skipped; VERSION and version match
  // the same member, and the later 2 wins. A null settings empties the list, unlike the null id.
  ASSERT_TRUE(DecodeJson(R"({"ID":null,"settings":null,"VERSION":1,"version":2,"unknown":[1,2]})", doc).ok());
  EXPECT_EQ(doc.id, "kept");  // null leaves a plain field as it is
  EXPECT_TRUE(doc.settings.empty());
  EXPECT_EQ(doc.version, 2);

  // Decoding into the same doc replaces settings with a one-element list and sets the optional
  // extra, whose memoryMB binds into a fresh Limits.
  ASSERT_TRUE(DecodeJson(R"({"settings":[{"key":"k","min":0.5,"default":{"b":1,"a":[]}}],"extra":{"memoryMB":7}})", doc).ok());
  ASSERT_EQ(doc.settings.size(), 1u);
  EXPECT_EQ(doc.settings[0].min, 0.5);
  EXPECT_EQ(doc.settings[0].def.members()[0].key, "b");
  ASSERT_TRUE(doc.extra.has_value());
  EXPECT_EQ(doc.extra->memory_mb, 7);
}

TEST(JsonBind, KeyListOfARecordTree) {
  // The union of keys across the whole tree, sorted and each listed once, including keys reached
  // through the optional, the list and the nested records.
  std::vector<std::string> want = {"cpuSeconds", "default", "extra",    "flag",     "id",   "key",
                                   "kind",       "limits",  "memoryMB", "min",      "name", "platforms",
                                   "runtime",    "settings", "small",   "version"};
  EXPECT_EQ(JsonFieldNames<Doc>(), want);
}

// A named type over a map, as the manifest's multilingual text is.
struct Text {
  std::map<std::string, std::string> entries;
};
struct Titled {
  Text title;
};
// BindNamed binds the map under the name plugins.Text, so a wrong kind for the whole value reports
// that name, while a wrong entry reports the element type string.
Status fromJson(const Json& j, Text& t, JsonDecoder& d) { return BindNamed(j, t.entries, "plugins.Text", d); }
Status fromJson(const Json& j, Titled& t, JsonDecoder& d) { return JsonFields(d, "plugins.Titled").Field("title", t.title).Bind(j); }

TEST(JsonBind, NamedTypesOverBuiltIns) {
  Titled t;
  EXPECT_EQ(DecodeJson(R"({"title":"Demo"})", t).error().message(),
            "json: cannot unmarshal string into Go struct field Titled.title of type plugins.Text");
  EXPECT_EQ(DecodeJson(R"({"title":{"en":1}})", t).error().message(),
            "json: cannot unmarshal number into Go struct field Titled.title of type string");
  ASSERT_TRUE(DecodeJson(R"({"title":{"en":"A","zh":"B"}})", t).ok());
  EXPECT_EQ(t.title.entries.at("zh"), "B");
  JsonDecoder d;
  EXPECT_EQ(d.TypeNameOf<std::vector<Text>>(), "[]plugins.Text");
  // The map's entry keys are data, not members, so only title is listed.
  EXPECT_EQ(JsonFieldNames<Titled>(), std::vector<std::string>{"title"});
}

// Mutated documents must never crash the reader, the binder or the writer, and what the
// writer makes of a parsed value must read back as the same value.
TEST(JsonParse, MutatedInputIsAnErrorOrReadsBackTheSame) {
  const std::string seeds[] = {
      R"({"version":1,"id":"demo","name":{"en":"Demo"},"runtime":{"kind":"wasm","limits":{"memoryMB":64}},"settings":[{"key":"k","min":-1.5e3,"default":[true,false,null,"\u00e9\ud83d\ude00"]}]})",
      R"([[[[{"a":[1,2,{"b":"c\n\t\\\""}]}]]]])",
      "{\"x\":\"\xff\xe2\x82\",\"y\":12345678901234567890123}",
  };
  const char alphabet[] = "{}[]:,\"\\01-+.eEtrufalsn \xff\xc3\xa9u";
  // A fixed starting state makes every run mutate the same documents, so a failure can be
  // repeated.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  int parsed = 0;
  for (int round = 0; round < 20000; round++) {
    std::string doc = seeds[round % 3];
    // One to four edits a round; each replaces a byte, inserts one or erases up to eight from a
    // random position.
    int edits = 1 + int(next() % 4);
    // The empty check keeps next() % doc.size() from dividing by zero once erasures have emptied
    // the document.
    for (int e = 0; e < edits && !doc.empty(); e++) {
      std::size_t at = next() % doc.size();
      char c = alphabet[next() % (sizeof alphabet - 1)];
      switch (next() % 3) {
        case 0: doc[at] = c; break;
        case 1: doc.insert(doc.begin() + std::ptrdiff_t(at), c); break;
        default: doc.erase(at, 1 + next() % 8); break;
      }
    }
    Doc bound;
    (void)DecodeJson(doc, bound, {.strict = true});
    (void)ParseJson(doc, {true});
    Result<Json> r = ParseJson(doc);
    if (!r.ok()) continue;
    parsed++;
    JsonWriter w;
    w.Value(*r);
    Result<Json> back = ParseJson(w.text());
    ASSERT_TRUE(back.ok()) << w.text();
    // Writing a parsed Json and parsing the text again must give an equal value, so the writer's
    // escapes and number texts read back exactly.
    EXPECT_TRUE(*back == *r) << doc;
    JsonWriter g({2, true, true});
    g.Value(*r, JsonStyle::kGeneric);
    EXPECT_TRUE(ParseJson(*g.Finish()).ok()) << g.text();
  }
  // Asks that enough mutated documents still parse for the round-trip checks to have run.
  EXPECT_GT(parsed, 100);
}

struct Out {
  std::string id;
  std::string icon;
  std::vector<std::string> list;
  std::map<std::string, std::string> text;
  double ratio = 0;
  std::optional<int> absent;
};
// A hand-written writer: members come out in this order, and icon is dropped when empty.
void toJson(const Out& o, JsonWriter& w) {
  w.BeginObject();
  w.Field("id", o.id).FieldOmitEmpty("icon", o.icon).Field("list", o.list).Field("text", o.text);
  w.Field("ratio", o.ratio).Field("absent", o.absent);
  w.EndObject();
}

TEST(JsonWrite, RecordsInDeclaredOrderWithTheSystemsConventions) {
  // With kJsonReply the empty icon is omitted, the empty list is [], the map's keys are sorted,
  // 1e21 is written as 1e+21 and the absent optional as null. The output ends with a newline and
  // <, > and & are left as they are.
  Out o{"a<b>&c", "", {}, {{"zh", "名"}, {"en", "Name"}}, 1e21, std::nullopt};
  Result<std::string> compact = ToJson(o, kJsonReply);
  ASSERT_TRUE(compact.ok());
  EXPECT_EQ(*compact, R"({"id":"a<b>&c","list":[],"text":{"en":"Name","zh":"名"},"ratio":1e+21,"absent":null})" "\n");

  o.list = {"x"};
  o.icon = "i";
  Result<std::string> tool = ToJson(o, kJsonTool);
  ASSERT_TRUE(tool.ok());
  EXPECT_EQ(*tool,
            "{\n"
            "  \"id\": \"a\\u003cb\\u003e\\u0026c\",\n"
            "  \"icon\": \"i\",\n"
            "  \"list\": [\n"
            "    \"x\"\n"
            "  ],\n"
            "  \"text\": {\n"
            "    \"en\": \"Name\",\n"
            "    \"zh\": \"名\"\n"
            "  },\n"
            "  \"ratio\": 1e+21,\n"
            "  \"absent\": null\n"
            "}\n");
  JsonWriteOptions one{1, false, false};
  // Options of one space with both flags off: each level gains one space, an empty inner array
  // stays [], and no newline ends the text.
  EXPECT_EQ(*ToJson(std::vector<std::vector<int>>{{}, {1}}, one), "[\n [],\n [\n  1\n ]\n]");
}

TEST(JsonWrite, StringsAndNumbers) {
  JsonWriter w;
  w.BeginArray();
  w.String("\n\r\t\x01\x7f\"\\/\u2028\u2029<");
  w.String("cut \xe2\x82");  // a character cut in the middle
  // 1e-6 is written in decimal and 1e-7 with an exponent; 1e20 is written in full digits, while
  // 1e21 takes an exponent.
  for (double v : {0.0, -0.0, 1.0, 0.1, 1e-6, 1e-7, 123456789.0, 1e20, 1e21, 5e-324})
    w.Double(v);
  w.Int(INT64_MIN);
  w.Uint(UINT64_MAX);
  w.EndArray();
  Result<std::string> r = w.Finish();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r,
            "[\"\\n\\r\\t\\u0001\x7f\\\"\\\\/\\u2028\\u2029<\",\"cut \\ufffd\\ufffd\","
            "0,-0,1,0.1,0.000001,1e-7,123456789,100000000000000000000,1e+21,5e-324,"
            "-9223372036854775808,18446744073709551615]");

  // A NaN cannot be written; Finish reports the error on both calls.
  JsonWriter bad;
  bad.Double(std::nan(""));
  ASSERT_FALSE(bad.Finish().ok());
  EXPECT_EQ(bad.Finish().error().message(), "json: unsupported value: NaN");
}

TEST(JsonWrite, ParsedValuesAsTheyAreOrAsGenericValues) {
  Result<Json> j = ParseJson(R"({"b":1.0,"a":{"y":1e21,"x":[]},"b":2.50})");
  ASSERT_TRUE(j.ok());
  // Value writes a parsed value as it was read, duplicates and number texts included, and Raw puts
  // the given text after the key unchanged.
  JsonWriter raw;
  raw.Value(*j);
  EXPECT_EQ(raw.text(), R"({"b":1.0,"a":{"y":1e21,"x":[]},"b":2.50})");
  JsonWriter passed;
  passed.BeginObject();
  passed.Key("reply");
  passed.Raw(R"({"ok":true})");
  passed.EndObject();
  EXPECT_EQ(passed.text(), R"({"reply":{"ok":true}})");
  // Generic style sorts members, keeps the last of a duplicate name (b becomes 2.5) and writes
  // numbers as the nearest double's text.
  JsonWriter generic;
  generic.Value(*j, JsonStyle::kGeneric);
  EXPECT_EQ(generic.text(), R"({"a":{"x":[],"y":1e+21},"b":2.5})");
}

}  // namespace
}  // namespace tarvel::base
