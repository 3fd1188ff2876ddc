// Running WebAssembly: a Store owns everything that instances create (functions,
// memories, tables, globals, the instances themselves) and the one value stack that
// code runs on. Modules are instantiated against a Linker, which names what each import
// resolves to: host functions, or the exports of another instance.
//
// Lifetime: every pointer a Store hands out stays valid until the Store is destroyed.
// Threads: a Store and all it owns are used by one thread at a time; only the Context
// it was made with may be cancelled from elsewhere, which stops running code at the
// next loop iteration or call (Invoke then fails with the context's error).
//
// Errors of Instantiate and Invoke carry the codes of types.h: kLink for an import that
// cannot be satisfied, kLimit for memory or tables over the store's limits, kTrap with
// the core's trap text ("integer divide by zero", "out of bounds memory access", ...),
// kExhausted for a call depth or value stack over the limits or spent fuel, and a host function's own
// error (for example WASI's kExit) as it returned it.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/wasm/module.h"

namespace tarvel::wasm {

inline constexpr char kLimit[] = "wasm_limit";  // memory or table size over the store's limit

struct StoreConfig {
  uint32_t max_memory_pages = 65536;      // of 64 KiB; memory.grow past it returns -1
  uint32_t max_table_elements = 10000000;  // all tables of the store together
  uint32_t max_call_depth = 10000;
  uint32_t value_stack_slots = 1 << 20;  // 8 MiB
  // Loop iterations and calls that code on this store may run in all, over every Invoke
  // and start function; once spent, running code stops with kExhausted "fuel exhausted".
  // 0 is no limit.
  uint64_t fuel = 0;
};

class Instance;
class Store;
struct Instr;  // code.h

// A caller's place, kept while its callee runs: where to go on, its frame, instance and code.
struct CallFrame {
  const Instr* ret;
  uint64_t* fp;
  Instance* inst;
  const CompiledFunc* fn;
};

class Memory {
 public:
  Memory(MemoryType type, uint32_t limit_pages);
  const MemoryType& type() const { return type_; }
  uint8_t* data() { return bytes_.data(); }
  uint64_t size() const { return bytes_.size(); }
  uint32_t pages() const { return static_cast<uint32_t>(bytes_.size() / kPageSize); }
  // Grows by delta pages; returns the old size in pages, or -1 past the maximum.
  int32_t Grow(uint32_t delta);
  // The bytes [ptr, ptr+len) of the memory, or nullptr when any of them lies outside.
  // An empty range at the end counts as inside.
  uint8_t* Range(uint64_t ptr, uint64_t len) {
    if (ptr > bytes_.size() || len > bytes_.size() - ptr) return nullptr;
    return bytes_.data() + ptr;
  }
  bool InBounds(uint64_t ptr, uint64_t len) const { return ptr <= bytes_.size() && len <= bytes_.size() - ptr; }

 private:
  MemoryType type_;
  uint32_t limit_;  // pages
  std::vector<uint8_t> bytes_;
};

class Table {
 public:
  // `budget` is the store's count of table elements still allowed; growing takes from it.
  Table(TableType type, uint64_t* budget);
  const TableType& type() const { return type_; }
  uint32_t size() const { return static_cast<uint32_t>(elems.size()); }
  // Grows by n, filling with init; returns the old size, or -1.
  int32_t Grow(uint32_t n, uint64_t init);
  std::vector<uint64_t> elems;  // Function* for funcref, host values for externref; 0 null

