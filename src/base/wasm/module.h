// Decoded and validated WebAssembly modules (binary format version 1, the 2.0 core
// instruction set without the 128-bit vector instructions).
//
// Compile() decodes the bytes, validates every definition and translates each function
// body once into the interpreter's internal code (see code.h), so a Module is immutable
// afterwards and can be shared by any number of instances on any threads. ModuleCache
// keeps compiled modules keyed by the SHA-256 of their bytes for the life of the program.
//
// Errors: a byte string that is not a well-formed module, or one that does not validate,
// gives an Error with code "wasm_malformed" or "wasm_invalid" and a short text that says
// what is wrong and where ("section 10: function 3: type mismatch").
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "base/wasm/types.h"

namespace tarvel::wasm {

struct CompiledFunc;  // code.h

enum class ExternKind : uint8_t { kFunc = 0, kTable = 1, kMemory = 2, kGlobal = 3 };

struct Import {
  std::string module;
  std::string name;
  ExternKind kind = ExternKind::kFunc;
  uint32_t index = 0;  // into the module's functions, tables, memories or globals
};

struct Export {
  std::string name;
  ExternKind kind = ExternKind::kFunc;
  uint32_t index = 0;
};

// A constant expression of the 2.0 core: one instruction.
struct ConstExpr {
  enum Kind : uint8_t { kValue, kGlobalGet, kRefFunc, kRefNull };
  Kind kind = kValue;
  uint64_t bits = 0;   // kValue
  uint32_t index = 0;  // kGlobalGet, kRefFunc
};

struct ElemSegment {
  enum Mode : uint8_t { kActive, kPassive, kDeclarative };
  Mode mode = kPassive;
  ValType type = ValType::kFuncRef;
  uint32_t table = 0;
  ConstExpr offset;
  std::vector<ConstExpr> items;
};

struct DataSegment {
  bool active = false;
  uint32_t memory = 0;
  ConstExpr offset;
  std::string bytes;
};

struct Module {
  std::vector<FuncType> types;
  std::vector<CanonicalType> type_ids;  // of each type; held as long as the module
  std::vector<Import> imports;
  // Index spaces, imports first.
  std::vector<uint32_t> funcs;  // type index of each function
  std::vector<TableType> tables;
  std::vector<MemoryType> memories;
  std::vector<GlobalType> globals;
  uint32_t imported_funcs = 0, imported_tables = 0, imported_memories = 0,
           imported_globals = 0;
  std::vector<ConstExpr> global_inits;  // one per defined global
  std::vector<Export> exports;
  std::optional<uint32_t> start;
  std::vector<ElemSegment> elems;
  std::vector<DataSegment> datas;
  std::vector<std::unique_ptr<CompiledFunc>> code;  // one per defined function

  ~Module();
  const Export* FindExport(std::string_view name) const;
  const FuncType& FuncTypeOf(uint32_t func) const { return types[funcs[func]]; }
};

using ModulePtr = std::shared_ptr<const Module>;

// Decodes, validates and translates a binary module.
base::Result<ModulePtr> Compile(std::string_view bytes);

// Compiled modules keyed by the SHA-256 of their bytes. Thread-safe; entries live as long
// as the cache. Shared() is the process-wide cache, created on first use.
class ModuleCache {
 public:
  static ModuleCache& Shared();
  base::Result<ModulePtr> Compile(std::string_view bytes);
  size_t size() const;
  // How many times Compile has decoded bytes, refused ones included; a hit decodes nothing.
  size_t decodes() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, ModulePtr> modules_;  // guarded by mu_
  size_t decodes_ = 0;                                  // guarded by mu_
};

}  // namespace tarvel::wasm
