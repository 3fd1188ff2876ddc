// The value and definition types of WebAssembly and the error codes the interpreter
// uses. A value on the interpreter's stack is an untyped 64-bit slot: i32 and f32 in the
// low 32 bits, a reference as a pointer (a funcref is the address of a Function, an
// externref whatever the host chose; 0 is null).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarvel::wasm {

enum class ValType : uint8_t {
  kI32 = 0x7F,
  kI64 = 0x7E,
  kF32 = 0x7D,
  kF64 = 0x7C,
  kV128 = 0x7B,  // decoded so messages can name it; no instruction uses it yet
  kFuncRef = 0x70,
  kExternRef = 0x6F,
};

const char* ValTypeName(ValType t);
inline bool IsRef(ValType t) { return t == ValType::kFuncRef || t == ValType::kExternRef; }

struct FuncType {
  std::vector<ValType> params;
  std::vector<ValType> results;
  bool operator==(const FuncType&) const = default;
};
std::string FuncTypeText(const FuncType& t);  // "(i32, i64) -> (f32)"

// A process-wide small integer per distinct function type, so that call_indirect and
// import matching across modules compare one number. The number belongs to the modules and
// host functions that hold a CanonicalType for it: it is released when the last of them
// goes and may then be given to another type, so the table only ever holds the types of
// live modules (a host that refuses or drops modules keeps nothing of theirs).
// Copyable and thread-safe; a default-constructed one has id 0, which no type gets.
class CanonicalType {
 public:
  CanonicalType() = default;
  static CanonicalType Of(const FuncType& t);
  uint32_t id() const { return id_; }

 private:
  std::shared_ptr<const void> hold_;  // keeps id_ reserved for this type
  uint32_t id_ = 0;
};
// How many distinct function types are held at the moment.
std::size_t CanonicalTypeCount();

struct Limits {
  uint64_t min = 0;
  bool has_max = false;
  uint64_t max = 0;
};
struct TableType {
  ValType elem = ValType::kFuncRef;
  Limits limits;
};
struct MemoryType {
  Limits limits;  // in pages of 64 KiB
};
struct GlobalType {
  ValType type = ValType::kI32;
  bool mut = false;
};

inline constexpr uint64_t kPageSize = 65536;
inline constexpr uint64_t kMaxPages = 65536;

// A typed value as the host sees it (arguments and results of Invoke, globals).
struct Value {
  ValType type = ValType::kI32;
  uint64_t bits = 0;

  static Value I32(uint32_t v) { return {ValType::kI32, v}; }
  static Value I64(uint64_t v) { return {ValType::kI64, v}; }
  static Value F32(float v) { return {ValType::kF32, std::bit_cast<uint32_t>(v)}; }
  static Value F64(double v) { return {ValType::kF64, std::bit_cast<uint64_t>(v)}; }
  uint32_t i32() const { return static_cast<uint32_t>(bits); }
  uint64_t i64() const { return bits; }
  float f32() const { return std::bit_cast<float>(static_cast<uint32_t>(bits)); }
  double f64() const { return std::bit_cast<double>(bits); }
};

// Error codes.
inline constexpr char kMalformed[] = "wasm_malformed";  // not a well-formed binary module
inline constexpr char kInvalid[] = "wasm_invalid";      // well-formed but does not validate
inline constexpr char kLink[] = "wasm_link";            // an import cannot be satisfied
inline constexpr char kTrap[] = "wasm_trap";            // the code trapped; text as the core names it
inline constexpr char kExhausted[] = "wasm_exhausted";  // call depth or value stack exhausted
inline constexpr char kExit[] = "wasm_exit";            // WASI proc_exit; see Wasi::exit_code

}  // namespace tarvel::wasm
