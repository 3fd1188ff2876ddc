// One pass over a function body: the WebAssembly standard's validation algorithm
// (operand and control stacks of types), emitting internal code as it goes. Because the
// operand stack height is known at every instruction, each operand is resolved to a frame
// slot and each branch to a target instruction, the slots to move and an arity here, once.
//
// Folding looks back over the last few instructions emitted: a local.get or constant that
// pushed an operand is taken into its consumer, the producer of a value that local.set
// takes writes the local instead. Neither may cross a point that a branch lands on
// (label_), since code arriving there by the branch did not run the instruction.
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/wasm/compile.h"

namespace tarvel::wasm {
namespace {

constexpr ValType kUnknown = static_cast<ValType>(0);
constexpr uint32_t kMaxLocals = 50000;

enum class CtrlKind : uint8_t { kBlock, kLoop, kIf, kElse, kFunc };

struct Ctrl {
  CtrlKind kind = CtrlKind::kBlock;
  std::vector<ValType> params, results;
  size_t height = 0;
  bool unreachable = false;
  uint32_t start = 0;              // loop: the target of its branches
  int64_t else_fixup = -1;         // if: the kJumpIfZero to patch at else or end
  std::vector<int64_t> fixups;     // code index, or ~index into targets
  const std::vector<ValType>& labels() const { return kind == CtrlKind::kLoop ? params : results; }
};

// Whether the instruction only computes slot a from its operands, so that it may write
// elsewhere (by opcode without the accumulator bits).
constexpr std::array<bool, kOut> MakePure() {
  std::array<bool, kOut> t{};
  for (unsigned op = 0; op < kOut; ++op)
    t[op] = (op >= 0x45 && op <= 0xC4) || (op >= 0x28 && op <= 0x35) || (op >= 0x41 && op <= 0x44) || op == 0x20 ||
            op == 0x23 || (op >= kFc && op <= kFc + 7) || (op > kImm && op < kCmpBr);
  return t;
}
constexpr std::array<bool, kOut> kPure = MakePure();

class Compiler {
 public:
  Compiler(const ModuleInfo& info, Reader& r, CompiledFunc* out) : info_(info), m_(info.m), r_(r), f_(out) {}

  void Run() {
    const FuncType& type = m_.types[f_->type];
    for (size_t i = 0; i < type.params.size(); ++i)
      f_->local_runs.emplace_back(static_cast<uint32_t>(i + 1), type.params[i]);
    f_->params = static_cast<uint32_t>(type.params.size());
    uint32_t groups = r_.U32();
    uint64_t total = type.params.size();
    for (uint32_t i = 0; i < groups && !r_.failed(); ++i) {
      uint32_t n = r_.U32();
      total += n;
      if (total > kMaxLocals) return r_.Fail("too many locals");
      ValType t = ReadType();
      if (n > 0) f_->local_runs.emplace_back(static_cast<uint32_t>(total), t);
    }
    if (r_.failed()) return;
    f_->locals = static_cast<uint32_t>(total);
    f_->max_height = f_->locals;
    // Translated code takes about one instruction for every four bytes of a body.
    f_->code.reserve(r_.remaining() / 4 + 1);
    ctrls_.reserve(16);
    Ctrl fn;
    fn.kind = CtrlKind::kFunc;
    fn.results = type.results;
    ctrls_.push_back(std::move(fn));
    while (!ctrls_.empty() && !r_.failed()) Step();
    if (r_.failed()) return;
    if (!r_.empty()) r_.Fail("section size mismatch");
  }

 private:
  // --- types and the operand stack
  ValType ReadType() {
    uint8_t b = r_.U8();
    switch (b) {
      case 0x7F: case 0x7E: case 0x7D: case 0x7C: case 0x70: case 0x6F: return static_cast<ValType>(b);
      case 0x7B: r_.Fail("128-bit vector types are not supported"); return kUnknown;
    }
    r_.Fail("malformed value type");
    return kUnknown;
  }
  void Err(const std::string& msg) { r_.Invalid(msg); }
  void Push(ValType t) {
    vals_.push_back(t);
    uint32_t h = f_->locals + static_cast<uint32_t>(vals_.size());
    if (h > f_->max_height) f_->max_height = h;
  }
  ValType Pop() {
    Ctrl& c = ctrls_.back();
    if (vals_.size() == c.height) {
      if (c.unreachable) return kUnknown;
      Err("type mismatch");
      return kUnknown;
    }
    ValType t = vals_.back();
    vals_.pop_back();
    return t;
  }
  // Pops a value of type want; returns the type found (kUnknown in unreachable code).
  ValType Pop(ValType want) {
    ValType t = Pop();
    if (t != want && t != kUnknown && want != kUnknown) Err("type mismatch");
    return t;
  }
  void PopAll(const std::vector<ValType>& ts) {
    for (size_t i = ts.size(); i-- > 0;) Pop(ts[i]);
  }
  void PushAll(const std::vector<ValType>& ts) {
    for (ValType t : ts) Push(t);
  }
  void Unreachable() {
    Ctrl& c = ctrls_.back();
    vals_.resize(c.height);
    c.unreachable = true;
  }
  bool Live() const { return !ctrls_.back().unreachable; }
  uint32_t Height() const { return f_->locals + static_cast<uint32_t>(vals_.size()); }

