// A record's JSON form, declared once.
//
// A record lists its members once, in a `jsonFields` function beside it, and both the
// reader and the writer come from that list: the reader binds members strictly or
// leniently with the messages of json.h, the writer writes them in declared order with
// the system's conventions. A key can then never be spelled one way when read and another
// way when written.
//
//   struct Limits { std::int64_t MemoryMB = 0; std::int64_t CPUSeconds = 0; };
//   void jsonFields(base::JsonRecord& r, Limits& l);      // in the header
//
//   void jsonFields(base::JsonRecord& r, Limits& l) {     // in the .cc
//     r.Name("plugins.Limits")
//         .Field("memoryMB", l.MemoryMB, base::kJsonOmitEmpty)
//         .Field("cpuSeconds", l.CPUSeconds, base::kJsonOmitEmpty);
//   }
//
// With that one function, fromJson and toJson of Limits exist (the templates below find
// `jsonFields` by argument-dependent lookup), so a Limits binds and writes wherever a
// record may: inside other records, lists, maps and optionals, through DecodeJson, ToJson
// and JsonFieldNames.
//
// The same function runs in both directions. Reading, it collects the members and binds
// the object's members in document order; writing, it writes each member as it is
// declared, from a record the writer promises not to change (the function takes the record
// by non-const reference so that one list serves both ways; while writing it must only
// read it). A member that is written only under a condition is declared inside `if
// (r.reading() || cond)`; one that needs its own code in either direction uses Custom.
// Name must be the first call: it names the record in messages ("plugins.Manifest").
//
// A record whose two directions truly differ (a member read under two names, a value
// written in another shape than it is read) keeps a hand-written fromJson/toJson pair,
// which wins over these templates. One whose reader only checks more once the members
// are bound keeps its declaration and writes just that fromJson, starting with
// BindJsonFields.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tarvel::base {

// Options of one member, combined with |.
enum JsonOption : unsigned {
  kJsonOmitEmpty = 1u << 0,    // not written when empty ("", 0, false, [], {}, absent, null)
  kJsonNullIfEmpty = 1u << 1,  // written as null when empty (a list or map that was never set)
  kJsonReadOnly = 1u << 2,     // read, never written
  kJsonWriteOnly = 1u << 3,    // written; when read, the member is accepted and its value ignored
  // A Json member, or a list or map of them, written as a generic value (JsonStyle::kGeneric:
  // object members in byte order, numbers as the nearest double's text).
  kJsonGeneric = 1u << 4,
};

// Writes v in JsonStyle::kGeneric; a list or map as an array or object of such values,
// an absent optional as null.
void WriteJsonGeneric(const Json& v, JsonWriter& w);
void WriteJsonGeneric(const std::optional<Json>& v, JsonWriter& w);
void WriteJsonGeneric(const std::vector<Json>& v, JsonWriter& w);
void WriteJsonGeneric(const std::map<std::string, Json>& v, JsonWriter& w);

class JsonRecord {
 public:
  // Reading with a decoder, or writing to a writer; the decoder or writer must outlive
  // the JsonRecord.
  explicit JsonRecord(JsonDecoder& d) { fields_.emplace(d, ""); }
  explicit JsonRecord(JsonWriter& w) : w_(&w) { w.BeginObject(); }
  JsonRecord(const JsonRecord&) = delete;
  JsonRecord& operator=(const JsonRecord&) = delete;

  bool reading() const { return w_ == nullptr; }
  bool writing() const { return w_ != nullptr; }

  // The record's type name in messages; qualified names are allowed ("plugins.Manifest").
  JsonRecord& Name(std::string_view record_name) {
    if (fields_) fields_->SetName(record_name);
    return *this;
  }

  // One member: its key, the field, and its options.
  template <typename T>
  JsonRecord& Field(std::string_view key, T& field, unsigned options = 0) {
    if (reading()) {
      if (options & kJsonWriteOnly)
        fields_->Ignore(key);
      else
        fields_->Field(key, field);
      return *this;
    }
    if (options & kJsonReadOnly) return *this;
    if (IsJsonEmpty(static_cast<const T&>(field))) {
      if (options & kJsonOmitEmpty) return *this;
      if (options & kJsonNullIfEmpty) {
        w_->Key(key);
        w_->Null();
        return *this;
      }
    }
    if constexpr (std::is_same_v<T, Json> || std::is_same_v<T, std::optional<Json>> ||
                  std::is_same_v<T, std::vector<Json>> || std::is_same_v<T, std::map<std::string, Json>>) {
      if (options & kJsonGeneric) {
        w_->Key(key);
        WriteJsonGeneric(static_cast<const T&>(field), *w_);
        return *this;
      }
    }
    w_->Field(key, static_cast<const T&>(field));
    return *this;
  }

  // A member accepted on reading, also by a strict decoder, and never written.
  JsonRecord& Ignore(std::string_view key) {
    if (reading()) fields_->Ignore(key);
    return *this;
  }

  // A member with code of its own: read binds the member's value (null included; the
  // decoder's path names the member), write writes the value after the key. Either may
  // be empty: a member without read is ignored when read, one without write is not
  // written. Nested keys of a custom member are not listed by JsonFieldNames.
  JsonRecord& Custom(std::string_view key, std::function<Status(const Json&, JsonDecoder&)> read,
                     std::function<void(JsonWriter&)> write) {
    if (reading()) {
      if (!read) {
        fields_->Ignore(key);
        return *this;
      }
      customs_.push_back(std::move(read));
      fields_->Custom(key, &customs_.back());
      return *this;
    }
    if (write) {
      w_->Key(key);
      write(*w_);
    }
    return *this;
  }

  // Reading: binds j (see JsonFields::Bind). Writing: Ok.
  Status Bind(const Json& j) { return reading() ? fields_->Bind(j) : Ok(); }
  // Writing: closes the object.
  void End() {
    if (writing()) w_->EndObject();
  }

 private:
  JsonWriter* w_ = nullptr;
  std::optional<JsonFields> fields_;  // reading only
  std::deque<std::function<Status(const Json&, JsonDecoder&)>> customs_;  // stable addresses
};

// A type whose JSON form is declared by a jsonFields function.
template <typename T>
concept JsonDeclared = requires(JsonRecord& r, T& t) { jsonFields(r, t); };

// Binds j into v by its declaration.
template <JsonDeclared T>
Status BindJsonFields(const Json& j, T& v, JsonDecoder& d) {
  JsonRecord r(d);
  jsonFields(r, v);
  return r.Bind(j);
}

template <JsonDeclared T>
Status fromJson(const Json& j, T& v, JsonDecoder& d) {
  return BindJsonFields(j, v, d);
}

template <JsonDeclared T>
void toJson(const T& v, JsonWriter& w) {
  JsonRecord r(w);
  // Writing only reads the record; see the header comment.
  jsonFields(r, const_cast<T&>(v));
  r.End();
}

}  // namespace tarvel::base