 private:
  TableType type_;
  uint64_t* budget_;
};

struct Global {
  GlobalType type;
  uint64_t bits = 0;
};

// What a host function sees of its caller.
struct HostCall {
  Store& store;
  Instance* caller;  // nullptr when the host invoked the function directly
  Memory* memory() const;
};
// A host function reads its arguments and writes its results as raw slots (see types.h).
// An error it returns stops the running code and is returned by Invoke.
using HostFunction = std::function<base::Status(HostCall&, const uint64_t* args, uint64_t* results)>;

struct Function {
  FuncType type;
  uint32_t type_id = 0;          // canonical.id(), read on every indirect call
  CanonicalType canonical;       // keeps type_id reserved while the function lives
  Instance* instance = nullptr;          // defining instance, nullptr for host functions
  const CompiledFunc* code = nullptr;
  HostFunction host;
};

struct Extern {
  ExternKind kind = ExternKind::kFunc;
  Function* func = nullptr;
  Table* table = nullptr;
  Memory* memory = nullptr;
  Global* global = nullptr;
};

class Instance {
 public:
  const Module& module() const { return *module_; }
  // The export of that name, or nullptr.
  const Extern* Find(std::string_view name) const;
  Function* Func(std::string_view name) const;
  // Memory 0, or nullptr.
  Memory* memory() const { return memories_.empty() ? nullptr : memories_[0]; }

 private:
  friend class Store;
  friend class Interpreter;
  ModulePtr module_;
  std::vector<Function*> funcs_;
  std::vector<Table*> tables_;
  std::vector<Memory*> memories_;
  std::vector<Global*> globals_;
  std::vector<std::vector<uint64_t>> elems_;  // evaluated element segments; empty once dropped
  std::vector<bool> data_dropped_;
  std::map<std::string, Extern, std::less<>> exports_;
};

// Names by module and field what imports resolve to.
class Linker {
 public:
  void Define(std::string module, std::string name, Extern e);
  // Every export of the instance, under the given module name.
  void DefineInstance(const std::string& module, const Instance& inst);
  const Extern* Find(std::string_view module, std::string_view name) const;

 private:
  std::map<std::pair<std::string, std::string>, Extern, std::less<>> defs_;
};

class Store {
 public:
  explicit Store(base::Context ctx, StoreConfig config = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const base::Context& context() const { return ctx_; }
  const StoreConfig& config() const { return config_; }

  // Instantiates the module: resolves imports, allocates, initialises tables and memory
  // from active segments and runs the start function. A trap during initialisation fails
  // the call; writes done before it stay (they may be visible through shared imports).
  base::Result<Instance*> Instantiate(ModulePtr module, const Linker& linker);

  // Calls the function with typed arguments; returns its results.
  base::Result<std::vector<Value>> Invoke(Function* f, std::span<const Value> args);

  Function* NewHostFunction(FuncType type, HostFunction fn);
  // A memory of no pages yet: Grow it to the type's minimum.
  Memory* NewMemory(MemoryType type);
  Table* NewTable(TableType type);
  Global* NewGlobal(GlobalType type, uint64_t bits);

 private:
  friend class Interpreter;
  base::Status Call(Function* f, uint64_t* args);  // args/results at args; runs to the end
  base::Status Initialise(Instance* inst);

  base::Context ctx_;
  StoreConfig config_;
  base::Context::CallbackId stop_cb_ = 0;
  std::shared_ptr<std::atomic<bool>> stop_;  // set by the context's end
  std::vector<std::unique_ptr<Function>> funcs_;
  std::vector<std::unique_ptr<Memory>> memories_;
  std::vector<std::unique_ptr<Table>> tables_;
  std::vector<std::unique_ptr<Global>> globals_;
  std::vector<std::unique_ptr<Instance>> instances_;
  uint64_t table_budget_ = 0;  // table elements still allowed, see StoreConfig
  uint64_t fuel_ = 0;          // loop iterations and calls still allowed, see StoreConfig
  std::unique_ptr<uint64_t[]> stack_;
  uint64_t* stack_top_ = nullptr;  // first free slot; nested invocations run above it
  uint32_t depth_ = 0;             // wasm frames active on this store
  // The callers' places by depth (max_call_depth + 1 of them once code first runs); a
  // host function's nested invocation goes on above its caller's depth.
  std::unique_ptr<CallFrame[]> frames_;
};

}  // namespace tarvel::wasm
