// Decoding and validating the sections of a binary module. Function bodies are handed to
// CompileBody (compile.cc), which validates and translates them in one pass.
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "base/wasm/code.h"
#include "base/wasm/compile.h"
#include "base/wasm/module.h"
#include "base/wasm/reader.h"

namespace tarvel::wasm {

// Returns the text-format keyword for each value type. Any value outside the listed enumerators
// falls through the switch to "?".
const char* ValTypeName(ValType t) {
  switch (t) {
    case ValType::kI32: return "i32";
    case ValType::kI64: return "i64";
    case ValType::kF32: return "f32";
    case ValType::kF64: return "f64";
    case ValType::kV128: return "v128";
    case ValType::kFuncRef: return "funcref";
    case ValType::kExternRef: return "externref";
  }
  return "?";
}

// Builds a signature string for messages, with comma-separated lists inside each pair of brackets.
// For example, params [i32, i64] and results [f32] give "(i32, i64) -> (f32)", and an empty type
// gives "() -> ()".
std::string FuncTypeText(const FuncType& t) {
  std::string s = "(";
  for (size_t i = 0; i < t.params.size(); ++i) s += (i ? ", " : "") + std::string(ValTypeName(t.params[i]));
  s += ") -> (";
  for (size_t i = 0; i < t.results.size(); ++i) s += (i ? ", " : "") + std::string(ValTypeName(t.results[i]));
  return s + ")";
}

namespace {

// The ids in use: each type's key maps to its live slot; a slot's deleter, run when the
// last CanonicalType of that type goes, removes the key and frees the id for reuse.
struct TypeSlot {
  std::string key;
  uint32_t id = 0;
};
// Process-wide registry that hands out small integer ids for function types. `live` pairs a weak
// handle, used to revive a slot that is still held, with the raw slot pointer. The raw pointer
// lets releaseSlot tell whether the key still names its own slot after the weak handle has
// expired.
struct TypeTable {
  std::mutex mu;
  std::unordered_map<std::string, std::pair<std::weak_ptr<const TypeSlot>, const TypeSlot*>> live;  // guarded by mu
  std::vector<uint32_t> free_ids;  // guarded by mu
  // Ids start at 1, so a fresh table never hands out 0.
  uint32_t next_id = 1;            // guarded by mu
};

TypeTable& typeTable() {
  static auto* table = new TypeTable();  // outlives every module, also those freed at exit
  return *table;
}

// Deleter for the shared_ptr made in CanonicalType::Of. It runs when the last holder lets go,
// takes the table lock and returns the id to `free_ids`. The slot is deleted only after the lock
// is dropped.
void releaseSlot(const TypeSlot* slot) {
  TypeTable& table = typeTable();
  {
    std::lock_guard<std::mutex> lock(table.mu);
    auto it = table.live.find(slot->key);
    // The key may already name a newer slot made while this one was being released.
    if (it != table.live.end() && it->second.second == slot) table.live.erase(it);
    // The id is freed even when the key has moved on to a newer slot, because that newer slot was
    // given a different id.
    table.free_ids.push_back(slot->id);
  }
  delete slot;
}

}  // namespace

// Interns a function type. The key is each param's type byte, then '|', then each result's type
// byte, so equal types always build the same key. If the table's weak handle for that key still
// locks, the existing id and a new hold on it are returned. Otherwise a new slot takes a recycled
// id (last freed first) or the next fresh one.
CanonicalType CanonicalType::Of(const FuncType& t) {
  std::string key;
  key.reserve(t.params.size() + t.results.size() + 1);
  for (ValType v : t.params) key.push_back(static_cast<char>(v));
  key.push_back('|');
  for (ValType v : t.results) key.push_back(static_cast<char>(v));
  TypeTable& table = typeTable();
  CanonicalType out;
  std::lock_guard<std::mutex> lock(table.mu);
  // operator[] inserts an empty entry for a new key. The entry is filled before the lock is
  // released, so no other caller ever sees it empty.
  auto& entry = table.live[key];
  // Locking fails when the last holder is gone but its deleter has not yet taken the lock. In that
  // case a new slot replaces the entry, and releaseSlot later leaves the entry alone.
  if (auto held = entry.first.lock()) {
    out.id_ = held->id;
    out.hold_ = std::move(held);
    return out;
  }
  uint32_t id;
  if (!table.free_ids.empty()) {
    id = table.free_ids.back();
    table.free_ids.pop_back();
  } else {
    id = table.next_id++;
  }
  auto* slot = new TypeSlot{std::move(key), id};
  std::shared_ptr<const TypeSlot> held(slot, releaseSlot);
  entry = {held, slot};
  out.id_ = id;
  out.hold_ = std::move(held);
  return out;
}

// Counts keys whose slots have not yet been released. Each key is erased by its own deleter, so
// the count falls as modules drop their types.
std::size_t CanonicalTypeCount() {
  TypeTable& table = typeTable();
  std::lock_guard<std::mutex> lock(table.mu);
  return table.live.size();
}

Module::~Module() = default;

// Linear scan that returns the first export whose name matches, or nullptr. Exports() rejects
// duplicate names, so at most one export can match.
const Export* Module::FindExport(std::string_view name) const {
  for (const Export& e : exports)
    if (e.name == name) return &e;
  return nullptr;
}

namespace {

// Checks strict UTF-8. Lead bytes C0, C1 and those above F4 are rejected outright, as are missing
// continuation bytes, overlong 3- and 4-byte forms, surrogates and code points above 10FFFF. For
// example, E2 82 AC gives n=2 and cp = 0x2, then 0x82, then 0x20AC, which is at least 0x800 and so
// is accepted.
bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    uint8_t c = static_cast<uint8_t>(s[i]);
    int n;
    uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if (c >= 0xC2 && c <= 0xDF) n = 1, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) n = 2, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) n = 3, cp = c & 0x07;
    else return false;
    // A sequence needs n bytes after the lead. With i+n == size, the last continuation byte would
    // lie one past the end.
    if (i + n >= s.size()) return false;
    for (int k = 1; k <= n; ++k) {
      uint8_t d = static_cast<uint8_t>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

class Decoder {
 public:
  explicit Decoder(std::string_view bytes) : r_(bytes) {}

  // Reads the header, then the sections in order. Each section gets its own sub-reader, and its
  // error is copied to `r_` with the malformed/invalid distinction kept. After the loop come the
  // checks that span sections. A failure becomes an error whose message is prefixed with the
  // section id when that id is nonzero.
  base::Result<ModulePtr> Run() {
    auto m = std::make_shared<Module>();
    m_ = m.get();
    if (r_.remaining() < 4 || r_.Bytes(4) != std::string_view("\0asm", 4))
      return base::Error::Code(kMalformed, "magic header not detected");
    if (r_.remaining() < 4 || r_.Fixed32() != 1)
      return base::Error::Code(kMalformed, "unknown binary version");
    int last = 0;
    std::optional<uint32_t> data_count;
    uint32_t declared_funcs = 0;
    bool saw_code = false;
    // Section payloads are read from `s`, a sub-reader of exactly `size` bytes. A handler
    // therefore cannot read past its section.
    while (!r_.empty() && !r_.failed()) {
      uint8_t id = r_.U8();
      section_ = id;
      uint32_t size = r_.U32();
      Reader s = r_.Sub(size);
      if (r_.failed()) break;
      if (id > 12) { r_.Fail("malformed section id"); break; }
      // Maps a section id to its required position. The data count section (12) must come between
      // elements (9) and code (10), so ids 10, 11 and 12 rank 11, 12 and 10. Custom sections (0)
      // may appear anywhere and do not move `last`. Because each rank must exceed the last, a
      // repeated section is also rejected.
      static const int order[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 10};
      if (id != 0) {
        if (order[id] <= last) { r_.Fail("unexpected content after last section"); break; }
        last = order[id];
      }
      section_ = id;
      switch (id) {
        case 0: Custom(s); break;
        case 1: Types(s); break;
        case 2: Imports(s); break;
        // The function section's count is kept so that Code and the end-of-module check can
        // compare the number of bodies against it.
        case 3: declared_funcs = Functions(s); break;
        case 4: Tables(s); break;
        case 5: Memories(s); break;
        case 6: Globals(s); break;
        case 7: Exports(s); break;
        case 8: Start(s); break;
        case 9: Elems(s); break;
        case 12: data_count = s.U32(); break;
        case 10: Code(s, declared_funcs, data_count); saw_code = true; break;
        case 11: Datas(s, data_count); saw_data_ = true; break;
      }
      // Bytes left unread in a section that otherwise parsed are a malformed-binary error.
      if (!s.failed() && !s.empty()) s.Fail("section size mismatch");
      if (s.failed()) {
        if (s.invalid()) r_.Invalid(s.error()); else r_.Fail(s.error());
      }
    }
    // A module that declares functions but has no code section is malformed. One that declares
    // none may omit the code section.
    if (!r_.failed() && !saw_code && declared_funcs != 0)
      r_.Fail("function and code section have inconsistent lengths");
    if (!r_.failed() && data_count && *data_count != 0 && m_->datas.empty())
      r_.Fail("data count and data section have inconsistent lengths");
    // CompileBody sets needs_data_count_ when a body names a data segment and no data count
    // section was seen. If a data section exists, the binary is malformed. If there is none, the
    // module has no segments, so this is a validation error. In both cases section_ is set to 10
    // so that the message points at the code section.
    if (!r_.failed() && needs_data_count_ && !data_count) {
      section_ = 10;
      if (saw_data_) r_.Fail("data count section required");
      else r_.Invalid("unknown data segment");
    }
    if (r_.failed())
      return base::Error::Code(r_.invalid() ? kInvalid : kMalformed,
                               section_ ? fmt::format("section {}: {}", section_, r_.error())
                                        : r_.error());
    return ModulePtr(std::move(m));
  }

 private:
  // Reads a length-prefixed byte string and requires it to be UTF-8.
  std::string Name(Reader& s) {
    uint32_t n = s.U32();
    std::string_view v = s.Bytes(n);
    if (!s.failed() && !ValidUtf8(v)) s.Fail("malformed UTF-8 encoding");
    return std::string(v);
  }

  // Accepts the byte codes of i32, i64, f32, f64, funcref and externref and casts them straight to
  // ValType. The v128 code gets its own message. A failure returns i32 as a placeholder, and
  // callers rely on the reader's failed state rather than on that value.
  ValType Type(Reader& s) {
    uint8_t b = s.U8();
    switch (b) {
      case 0x7F: case 0x7E: case 0x7D: case 0x7C: case 0x70: case 0x6F:
        return static_cast<ValType>(b);
      case 0x7B:
        s.Fail("128-bit vector types are not supported");
        return ValType::kI32;
    }
    s.Fail("malformed value type");
    return ValType::kI32;
  }
  ValType RefType(Reader& s) {
    ValType t = Type(s);
    if (!s.failed() && !IsRef(t)) s.Fail("malformed reference type");
    return t;
  }

  // Reads a flag byte (0 = min only, 1 = min and max), then the bounds. Malformed encodings Fail.
  // Bounds above `bound`, or a max below the min, are validation errors, recorded with Invalid.
  Limits ReadLimits(Reader& s, uint64_t bound, const char* what) {
    Limits l;
    uint8_t flag = s.U8();
    if (flag > 1) { s.Fail("integer too large"); return l; }
    l.min = s.U32();
    if (flag == 1) l.has_max = true, l.max = s.U32();
    if (s.failed()) return l;
    if (l.min > bound || (l.has_max && l.max > bound))
      s.Invalid(fmt::format("{} size must be at most {}", what, bound));
    else if (l.has_max && l.max < l.min)
      s.Invalid("size minimum must not be greater than maximum");
    return l;
  }
  TableType ReadTable(Reader& s) {
    TableType t;
    t.elem = RefType(s);
    t.limits = ReadLimits(s, 0xFFFFFFFFu, "table");
    return t;
  }
  MemoryType ReadMemory(Reader& s) {
    MemoryType t;
    t.limits = ReadLimits(s, kMaxPages, "memory");
    return t;
  }
  GlobalType ReadGlobal(Reader& s) {
    GlobalType g;
    g.type = Type(s);
    uint8_t mut = s.U8();
    if (mut > 1) s.Fail("malformed mutability");
    g.mut = mut == 1;
    return g;
  }

  // Reads a constant expression of the given type. Functions it names are declared
  // references, which ref.func in code may then use.
  ConstExpr Const(Reader& s, ValType want) {
    // `got` tracks the type the single instruction produces, and it is compared with `want` only
    // after the closing end byte has been read.
    ConstExpr e;
    uint8_t op = s.U8();
    ValType got = want;
    switch (op) {
      case 0x41: e.bits = static_cast<uint32_t>(s.S32()); got = ValType::kI32; break;
      case 0x42: e.bits = static_cast<uint64_t>(s.S64()); got = ValType::kI64; break;
      case 0x43: e.bits = s.Fixed32(); got = ValType::kF32; break;
      case 0x44: e.bits = s.Fixed64(); got = ValType::kF64; break;
      case 0xD0: e.kind = ConstExpr::kRefNull; got = RefType(s); break;
      case 0xD2:
        e.kind = ConstExpr::kRefFunc;
        e.index = s.U32();
        got = ValType::kFuncRef;
        if (!s.failed() && e.index >= m_->funcs.size()) s.Invalid(fmt::format("unknown function {}", e.index));
        // The index is recorded so that function bodies compiled later may use ref.func on it. The
        // global, element and export sections all come before the code section, so the set is
        // complete by the time CompileBody reads it through ModuleInfo.
        refs_.insert(e.index);
        break;
      case 0x23:
        e.kind = ConstExpr::kGlobalGet;
        e.index = s.U32();
        if (s.failed()) return e;
        // Only imported globals may be read here, and they must be immutable. Globals defined in
        // this module have higher indices and are rejected as unknown.
        if (e.index >= m_->imported_globals) {
          s.Invalid(fmt::format("unknown global {}", e.index));
          return e;
        }
        if (m_->globals[e.index].mut) s.Invalid("constant expression required");
        got = m_->globals[e.index].type;
        break;
      default:
        if (s.failed()) return e;
        // Opcodes above 0xC4, other than 0xD1 and the 0xFC prefix, are not instructions at all,
        // which makes the binary malformed. Real instructions that a constant expression may not
        // contain are validation errors.
        if (op > 0xC4 && op != 0xD1 && op != 0xFC) s.Fail("illegal opcode");
        else s.Invalid("constant expression required");
        return e;
    }
    if (s.failed()) return e;
    uint8_t end = s.U8();
    if (s.failed()) return e;
    // If a second constant-producing instruction follows, the expression leaves an extra value on
    // the stack, and this is reported as a type mismatch.
    if (end != 0x0B) {
      s.Invalid(end == 0x41 || end == 0x42 || end == 0x43 || end == 0x44 || end == 0x23 ||
                        end == 0xD0 || end == 0xD2
                    ? "type mismatch"
                    : "constant expression required");
      return e;
    }
    if (got != want) s.Invalid("type mismatch");
    return e;
  }

  void Custom(Reader& s) {
    Name(s);
    s.Bytes(s.remaining());
  }

  // Each type is interned as soon as it is read. `type_ids` and `types` therefore grow together
  // and share indices.
  void Types(Reader& s) {
    uint32_t n = s.Count();
    for (uint32_t i = 0; i < n && !s.failed(); ++i) {
      if (s.U8() != 0x60) { s.Fail("malformed function type"); return; }
      FuncType t;
      uint32_t np = s.Count();
      for (uint32_t k = 0; k < np && !s.failed(); ++k) t.params.push_back(Type(s));
      uint32_t nr = s.Count();
      for (uint32_t k = 0; k < nr && !s.failed(); ++k) t.results.push_back(Type(s));
      m_->type_ids.push_back(CanonicalType::Of(t));
      m_->types.push_back(std::move(t));
    }
  }

  void Imports(Reader& s) {
    uint32_t n = s.Count();
    for (uint32_t i = 0; i < n && !s.failed(); ++i) {
      Import im;
      im.module = Name(s);
      im.name = Name(s);
      uint8_t kind = s.U8();
      if (s.failed()) return;
      switch (kind) {
        case 0: {
          uint32_t t = s.U32();
          if (!s.failed() && t >= m_->types.size()) return s.Invalid(fmt::format("unknown type {}", t));
          // An import's index counts within its own kind. Imports come before every definition
          // section, so imported entries hold the lowest indices of each kind.
          im.index = static_cast<uint32_t>(m_->funcs.size());
          m_->funcs.push_back(t);
          m_->imported_funcs++;
          break;
        }
        case 1:
          im.index = static_cast<uint32_t>(m_->tables.size());
          m_->tables.push_back(ReadTable(s));
          m_->imported_tables++;
          break;
        case 2:
          im.index = static_cast<uint32_t>(m_->memories.size());
          m_->memories.push_back(ReadMemory(s));
          m_->imported_memories++;
          break;
        case 3:
          im.index = static_cast<uint32_t>(m_->globals.size());
          m_->globals.push_back(ReadGlobal(s));
          m_->imported_globals++;
          break;
        default: return s.Fail("malformed import kind");
      }
      im.kind = static_cast<ExternKind>(kind);
      m_->imports.push_back(std::move(im));
    }
    if (m_->memories.size() > 1) s.Invalid("multiple memories");
  }

  // Returns the declared count even when reading stops early. The caller compares it with the code
  // section's body count.
  uint32_t Functions(Reader& s) {
    uint32_t n = s.Count();
    for (uint32_t i = 0; i < n && !s.failed(); ++i) {
      uint32_t t = s.U32();
      if (!s.failed() && t >= m_->types.size()) { s.Invalid(fmt::format("unknown type {}", t)); break; }
      m_->funcs.push_back(t);
    }
    return n;
  }

  void Tables(Reader& s) {
    uint32_t n = s.Count();
    for (uint32_t i = 0; i < n && !s.failed(); ++i) m_->tables.push_back(ReadTable(s));
  }

  void Memories(Reader& s) {
    uint32_t n = s.Count();
    for (uint32_t i = 0; i < n && !s.failed(); ++i) m_->memories.push_back(ReadMemory(s));
    if (!s.failed() && m_->memories.size() > 1) s.Invalid("multiple memories");
  }

  void Globals(Reader& s) {
    uint32_t n = s.Count();
    for (uint32_t i = 0; i < n && !s.failed(); ++i) {
      GlobalType g = ReadGlobal(s);
      if (s.failed()) return;
      m_->global_inits.push_back(Const(s, g.type));
      m_->globals.push_back(g);
    }
  }

  void Exports(Reader& s) {
    uint32_t n = s.Count();
    std::set<std::string> names;
    for (uint32_t i = 0; i < n && !s.failed(); ++i) {
      Export e;
      e.name = Name(s);
      uint8_t kind = s.U8();
      e.index = s.U32();
      if (s.failed()) return;
      size_t limit = 0;
      switch (kind) {
        // Exported functions count as declared references, so ref.func may name them.
        case 0: limit = m_->funcs.size(); refs_.insert(e.index); break;
        case 1: limit = m_->tables.size(); break;
        case 2: limit = m_->memories.size(); break;
        case 3: limit = m_->globals.size(); break;
        default: return s.Fail("malformed export kind");
      }
      if (e.index >= limit) return s.Invalid(fmt::format("unknown export index {}", e.index));
      if (!names.insert(e.name).second) return s.Invalid("duplicate export name");
      e.kind = static_cast<ExternKind>(kind);
      m_->exports.push_back(std::move(e));
    }
  }

  void Start(Reader& s) {
    uint32_t f = s.U32();
    if (s.failed()) return;
    if (f >= m_->funcs.size()) return s.Invalid(fmt::format("unknown function {}", f));
    const FuncType& t = m_->FuncTypeOf(f);
    if (!t.params.empty() || !t.results.empty()) return s.Invalid("start function must have type [] -> []");
    m_->start = f;
  }

  // The low three flag bits pick the form. Bit 0 marks passive or declarative, bit 1 gives an
  // explicit table index (or declarative when bit 0 is set), and bit 2 selects expressions instead
  // of function indices. For example, flags 2 read a table index, an offset, a 0x00 kind byte and
  // function indices. Flags 0 and 4 read no table index and no type byte, so `seg.table` and
  // `seg.type` keep their defaults.
  void Elems(Reader& s) {
    uint32_t n = s.Count();
    for (uint32_t i = 0; i < n && !s.failed(); ++i) {
      ElemSegment seg;
      uint32_t flags = s.U32();
      if (s.failed()) return;
      if (flags > 7) return s.Fail("malformed elements segment kind");
      bool passive_or_decl = flags & 1;
      bool explicit_table = flags & 2;
      bool exprs = flags & 4;
      if (!passive_or_decl) {
        seg.mode = ElemSegment::kActive;
        if (explicit_table) seg.table = s.U32();
        if (s.failed()) return;
        if (seg.table >= m_->tables.size()) return s.Invalid(fmt::format("unknown table {}", seg.table));
        seg.offset = Const(s, ValType::kI32);
      } else {
        seg.mode = explicit_table ? ElemSegment::kDeclarative : ElemSegment::kPassive;
      }
      if (passive_or_decl || explicit_table) {
        if (exprs) {
          seg.type = RefType(s);
        } else if (s.U8() != 0x00) {
          return s.Fail("malformed element kind");
        }
      }
      uint32_t count = s.Count();
      for (uint32_t k = 0; k < count && !s.failed(); ++k) {
        if (exprs) {
          seg.items.push_back(Const(s, seg.type));
        } else {
          ConstExpr e;
          e.kind = ConstExpr::kRefFunc;
          e.index = s.U32();
          if (!s.failed() && e.index >= m_->funcs.size())
            return s.Invalid(fmt::format("unknown function {}", e.index));
          refs_.insert(e.index);
          seg.items.push_back(e);
        }
      }
      // Once its items are read, an active segment's element type must equal its table's element
      // type.
      if (s.failed()) return;
      if (seg.mode == ElemSegment::kActive && m_->tables[seg.table].elem != seg.type)
        return s.Invalid("type mismatch");
      m_->elems.push_back(std::move(seg));
    }
  }

  // The body count must equal the function section's count. Bodies belong to defined functions
  // only, so body i is function imported_funcs + i. `info` holds references to this decoder's
  // module and refs_, so it is only used inside this loop. A body's error is prefixed with its
  // function index and keeps its malformed/invalid kind.
  void Code(Reader& s, uint32_t declared, std::optional<uint32_t> data_count) {
    uint32_t n = s.Count();
    if (s.failed()) return;
    if (n != declared) return s.Fail("function and code section have inconsistent lengths");
    ModuleInfo info{*m_, refs_, data_count, &needs_data_count_};
    for (uint32_t i = 0; i < n && !s.failed(); ++i) {
      uint32_t size = s.U32();
      Reader body = s.Sub(size);
      if (s.failed()) return;
      auto fn = std::make_unique<CompiledFunc>();
      uint32_t index = m_->imported_funcs + i;
      fn->type = m_->funcs[index];
      CompileBody(info, body, fn.get());
      if (body.failed()) {
        std::string msg = fmt::format("function {}: {}", index, body.error());
        if (body.invalid()) return s.Invalid(msg);
        return s.Fail(msg);
      }
      m_->code.push_back(std::move(fn));
    }
  }

  // Flags 0 and 2 are active, with 0 using the default memory and 2 reading an explicit index, and
  // flag 1 is passive. Whether a data count section is present but the data section is absent is
  // checked after the loop in Run.
  void Datas(Reader& s, std::optional<uint32_t> data_count) {
    uint32_t n = s.Count();
    if (s.failed()) return;
    // A data count that differs from the number of segments is a malformed-binary error, not a
    // validation error.
    if (data_count && *data_count != n) return s.Fail("data count and data section have inconsistent lengths");
    for (uint32_t i = 0; i < n && !s.failed(); ++i) {
      DataSegment d;
      uint32_t flags = s.U32();
      if (s.failed()) return;
      if (flags > 2) return s.Fail("malformed data segment kind");
      if (flags != 1) {
        d.active = true;
        if (flags == 2) d.memory = s.U32();
        if (s.failed()) return;
        if (d.memory >= m_->memories.size()) return s.Invalid(fmt::format("unknown memory {}", d.memory));
        d.offset = Const(s, ValType::kI32);
      }
      uint32_t len = s.U32();
      d.bytes = std::string(s.Bytes(len));
      m_->datas.push_back(std::move(d));
    }
  }

  Reader r_;
  Module* m_ = nullptr;
  int section_ = 0;
  std::set<uint32_t> refs_;  // functions that ref.func may name
  bool needs_data_count_ = false;
  bool saw_data_ = false;
};

}  // namespace

// Entry point. Each call decodes with a fresh Decoder and returns either the shared module or an
// error whose code says whether the bytes were malformed or failed validation.
base::Result<ModulePtr> Compile(std::string_view bytes) { return Decoder(bytes).Run(); }

}  // namespace tarvel::wasm