  // --- emission
  uint32_t Pc() const { return static_cast<uint32_t>(f_->code.size()); }
  void Emit(uint16_t op, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0, uint64_t imm = 0) {
    if (!Live()) return;
    if (op < kOut && kAccForms[op]) return EmitChained(op, a, b, c, imm);
    f_->code.push_back(Instr{op, 0, a, b, c, imm});
  }
  // The instruction that last wrote stack slot s, when only instructions that leave the
  // accumulator alone come after it; -1 when none is.
  int64_t Producer(uint32_t s) const {
    if (s < f_->locals) return -1;
    const int64_t n = static_cast<int64_t>(f_->code.size());
    for (int64_t i = n - 1; i > label_ && i >= n - 8; --i) {
      const Instr& g = f_->code[static_cast<size_t>(i)];
      if (!Pure(g.op) || (g.op & kOut)) return -1;
      if (g.a == s) return (AccForms(g.op & ~kAccBits) & kOut) ? i : -1;
      if (g.op & kAccBits) return -1;
    }
    return -1;
  }
  // Emits an instruction that has accumulator forms, passing an operand through the
  // accumulator when its producer can write it there: slots b and c are then read by
  // this instruction only, since it pops them. Of two, the one continuing a chain (its
  // producer reads the accumulator itself), else the later. An operator that commutes
  // takes it as b. Out of line: Emit, which runs for every instruction, stays small.
  [[gnu::noinline]] void EmitChained(uint16_t op, uint32_t a, uint32_t b, uint32_t c, uint64_t imm) {
    const uint8_t forms = kAccForms[op];
    const bool commutes = forms & kCommutes;
    int64_t pb = (forms & (kInB >> 11)) && (op != kReturn || a == 1) ? Producer(b) : -1;
    int64_t pc = (forms & (kInC >> 11)) || commutes ? Producer(c) : -1;
    if (pb >= 0 || pc >= 0) {
      bool use_b = pb >= 0;
      if (pb >= 0 && pc >= 0) {
        bool chain_b = f_->code[static_cast<size_t>(pb)].op & (kInB | kInC);
        bool chain_c = f_->code[static_cast<size_t>(pc)].op & (kInB | kInC);
        use_b = chain_b != chain_c ? chain_b : pb > pc;
      }
      f_->code[static_cast<size_t>(use_b ? pb : pc)].op |= kOut;
      if (!use_b && commutes) std::swap(b, c), use_b = true;
      op |= use_b ? kInB : kInC;
    }
    f_->code.push_back(Instr{op, 0, a, b, c, imm});
  }
  // A branch may land at the next instruction.
  void Label() { label_ = Pc(); }
  // The last instruction, when it may be removed or changed: no branch lands on it or after.
  Instr* Last() {
    if (!Live() || f_->code.empty() || static_cast<int64_t>(f_->code.size()) - 1 <= label_) return nullptr;
    return &f_->code.back();
  }
  // Takes a local.get that pushed slot *s: the consumer reads the local instead.
  bool TakeLocal(uint32_t* s) {
    Instr* l = Last();
    if (!l || l->op != 0x20 || l->a != *s) return false;
    *s = l->b;
    f_->code.pop_back();
    return true;
  }
  // Takes a local.get that pushed slot *s a few instructions back, when those after it
  // only compute stack slots or other locals: the local is still unchanged where the
  // consumer reads it.
  bool TakeLocalBelow(uint32_t* s) {
    if (!Live()) return false;
    const int64_t n = static_cast<int64_t>(f_->code.size());
    for (int64_t i = n - 1; i > label_ && i >= n - 16; --i) {
      const Instr& g = f_->code[static_cast<size_t>(i)];
      if (!Pure(g.op)) return false;
      if (g.a != *s) continue;
      // The last to write the slot (a dropped value's slot is written again).
      if (g.op != 0x20) return false;
      for (int64_t j = i + 1; j < n; ++j)
        if (f_->code[static_cast<size_t>(j)].a == g.b) return false;
      *s = g.b;
      f_->code.erase(f_->code.begin() + i);
      return true;
    }
    return false;
  }
  // Takes an i32 or i64 constant that pushed slot s.
  bool TakeConst(uint32_t s, uint64_t* k) {
    Instr* l = Last();
    if (!l || (l->op != 0x41 && l->op != 0x42) || l->a != s) return false;
    *k = l->imm;
    f_->code.pop_back();
    return true;
  }
  static bool Pure(uint16_t op) { return kPure[op & ~kAccBits]; }
  // Makes the instruction that pushed slot s write slot to instead; false when it cannot.
  bool Retarget(uint32_t s, uint32_t to) {
    // A branch landing here brings its own value; one landing on the producer runs it.
    if (!Live() || f_->code.empty() || label_ >= static_cast<int64_t>(Pc())) return false;
    Instr* l = &f_->code.back();
    if (!Pure(l->op) || l->a != s) return false;
    l->a = to;
    return true;
  }
  static bool Cmp(uint16_t op) { return (op >= 0x46 && op <= 0x4F) || (op >= 0x51 && op <= 0x5A); }
  // A jump to a when slot cond is non-zero (when_set) or zero; an i32 or i64 compare
  // that computed the slot becomes part of it. Returns the index of the jump.
  uint32_t EmitCondJump(uint32_t cond, bool when_set) {
    Instr* l = Last();
    if (l && l->a == cond) {
      const uint16_t acc = l->op & (kInB | kInC);  // the compare's operand in the accumulator
      uint16_t op = l->op & ~acc;
      uint32_t b = l->b, c = l->c;
      uint64_t k = l->imm;
      bool imm = op > kImm && op < kCmpBr;
      if (imm) op -= kImm;
      if (op == 0x45 || op == 0x50) op = op + 1, imm = true, k = 0;  // eqz: == 0
      if (Cmp(op)) {
        // The negations: eq/ne, lt_s/ge_s, lt_u/ge_u, gt_s/le_s, gt_u/le_u.
        if (!when_set) {
          static const uint8_t negate[10] = {1, 0, 8, 9, 6, 7, 4, 5, 2, 3};
          uint16_t base = op <= 0x4F ? 0x46 : 0x51;
          op = static_cast<uint16_t>(base + negate[op - base]);
        }
        f_->code.pop_back();
        uint32_t pc = Pc();
        Emit(static_cast<uint16_t>(((imm ? kCmpBrImm : kCmpBr) + op) | acc), 0, b, c, k);
        return pc;
      }
    }
    TakeLocal(&cond);
    uint32_t pc = Pc();
    Emit(when_set ? kBrIfJump : kJumpIfZero, 0, cond);
    return pc;
  }
  // A branch back to a loop's header makes the header's check itself and lands after it.
  static void LoopBranch(Instr* in, const Ctrl& loop) {
    in->a = loop.start + 1;
    in->pad = kChecks;
  }
  // A branch to label depth l taken with the current stack, as instruction `op`
  // (kBr / kBrIf) or its no-move form (kJump / kBrIfJump); for kBrIf the condition is
  // at slot Height().
  void EmitBranch(uint32_t l, uint16_t op, uint16_t jump_op) {
    if (!Live()) return;
    Ctrl& c = ctrls_[ctrls_.size() - 1 - l];
    uint32_t arity = static_cast<uint32_t>(c.labels().size());
    uint32_t src = Height() - arity;
    if (c.kind == CtrlKind::kFunc && op == kBr) return Emit(kReturn, arity, src);
    uint32_t height = f_->locals + static_cast<uint32_t>(c.height);
    bool move = src != height;
    uint32_t pc = Pc();
    if (!move && op == kBrIf) pc = EmitCondJump(Height(), true);
    else if (!move) Emit(jump_op);
    else if (op == kBrIf) Emit(op, 0, height, src, (static_cast<uint64_t>(Height()) << 32) | arity);
    else Emit(op, 0, height, src, arity);
    if (c.kind == CtrlKind::kLoop) LoopBranch(&f_->code[pc], c);
    else c.fixups.push_back(pc);
  }
  void Patch(Ctrl& c, uint32_t to) {
    for (int64_t fx : c.fixups) {
      if (fx >= 0) f_->code[static_cast<size_t>(fx)].a = to;
      else f_->targets[static_cast<size_t>(~fx)].target = to;
    }
  }

