// Stores, instantiation and the import rules.
#include "base/wasm/runtime.h"

#include <algorithm>
#include <new>

#include <fmt/format.h>

#include "base/wasm/code.h"

namespace tarvel::wasm {

// The page limit is the smaller of the store's limit and the type's own maximum; for example, a
// store limit of 16 and a type maximum of 4 give a limit of 4.
Memory::Memory(MemoryType type, uint32_t limit_pages) : type_(type), limit_(limit_pages) {
  if (type_.limits.has_max && type_.limits.max < limit_) limit_ = static_cast<uint32_t>(type_.limits.max);
}

// The sum is taken in 64 bits so that a huge delta cannot wrap past the limit. The resize
// value-initialises the new bytes, so grown pages read as zero. A delta of 0 returns the current
// size.
int32_t Memory::Grow(uint32_t delta) {
  uint32_t old = pages();
  if (static_cast<uint64_t>(old) + delta > limit_) return -1;
  // The host may not have the memory the limit allows; the module then sees a failed grow.
  try {
    bytes_.resize((static_cast<uint64_t>(old) + delta) * kPageSize);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return static_cast<int32_t>(old);
}

// Takes the table's minimum from the store's shared element budget, clamped to what is left.
// Instantiate checks the total of all defined tables first, so the clamp matters only for tables
// made through NewTable directly.
Table::Table(TableType type, uint64_t* budget) : type_(type), budget_(budget) {
  uint64_t n = std::min<uint64_t>(type_.limits.min, *budget_);
  *budget_ -= n;
  elems.assign(n, 0);
}

// Both the type's maximum and the store budget must allow n more elements; a refused grow leaves
// the budget untouched. For example, size 10, n 5 and budget 3 give -1.
int32_t Table::Grow(uint32_t n, uint64_t init) {
  uint64_t old = size();
  uint64_t max = type_.limits.has_max ? type_.limits.max : 0xFFFFFFFFu;
  if (old + n > max || n > *budget_) return -1;
  *budget_ -= n;
  elems.resize(old + n, init);
  return static_cast<int32_t>(old);
}

// The calling instance's memory 0, so a host function invoked straight from Invoke sees no memory.
Memory* HostCall::memory() const { return caller ? caller->memory() : nullptr; }

const Extern* Instance::Find(std::string_view name) const {
  auto it = exports_.find(name);
  return it == exports_.end() ? nullptr : &it->second;
}

Function* Instance::Func(std::string_view name) const {
  const Extern* e = Find(name);
  return e && e->kind == ExternKind::kFunc ? e->func : nullptr;
}

// A later definition of the same module and name replaces the earlier one.
void Linker::Define(std::string module, std::string name, Extern e) {
  defs_[{std::move(module), std::move(name)}] = e;
}

// Each export is looked up by name in the instance's resolved exports, so the Extern points at the
// instance's own function, table, memory or global objects.
void Linker::DefineInstance(const std::string& module, const Instance& inst) {
  for (const Export& ex : inst.module().exports)
    if (const Extern* e = inst.Find(ex.name)) Define(module, ex.name, *e);
}

const Extern* Linker::Find(std::string_view module, std::string_view name) const {
  auto it = defs_.find(std::pair<std::string, std::string>(module, name));
  return it == defs_.end() ? nullptr : &it->second;
}

// A fuel of 0 becomes UINT64_MAX, the unlimited value; any other value is capped at UINT64_MAX -
// 1, so a limited store can never hold the unlimited value.
Store::Store(base::Context ctx, StoreConfig config)
    : ctx_(std::move(ctx)),
      config_(config),
      stop_(std::make_shared<std::atomic<bool>>(false)),
      table_budget_(config.max_table_elements),
      fuel_(config.fuel == 0 ? UINT64_MAX : std::min<uint64_t>(config.fuel, UINT64_MAX - 1)) {
  // The callback holds only a weak pointer, so a context that ends after the store is gone finds
  // nothing to set. The destructor also removes the callback.
  std::weak_ptr<std::atomic<bool>> weak = stop_;
  stop_cb_ = ctx_.OnDone([weak] {
    if (auto s = weak.lock()) s->store(true, std::memory_order_relaxed);
  });
}

Store::~Store() { ctx_.RemoveCallback(stop_cb_); }

// The canonical type stays with the function so that its id stays reserved. That id is what the
// import check and indirect calls compare.
Function* Store::NewHostFunction(FuncType type, HostFunction fn) {
  auto f = std::make_unique<Function>();
  f->canonical = CanonicalType::Of(type);
  f->type_id = f->canonical.id();
  f->type = std::move(type);
  f->host = std::move(fn);
  funcs_.push_back(std::move(f));
  return funcs_.back().get();
}

Memory* Store::NewMemory(MemoryType type) {
  memories_.push_back(std::make_unique<Memory>(type, config_.max_memory_pages));
  return memories_.back().get();
}

Table* Store::NewTable(TableType type) {
  tables_.push_back(std::make_unique<Table>(type, &table_budget_));
  return tables_.back().get();
}

Global* Store::NewGlobal(GlobalType type, uint64_t bits) {
  globals_.push_back(std::make_unique<Global>(Global{type, bits}));
  return globals_.back().get();
}

namespace {

// Import matching of limits: the import's current size must reach the wanted minimum, and a wanted
// maximum needs an actual maximum no larger. For example, wanting {min 1, max 4} from a memory
// without a maximum fails.
bool LimitsMatch(const Limits& actual_type, uint64_t actual_min, const Limits& want) {
  if (actual_min < want.min) return false;
  if (!want.has_max) return true;
  return actual_type.has_max && actual_type.max <= want.max;
}

base::Error LinkError(const Import& im, std::string_view what) {
  return base::Error::Code(kLink, fmt::format("{}: {}.{}", what, im.module, im.name));
}

}  // namespace

// The steps follow a fixed order. Imports are resolved, and limits are checked before anything is
// allocated. Functions, tables and memories are created before globals and segments are evaluated,
// so ref.func and global.get in constant expressions find their targets.
base::Result<Instance*> Store::Instantiate(ModulePtr module, const Linker& linker) {
  const Module& m = *module;
  auto owned = std::make_unique<Instance>();
  Instance* inst = owned.get();
  inst->module_ = module;
  for (const Import& im : m.imports) {
    const Extern* e = linker.Find(im.module, im.name);
    if (!e) return LinkError(im, "unknown import");
    if (e->kind != im.kind) return LinkError(im, "incompatible import type");
    switch (im.kind) {
      case ExternKind::kFunc:
        // Function imports match by canonical type id, not by the Function's own type.
        if (e->func->type_id != m.type_ids[m.funcs[im.index]].id()) return LinkError(im, "incompatible import type");
        inst->funcs_.push_back(e->func);
        break;
      case ExternKind::kTable: {
        const TableType& want = m.tables[im.index];
        if (e->table->type().elem != want.elem ||
            !LimitsMatch(e->table->type().limits, e->table->size(), want.limits))
          return LinkError(im, "incompatible import type");
        inst->tables_.push_back(e->table);
        break;
      }
      case ExternKind::kMemory:
        if (!LimitsMatch(e->memory->type().limits, e->memory->pages(), m.memories[im.index].limits))
          return LinkError(im, "incompatible import type");
        inst->memories_.push_back(e->memory);
        break;
      case ExternKind::kGlobal: {
        const GlobalType& want = m.globals[im.index];
        if (e->global->type.type != want.type || e->global->type.mut != want.mut)
          return LinkError(im, "incompatible import type");
        inst->globals_.push_back(e->global);
        break;
      }
    }
  }
  // The memory minimum is checked before any allocation, so a refused module leaves nothing behind
  // in the store.
  for (size_t i = m.imported_memories; i < m.memories.size(); ++i) {
    if (m.memories[i].limits.min > config_.max_memory_pages)
      return base::Error::Code(kLimit, fmt::format("memory of {} pages exceeds the limit of {} pages",
                                                   m.memories[i].limits.min, config_.max_memory_pages));
  }
  uint64_t table_elements = 0;
  // The budget is shared by every instance of the store, so earlier instances and grown tables
  // reduce what is left here.
  for (size_t i = m.imported_tables; i < m.tables.size(); ++i) table_elements += m.tables[i].limits.min;
  if (table_elements > table_budget_)
    return base::Error::Code(kLimit, fmt::format("tables of {} elements exceed the limit of {} elements",
                                                 table_elements, config_.max_table_elements));
  for (size_t i = 0; i < m.code.size(); ++i) {
    auto f = std::make_unique<Function>();
    uint32_t index = m.imported_funcs + static_cast<uint32_t>(i);
    f->type = m.FuncTypeOf(index);
    f->canonical = m.type_ids[m.funcs[index]];
    f->type_id = f->canonical.id();
    f->instance = inst;
    f->code = m.code[i].get();
    inst->funcs_.push_back(f.get());
    funcs_.push_back(std::move(f));
  }
  for (size_t i = m.imported_tables; i < m.tables.size(); ++i) inst->tables_.push_back(NewTable(m.tables[i]));
  for (size_t i = m.imported_memories; i < m.memories.size(); ++i) {
    Memory* mem = NewMemory(m.memories[i]);
    // Grow can still fail when the host cannot allocate the bytes, even below the limit.
    if (mem->Grow(static_cast<uint32_t>(m.memories[i].limits.min)) < 0)
      return base::Error::Code(kLimit, fmt::format("memory of {} pages cannot be allocated", m.memories[i].limits.min));
    inst->memories_.push_back(mem);
  }
  // Constant expressions read the instance's vectors as filled so far. A ref.func value is the
  // Function pointer itself, the same representation table elements use.
  auto eval = [inst](const ConstExpr& e) -> uint64_t {
    switch (e.kind) {
      case ConstExpr::kValue: return e.bits;
      case ConstExpr::kGlobalGet: return inst->globals_[e.index]->bits;
      case ConstExpr::kRefFunc: return reinterpret_cast<uint64_t>(inst->funcs_[e.index]);
      case ConstExpr::kRefNull: return 0;
    }
    return 0;
  };
  // Globals are pushed in order after the imported ones, so eval's index reaches only globals that
  // already exist.
  for (size_t i = 0; i < m.global_inits.size(); ++i)
    inst->globals_.push_back(NewGlobal(m.globals[m.imported_globals + i], eval(m.global_inits[i])));
  for (const ElemSegment& seg : m.elems) {
    std::vector<uint64_t> refs;
    refs.reserve(seg.items.size());
    for (const ConstExpr& e : seg.items) refs.push_back(eval(e));
    inst->elems_.push_back(std::move(refs));
  }
  inst->data_dropped_.assign(m.datas.size(), false);
  for (const Export& ex : m.exports) {
    Extern e;
    e.kind = ex.kind;
    switch (ex.kind) {
      case ExternKind::kFunc: e.func = inst->funcs_[ex.index]; break;
      case ExternKind::kTable: e.table = inst->tables_[ex.index]; break;
      case ExternKind::kMemory: e.memory = inst->memories_[ex.index]; break;
      case ExternKind::kGlobal: e.global = inst->globals_[ex.index]; break;
    }
    inst->exports_.emplace(ex.name, e);
  }
  // The instance joins the store before active segments run, so a trap after this point still
  // leaves its objects owned and valid.
  instances_.push_back(std::move(owned));

  // Active segments, in order; a segment out of bounds traps and stops here.
  for (size_t i = 0; i < m.elems.size(); ++i) {
    const ElemSegment& seg = m.elems[i];
    if (seg.mode == ElemSegment::kActive) {
      // The offset is an i32, truncated to 32 bits and then compared in 64 bits. For example,
      // offset 0xFFFFFFFF with 2 items gives 4294967297, which exceeds the table size and traps
      // instead of wrapping.
      uint64_t offset = static_cast<uint32_t>(eval(seg.offset));
      Table* t = inst->tables_[seg.table];
      if (offset + seg.items.size() > t->size())
        return base::Error::Code(kTrap, "out of bounds table access");
      std::copy(inst->elems_[i].begin(), inst->elems_[i].end(), t->elems.begin() + static_cast<ptrdiff_t>(offset));
    }
    // Active and declarative segments are dropped after this step; only passive ones keep their
    // references for later table.init.
    if (seg.mode != ElemSegment::kPassive) inst->elems_[i].clear();
  }
  for (size_t i = 0; i < m.datas.size(); ++i) {
    const DataSegment& d = m.datas[i];
    if (!d.active) continue;
    uint64_t offset = static_cast<uint32_t>(eval(d.offset));
    Memory* mem = inst->memories_[d.memory];
    if (!mem->InBounds(offset, d.bytes.size())) return base::Error::Code(kTrap, "out of bounds memory access");
    // The copy is skipped for empty segments, where a zero-page memory may have no storage.
    if (!d.bytes.empty()) std::memcpy(mem->data() + offset, d.bytes.data(), d.bytes.size());
    inst->data_dropped_[i] = true;
  }
  if (m.start) {
    RETURN_IF_ERROR(Invoke(inst->funcs_[*m.start], {}));
  }
  return inst;
}

// Arguments must match the parameters in count and type.
base::Result<std::vector<Value>> Store::Invoke(Function* f, std::span<const Value> args) {
  if (args.size() != f->type.params.size())
    return base::Error(fmt::format("the function takes {} arguments, not {}", f->type.params.size(), args.size()));
  for (size_t i = 0; i < args.size(); ++i)
    if (args[i].type != f->type.params[i])
      return base::Error(fmt::format("argument {} must be {}", i, ValTypeName(f->type.params[i])));
  // The value stack is allocated on first use. Each call starts at the current top, so an
  // invocation nested in a host function runs above its caller's values.
  if (!stack_) {
    stack_.reset(new uint64_t[config_.value_stack_slots]);
    stack_top_ = stack_.get();
  }
  uint64_t* base = stack_top_;
  // Results overwrite the arguments at base, so the call needs room for whichever list is longer.
  size_t need = std::max(f->type.params.size(), f->type.results.size());
  if (base + need > stack_.get() + config_.value_stack_slots)
    return base::Error::Code(kExhausted, "call stack exhausted");
  for (size_t i = 0; i < args.size(); ++i) base[i] = args[i].bits;
  if (ctx_.Done()) return ctx_.Err().error();
  base::Status st = Call(f, base);
  // The top is restored whether the call succeeded or failed.
  stack_top_ = base;
  if (!st.ok()) return std::move(st).error();
  std::vector<Value> out;
  for (size_t i = 0; i < f->type.results.size(); ++i) out.push_back(Value{f->type.results[i], base[i]});
  return out;
}

}  // namespace tarvel::wasm
