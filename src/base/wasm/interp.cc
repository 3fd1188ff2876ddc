// The interpreter loop over translated code (code.h). Locals and operands share one
// stack of 64-bit slots: a frame's locals start at fp, its operands follow, and sp is the
// first free slot. A call moves no values: the callee's parameters are the caller's top
// operands, and its results are left where they were.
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
  uint64_t* sp = fp + fn->locals;
  const Instr* pc = fn->code.data();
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
#define U32(i) static_cast<uint32_t>(sp[i])
#define S32(i) static_cast<int32_t>(sp[i])
#define S64(i) static_cast<int64_t>(sp[i])
#define UN_I32(expr) { uint32_t a = U32(-1); sp[-1] = static_cast<uint32_t>(expr); NEXT(); }
#define BIN_I32(expr) { uint32_t b = U32(-1); uint32_t a = U32(-2); --sp; sp[-1] = static_cast<uint32_t>(expr); NEXT(); }
#define UN_I64(expr) { uint64_t a = sp[-1]; sp[-1] = static_cast<uint64_t>(expr); NEXT(); }
#define BIN_I64(expr) { uint64_t b = sp[-1]; uint64_t a = sp[-2]; --sp; sp[-1] = static_cast<uint64_t>(expr); NEXT(); }
#define CMP_I64(expr) { uint64_t b = sp[-1]; uint64_t a = sp[-2]; --sp; sp[-1] = (expr) ? 1 : 0; NEXT(); }
#define UN_F32(expr) { float a = F32(sp[-1]); sp[-1] = Bits(static_cast<float>(expr)); NEXT(); }
#define BIN_F32(expr) { float b = F32(sp[-1]); float a = F32(sp[-2]); --sp; sp[-1] = Bits(static_cast<float>(expr)); NEXT(); }
#define CMP_F32(expr) { float b = F32(sp[-1]); float a = F32(sp[-2]); --sp; sp[-1] = (expr) ? 1 : 0; NEXT(); }
#define UN_F64(expr) { double a = F64(sp[-1]); sp[-1] = Bits(static_cast<double>(expr)); NEXT(); }
#define BIN_F64(expr) { double b = F64(sp[-1]); double a = F64(sp[-2]); --sp; sp[-1] = Bits(static_cast<double>(expr)); NEXT(); }
#define CMP_F64(expr) { double b = F64(sp[-1]); double a = F64(sp[-2]); --sp; sp[-1] = (expr) ? 1 : 0; NEXT(); }
#define LOAD(T, conv)                                                      \
  {                                                                        \
    uint64_t ea = static_cast<uint64_t>(U32(-1)) + pc->a;                  \
    if (ea + sizeof(T) > memsize) TRAP("out of bounds memory access");     \
    T v;                                                                   \
    std::memcpy(&v, mem + ea, sizeof(T));                                  \
    sp[-1] = conv;                                                         \
    NEXT();                                                                \
  }
#define STORE(T, conv)                                                     \
  {                                                                        \
    uint64_t ea = static_cast<uint64_t>(U32(-2)) + pc->a;                  \
    if (ea + sizeof(T) > memsize) TRAP("out of bounds memory access");     \
    T v = static_cast<T>(conv);                                            \
    std::memcpy(mem + ea, &v, sizeof(T));                                  \
    sp -= 2;                                                               \
    NEXT();                                                                \
  }