  // --- immediates
  uint32_t LabelIndex() {
    uint32_t l = r_.U32();
    if (!r_.failed() && l >= ctrls_.size()) Err(fmt::format("unknown label {}", l));
    return l;
  }
  void BlockType(std::vector<ValType>* params, std::vector<ValType>* results) {
    int64_t v = r_.S33();
    if (r_.failed()) return;
    if (v == -64) return;
    if (v < 0) {
      switch (v) {
        case -1: results->push_back(ValType::kI32); return;
        case -2: results->push_back(ValType::kI64); return;
        case -3: results->push_back(ValType::kF32); return;
        case -4: results->push_back(ValType::kF64); return;
        case -16: results->push_back(ValType::kFuncRef); return;
        case -17: results->push_back(ValType::kExternRef); return;
        case -5: return r_.Fail("128-bit vector types are not supported");
      }
      return r_.Fail("malformed value type");
    }
    if (static_cast<uint64_t>(v) >= m_.types.size()) return Err(fmt::format("unknown type {}", v));
    *params = m_.types[static_cast<size_t>(v)].params;
    *results = m_.types[static_cast<size_t>(v)].results;
  }
  void NeedMemory() {
    if (m_.memories.empty()) Err("unknown memory 0");
  }
  uint32_t MemArg(uint32_t natural_align) {
    uint32_t align = r_.U32();
    uint32_t offset = r_.U32();
    if (r_.failed()) return 0;
    NeedMemory();
    if (align > natural_align) Err("alignment must not be larger than natural");
    return offset;
  }
  void ZeroByte() {
    if (r_.U8() != 0 && !r_.failed()) r_.Fail("zero byte expected");
  }
  uint32_t Table() {
    uint32_t t = r_.U32();
    if (!r_.failed() && t >= m_.tables.size()) Err(fmt::format("unknown table {}", t));
    return t;
  }
  ValType TableElem(uint32_t t) const { return t < m_.tables.size() ? m_.tables[t].elem : kUnknown; }
  uint32_t ElemIndex() {
    uint32_t e = r_.U32();
    if (!r_.failed() && e >= m_.elems.size()) Err(fmt::format("unknown elem segment {}", e));
    return e;
  }
  uint32_t DataIndex() {
    uint32_t d = r_.U32();
    if (r_.failed()) return 0;
    // Without a data count section the decoder decides at the end: malformed when a data
    // section follows, no such segment otherwise.
    if (!info_.data_count) *info_.needs_data_count = true;
    else if (d >= *info_.data_count) Err(fmt::format("unknown data segment {}", d));
    return d;
  }
  uint32_t Local(ValType* t) {
    uint32_t i = r_.U32();
    if (r_.failed()) return 0;
    if (i >= f_->locals) { Err(fmt::format("unknown local {}", i)); return 0; }
    auto run = std::upper_bound(f_->local_runs.begin(), f_->local_runs.end(), i,
                                [](uint32_t x, const std::pair<uint32_t, ValType>& r) { return x < r.first; });
    *t = run->second;
    return i;
  }
  uint32_t Global(GlobalType* g) {
    uint32_t i = r_.U32();
    if (r_.failed()) return 0;
    if (i >= m_.globals.size()) { Err(fmt::format("unknown global {}", i)); return 0; }
    *g = m_.globals[i];
    return i;
  }

