// The interpreter loop over translated code (code.h). Locals and operands share one
// stack of 64-bit slots: a frame's locals start at fp and its operands follow; every
// instruction names the slots it reads and writes, so there is no stack pointer to keep.
// A call moves no values: the callee's frame starts at the caller's first argument slot,
// and its results are left there.
#include <bit>
#include <cmath>
#include <limits>

#include "base/wasm/code.h"
#include "base/wasm/runtime.h"

namespace tarvel::wasm {

class Interpreter {
 public:
  static base::Status Run(Store& store, Function* f, uint64_t* base);

 private:
  // Why code stopped at a loop or call check: the context ended, or the fuel is spent.
  static base::Error Interrupted(Store& store);
};

base::Error Interpreter::Interrupted(Store& store) {
  // The check's decrement takes spent fuel from 0 round to the maximum, which a limited
  // store never starts with; put it back so that it stays spent.
  bool spent = store.config_.fuel != 0 && store.fuel_ == UINT64_MAX;
  if (spent) store.fuel_ = 0;
  if (store.stop_->load(std::memory_order_relaxed))
    return store.ctx_.Err().ok() ? base::Error::Code("canceled", "context canceled") : store.ctx_.Err().error();
  return base::Error::Code(kExhausted, "fuel exhausted");
}

base::Status Store::Call(Function* f, uint64_t* args) { return Interpreter::Run(*this, f, args); }

namespace {

struct Frame {
  const Instr* ret;  // nullptr: return to the host
  uint64_t* fp;
  Instance* inst;
  const CompiledFunc* fn;
};

base::Error Trap(const char* what) { return base::Error::Code(kTrap, what); }

template <typename F>
F FMin(F a, F b) {
  if (std::isnan(a) || std::isnan(b)) return a + b;
  if (a == 0 && b == 0) return std::signbit(a) ? a : b;
  return a < b ? a : b;
}
template <typename F>
F FMax(F a, F b) {
  if (std::isnan(a) || std::isnan(b)) return a + b;
  if (a == 0 && b == 0) return std::signbit(a) ? b : a;
  return a > b ? a : b;
}

inline float F32(uint64_t s) { return std::bit_cast<float>(static_cast<uint32_t>(s)); }
inline double F64(uint64_t s) { return std::bit_cast<double>(s); }
inline uint64_t Bits(float f) { return std::bit_cast<uint32_t>(f); }
inline uint64_t Bits(double d) { return std::bit_cast<uint64_t>(d); }

// Truncation with the core's range rules; lo and hi are exclusive bounds.
template <typename I, typename F>
const char* Trunc(F x, F lo, F hi, I* out) {
  if (std::isnan(x)) return "invalid conversion to integer";
  if (!(x > lo && x < hi)) return "integer overflow";
  *out = static_cast<I>(x);
  return nullptr;
}
template <typename I, typename F>
I TruncSat(F x) {
  if (std::isnan(x)) return 0;
  if (x <= static_cast<F>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
  if (x >= static_cast<F>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
  return static_cast<I>(x);
}

}  // namespace

base::Status Interpreter::Run(Store& store, Function* entry, uint64_t* base) {
  if (entry->host) {
    HostCall call{store, nullptr};
    std::vector<uint64_t> args(base, base + entry->type.params.size());
    store.stack_top_ = base + std::max(entry->type.params.size(), entry->type.results.size());
    return entry->host(call, args.data(), base);
  }
  const std::atomic<bool>& stop = *store.stop_;
  uint64_t* const stack_end = store.stack_.get() + store.config_.value_stack_slots;
  const uint32_t max_depth = store.config_.max_call_depth;
  std::vector<Frame> frames;
  frames.reserve(64);

  Instance* inst = entry->instance;
  const CompiledFunc* fn = entry->code;
  uint64_t* fp = base;
  if (fp + fn->max_height > stack_end) return base::Error::Code(kExhausted, "call stack exhausted");
  std::memset(fp + fn->params, 0, (fn->locals - fn->params) * sizeof(uint64_t));
  const Instr* code = fn->code.data();
  const Instr* pc = code;
  frames.push_back(Frame{nullptr, nullptr, nullptr, nullptr});
  uint8_t* mem = nullptr;
  uint64_t memsize = 0;
  auto reload = [&] {
    Memory* m = inst->memory();
    mem = m ? m->data() : nullptr;
    memsize = m ? m->size() : 0;
  };
  reload();
  uint32_t depth_base = store.depth_;
  struct DepthGuard {
    Store& s;
    uint32_t d;
    ~DepthGuard() { s.depth_ = d; }
  } guard{store, depth_base};

#define TRAP(msg) return Trap(msg)
#define NEXT() \
  ++pc;        \
  continue
#define JUMP(to)        \
  pc = code + (to);     \
  continue
#define A fp[pc->a]
#define B fp[pc->b]
#define C fp[pc->c]
#define UN(T, get, put) { T a = get(B); A = put; NEXT(); }
#define U32V(x) static_cast<uint32_t>(x)
#define S32V(x) static_cast<int32_t>(x)
#define S64V(x) static_cast<int64_t>(x)
// A binary operator on slots b and c, and its form with the second operand in imm.
#define BIN(op, T, get, expr)                                           \
  case op: { T a = get(B), b = get(C); A = (expr); NEXT(); }            \
  case kImm + op: { T a = get(B), b = get(pc->imm); A = (expr); NEXT(); }
#define BIN_F(op, T, get, expr) \
  case op: { T a = get(B), b = get(C); A = Bits(static_cast<T>(expr)); NEXT(); }
#define CMP_F(op, T, get, expr) \
  case op: { T a = get(B), b = get(C); A = (expr) ? 1 : 0; NEXT(); }
// A compare of slots b and c (or slot b and imm) and the jump when it holds.
#define CMP_BR(op, T, get, expr)                                                 \
  case kCmpBr + op: { T a = get(B), b = get(C); if (expr) { JUMP(pc->a); } NEXT(); }     \
  case kCmpBrImm + op: { T a = get(B), b = get(pc->imm); if (expr) { JUMP(pc->a); } NEXT(); }
#define CMP_I(op, T, get, expr) \
  BIN(op, T, get, static_cast<uint64_t>((expr) ? 1 : 0)) CMP_BR(op, T, get, expr)
#define LOAD(T, conv)                                                      \
  {                                                                        \
    uint64_t ea = static_cast<uint64_t>(U32V(B)) + pc->imm;                \
    if (ea + sizeof(T) > memsize) TRAP("out of bounds memory access");     \
    T v;                                                                   \
    std::memcpy(&v, mem + ea, sizeof(T));                                  \
    A = conv;                                                              \
    NEXT();                                                                \
  }
#define STORE(T)                                                           \
  {                                                                        \
    uint64_t ea = static_cast<uint64_t>(U32V(B)) + pc->imm;                \
    if (ea + sizeof(T) > memsize) TRAP("out of bounds memory access");     \
    T v = static_cast<T>(C);                                               \
    std::memcpy(mem + ea, &v, sizeof(T));                                  \
    NEXT();                                                                \
  }
#define TRUNC(I, F, get, lo, hi, put)                          \
  {                                                            \
    I r;                                                       \
    if (const char* e = Trunc<I, F>(get(B), lo, hi, &r)) TRAP(e); \
    A = put;                                                   \
    NEXT();                                                    \
  }
// Division and remainder: trap on zero (and on overflow where the quotient has none).
#define DIV_BODY(T, get, second, expr, overflow)       \
  {                                                    \
    T a = get(B), b = get(second);                     \
    if (b == 0) TRAP("integer divide by zero");        \
    if (overflow) TRAP("integer overflow");            \
    A = static_cast<uint64_t>(expr);                   \
    NEXT();                                            \
  }
#define DIV(op, T, get, expr, overflow)                  \
  case op: DIV_BODY(T, get, C, expr, overflow)           \
  case kImm + op: DIV_BODY(T, get, pc->imm, expr, overflow)

  for (;;) {
    switch (pc->op) {
      case 0x00: TRAP("unreachable");
      case 0x01: NEXT();
      case kJump: JUMP(pc->a);
      case kJumpIfZero:
        if (U32V(B) == 0) { JUMP(pc->a); }
        NEXT();
      case kBrIfJump:
        if (U32V(B) != 0) { JUMP(pc->a); }
        NEXT();
      case kBrIf: {
        if (U32V(fp[pc->imm >> 32]) == 0) { NEXT(); }
        uint32_t arity = static_cast<uint32_t>(pc->imm);
        std::memmove(fp + pc->b, fp + pc->c, arity * sizeof(uint64_t));
        JUMP(pc->a);
      }
      case kBr: {
        uint32_t arity = static_cast<uint32_t>(pc->imm);
        if (arity == 1) fp[pc->b] = fp[pc->c];
        else std::memmove(fp + pc->b, fp + pc->c, arity * sizeof(uint64_t));
        JUMP(pc->a);
      }
      case kBrTable: {
        uint32_t i = U32V(B);
        if (i > pc->a) i = pc->a;
        const BrTarget& t = fn->targets[pc->imm + i];
        uint64_t* src = fp + pc->b - t.arity;
        uint64_t* dst = fp + t.height;
        if (dst != src) std::memmove(dst, src, t.arity * sizeof(uint64_t));
        JUMP(t.target);
      }
      case kLoopCheck:
        if (stop.load(std::memory_order_relaxed) || store.fuel_-- == 0) return Interrupted(store);
        NEXT();
      case kReturn: {
        uint32_t arity = pc->a;
        if (arity == 1) fp[0] = B;
        else std::memmove(fp, fp + pc->b, arity * sizeof(uint64_t));
        const Frame& fr = frames.back();
        if (!fr.ret) return base::Ok();
        --store.depth_;
        pc = fr.ret;
        fp = fr.fp;
        fn = fr.fn;
        code = fn->code.data();
        if (fr.inst != inst) {
          inst = fr.inst;
          frames.pop_back();
          reload();
        } else {
          frames.pop_back();
        }
        continue;
      }
      case 0x10:
      case 0x11: {
        Function* callee;
        if (pc->op == 0x10) {
          callee = inst->funcs_[pc->a];
        } else {
          uint32_t i = U32V(fp[pc->imm]);
          Table* t = inst->tables_[pc->c];
          if (i >= t->elems.size()) TRAP("undefined element");
          callee = reinterpret_cast<Function*>(t->elems[i]);
          if (!callee) TRAP("uninitialized element");
          if (callee->type_id != pc->a) TRAP("indirect call type mismatch");
        }
        if (stop.load(std::memory_order_relaxed) || store.fuel_-- == 0) return Interrupted(store);
        uint64_t* args = fp + pc->b;
        if (callee->host) {
          size_t np = callee->type.params.size(), nr = callee->type.results.size();
          uint64_t copy[16];
          std::vector<uint64_t> big;
          uint64_t* in = copy;
          if (np > 16) big.assign(args, args + np), in = big.data();
          else std::memcpy(copy, args, np * sizeof(uint64_t));
          if (args + nr > stack_end) return base::Error::Code(kExhausted, "call stack exhausted");
          store.stack_top_ = args + std::max(np, nr);
          HostCall call{store, inst};
          base::Status st = callee->host(call, in, args);
          if (!st.ok()) return st;
          reload();
          NEXT();
        }
        const CompiledFunc* cf = callee->code;
        if (store.depth_ >= max_depth || args + cf->max_height > stack_end)
          return base::Error::Code(kExhausted, "call stack exhausted");
        frames.push_back(Frame{pc + 1, fp, inst, fn});
        ++store.depth_;
        fp = args;
        std::memset(fp + cf->params, 0, (cf->locals - cf->params) * sizeof(uint64_t));
        fn = cf;
        code = cf->code.data();
        pc = code;
        if (callee->instance != inst) {
          inst = callee->instance;
          reload();
        }
        continue;
      }
      case kSelectI: {
        uint64_t v = U32V(fp[pc->imm]) ? B : C;
        A = v;
        NEXT();
      }
      case 0x20: A = B; NEXT();
      case 0x23: A = inst->globals_[pc->b]->bits; NEXT();
      case 0x24: inst->globals_[pc->a]->bits = B; NEXT();
      case 0x25: {
        Table* t = inst->tables_[pc->c];
        uint32_t i = U32V(B);
        if (i >= t->elems.size()) TRAP("out of bounds table access");
        A = t->elems[i];
        NEXT();
      }
      case 0x26: {
        Table* t = inst->tables_[pc->imm];
        uint32_t i = U32V(B);
        if (i >= t->elems.size()) TRAP("out of bounds table access");
        t->elems[i] = C;
        NEXT();
      }
      case 0x28: LOAD(uint32_t, v)
      case 0x29: LOAD(uint64_t, v)
      case 0x2A: LOAD(uint32_t, v)
      case 0x2B: LOAD(uint64_t, v)
      case 0x2C: LOAD(int8_t, static_cast<uint32_t>(static_cast<int32_t>(v)))
      case 0x2D: LOAD(uint8_t, v)
      case 0x2E: LOAD(int16_t, static_cast<uint32_t>(static_cast<int32_t>(v)))
      case 0x2F: LOAD(uint16_t, v)
      case 0x30: LOAD(int8_t, static_cast<uint64_t>(static_cast<int64_t>(v)))
      case 0x31: LOAD(uint8_t, v)
      case 0x32: LOAD(int16_t, static_cast<uint64_t>(static_cast<int64_t>(v)))
      case 0x33: LOAD(uint16_t, v)
      case 0x34: LOAD(int32_t, static_cast<uint64_t>(static_cast<int64_t>(v)))
      case 0x35: LOAD(uint32_t, v)
      case 0x36: STORE(uint32_t)
      case 0x37: STORE(uint64_t)
      case 0x38: STORE(uint32_t)
      case 0x39: STORE(uint64_t)
      case 0x3A: STORE(uint8_t)
      case 0x3B: STORE(uint16_t)
      case 0x3C: STORE(uint8_t)
      case 0x3D: STORE(uint16_t)
      case 0x3E: STORE(uint32_t)
      case 0x3F: A = inst->memory()->pages(); NEXT();
      case 0x40: {
        int32_t old = inst->memory()->Grow(U32V(A));
        A = static_cast<uint32_t>(old);
        reload();
        NEXT();
      }
      case 0x41: case 0x42: case 0x43: case 0x44: A = pc->imm; NEXT();
      case 0x45: A = U32V(B) == 0; NEXT();
      CMP_I(0x46, uint32_t, U32V, a == b)
      CMP_I(0x47, uint32_t, U32V, a != b)
      CMP_I(0x48, int32_t, S32V, a < b)
      CMP_I(0x49, uint32_t, U32V, a < b)
      CMP_I(0x4A, int32_t, S32V, a > b)
      CMP_I(0x4B, uint32_t, U32V, a > b)
      CMP_I(0x4C, int32_t, S32V, a <= b)
      CMP_I(0x4D, uint32_t, U32V, a <= b)
      CMP_I(0x4E, int32_t, S32V, a >= b)
      CMP_I(0x4F, uint32_t, U32V, a >= b)
      case 0x50: A = B == 0; NEXT();
      CMP_I(0x51, uint64_t, , a == b)
      CMP_I(0x52, uint64_t, , a != b)
      CMP_I(0x53, int64_t, S64V, a < b)
      CMP_I(0x54, uint64_t, , a < b)
      CMP_I(0x55, int64_t, S64V, a > b)
      CMP_I(0x56, uint64_t, , a > b)
      CMP_I(0x57, int64_t, S64V, a <= b)
      CMP_I(0x58, uint64_t, , a <= b)
      CMP_I(0x59, int64_t, S64V, a >= b)
      CMP_I(0x5A, uint64_t, , a >= b)
      CMP_F(0x5B, float, F32, a == b)
      CMP_F(0x5C, float, F32, a != b)
      CMP_F(0x5D, float, F32, a < b)
      CMP_F(0x5E, float, F32, a > b)
      CMP_F(0x5F, float, F32, a <= b)
      CMP_F(0x60, float, F32, a >= b)
      CMP_F(0x61, double, F64, a == b)
      CMP_F(0x62, double, F64, a != b)
      CMP_F(0x63, double, F64, a < b)
      CMP_F(0x64, double, F64, a > b)
      CMP_F(0x65, double, F64, a <= b)
      CMP_F(0x66, double, F64, a >= b)
      case 0x67: UN(uint32_t, U32V, static_cast<uint32_t>(std::countl_zero(a)))
      case 0x68: UN(uint32_t, U32V, static_cast<uint32_t>(std::countr_zero(a)))
      case 0x69: UN(uint32_t, U32V, static_cast<uint32_t>(std::popcount(a)))
      BIN(0x6A, uint32_t, U32V, U32V(a + b))
      BIN(0x6B, uint32_t, U32V, U32V(a - b))
      BIN(0x6C, uint32_t, U32V, U32V(a * b))
      DIV(0x6D, int32_t, S32V, U32V(a / b), a == INT32_MIN && b == -1)
      DIV(0x6E, uint32_t, U32V, a / b, false)
      DIV(0x6F, int32_t, S32V, b == -1 ? 0 : U32V(a % b), false)
      DIV(0x70, uint32_t, U32V, a % b, false)
      BIN(0x71, uint32_t, U32V, a & b)
      BIN(0x72, uint32_t, U32V, a | b)
      BIN(0x73, uint32_t, U32V, a ^ b)
      BIN(0x74, uint32_t, U32V, U32V(a << (b & 31)))
      BIN(0x75, uint32_t, U32V, U32V(S32V(a) >> (b & 31)))
      BIN(0x76, uint32_t, U32V, a >> (b & 31))
      BIN(0x77, uint32_t, U32V, std::rotl(a, static_cast<int>(b & 31)))
      BIN(0x78, uint32_t, U32V, std::rotr(a, static_cast<int>(b & 31)))
      case 0x79: UN(uint64_t, , static_cast<uint64_t>(std::countl_zero(a)))
      case 0x7A: UN(uint64_t, , static_cast<uint64_t>(std::countr_zero(a)))
      case 0x7B: UN(uint64_t, , static_cast<uint64_t>(std::popcount(a)))
      BIN(0x7C, uint64_t, , a + b)
      BIN(0x7D, uint64_t, , a - b)
      BIN(0x7E, uint64_t, , a * b)
      DIV(0x7F, int64_t, S64V, a / b, a == INT64_MIN && b == -1)
      DIV(0x80, uint64_t, , a / b, false)
      DIV(0x81, int64_t, S64V, b == -1 ? 0 : a % b, false)
      DIV(0x82, uint64_t, , a % b, false)
      BIN(0x83, uint64_t, , a & b)
      BIN(0x84, uint64_t, , a | b)
      BIN(0x85, uint64_t, , a ^ b)
      BIN(0x86, uint64_t, , a << (b & 63))
      BIN(0x87, uint64_t, , static_cast<uint64_t>(S64V(a) >> (b & 63)))
      BIN(0x88, uint64_t, , a >> (b & 63))
      BIN(0x89, uint64_t, , std::rotl(a, static_cast<int>(b & 63)))
      BIN(0x8A, uint64_t, , std::rotr(a, static_cast<int>(b & 63)))
      case 0x8B: A = U32V(B) & 0x7FFFFFFFu; NEXT();
      case 0x8C: A = U32V(B) ^ 0x80000000u; NEXT();
      case 0x8D: UN(float, F32, Bits(std::isnan(a) ? a + a : std::ceil(a)))
      case 0x8E: UN(float, F32, Bits(std::isnan(a) ? a + a : std::floor(a)))
      case 0x8F: UN(float, F32, Bits(std::isnan(a) ? a + a : std::trunc(a)))
      case 0x90: UN(float, F32, Bits(std::isnan(a) ? a + a : std::nearbyint(a)))
      case 0x91: UN(float, F32, Bits(std::sqrt(a)))
      BIN_F(0x92, float, F32, a + b)
      BIN_F(0x93, float, F32, a - b)
      BIN_F(0x94, float, F32, a * b)
      BIN_F(0x95, float, F32, a / b)
      BIN_F(0x96, float, F32, FMin(a, b))
      BIN_F(0x97, float, F32, FMax(a, b))
      case 0x98: A = (U32V(B) & 0x7FFFFFFFu) | (U32V(C) & 0x80000000u); NEXT();
      case 0x99: A = B & 0x7FFFFFFFFFFFFFFFull; NEXT();
      case 0x9A: A = B ^ 0x8000000000000000ull; NEXT();
      case 0x9B: UN(double, F64, Bits(std::isnan(a) ? a + a : std::ceil(a)))
      case 0x9C: UN(double, F64, Bits(std::isnan(a) ? a + a : std::floor(a)))
      case 0x9D: UN(double, F64, Bits(std::isnan(a) ? a + a : std::trunc(a)))
      case 0x9E: UN(double, F64, Bits(std::isnan(a) ? a + a : std::nearbyint(a)))
      case 0x9F: UN(double, F64, Bits(std::sqrt(a)))
      BIN_F(0xA0, double, F64, a + b)
      BIN_F(0xA1, double, F64, a - b)
      BIN_F(0xA2, double, F64, a * b)
      BIN_F(0xA3, double, F64, a / b)
      BIN_F(0xA4, double, F64, FMin(a, b))
      BIN_F(0xA5, double, F64, FMax(a, b))
      case 0xA6: A = (B & 0x7FFFFFFFFFFFFFFFull) | (C & 0x8000000000000000ull); NEXT();
      case 0xA7: A = U32V(B); NEXT();
      case 0xA8: TRUNC(int32_t, float, F32, -2147483904.0f, 2147483648.0f, static_cast<uint32_t>(r))
      case 0xA9: TRUNC(uint32_t, float, F32, -1.0f, 4294967296.0f, r)
      case 0xAA: TRUNC(int32_t, double, F64, -2147483649.0, 2147483648.0, static_cast<uint32_t>(r))
      case 0xAB: TRUNC(uint32_t, double, F64, -1.0, 4294967296.0, r)
      case 0xAC: A = static_cast<uint64_t>(static_cast<int64_t>(S32V(B))); NEXT();
      case 0xAD: A = U32V(B); NEXT();
      case 0xAE: TRUNC(int64_t, float, F32, -9223373136366403584.0f, 9223372036854775808.0f, static_cast<uint64_t>(r))
      case 0xAF: TRUNC(uint64_t, float, F32, -1.0f, 18446744073709551616.0f, r)
      case 0xB0: TRUNC(int64_t, double, F64, -9223372036854777856.0, 9223372036854775808.0, static_cast<uint64_t>(r))
      case 0xB1: TRUNC(uint64_t, double, F64, -1.0, 18446744073709551616.0, r)
      case 0xB2: A = Bits(static_cast<float>(S32V(B))); NEXT();
      case 0xB3: A = Bits(static_cast<float>(U32V(B))); NEXT();
      case 0xB4: A = Bits(static_cast<float>(S64V(B))); NEXT();
      case 0xB5: A = Bits(static_cast<float>(B)); NEXT();
      case 0xB6: A = Bits(static_cast<float>(F64(B))); NEXT();
      case 0xB7: A = Bits(static_cast<double>(S32V(B))); NEXT();
      case 0xB8: A = Bits(static_cast<double>(U32V(B))); NEXT();
      case 0xB9: A = Bits(static_cast<double>(S64V(B))); NEXT();
      case 0xBA: A = Bits(static_cast<double>(B)); NEXT();
      case 0xBB: A = Bits(static_cast<double>(F32(B))); NEXT();
      case 0xBC: case 0xBE: A = U32V(B); NEXT();
      case 0xBD: case 0xBF: A = B; NEXT();
      case 0xC0: A = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(B))); NEXT();
      case 0xC1: A = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(B))); NEXT();
      case 0xC2: A = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(B))); NEXT();
      case 0xC3: A = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int16_t>(B))); NEXT();
      case 0xC4: A = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(B))); NEXT();
      case 0xD1: A = B == 0; NEXT();
      case 0xD2: A = reinterpret_cast<uint64_t>(inst->funcs_[pc->b]); NEXT();
      case kFc + 0: A = static_cast<uint32_t>(TruncSat<int32_t>(F32(B))); NEXT();
      case kFc + 1: A = TruncSat<uint32_t>(F32(B)); NEXT();
      case kFc + 2: A = static_cast<uint32_t>(TruncSat<int32_t>(F64(B))); NEXT();
      case kFc + 3: A = TruncSat<uint32_t>(F64(B)); NEXT();
      case kFc + 4: A = static_cast<uint64_t>(TruncSat<int64_t>(F32(B))); NEXT();
      case kFc + 5: A = TruncSat<uint64_t>(F32(B)); NEXT();
      case kFc + 6: A = static_cast<uint64_t>(TruncSat<int64_t>(F64(B))); NEXT();
      case kFc + 7: A = TruncSat<uint64_t>(F64(B)); NEXT();
      case kFc + 8: {  // memory.init
        const uint64_t* s3 = fp + pc->b;
        uint64_t n = U32V(s3[2]), s = U32V(s3[1]), d = U32V(s3[0]);
        const std::string& bytes = inst->module_->datas[pc->a].bytes;
        uint64_t len = inst->data_dropped_[pc->a] ? 0 : bytes.size();
        if (s + n > len || d + n > memsize) TRAP("out of bounds memory access");
        if (n) std::memcpy(mem + d, bytes.data() + s, n);
        NEXT();
      }
      case kFc + 9: inst->data_dropped_[pc->a] = true; NEXT();
      case kFc + 10: {  // memory.copy
        const uint64_t* s3 = fp + pc->b;
        uint64_t n = U32V(s3[2]), s = U32V(s3[1]), d = U32V(s3[0]);
        if (s + n > memsize || d + n > memsize) TRAP("out of bounds memory access");
        if (n) std::memmove(mem + d, mem + s, n);
        NEXT();
      }
      case kFc + 11: {  // memory.fill
        const uint64_t* s3 = fp + pc->b;
        uint64_t n = U32V(s3[2]), v = U32V(s3[1]), d = U32V(s3[0]);
        if (d + n > memsize) TRAP("out of bounds memory access");
        if (n) std::memset(mem + d, static_cast<int>(v & 0xFF), n);
        NEXT();
      }
      case kFc + 12: {  // table.init
        const uint64_t* s3 = fp + pc->b;
        uint64_t n = U32V(s3[2]), s = U32V(s3[1]), d = U32V(s3[0]);
        const std::vector<uint64_t>& seg = inst->elems_[pc->a];
        Table* t = inst->tables_[pc->c];
        if (s + n > seg.size() || d + n > t->elems.size()) TRAP("out of bounds table access");
        std::copy(seg.begin() + static_cast<ptrdiff_t>(s), seg.begin() + static_cast<ptrdiff_t>(s + n),
                  t->elems.begin() + static_cast<ptrdiff_t>(d));
        NEXT();
      }
      case kFc + 13: inst->elems_[pc->a].clear(); inst->elems_[pc->a].shrink_to_fit(); NEXT();
      case kFc + 14: {  // table.copy
        const uint64_t* s3 = fp + pc->b;
        uint64_t n = U32V(s3[2]), s = U32V(s3[1]), d = U32V(s3[0]);
        Table* dst = inst->tables_[pc->a];
        Table* src = inst->tables_[pc->c];
        if (s + n > src->elems.size() || d + n > dst->elems.size()) TRAP("out of bounds table access");
        if (n) std::memmove(dst->elems.data() + d, src->elems.data() + s, n * sizeof(uint64_t));
        NEXT();
      }
      case kFc + 15: {  // table.grow: init at b, count after it; the old size at b
        uint64_t* s2 = fp + pc->b;
        uint32_t n = U32V(s2[1]);
        s2[0] = static_cast<uint32_t>(inst->tables_[pc->a]->Grow(n, s2[0]));
        NEXT();
      }
      case kFc + 16: fp[pc->b] = inst->tables_[pc->a]->size(); NEXT();
      case kFc + 17: {  // table.fill
        const uint64_t* s3 = fp + pc->b;
        uint64_t n = U32V(s3[2]), v = s3[1], d = U32V(s3[0]);
        Table* t = inst->tables_[pc->a];
        if (d + n > t->elems.size()) TRAP("out of bounds table access");
        std::fill(t->elems.begin() + static_cast<ptrdiff_t>(d), t->elems.begin() + static_cast<ptrdiff_t>(d + n), v);
        NEXT();
      }
      default:
        return base::Error("internal error: unknown instruction " + std::to_string(pc->op));
    }
  }
}

}  // namespace tarvel::wasm