#define TRUNC(I, F, get, lo, hi, put)                            \
  {                                                              \
    I r;                                                         \
    if (const char* e = Trunc<I, F>(get(sp[-1]), lo, hi, &r)) TRAP(e); \
    sp[-1] = put;                                                \
    NEXT();                                                      \
  }

  for (;;) {
    switch (pc->op) {
      case 0x00: TRAP("unreachable");
      case 0x01: NEXT();
      case kJump: pc = fn->code.data() + pc->a; continue;
      case kJumpIfZero:
        if (U32(-1) == 0) { --sp; pc = fn->code.data() + pc->a; continue; }
        --sp;
        NEXT();
      case kBrIfJump:
        if (U32(-1) != 0) { --sp; pc = fn->code.data() + pc->a; continue; }
        --sp;
        NEXT();
      case kBrIf:
        if (U32(-1) == 0) { --sp; NEXT(); }
        --sp;
        [[fallthrough]];
      case kBr: {
        uint32_t arity = static_cast<uint32_t>(pc->b);
        uint64_t* dst = fp + (pc->b >> 32);
        std::memmove(dst, sp - arity, arity * sizeof(uint64_t));
        sp = dst + arity;
        pc = fn->code.data() + pc->a;
        continue;
      }
      case kBrTable: {
        uint32_t i = U32(-1);
        --sp;
        if (i > pc->a) i = pc->a;
        const BrTarget& t = fn->targets[pc->b + i];
        uint64_t* dst = fp + t.height;
        if (dst != sp - t.arity) std::memmove(dst, sp - t.arity, t.arity * sizeof(uint64_t));
        sp = dst + t.arity;
        pc = fn->code.data() + t.target;
        continue;
      }
      case kLoopCheck:
        if (stop.load(std::memory_order_relaxed) || store.fuel_-- == 0) return Interrupted(store);
        NEXT();
      case kReturn: {
        uint32_t arity = pc->a;
        std::memmove(fp, sp - arity, arity * sizeof(uint64_t));
        sp = fp + arity;
        Frame fr = frames.back();
        frames.pop_back();
        if (!fr.ret) return base::Ok();
        --store.depth_;
        pc = fr.ret;
        fp = fr.fp;
        inst = fr.inst;
        fn = fr.fn;
        reload();
        continue;
      }
      case 0x10:
      case 0x11: {
        Function* callee;
        if (pc->op == 0x10) {
          callee = inst->funcs_[pc->a];
        } else {
          uint32_t i = U32(-1);
          --sp;
          Table* t = inst->tables_[static_cast<uint32_t>(pc->b)];
          if (i >= t->elems.size()) TRAP("undefined element");
          callee = reinterpret_cast<Function*>(t->elems[i]);
          if (!callee) TRAP("uninitialized element");
          if (callee->type_id != pc->a) TRAP("indirect call type mismatch");
        }
        if (stop.load(std::memory_order_relaxed) || store.fuel_-- == 0) return Interrupted(store);
        if (callee->host) {
          size_t np = callee->type.params.size(), nr = callee->type.results.size();
          uint64_t* args = sp - np;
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
          sp = args + nr;
          reload();
          NEXT();
        }
        const CompiledFunc* cf = callee->code;
        uint64_t* nfp = sp - cf->params;
        if (store.depth_ >= max_depth || nfp + cf->max_height > stack_end)
          return base::Error::Code(kExhausted, "call stack exhausted");
        frames.push_back(Frame{pc + 1, fp, inst, fn});
        ++store.depth_;
        fp = nfp;
        std::memset(fp + cf->params, 0, (cf->locals - cf->params) * sizeof(uint64_t));
        sp = fp + cf->locals;
        fn = cf;
        pc = cf->code.data();
        if (callee->instance != inst) {
          inst = callee->instance;
          reload();
        }
        continue;
      }
      case 0x1A: --sp; NEXT();
      case kSelectI: {
        uint32_t c = U32(-1);
        sp -= 2;
        if (!c) sp[-1] = sp[0];
        NEXT();
      }
      case 0x20: *sp++ = fp[pc->a]; NEXT();
      case 0x21: fp[pc->a] = *--sp; NEXT();
      case 0x22: fp[pc->a] = sp[-1]; NEXT();
      case 0x23: *sp++ = inst->globals_[pc->a]->bits; NEXT();
      case 0x24: inst->globals_[pc->a]->bits = *--sp; NEXT();
      case 0x25: {
        Table* t = inst->tables_[pc->a];
        uint32_t i = U32(-1);
        if (i >= t->elems.size()) TRAP("out of bounds table access");
        sp[-1] = t->elems[i];
        NEXT();
      }
      case 0x26: {
        Table* t = inst->tables_[pc->a];
        uint32_t i = U32(-2);
        if (i >= t->elems.size()) TRAP("out of bounds table access");
        t->elems[i] = sp[-1];
        sp -= 2;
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
      case 0x36: STORE(uint32_t, sp[-1])
      case 0x37: STORE(uint64_t, sp[-1])
      case 0x38: STORE(uint32_t, sp[-1])
      case 0x39: STORE(uint64_t, sp[-1])
      case 0x3A: STORE(uint8_t, sp[-1])
      case 0x3B: STORE(uint16_t, sp[-1])
      case 0x3C: STORE(uint8_t, sp[-1])
      case 0x3D: STORE(uint16_t, sp[-1])
      case 0x3E: STORE(uint32_t, sp[-1])
      case 0x3F: *sp++ = inst->memory()->pages(); NEXT();
      case 0x40: {
        int32_t old = inst->memory()->Grow(U32(-1));
        sp[-1] = static_cast<uint32_t>(old);
        reload();
        NEXT();
      }
      case 0x41: case 0x42: case 0x43: case 0x44: *sp++ = pc->b; NEXT();
      case 0x45: UN_I32(a == 0)
      case 0x46: BIN_I32(a == b)
      case 0x47: BIN_I32(a != b)
      case 0x48: BIN_I32(static_cast<int32_t>(a) < static_cast<int32_t>(b))
      case 0x49: BIN_I32(a < b)
      case 0x4A: BIN_I32(static_cast<int32_t>(a) > static_cast<int32_t>(b))
      case 0x4B: BIN_I32(a > b)
      case 0x4C: BIN_I32(static_cast<int32_t>(a) <= static_cast<int32_t>(b))
      case 0x4D: BIN_I32(a <= b)
      case 0x4E: BIN_I32(static_cast<int32_t>(a) >= static_cast<int32_t>(b))
      case 0x4F: BIN_I32(a >= b)
      case 0x50: sp[-1] = sp[-1] == 0; NEXT();
      case 0x51: CMP_I64(a == b)
      case 0x52: CMP_I64(a != b)
      case 0x53: CMP_I64(static_cast<int64_t>(a) < static_cast<int64_t>(b))
      case 0x54: CMP_I64(a < b)
      case 0x55: CMP_I64(static_cast<int64_t>(a) > static_cast<int64_t>(b))
      case 0x56: CMP_I64(a > b)
      case 0x57: CMP_I64(static_cast<int64_t>(a) <= static_cast<int64_t>(b))
      case 0x58: CMP_I64(a <= b)
      case 0x59: CMP_I64(static_cast<int64_t>(a) >= static_cast<int64_t>(b))
      case 0x5A: CMP_I64(a >= b)
      case 0x5B: CMP_F32(a == b)
      case 0x5C: CMP_F32(a != b)
      case 0x5D: CMP_F32(a < b)
      case 0x5E: CMP_F32(a > b)
      case 0x5F: CMP_F32(a <= b)
      case 0x60: CMP_F32(a >= b)
      case 0x61: CMP_F64(a == b)
      case 0x62: CMP_F64(a != b)
      case 0x63: CMP_F64(a < b)
      case 0x64: CMP_F64(a > b)
      case 0x65: CMP_F64(a <= b)
      case 0x66: CMP_F64(a >= b)
      case 0x67: UN_I32(std::countl_zero(a))
      case 0x68: UN_I32(std::countr_zero(a))
      case 0x69: UN_I32(std::popcount(a))
      case 0x6A: BIN_I32(a + b)
      case 0x6B: BIN_I32(a - b)
      case 0x6C: BIN_I32(a * b)
      case 0x6D: {
        int32_t b = S32(-1), a = S32(-2);
        if (b == 0) TRAP("integer divide by zero");
        if (a == INT32_MIN && b == -1) TRAP("integer overflow");
        --sp;
        sp[-1] = static_cast<uint32_t>(a / b);
        NEXT();
      }
      case 0x6E: {
        uint32_t b = U32(-1), a = U32(-2);
        if (b == 0) TRAP("integer divide by zero");
        --sp;
        sp[-1] = a / b;
        NEXT();
      }
      case 0x6F: {
        int32_t b = S32(-1), a = S32(-2);
        if (b == 0) TRAP("integer divide by zero");
        --sp;
        sp[-1] = b == -1 ? 0 : static_cast<uint32_t>(a % b);
        NEXT();
      }
      case 0x70: {
        uint32_t b = U32(-1), a = U32(-2);
        if (b == 0) TRAP("integer divide by zero");
        --sp;
        sp[-1] = a % b;
        NEXT();
      }
      case 0x71: BIN_I32(a & b)
      case 0x72: BIN_I32(a | b)
      case 0x73: BIN_I32(a ^ b)
      case 0x74: BIN_I32(a << (b & 31))
      case 0x75: BIN_I32(static_cast<int32_t>(a) >> (b & 31))
      case 0x76: BIN_I32(a >> (b & 31))
      case 0x77: BIN_I32(std::rotl(a, static_cast<int>(b & 31)))
      case 0x78: BIN_I32(std::rotr(a, static_cast<int>(b & 31)))
      case 0x79: UN_I64(std::countl_zero(a))
      case 0x7A: UN_I64(std::countr_zero(a))
      case 0x7B: UN_I64(std::popcount(a))
      case 0x7C: BIN_I64(a + b)
      case 0x7D: BIN_I64(a - b)
      case 0x7E: BIN_I64(a * b)
      case 0x7F: {
        int64_t b = S64(-1), a = S64(-2);
        if (b == 0) TRAP("integer divide by zero");
        if (a == INT64_MIN && b == -1) TRAP("integer overflow");
        --sp;
        sp[-1] = static_cast<uint64_t>(a / b);
        NEXT();
      }
      case 0x80: {
        uint64_t b = sp[-1], a = sp[-2];
        if (b == 0) TRAP("integer divide by zero");
        --sp;
        sp[-1] = a / b;
        NEXT();
      }
      case 0x81: {
        int64_t b = S64(-1), a = S64(-2);
        if (b == 0) TRAP("integer divide by zero");
        --sp;
        sp[-1] = b == -1 ? 0 : static_cast<uint64_t>(a % b);
        NEXT();
      }
      case 0x82: {
        uint64_t b = sp[-1], a = sp[-2];
        if (b == 0) TRAP("integer divide by zero");
        --sp;
        sp[-1] = a % b;
        NEXT();
      }
      case 0x83: BIN_I64(a & b)
      case 0x84: BIN_I64(a | b)
      case 0x85: BIN_I64(a ^ b)
      case 0x86: BIN_I64(a << (b & 63))
      case 0x87: BIN_I64(static_cast<int64_t>(a) >> (b & 63))
      case 0x88: BIN_I64(a >> (b & 63))
      case 0x89: BIN_I64(std::rotl(a, static_cast<int>(b & 63)))
      case 0x8A: BIN_I64(std::rotr(a, static_cast<int>(b & 63)))
      case 0x8B: sp[-1] = static_cast<uint32_t>(sp[-1]) & 0x7FFFFFFFu; NEXT();
      case 0x8C: sp[-1] = static_cast<uint32_t>(sp[-1]) ^ 0x80000000u; NEXT();
      case 0x8D: UN_F32(std::isnan(a) ? a + a : std::ceil(a))
      case 0x8E: UN_F32(std::isnan(a) ? a + a : std::floor(a))
      case 0x8F: UN_F32(std::isnan(a) ? a + a : std::trunc(a))
      case 0x90: UN_F32(std::isnan(a) ? a + a : std::nearbyint(a))
      case 0x91: UN_F32(std::sqrt(a))
      case 0x92: BIN_F32(a + b)
      case 0x93: BIN_F32(a - b)
      case 0x94: BIN_F32(a * b)
      case 0x95: BIN_F32(a / b)
      case 0x96: BIN_F32(FMin(a, b))
      case 0x97: BIN_F32(FMax(a, b))
      case 0x98: {
        uint32_t b = U32(-1), a = U32(-2);
        --sp;
        sp[-1] = (a & 0x7FFFFFFFu) | (b & 0x80000000u);
        NEXT();
      }
      case 0x99: sp[-1] &= 0x7FFFFFFFFFFFFFFFull; NEXT();
      case 0x9A: sp[-1] ^= 0x8000000000000000ull; NEXT();
      case 0x9B: UN_F64(std::isnan(a) ? a + a : std::ceil(a))
      case 0x9C: UN_F64(std::isnan(a) ? a + a : std::floor(a))
      case 0x9D: UN_F64(std::isnan(a) ? a + a : std::trunc(a))
      case 0x9E: UN_F64(std::isnan(a) ? a + a : std::nearbyint(a))
      case 0x9F: UN_F64(std::sqrt(a))
      case 0xA0: BIN_F64(a + b)
      case 0xA1: BIN_F64(a - b)
      case 0xA2: BIN_F64(a * b)
      case 0xA3: BIN_F64(a / b)
      case 0xA4: BIN_F64(FMin(a, b))
      case 0xA5: BIN_F64(FMax(a, b))
      case 0xA6: {
        uint64_t b = sp[-1], a = sp[-2];
        --sp;
        sp[-1] = (a & 0x7FFFFFFFFFFFFFFFull) | (b & 0x8000000000000000ull);
        NEXT();
      }
      case 0xA7: sp[-1] = static_cast<uint32_t>(sp[-1]); NEXT();
      case 0xA8: TRUNC(int32_t, float, F32, -2147483904.0f, 2147483648.0f, static_cast<uint32_t>(r))
      case 0xA9: TRUNC(uint32_t, float, F32, -1.0f, 4294967296.0f, r)
      case 0xAA: TRUNC(int32_t, double, F64, -2147483649.0, 2147483648.0, static_cast<uint32_t>(r))
      case 0xAB: TRUNC(uint32_t, double, F64, -1.0, 4294967296.0, r)
      case 0xAC: sp[-1] = static_cast<uint64_t>(static_cast<int64_t>(S32(-1))); NEXT();
      case 0xAD: sp[-1] = U32(-1); NEXT();
      case 0xAE: TRUNC(int64_t, float, F32, -9223373136366403584.0f, 9223372036854775808.0f, static_cast<uint64_t>(r))
      case 0xAF: TRUNC(uint64_t, float, F32, -1.0f, 18446744073709551616.0f, r)
      case 0xB0: TRUNC(int64_t, double, F64, -9223372036854777856.0, 9223372036854775808.0, static_cast<uint64_t>(r))
      case 0xB1: TRUNC(uint64_t, double, F64, -1.0, 18446744073709551616.0, r)
      case 0xB2: sp[-1] = Bits(static_cast<float>(S32(-1))); NEXT();
      case 0xB3: sp[-1] = Bits(static_cast<float>(U32(-1))); NEXT();
      case 0xB4: sp[-1] = Bits(static_cast<float>(S64(-1))); NEXT();
      case 0xB5: sp[-1] = Bits(static_cast<float>(sp[-1])); NEXT();
      case 0xB6: sp[-1] = Bits(static_cast<float>(F64(sp[-1]))); NEXT();
      case 0xB7: sp[-1] = Bits(static_cast<double>(S32(-1))); NEXT();
      case 0xB8: sp[-1] = Bits(static_cast<double>(U32(-1))); NEXT();
      case 0xB9: sp[-1] = Bits(static_cast<double>(S64(-1))); NEXT();
      case 0xBA: sp[-1] = Bits(static_cast<double>(sp[-1])); NEXT();
      case 0xBB: sp[-1] = Bits(static_cast<double>(F32(sp[-1]))); NEXT();
      case 0xBC: case 0xBE: sp[-1] = U32(-1); NEXT();
      case 0xBD: case 0xBF: NEXT();
      case 0xC0: sp[-1] = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(sp[-1]))); NEXT();
      case 0xC1: sp[-1] = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(sp[-1]))); NEXT();
      case 0xC2: sp[-1] = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(sp[-1]))); NEXT();
      case 0xC3: sp[-1] = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int16_t>(sp[-1]))); NEXT();
      case 0xC4: sp[-1] = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(sp[-1]))); NEXT();
      case 0xD1: sp[-1] = sp[-1] == 0; NEXT();
      case 0xD2: *sp++ = reinterpret_cast<uint64_t>(inst->funcs_[pc->a]); NEXT();
      case kFc + 0: sp[-1] = static_cast<uint32_t>(TruncSat<int32_t>(F32(sp[-1]))); NEXT();
      case kFc + 1: sp[-1] = TruncSat<uint32_t>(F32(sp[-1])); NEXT();
      case kFc + 2: sp[-1] = static_cast<uint32_t>(TruncSat<int32_t>(F64(sp[-1]))); NEXT();
      case kFc + 3: sp[-1] = TruncSat<uint32_t>(F64(sp[-1])); NEXT();
      case kFc + 4: sp[-1] = static_cast<uint64_t>(TruncSat<int64_t>(F32(sp[-1]))); NEXT();
      case kFc + 5: sp[-1] = TruncSat<uint64_t>(F32(sp[-1])); NEXT();
      case kFc + 6: sp[-1] = static_cast<uint64_t>(TruncSat<int64_t>(F64(sp[-1]))); NEXT();
      case kFc + 7: sp[-1] = TruncSat<uint64_t>(F64(sp[-1])); NEXT();
      case kFc + 8: {  // memory.init
        uint64_t n = U32(-1), s = U32(-2), d = U32(-3);
        sp -= 3;
        const std::string& bytes = inst->module_->datas[pc->a].bytes;
        uint64_t len = inst->data_dropped_[pc->a] ? 0 : bytes.size();
        if (s + n > len || d + n > memsize) TRAP("out of bounds memory access");
        if (n) std::memcpy(mem + d, bytes.data() + s, n);
        NEXT();
      }
      case kFc + 9: inst->data_dropped_[pc->a] = true; NEXT();
      case kFc + 10: {  // memory.copy
        uint64_t n = U32(-1), s = U32(-2), d = U32(-3);
        sp -= 3;
        if (s + n > memsize || d + n > memsize) TRAP("out of bounds memory access");
        if (n) std::memmove(mem + d, mem + s, n);
        NEXT();
      }
      case kFc + 11: {  // memory.fill
        uint64_t n = U32(-1), v = U32(-2), d = U32(-3);
        sp -= 3;
        if (d + n > memsize) TRAP("out of bounds memory access");
        if (n) std::memset(mem + d, static_cast<int>(v & 0xFF), n);
        NEXT();
      }
      case kFc + 12: {  // table.init
        uint64_t n = U32(-1), s = U32(-2), d = U32(-3);
        sp -= 3;
        const std::vector<uint64_t>& seg = inst->elems_[pc->a];
        Table* t = inst->tables_[static_cast<uint32_t>(pc->b)];
        if (s + n > seg.size() || d + n > t->elems.size()) TRAP("out of bounds table access");
        std::copy(seg.begin() + static_cast<ptrdiff_t>(s), seg.begin() + static_cast<ptrdiff_t>(s + n),
                  t->elems.begin() + static_cast<ptrdiff_t>(d));
        NEXT();
      }
      case kFc + 13: inst->elems_[pc->a].clear(); inst->elems_[pc->a].shrink_to_fit(); NEXT();
      case kFc + 14: {  // table.copy
        uint64_t n = U32(-1), s = U32(-2), d = U32(-3);
        sp -= 3;
        Table* dst = inst->tables_[pc->a];
        Table* src = inst->tables_[static_cast<uint32_t>(pc->b)];
        if (s + n > src->elems.size() || d + n > dst->elems.size()) TRAP("out of bounds table access");
        if (n) std::memmove(dst->elems.data() + d, src->elems.data() + s, n * sizeof(uint64_t));
        NEXT();
      }
      case kFc + 15: {  // table.grow
        uint32_t n = U32(-1);
        uint64_t init = sp[-2];
        --sp;
        sp[-1] = static_cast<uint32_t>(inst->tables_[pc->a]->Grow(n, init));
        NEXT();
      }
      case kFc + 16: *sp++ = inst->tables_[pc->a]->size(); NEXT();
      case kFc + 17: {  // table.fill
        uint64_t n = U32(-1), v = sp[-2], d = U32(-3);
        sp -= 3;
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