  // An instruction of one operand, at the slot of its result.
  void Unop(ValType in, ValType out, uint16_t op, uint64_t imm = 0) {
    Pop(in);
    Push(out);
    uint32_t d = Height() - 1, s = d;
    TakeLocal(&s);
    Emit(op, d, s, 0, imm);
  }
  void Binop(ValType in, ValType out, uint16_t op) {
    Pop(in);
    Pop(in);
    Push(out);
    if (!Live()) return;
    uint32_t d = Height() - 1, s1 = d, s2 = d + 1;
    uint64_t k = 0;
    bool imm = false;
    bool has_imm = (op >= 0x46 && op <= 0x5A && op != 0x50) || (op >= 0x6A && op <= 0x8A && op != 0x79 &&
                                                                op != 0x7A && op != 0x7B);
    if (has_imm && TakeConst(s2, &k)) imm = true;
    if (imm || TakeLocal(&s2)) TakeLocal(&s1);
    else TakeLocalBelow(&s1);
    Emit(static_cast<uint16_t>(imm ? kImm + op : op), d, s1, s2, k);
  }
  // Takes an i32.add of a constant that computed the address in slot *s; the constant
  // goes to the high half of the memory immediate (added to the address in 32 bits, the
  // offset after it in 64).
  // The accumulator bit the consumer takes from the add is set in *acc.
  bool TakeAddress(uint32_t* s, uint64_t* imm, uint16_t* acc) {
    Instr* l = Last();
    if (l && (l->op & ~kInB) == kImm + 0x6A && l->a == *s) {
      *imm |= (l->imm & 0xFFFFFFFFu) << 32;
      *s = l->b;
      *acc = l->op & kInB;
      f_->code.pop_back();
      return true;
    }
    return TakeLocal(s);
  }
  void Load(ValType t, uint32_t align, uint16_t op) {
    uint64_t imm = MemArg(align);
    Pop(ValType::kI32);
    Push(t);
    uint32_t d = Height() - 1, s = d;
    uint16_t acc = 0;
    TakeAddress(&s, &imm, &acc);
    Emit(op | acc, d, s, 0, imm);
  }
  void Store(ValType t, uint32_t align, uint16_t op) {
    uint64_t imm = MemArg(align);
    Pop(t);
    Pop(ValType::kI32);
    uint32_t addr = Height(), v = addr + 1;
    // An integer constant that fits in 32 bits (sign-extended) is stored from c.
    Instr* l = Last();
    if (l && l->a == v && (op == 0x36 || op == 0x37 || op >= 0x3A) && (l->op == 0x41 || (l->op == 0x42 && static_cast<int64_t>(l->imm) == static_cast<int32_t>(l->imm)))) {
      uint32_t k = static_cast<uint32_t>(l->imm);
      f_->code.pop_back();
      uint16_t acc = 0;
      TakeAddress(&addr, &imm, &acc);
      Emit(static_cast<uint16_t>((kStoreK + op) | acc), 0, addr, k, imm);
      return;
    }
    uint16_t acc = 0;
    if (TakeLocal(&v)) TakeAddress(&addr, &imm, &acc);
    else TakeLocalBelow(&addr);
    Emit(op | acc, 0, addr, v, imm);
  }
  // The base slot of an instruction that takes its n operands in place.
  uint32_t Base(uint32_t n) const { return Height() - n; }

