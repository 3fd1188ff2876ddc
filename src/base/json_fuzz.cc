// Fuzz target for the JSON reader: any bytes parse to a value or to an error, in both
// reading modes; a value written and read again writes the same text (the writer's
// output is a fixed point), and binding into a record of every kind of member, strict
// and lenient, ends in the record or an error; a member's raw text found in a document
// reads as one JSON value on its own. Built as a libFuzzer binary with
// TARVEL_FUZZ=ON, and as the plain test json_fuzz_replay over testdata/fuzz/json.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"
#include "base/json_span.h"

namespace {

using namespace tarvel::base;

struct Inner {
  std::string Name;
  std::uint8_t Small = 0;
};

void jsonFields(JsonRecord& r, Inner& x) { r.Name("fuzz.Inner").Field("name", x.Name).Field("small", x.Small); }

struct Outer {
  std::string Text;
  bool Flag = false;
  std::int32_t Count = 0;
  std::int64_t Big = 0;
  std::uint64_t Unsigned = 0;
  double Ratio = 0;
  std::vector<std::string> Tags;
  std::map<std::string, Inner> ByKey;
  std::optional<Inner> Maybe;
  std::vector<Inner> Items;
  Json Any;
};

void jsonFields(JsonRecord& r, Outer& x) {
  r.Name("fuzz.Outer")
      .Field("text", x.Text)
      .Field("flag", x.Flag)
      .Field("count", x.Count, kJsonOmitEmpty)
      .Field("big", x.Big)
      .Field("unsigned", x.Unsigned)
      .Field("ratio", x.Ratio)
      .Field("tags", x.Tags)
      .Field("byKey", x.ByKey)
      .Field("maybe", x.Maybe)
      .Field("items", x.Items)
      .Field("any", x.Any);
}

// The value's text; nullopt when it has a number out of the double range, which only the
// generic form (numbers as the nearest double) refuses.
std::optional<std::string> written(const Json& v, JsonStyle style) {
  JsonWriter w(kJsonTool);
  w.Value(v, style);
  auto text = w.Finish();
  if (!text.ok()) {
    if (style == JsonStyle::kAsParsed) __builtin_trap();  // literals are written as read
    return std::nullopt;
  }
  return *text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)ParseJson(bytes, {.first_value_only = true});
  auto v = ParseJson(bytes);
  if (v.ok()) {
    for (JsonStyle style : {JsonStyle::kAsParsed, JsonStyle::kGeneric}) {
      std::optional<std::string> once = written(*v, style);
      if (!once) continue;
      auto again = ParseJson(*once);
      if (!again.ok() || written(*again, style) != once) __builtin_trap();
    }
  }
  if (std::optional<std::string_view> raw = RawMember(bytes, "text"); raw && !ParseJson(*raw).ok()) __builtin_trap();
  for (bool strict : {false, true}) {
    Outer out;
    JsonDecodeOptions options;
    options.strict = strict;
    (void)DecodeJson(bytes, out, options);
  }
  return 0;
}
