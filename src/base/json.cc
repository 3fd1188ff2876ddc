/*
 * Holds a JSON value as a kind tag plus a bool, one text field (a string's characters or a
 * number's literal text), an items vector, and a heap-allocated members vector that only objects
 * own. Copying, destruction and equality walk deep documents with explicit work lists instead of
 * recursion. The mutating accessors items() and members() first turn a value of another kind into
 * an empty array or object. Numbers are parsed from the stored literal only when asked for, and
 * FormatV renders any value as plain text.
 */
#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

#include "base/gofmt.h"
#include "base/text.h"

namespace tarvel::base {

std::string_view JsonKindName(JsonKind kind) {
  switch (kind) {
    case JsonKind::kNull: return "null";
    case JsonKind::kBool: return "bool";
    case JsonKind::kNumber: return "number";
    case JsonKind::kString: return "string";
    case JsonKind::kArray: return "array";
    case JsonKind::kObject: return "object";
  }
  // Reached only for a value outside the enumerators.
  return "value";
}

// Json

namespace {
// Accessors return references to these for a value of the wrong kind, so the reference stays valid
// after the call.
const std::string kEmptyString;
const std::vector<JsonMember> kNoMembers;
}  // namespace

Json::Json() = default;
Json::Json(std::nullptr_t) {}
Json::Json(bool b) : kind_(JsonKind::kBool), bool_(b) {}
// A null pointer gives an empty string rather than undefined behaviour.
Json::Json(const char* s) : kind_(JsonKind::kString), text_(s == nullptr ? "" : s) {}
Json::Json(std::string_view s) : kind_(JsonKind::kString), text_(s) {}
Json::Json(std::string s) : kind_(JsonKind::kString), text_(std::move(s)) {}
// The literal is stored as given, unchecked; the numeric getters report nullopt if they cannot
// parse it.
Json::Json(IntegerTag, std::string text) : kind_(JsonKind::kNumber), text_(std::move(text)) {}
// A NaN or infinity leaves the value null, since JSON has no literal for them.
Json::Json(double v) {
  if (std::isfinite(v)) {
    kind_ = JsonKind::kNumber;
    text_ = JsonNumberText(v);
  }
}

Json Json::Array() {
  Json j;
  j.kind_ = JsonKind::kArray;
  return j;
}
// Only objects allocate members_; arrays and scalars keep it null, which members() const, Find and
// Erase rely on.
Json Json::Object() {
  Json j;
  j.kind_ = JsonKind::kObject;
  j.members_ = new std::vector<JsonMember>();
  return j;
}
Json Json::NumberText(std::string literal) { return Json(IntegerTag{}, std::move(literal)); }

namespace {
// Copies the scalar part of src into dst and gives dst empty children in the same
// places, so that a copy can proceed level by level without recursion.
void ShallowCopy(const Json& src, Json& dst, std::vector<std::pair<const Json*, Json*>>& todo);
}  // namespace

Json::Json(const Json& other) {
  // Deep documents are copied with a work list: recursion could exhaust the stack.
  std::vector<std::pair<const Json*, Json*>> todo;
  ShallowCopy(other, *this, todo);
  while (!todo.empty()) {
    auto [src, dst] = todo.back();
    todo.pop_back();
    ShallowCopy(*src, *dst, todo);
  }
}

// The members pointer is handed over and other is left null with no members, so its destructor
// frees nothing.
Json::Json(Json&& other) noexcept
    : kind_(other.kind_),
      bool_(other.bool_),
      text_(std::move(other.text_)),
      items_(std::move(other.items_)),
      members_(other.members_) {
  other.members_ = nullptr;
  other.kind_ = JsonKind::kNull;
}

// Copying into a temporary first leaves *this untouched if the copy throws, and stays correct when
// other lives inside *this.
Json& Json::operator=(const Json& other) {
  if (this != &other) {
    Json copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Json& Json::operator=(Json&& other) noexcept {
  if (this != &other) {
    // Keep the old children alive until the move is done: other may live inside them.
    Json old(std::move(*this));
    kind_ = other.kind_;
    bool_ = other.bool_;
    text_ = std::move(other.text_);
    items_ = std::move(other.items_);
    members_ = other.members_;
    other.members_ = nullptr;
    other.kind_ = JsonKind::kNull;
  }
  return *this;
}

namespace {
// True when a value holds any child, array item or object member.
bool HasChildren(const std::vector<Json>& items, const std::vector<JsonMember>* members) {
  return !items.empty() || (members != nullptr && !members->empty());
}
}  // namespace

// The work list is used only when some child has children of its own; a flat container is left to
// ordinary member destruction, which then cannot recurse.
Json::~Json() {
  // Deep documents (up to kJsonMaxDepth levels) are taken apart with a work list rather
  // than by recursion, which could exhaust a thread's stack.
  bool deep = false;
  for (const Json& c : items_) deep = deep || HasChildren(c.items_, c.members_);
  if (members_ != nullptr)
    for (const JsonMember& m : *members_) deep = deep || HasChildren(m.value.items_, m.value.members_);
  if (deep) {
    std::vector<Json> pending;
    // Moves every child of j into pending and empties j's containers, so j's own destructor later
    // finds no children.
    auto take = [&pending](Json& j) {
      for (Json& c : j.items_) pending.push_back(std::move(c));
      j.items_.clear();
      if (j.members_ != nullptr) {
        for (JsonMember& m : *j.members_) pending.push_back(std::move(m.value));
        j.members_->clear();
      }
    };
    take(*this);
    while (!pending.empty()) {
      Json j = std::move(pending.back());
      pending.pop_back();
      take(j);
    }
  }
  // Deleting a null pointer is a no-op, so arrays and scalars need no check.
  delete members_;
}

namespace {
void ShallowCopy(const Json& src, Json& dst, std::vector<std::pair<const Json*, Json*>>& todo) {
  switch (src.kind()) {
    case JsonKind::kNull: dst = Json(); return;
    case JsonKind::kBool: dst = Json(src.bool_value()); return;
    case JsonKind::kString: dst = Json(src.string_value()); return;
    case JsonKind::kNumber: dst = Json::NumberText(src.number_text()); return;
    case JsonKind::kArray: {
      dst = Json::Array();
      std::vector<Json>& items = dst.items();
      items.resize(src.items().size());  // no growth later: the pointers below stay valid
      for (std::size_t i = 0; i < items.size(); i++) todo.push_back({&src.items()[i], &items[i]});
      return;
    }
    case JsonKind::kObject: {
      dst = Json::Object();
      std::vector<JsonMember>& members = dst.members();
      // The members start with empty keys, which the loop fills from the source.
      members.resize(src.members().size());
      for (std::size_t i = 0; i < members.size(); i++) {
        members[i].key = src.members()[i].key;
        todo.push_back({&src.members()[i].value, &members[i].value});
      }
      return;
    }
  }
}
}  // namespace

const std::string& Json::string_value() const {
  return kind_ == JsonKind::kString ? text_ : kEmptyString;
}
const std::string& Json::number_text() const {
  return kind_ == JsonKind::kNumber ? text_ : kEmptyString;
}

std::optional<std::int64_t> Json::Int64() const {
  if (kind_ != JsonKind::kNumber) return std::nullopt;
  std::int64_t v = 0;
  // from_chars accepts only a whole base-10 integer that fits, so "1.5", "1e3" or
  // "9223372036854775808" give nullopt.
  auto r = std::from_chars(text_.data(), text_.data() + text_.size(), v);
  if (r.ec != std::errc() || r.ptr != text_.data() + text_.size()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> Json::Uint64() const {
  if (kind_ != JsonKind::kNumber) return std::nullopt;
  std::uint64_t v = 0;
  auto r = std::from_chars(text_.data(), text_.data() + text_.size(), v);
  if (r.ec != std::errc() || r.ptr != text_.data() + text_.size()) return std::nullopt;
  return v;
}

namespace {

// Created once; the strto*_l calls use it so the process locale's decimal separator cannot change
// how literals are read.
locale_t CLocale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", locale_t(0));
  return loc;
}

// The source language's ParseFloat on a valid JSON number literal: correctly rounded;
// overflow is an error, underflow gives zero (or a subnormal).
template <typename F>
std::optional<F> ParseFloatLiteral(const std::string& text) {
  F v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return v;
  if (r.ec != std::errc::result_out_of_range) return std::nullopt;
  F w;
  if constexpr (std::is_same_v<F, float>)
    w = strtof_l(text.c_str(), nullptr, CLocale());
  else
    w = strtod_l(text.c_str(), nullptr, CLocale());
  if (std::isinf(w)) return std::nullopt;
  return w;
}

}  // namespace

std::optional<double> Json::Double() const {
  if (kind_ != JsonKind::kNumber) return std::nullopt;
  return ParseFloatLiteral<double>(text_);
}

std::optional<float> Json::Float32() const {
  if (kind_ != JsonKind::kNumber) return std::nullopt;
  return ParseFloatLiteral<float>(text_);
}

std::vector<Json>& Json::items() {
  // Converting discards whatever the value held before.
  if (kind_ != JsonKind::kArray) *this = Array();
  return items_;
}

const std::vector<JsonMember>& Json::members() const {
  return members_ != nullptr ? *members_ : kNoMembers;
}

std::vector<JsonMember>& Json::members() {
  // As with items(), a value of another kind is replaced by an empty object.
  if (kind_ != JsonKind::kObject) *this = Object();
  return *members_;
}

std::size_t Json::size() const {
  if (kind_ == JsonKind::kArray) return items_.size();
  // An object always has members_ set, since Object() is the only place that gives the kObject
  // kind.
  if (kind_ == JsonKind::kObject) return members_->size();
  return 0;
}

// The search runs from the back, so with duplicate keys the last member wins, as in Set and
// FormatV.
const Json* Json::Find(std::string_view key) const {
  if (members_ == nullptr) return nullptr;
  for (auto it = members_->rbegin(); it != members_->rend(); ++it)
    if (it->key == key) return &it->value;
  return nullptr;
}

Json* Json::Find(std::string_view key) {
  return const_cast<Json*>(static_cast<const Json*>(this)->Find(key));
}

// A missing key yields a shared null value; nothing is inserted.
const Json& Json::operator[](std::string_view key) const {
  static const Json kNull;
  const Json* v = Find(key);
  return v != nullptr ? *v : kNull;
}

const Json& Json::operator[](std::size_t index) const {
  static const Json kNull;
  return kind_ == JsonKind::kArray && index < items_.size() ? items_[index] : kNull;
}

Json& Json::Push(Json v) {
  items().push_back(std::move(v));
  return *this;
}

// Turns a non-object into an empty object, then replaces the last member with this key in place or
// appends a new one.
Json& Json::Set(std::string_view key, Json v) {
  std::vector<JsonMember>& ms = members();
  for (auto it = ms.rbegin(); it != ms.rend(); ++it) {
    if (it->key == key) {
      it->value = std::move(v);
      return *this;
    }
  }
  ms.push_back({std::string(key), std::move(v)});
  return *this;
}

bool Json::Erase(std::string_view key) {
  if (members_ == nullptr) return false;
  std::size_t before = members_->size();
  // Removes every member with this key, duplicates included, and reports whether any went.
  std::erase_if(*members_, [&](const JsonMember& m) { return m.key == key; });
  return members_->size() != before;
}

// Compares structurally without recursion; numbers are compared by literal text, so "1" and "1.0"
// differ, and object members must match in order, duplicates included.
bool operator==(const Json& a, const Json& b) {
  std::vector<std::pair<const Json*, const Json*>> todo = {{&a, &b}};
  while (!todo.empty()) {
    auto [x, y] = todo.back();
    todo.pop_back();
    if (x->kind_ != y->kind_) return false;
    switch (x->kind_) {
      case JsonKind::kNull: break;
      case JsonKind::kBool:
        if (x->bool_ != y->bool_) return false;
        break;
      case JsonKind::kNumber:
      case JsonKind::kString:
        if (x->text_ != y->text_) return false;
        break;
      case JsonKind::kArray:
        if (x->items_.size() != y->items_.size()) return false;
        for (std::size_t i = 0; i < x->items_.size(); i++) todo.push_back({&x->items_[i], &y->items_[i]});
        break;
      case JsonKind::kObject: {
        const auto& mx = *x->members_;
        const auto& my = *y->members_;
        if (mx.size() != my.size()) return false;
        for (std::size_t i = 0; i < mx.size(); i++) {
          if (mx[i].key != my[i].key) return false;
          todo.push_back({&mx[i].value, &my[i].value});
        }
        break;
      }
    }
  }
  return true;
}

std::string FormatV(const Json& v) {
  switch (v.kind()) {
    case base::JsonKind::kNull:
      return "<nil>";
    case base::JsonKind::kBool:
      return std::string(base::FormatBool(v.bool_value()));
    case base::JsonKind::kNumber:
      // Numbers are printed through their double value; a literal that cannot be parsed, or that
      // overflows, prints as 0.
      return base::FormatG(v.Double().value_or(0));
    case base::JsonKind::kString:
      // Strings are printed raw, without quotes or escapes.
      return v.string_value();
    case base::JsonKind::kArray: {
      std::string out = "[";
      for (std::size_t i = 0; i < v.items().size(); ++i) {
        if (i > 0) out += " ";
        out += FormatV(v.items()[i]);
      }
      return out + "]";
    }
    case base::JsonKind::kObject: {
      // A map prints its keys in sorted order, the last of duplicate members winning.
      std::vector<std::string> keys;
      for (const auto& m : v.members())
        if (std::find(keys.begin(), keys.end(), m.key) == keys.end()) keys.push_back(m.key);
      std::sort(keys.begin(), keys.end());
      std::string out = "map[";
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i > 0) out += " ";
        // operator[] looks the key up from the back, so the value shown is that of the last
        // duplicate.
        out += keys[i] + ":" + FormatV(v[keys[i]]);
      }
      return out + "]";
    }
  }
  return "";
}

}  // namespace tarvel::base