  void Step() {
    uint8_t op = r_.U8();
    if (r_.failed()) return;
    using V = ValType;
    constexpr V I32 = V::kI32, I64 = V::kI64, F32 = V::kF32, F64 = V::kF64;
    switch (op) {
      case 0x00: Emit(op); Unreachable(); return;
      case 0x01: return;
      case 0x02: case 0x03: case 0x04: {
        Ctrl c;
        BlockType(&c.params, &c.results);
        if (r_.failed()) return;
        if (op == 0x04) Pop(I32);
        const uint32_t cond = Height();
        PopAll(c.params);
        c.kind = op == 0x02 ? CtrlKind::kBlock : op == 0x03 ? CtrlKind::kLoop : CtrlKind::kIf;
        c.height = vals_.size();
        if (op == 0x03) {
          Label();
          c.start = Pc();
          Emit(kLoopCheck);
        } else if (op == 0x04) {
          uint32_t pc = EmitCondJump(cond, false);
          if (Live()) c.else_fixup = pc;
        }
        ctrls_.push_back(std::move(c));
        PushAll(ctrls_.back().params);
        return;
      }
      case 0x05: {
        Ctrl& c = ctrls_.back();
        if (c.kind != CtrlKind::kIf) return Err("else without if");
        PopAll(c.results);
        if (vals_.size() != c.height) return Err("type mismatch");
        if (Live()) {
          c.fixups.push_back(Pc());
          Emit(kJump);
        }
        if (c.else_fixup >= 0) f_->code[static_cast<size_t>(c.else_fixup)].a = Pc();
        c.else_fixup = -1;
        c.kind = CtrlKind::kElse;
        Label();
        c.unreachable = false;
        PushAll(c.params);
        return;
      }
      case 0x0B: {
        Ctrl& c = ctrls_.back();
        PopAll(c.results);
        if (vals_.size() != c.height) return Err("type mismatch");
        if (c.kind == CtrlKind::kIf && c.params != c.results) return Err("type mismatch");
        if (c.kind == CtrlKind::kFunc) {
          // Always present, even after dead code: branches to the function's label land here.
          Patch(c, Pc());
          Label();
          f_->code.push_back(Instr{kReturn, 0, static_cast<uint32_t>(c.results.size()), f_->locals, 0, 0});
          ctrls_.pop_back();
          return;
        }
        Ctrl done = std::move(c);
        ctrls_.pop_back();
        if (done.kind != CtrlKind::kLoop) Patch(done, Pc());
        if (done.else_fixup >= 0) f_->code[static_cast<size_t>(done.else_fixup)].a = Pc();
        Label();
        PushAll(done.results);
        return;
      }
      case 0x0C: {
        uint32_t l = LabelIndex();
        if (r_.failed()) return;
        PopAll(ctrls_[ctrls_.size() - 1 - l].labels());
        PushAll(ctrls_[ctrls_.size() - 1 - l].labels());
        EmitBranch(l, kBr, kJump);
        Unreachable();
        return;
      }
      case 0x0D: {
        uint32_t l = LabelIndex();
        if (r_.failed()) return;
        Pop(I32);
        const std::vector<ValType>& labels = ctrls_[ctrls_.size() - 1 - l].labels();
        PopAll(labels);
        PushAll(labels);
        if (ctrls_[ctrls_.size() - 1 - l].kind == CtrlKind::kFunc) {
          // A conditional return: branch over it when the condition is zero.
          if (!Live()) return;
          uint32_t skip = EmitCondJump(Height(), false);
          Emit(kReturn, static_cast<uint32_t>(labels.size()), Height() - static_cast<uint32_t>(labels.size()));
          f_->code[skip].a = Pc();
          Label();
          return;
        }
        EmitBranch(l, kBrIf, kBrIfJump);
        return;
      }
      case 0x0E: {
        uint32_t n = r_.Count();
        std::vector<uint32_t> labels;
        for (uint32_t i = 0; i <= n && !r_.failed(); ++i) labels.push_back(LabelIndex());
        if (r_.failed()) return;
        Pop(I32);
        const uint32_t index = Height();
        size_t arity = ctrls_[ctrls_.size() - 1 - labels.back()].labels().size();
        for (uint32_t l : labels) {
          const auto& ts = ctrls_[ctrls_.size() - 1 - l].labels();
          if (ts.size() != arity) return Err("type mismatch");
          std::vector<ValType> popped;
          for (size_t i = ts.size(); i-- > 0;) popped.push_back(Pop(ts[i]));
          for (size_t i = popped.size(); i-- > 0;) Push(popped[i]);
          if (r_.failed()) return;
        }
        if (Live()) {
          uint32_t first = static_cast<uint32_t>(f_->targets.size());
          for (uint32_t l : labels) {
            Ctrl& c = ctrls_[ctrls_.size() - 1 - l];
            BrTarget t;
            t.arity = static_cast<uint32_t>(c.labels().size());
            t.height = f_->locals + static_cast<uint32_t>(c.height);
            if (c.kind == CtrlKind::kFunc) {
              t.height = f_->locals;  // where the function's last return takes its results
              t.target = UINT32_MAX;  // patched to that return below
              c.fixups.push_back(~static_cast<int64_t>(f_->targets.size()));
            } else if (c.kind == CtrlKind::kLoop) {
              t.target = c.start;
            } else {
              c.fixups.push_back(~static_cast<int64_t>(f_->targets.size()));
            }
            f_->targets.push_back(t);
          }
          Emit(kBrTable, n, index, 0, first);
        }
        PopAll(ctrls_[ctrls_.size() - 1 - labels.back()].labels());
        Unreachable();
        return;
      }
      case 0x0F:
        PopAll(ctrls_[0].results);
        Emit(kReturn, static_cast<uint32_t>(ctrls_[0].results.size()), Height());
        Unreachable();
        return;
      case 0x10: {
        uint32_t f = r_.U32();
        if (r_.failed()) return;
        if (f >= m_.funcs.size()) return Err(fmt::format("unknown function {}", f));
        const FuncType& t = m_.FuncTypeOf(f);
        PopAll(t.params);
        uint32_t base = Height();
        PushAll(t.results);
        Emit(0x10, f, base);
        return;
      }
      case 0x11: {
        uint32_t ti = r_.U32();
        uint32_t table = Table();
        if (r_.failed()) return;
        if (ti >= m_.types.size()) return Err(fmt::format("unknown type {}", ti));
        if (TableElem(table) != V::kFuncRef) return Err("type mismatch");
        Pop(I32);
        uint32_t index = Height();
        PopAll(m_.types[ti].params);
        uint32_t base = Height();
        PushAll(m_.types[ti].results);
        Emit(0x11, m_.type_ids[ti].id(), base, table, index);
        return;
      }
      case 0x1A: Pop(); return;
      case 0x1B: case 0x1C: {
        ValType want = kUnknown;
        if (op == 0x1C) {
          uint32_t n = r_.U32();
          if (r_.failed()) return;
          if (n != 1) return Err("invalid result arity");
          want = ReadType();
          if (r_.failed()) return;
        }
        Pop(I32);
        ValType t1 = Pop(want);
        ValType t2 = Pop(want);
        uint32_t v1 = Height(), v2 = v1 + 1, cond = v1 + 2;
        if (t1 == kUnknown) t1 = want;
        if (t2 == kUnknown) t2 = want;
        if (op == 0x1B) {
          if ((t1 != kUnknown && IsRef(t1)) || (t2 != kUnknown && IsRef(t2))) return Err("type mismatch");
          if (t1 != kUnknown && t2 != kUnknown && t1 != t2) return Err("type mismatch");
          Push(t1 == kUnknown ? t2 : t1);
        } else {
          Push(want);
        }
        if (TakeLocal(&cond) && TakeLocal(&v2)) TakeLocal(&v1);
        Emit(kSelectI, Height() - 1, v1, v2, cond);
        return;
      }
      case 0x20: { ValType t = kUnknown; uint32_t i = Local(&t); if (r_.failed()) return; Push(t); Emit(op, Height() - 1, i); return; }
      case 0x21: {
        ValType t = kUnknown;
        uint32_t i = Local(&t);
        if (r_.failed()) return;
        Pop(t);
        uint32_t s = Height();
        if (Retarget(s, i)) return;
        TakeLocal(&s);
        Emit(0x20, i, s);
        return;
      }
      case 0x22: {
        ValType t = kUnknown;
        uint32_t i = Local(&t);
        if (r_.failed()) return;
        Pop(t);
        Push(t);
        uint32_t s = Height() - 1;
        if (Retarget(s, i)) {
          Emit(0x20, s, i);  // the value stays on the stack too
          return;
        }
        Emit(0x20, i, s);
        return;
      }
      case 0x23: { GlobalType g; uint32_t i = Global(&g); if (r_.failed()) return; Push(g.type); Emit(op, Height() - 1, i); return; }
      case 0x24: {
        GlobalType g;
        uint32_t i = Global(&g);
        if (r_.failed()) return;
        if (!g.mut) return Err("global is immutable");
        Pop(g.type);
        uint32_t s = Height();
        TakeLocal(&s);
        Emit(op, i, s);
        return;
      }
      case 0x25: { uint32_t t = Table(); if (r_.failed()) return; Pop(I32); Push(TableElem(t)); Emit(op, Height() - 1, Height() - 1, t); return; }
      case 0x26: { uint32_t t = Table(); if (r_.failed()) return; Pop(TableElem(t)); Pop(I32); Emit(op, 0, Height(), Height() + 1, t); return; }
      case 0x28: return Load(I32, 2, op);
      case 0x29: return Load(I64, 3, op);
      case 0x2A: return Load(F32, 2, op);
      case 0x2B: return Load(F64, 3, op);
      case 0x2C: case 0x2D: return Load(I32, 0, op);
      case 0x2E: case 0x2F: return Load(I32, 1, op);
      case 0x30: case 0x31: return Load(I64, 0, op);
      case 0x32: case 0x33: return Load(I64, 1, op);
      case 0x34: case 0x35: return Load(I64, 2, op);
      case 0x36: return Store(I32, 2, op);
      case 0x37: return Store(I64, 3, op);
      case 0x38: return Store(F32, 2, op);
      case 0x39: return Store(F64, 3, op);
      case 0x3A: return Store(I32, 0, op);
      case 0x3B: return Store(I32, 1, op);
      case 0x3C: return Store(I64, 0, op);
      case 0x3D: return Store(I64, 1, op);
      case 0x3E: return Store(I64, 2, op);
      case 0x3F: ZeroByte(); if (r_.failed()) return; NeedMemory(); Push(I32); Emit(op, Height() - 1); return;
      case 0x40: ZeroByte(); if (r_.failed()) return; NeedMemory(); Pop(I32); Push(I32); Emit(op, Height() - 1); return;
      case 0x41: { uint64_t v = static_cast<uint32_t>(r_.S32()); Push(I32); Emit(op, Height() - 1, 0, 0, v); return; }
      case 0x42: { uint64_t v = static_cast<uint64_t>(r_.S64()); Push(I64); Emit(op, Height() - 1, 0, 0, v); return; }
      case 0x43: { uint64_t v = r_.Fixed32(); Push(F32); Emit(op, Height() - 1, 0, 0, v); return; }
      case 0x44: { uint64_t v = r_.Fixed64(); Push(F64); Emit(op, Height() - 1, 0, 0, v); return; }
      case 0xD0: {
        uint8_t b = r_.U8();
        if (r_.failed()) return;
        if (b != 0x70 && b != 0x6F) return r_.Fail("malformed reference type");
        Push(static_cast<ValType>(b));
        Emit(0x44, Height() - 1, 0, 0, 0);
        return;
      }
      case 0xD1: {
        ValType t = Pop();
        if (t != kUnknown && !IsRef(t)) return Err("type mismatch");
        Push(I32);
        Emit(op, Height() - 1, Height() - 1);
        return;
      }
      case 0xD2: {
        uint32_t f = r_.U32();
        if (r_.failed()) return;
        if (f >= m_.funcs.size()) return Err(fmt::format("unknown function {}", f));
        if (!info_.refs.count(f)) return Err("undeclared function reference");
        Push(V::kFuncRef);
        Emit(op, Height() - 1, f);
        return;
      }
      case 0xFC: return Prefixed();
    }
    if (op >= 0x45 && op <= 0xC4) return Numeric(op);
    r_.Fail(fmt::format("illegal opcode {:#x}", op));
  }

  void Numeric(uint8_t op) {
    using V = ValType;
    constexpr V I32 = V::kI32, I64 = V::kI64, F32 = V::kF32, F64 = V::kF64;
    if (op == 0x45) return Unop(I32, I32, op);
    if (op <= 0x4F) return Binop(I32, I32, op);
    if (op == 0x50) return Unop(I64, I32, op);
    if (op <= 0x5A) return Binop(I64, I32, op);
    if (op <= 0x60) return Binop(F32, I32, op);
    if (op <= 0x66) return Binop(F64, I32, op);
    if (op <= 0x69) return Unop(I32, I32, op);
    if (op <= 0x78) return Binop(I32, I32, op);
    if (op <= 0x7B) return Unop(I64, I64, op);
    if (op <= 0x8A) return Binop(I64, I64, op);
    if (op <= 0x91) return Unop(F32, F32, op);
    if (op <= 0x98) return Binop(F32, F32, op);
    if (op <= 0x9F) return Unop(F64, F64, op);
    if (op <= 0xA6) return Binop(F64, F64, op);
    if (op <= 0xBF) {
      // 0xA7 .. 0xBF: conversions and reinterpretations.
      static const V ins[] = {I64, F32, F32, F64, F64, I32, I32, F32, F32, F64, F64, I32, I32,
                              I64, I64, F64, I32, I32, I64, I64, F32, F32, F64, I32, I64};
      static const V outs[] = {I32, I32, I32, I32, I32, I64, I64, I64, I64, I64, I64, F32, F32,
                               F32, F32, F32, F64, F64, F64, F64, F64, I32, I64, F32, F64};
      return Unop(ins[op - 0xA7], outs[op - 0xA7], op);
    }
    if (op <= 0xC1) return Unop(I32, I32, op);
    return Unop(I64, I64, op);
  }

  void Prefixed() {
    using V = ValType;
    constexpr V I32 = V::kI32, I64 = V::kI64, F32 = V::kF32, F64 = V::kF64;
    uint32_t sub = r_.U32();
    if (r_.failed()) return;
    uint16_t op = static_cast<uint16_t>(kFc + sub);
    switch (sub) {
      case 0: case 1: return Unop(F32, I32, op);
      case 2: case 3: return Unop(F64, I32, op);
      case 4: case 5: return Unop(F32, I64, op);
      case 6: case 7: return Unop(F64, I64, op);
      case 8: {
        uint32_t d = DataIndex();
        ZeroByte();
        if (r_.failed()) return;
        NeedMemory();
        Pop(I32); Pop(I32); Pop(I32);
        Emit(op, d, Base(0));
        return;
      }
      case 9: { uint32_t d = DataIndex(); if (r_.failed()) return; Emit(op, d); return; }
      case 10: ZeroByte(); ZeroByte(); if (r_.failed()) return; NeedMemory(); Pop(I32); Pop(I32); Pop(I32); Emit(op, 0, Base(0)); return;
      case 11: ZeroByte(); if (r_.failed()) return; NeedMemory(); Pop(I32); Pop(I32); Pop(I32); Emit(op, 0, Base(0)); return;
      case 12: {
        uint32_t e = ElemIndex();
        uint32_t t = Table();
        if (r_.failed()) return;
        if (m_.elems[e].type != TableElem(t)) return Err("type mismatch");
        Pop(I32); Pop(I32); Pop(I32);
        Emit(op, e, Base(0), t);
        return;
      }
      case 13: { uint32_t e = ElemIndex(); if (r_.failed()) return; Emit(op, e); return; }
      case 14: {
        uint32_t dst = Table();
        uint32_t src = Table();
        if (r_.failed()) return;
        if (TableElem(dst) != TableElem(src)) return Err("type mismatch");
        Pop(I32); Pop(I32); Pop(I32);
        Emit(op, dst, Base(0), src);
        return;
      }
      case 15: { uint32_t t = Table(); if (r_.failed()) return; Pop(I32); Pop(TableElem(t)); Push(I32); Emit(op, t, Base(1)); return; }
      case 16: { uint32_t t = Table(); if (r_.failed()) return; Push(I32); Emit(op, t, Base(1)); return; }
      case 17: { uint32_t t = Table(); if (r_.failed()) return; Pop(I32); Pop(TableElem(t)); Pop(I32); Emit(op, t, Base(0)); return; }
    }
    r_.Fail(fmt::format("illegal opcode 0xfc {}", sub));
  }

  const ModuleInfo& info_;
  const Module& m_;
  Reader& r_;
  CompiledFunc* f_;
  std::vector<ValType> vals_;
  std::vector<Ctrl> ctrls_;
  int64_t label_ = -1;  // the last instruction index a branch may land on
};

// Decodes a body without validating it. A body that is both malformed and invalid counts
// as malformed, as when decoding came first; this finds the malformed part after the
// compiler stopped at a validation error.
void Skim(Reader& r) {
  uint32_t groups = r.U32();
  for (uint32_t i = 0; i < groups && !r.failed(); ++i) {
    r.U32();
    uint8_t t = r.U8();
    if (!r.failed() && t != 0x7F && t != 0x7E && t != 0x7D && t != 0x7C && t != 0x70 && t != 0x6F)
      r.Fail("malformed value type");
  }
  int depth = 1;
  while (depth > 0 && !r.failed()) {
    uint8_t op = r.U8();
    if (r.failed()) return;
    switch (op) {
      case 0x02: case 0x03: case 0x04: r.S33(); ++depth; break;
      case 0x0B: --depth; break;
      case 0x00: case 0x01: case 0x05: case 0x0F: case 0x1A: case 0x1B: case 0xD1: break;
      case 0x0C: case 0x0D: case 0x10: case 0xD2: r.U32(); break;
      case 0x0E: { uint32_t n = r.Count(); for (uint32_t i = 0; i <= n && !r.failed(); ++i) r.U32(); break; }
      case 0x11: r.U32(); r.U32(); break;
      case 0x1C: { uint32_t n = r.Count(); for (uint32_t i = 0; i < n; ++i) r.U8(); break; }
      case 0x3F: case 0x40: if (r.U8() != 0 && !r.failed()) r.Fail("zero byte expected"); break;
      case 0x41: r.S32(); break;
      case 0x42: r.S64(); break;
      case 0x43: r.Fixed32(); break;
      case 0x44: r.Fixed64(); break;
      case 0xD0: r.U8(); break;
      case 0xFC: {
        uint32_t sub = r.U32();
        if (r.failed()) return;
        if (sub <= 7) break;
        if (sub == 8) { r.U32(); r.U8(); break; }
        if (sub == 9 || sub == 13 || sub >= 15) { if (sub > 17) r.Fail("illegal opcode"); else r.U32(); break; }
        if (sub == 10) { r.U8(); r.U8(); break; }
        if (sub == 11) { r.U8(); break; }
        r.U32(); r.U32();
        break;
      }
      default:
        if (op >= 0x20 && op <= 0x26 && op != 0x27) { r.U32(); break; }
        if (op >= 0x28 && op <= 0x3E) { r.U32(); r.U32(); break; }
        if (op >= 0x45 && op <= 0xC4) break;
        r.Fail("illegal opcode");
    }
  }
  if (!r.failed() && !r.empty()) r.Fail("section size mismatch");
}

}  // namespace

void CompileBody(const ModuleInfo& info, Reader& body, CompiledFunc* out) {
  Reader copy = body;
  Compiler(info, body, out).Run();
  if (body.failed() && body.invalid()) {
    Skim(copy);
    if (copy.failed()) body = copy;
  }
}

}  // namespace tarvel::wasm
