// The interpreter loop over translated code (code.h). Locals and operands share one
// stack of 64-bit slots: a frame's locals start at fp and its operands follow; every
// instruction names the slots it reads and writes, so there is no stack pointer to keep.
// A call moves no values: the callee's frame starts at the caller's first argument slot,
// and its results are left there; the caller's place goes to the store's array of call
// frames, indexed by depth, so a call allocates nothing. One value may live in a register
// instead of its slot, the accumulator (code.h).
#include <array>
#include <bit>
#include <cmath>
#include <limits>

#include "base/wasm/code.h"
#include "base/wasm/runtime.h"

namespace tarvel::wasm {

// Runs translated functions for a store. Run is the only entry point, and Store::Call leads
// straight to it. The two private helpers serve the dispatch loop in Run: one for calls into host
// functions, one for building the error when a check stops the code.
class Interpreter {
 public:
  // Runs entry with its arguments in the slots from base, and leaves its results there, starting
  // at base. A host function is called directly. Otherwise the interpreter loop runs until the
  // entry's own return, a trap or an interruption. Calls made inside that loop take frames above
  // the store's current depth.
  static base::Status Run(Store& store, Function* f, uint64_t* base);

 private:
  // Why code stopped at a loop or call check: the context ended, or the fuel is spent.
  static base::Error Interrupted(Store& store);
  // A call from wasm code to a host function, its arguments and results at args.
  static base::Status CallHost(Store& store, Instance* caller, Function* f, uint64_t* args, uint64_t* stack_end);
};

// The host writes its results at args over its own arguments, so the arguments are first copied
// aside. Up to 16 go into a buffer on the C++ stack; more go into a vector, which is the only
// allocation on this path.
base::Status Interpreter::CallHost(Store& store, Instance* caller, Function* f, uint64_t* args,
                                   uint64_t* stack_end) {
  // np and nr come from the callee's declared type. They size the argument copy and the result
  // area, and neither is checked against anything else here.
  size_t np = f->type.params.size(), nr = f->type.results.size();
  uint64_t copy[16];
  std::vector<uint64_t> big;
  uint64_t* in = copy;
  // A function with 20 parameters takes the vector path. One with 3 copies 24 bytes into the fixed
  // buffer, and one with none copies nothing.
  if (np > 16) big.assign(args, args + np), in = big.data();
  else std::memcpy(copy, args, np * sizeof(uint64_t));
  // The results must fit below the end of the value stack. The arguments already sit there, so
  // only a larger result count can fail this check.
  if (args + nr > stack_end) return base::Error::Code(kExhausted, "call stack exhausted");
  // The store's stack top is placed past whichever area is larger, the arguments or the results.
  // Slots above that point do not overlap either area while the host runs.
  store.stack_top_ = args + std::max(np, nr);
  // The caller's instance goes to the host through HostCall. A host function entered directly from
  // Run gets nullptr here instead.
  HostCall call{store, caller};
  // The host reads the copied arguments from in and writes its results straight into the caller's
  // slots at args, where the caller expects them after the call.
  return f->host(call, in, args);
}

// The loop and call checks test the stop flag before the fuel. So a set flag returns here without
// taking fuel, and the cancel error wins whenever both conditions hold.
base::Error Interpreter::Interrupted(Store& store) {
  // The check's decrement takes spent fuel from 0 round to the maximum, which a limited
  // store never starts with; put it back so that it stays spent.
  bool spent = store.config_.fuel != 0 && store.fuel_ == UINT64_MAX;
  // This fires only when the store has a fuel limit, that is, a configured fuel that is not 0.
  // With no limit, the wrapped counter is left as it is.
  if (spent) store.fuel_ = 0;
  // A set stop flag reports the context's own error. If the context still reports no error, a
  // generic "canceled" is returned.
  if (store.stop_->load(std::memory_order_relaxed))
    return store.ctx_.Err().ok() ? base::Error::Code("canceled", "context canceled") : store.ctx_.Err().error();
  // Reached only when the stop flag was clear, so the check failed because the counter was already
  // 0.
  return base::Error::Code(kExhausted, "fuel exhausted");
}

// The store's public call path. Arguments and results share the slots at args, just as Run
// describes.
base::Status Store::Call(Function* f, uint64_t* args) { return Interpreter::Run(*this, f, args); }

namespace {

// Every trap in the loop leaves Run through this error with the kTrap code, carrying the message
// given at the trap site.
base::Error Trap(const char* what) { return base::Error::Code(kTrap, what); }

// A callee's own locals start at zero; most functions have a few.
inline void ZeroLocals(uint64_t* at, uint32_t n) {
  // Counts above 4 use memset. For 1 to 4 the switch falls through, storing from the highest slot
  // down, so n == 3 clears at[2], at[1] and at[0]. For 0 no case matches and nothing is written.
  if (n > 4) return (void)std::memset(at, 0, n * sizeof(uint64_t));
  switch (n) {
    case 4: at[3] = 0; [[fallthrough]];
    case 3: at[2] = 0; [[fallthrough]];
    case 2: at[1] = 0; [[fallthrough]];
    case 1: at[0] = 0;
  }
}

// One table entry for each opcode value from 0 to kAccBits. So every pc->op the translator emits
// must be no greater than kAccBits, or DISPATCH reads past the table.
constexpr size_t kOpCount = kAccBits + 1;
// One handler address for one opcode value, including any accumulator or immediate flag bits.
struct HandlerEntry {
  uint16_t op;
  const void* at;
};
template <size_t N>
std::array<const void*, kOpCount> HandlerTable(const void* fallback, const HandlerEntry (&entries)[N]) {
  // Slots start at the fallback, the switch, so an opcode without an entry still reaches a
  // handler. A later entry for the same op overwrites an earlier one.
  std::array<const void*, kOpCount> t;
  t.fill(fallback);
  for (const HandlerEntry& e : entries) t[e.op] = e.at;
  return t;
}

template <typename F>
F FMin(F a, F b) {
  // If either operand is NaN, adding the two yields a NaN, so NaN wins over any number.
  if (std::isnan(a) || std::isnan(b)) return a + b;
  // Both zeros compare equal, so the sign bit decides. FMin(+0, -0) finds a's sign clear and
  // returns b, which is -0.
  if (a == 0 && b == 0) return std::signbit(a) ? a : b;
  return a < b ? a : b;
}
template <typename F>
F FMax(F a, F b) {
  if (std::isnan(a) || std::isnan(b)) return a + b;
  // The mirror of FMin. FMax(-0, +0) finds a's sign set and returns b, which is +0.
  if (a == 0 && b == 0) return std::signbit(a) ? b : a;
  return a > b ? a : b;
}

// Slots hold raw bits. An f32 lives in the low 32 bits, and F32 ignores the high half.
inline float F32(uint64_t s) { return std::bit_cast<float>(static_cast<uint32_t>(s)); }
inline double F64(uint64_t s) { return std::bit_cast<double>(s); }
// Bits(float) zero-extends through uint32_t, so a stored f32 leaves the slot's high 32 bits at
// zero.
inline uint64_t Bits(float f) { return std::bit_cast<uint32_t>(f); }
inline uint64_t Bits(double d) { return std::bit_cast<uint64_t>(d); }

// Truncation with the core's range rules; lo and hi are exclusive bounds.
template <typename I, typename F>
const char* Trunc(F x, F lo, F hi, I* out) {
  // NaN fails both comparisons too, so it is tested first to give its own message.
  if (std::isnan(x)) return "invalid conversion to integer";
  // Written as a negated conjunction so that any value outside the open interval (lo, hi) reports
  // overflow. The callers pass bounds of the form described at the TRUNC handlers.
  if (!(x > lo && x < hi)) return "integer overflow";
  *out = static_cast<I>(x);
  return nullptr;
}
template <typename I, typename F>
I TruncSat(F x) {
  // Saturating truncation never traps: NaN gives 0.
  if (std::isnan(x)) return 0;
  // The clamp compares in F, where the limit may round. For int32_t the maximum 2147483647 becomes
  // 2147483648.0f in float, so every float at or above 2^31 clamps, and every float below it fits
  // the cast.
  if (x <= static_cast<F>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
  if (x >= static_cast<F>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
  return static_cast<I>(x);
}

}  // namespace

base::Status Interpreter::Run(Store& store, Function* entry, uint64_t* base) {
  if (entry->host) {
    HostCall call{store, nullptr};
    // The arguments are copied because the host writes its results from base, over them. No frame
    // or depth bookkeeping happens for a host entry.
    std::vector<uint64_t> args(base, base + entry->type.params.size());
    store.stack_top_ = base + std::max(entry->type.params.size(), entry->type.results.size());
    return entry->host(call, args.data(), base);
  }
  // Read with relaxed ordering at each loop check, each call and each JUMP whose instruction asks
  // for checks. Another thread may set the flag at any time.
  const std::atomic<bool>& stop = *store.stop_;
  uint64_t* const stack_end = store.stack_.get() + store.config_.value_stack_slots;
  const uint32_t max_depth = store.config_.max_call_depth;
  // Allocated once per store with max_depth + 1 entries. That covers the indexes up to frames_end,
  // the highest slot a call can write.
  if (!store.frames_) store.frames_.reset(new CallFrame[max_depth + 1]);
  // The callers' places: this invocation's start at its depth; fr is the innermost.
  CallFrame* const frames = store.frames_.get();
  CallFrame* const frames_end = frames + max_depth;
  // A host function re-entering through Run sets depth_ first (see the call path). The nested loop
  // then pushes frames above the outer one's. The min keeps fr_base inside the array.
  CallFrame* const fr_base = frames + std::min(store.depth_, max_depth);
  CallFrame* fr = fr_base;

  Instance* inst = entry->instance;
  const CompiledFunc* fn = entry->code;
  uint64_t* fp = base;
  // The entry's whole frame, locals plus its deepest operand height, must fit. Calls repeat this
  // check for each callee.
  if (fp + fn->max_height > stack_end) return base::Error::Code(kExhausted, "call stack exhausted");
  // Parameters come from the caller, and the remaining locals start at zero.
  std::memset(fp + fn->params, 0, (fn->locals - fn->params) * sizeof(uint64_t));
  const Instr* code = fn->code.data();
  const Instr* pc = code;
  // Set by the direct and indirect call handlers before they jump to the shared call code.
  Function* callee = nullptr;
  // The accumulator (code.h), asked for in a callee-saved register: left to itself the
  // compiler keeps it in this function's frame, where it costs what a slot costs.
#if defined(__x86_64__)
  register uint64_t acc asm("r12") = 0;
#else
  uint64_t acc = 0;
#endif
  // mem and memsize cache the current instance's memory. Without a memory, memsize is 0, so every
  // load or store fails its bound check and traps.
  uint8_t* mem = nullptr;
  uint64_t memsize = 0;
  // The cached pointer and size go stale whenever memory can move or change, or the instance
  // changes. So this runs after memory growth, after each host call, and on each call or return
  // that crosses instances.
  auto reload = [&] {
    Memory* m = inst->memory();
    mem = m ? m->data() : nullptr;
    memsize = m ? m->size() : 0;
  };
  reload();
  // The host-call path overwrites store.depth_, so every return from Run, whether normal, trap or
  // interruption, restores the value it found on entry.
  struct DepthGuard {
    Store& s;
    uint32_t d;
    ~DepthGuard() { s.depth_ = d; }
  } guard{store, store.depth_};

// Leaves Run at once. The destructor of guard still restores the depth.
#define TRAP(msg) return Trap(msg)
// Threaded dispatch: every handler ends in its own indirect jump through the table of
// handler addresses; an opcode without an entry there goes through the switch.
#define DISPATCH() goto* table[pc->op]
// Advances to the next instruction in sequence and jumps to its handler.
#define NEXT() \
  ++pc;        \
  DISPATCH()
// Only instructions whose pad is kChecks pay for the stop and fuel test. Others jump
// unconditionally. The fuel decrement is post-decrement, so running out shows as the counter being
// 0 when tested.
#define JUMP(to)                                                                          \
  if (pc->pad == kChecks && (stop.load(std::memory_order_relaxed) || store.fuel_-- == 0)) \
    return Interrupted(store);                                                            \
  pc = code + (to);                                                                       \
  DISPATCH()
// Each handler is both a switch case and a label. It can be reached from the switch fallback or
// directly through the table. HK and HF follow the same pattern, with HF placing its case at kFc +
// n.
#define H(op) case op: L_##op:
#define HK(op) case op: L_##op:
#define HF(n) case kFc + n: L_fc_##n:
// A, B and C name the frame slots given by the instruction's a, b and c fields, relative to fp.
#define A fp[pc->a]
#define B fp[pc->b]
#define C fp[pc->c]
#define UN(T, get, put) { T a = get(B); A = put; NEXT(); }
// A 64-bit operator passes an empty get, and the value is used as the raw uint64_t slot.
#define U32V(x) static_cast<uint32_t>(x)
#define S32V(x) static_cast<int32_t>(x)
#define S64V(x) static_cast<int64_t>(x)
// A binary operator on slots b and c and its form with the second operand in imm
// (BIN0); with BIN also their forms through the accumulator (code.h): L_b_ reads it for
// b, L_o_ writes it. (The translator swaps the operands of a commutative operator to
// read the accumulator for b; every form more is a handler more to compile.)
#define BIN1(label, code, T, get, x, y, out, expr) \
  case code: label: { T a = get(x), b = get(y); out = (expr); NEXT(); }
// The immediate form takes its second operand from pc->imm, read through the same get, so a 32-bit
// operator uses only imm's low 32 bits.
#define BIN0(op, T, get, expr)                            \
  BIN1(L_##op, op, T, get, B, C, A, expr)                 \
  BIN1(L_imm_##op, kImm + op, T, get, B, pc->imm, A, expr)
// Eight handlers per operator: slot or immediate second operand, with or without acc as the first
// operand and as the destination. BIN_AT must list the same eight addresses.
#define BIN(op, T, get, expr)                                        \
  BIN0(op, T, get, expr)                                             \
  BIN1(L_b_##op, op | kInB, T, get, acc, C, A, expr)                 \
  BIN1(L_o_##op, op | kOut, T, get, B, C, acc, expr)                 \
  BIN1(L_bo_##op, op | kInB | kOut, T, get, acc, C, acc, expr)       \
  BIN1(L_ib_##op, (kImm + op) | kInB, T, get, acc, pc->imm, A, expr) \
  BIN1(L_io_##op, (kImm + op) | kOut, T, get, B, pc->imm, acc, expr) \
  BIN1(L_ibo_##op, (kImm + op) | kInB | kOut, T, get, acc, pc->imm, acc, expr)
// Must match the forms BIN defines. A form listed here without a handler fails to compile. A
// handler not listed here is still reached through the switch.
#define BIN_AT(op)                                                                                 \
  {op, &&L_##op}, {op | kInB, &&L_b_##op}, {op | kOut, &&L_o_##op}, {op | kInB | kOut, &&L_bo_##op}, \
      {kImm + op, &&L_imm_##op}, {(kImm + op) | kInB, &&L_ib_##op}, {(kImm + op) | kOut, &&L_io_##op}, \
      {(kImm + op) | kInB | kOut, &&L_ibo_##op},
// Float results are narrowed back to T before Bits, so an f32 result occupies only the low 32 bits
// of the slot.
#define BIN_F(op, T, get, expr) BIN1(L_##op, op, T, get, B, C, A, Bits(static_cast<T>(expr)))
// Float operators have no immediate forms. Unlike BIN, they have forms that read acc as the second
// operand (kInC).
#define BIN_FA(op, T, get, expr)                                                           \
  BIN_F(op, T, get, expr)                                                                  \
  BIN1(L_b_##op, op | kInB, T, get, acc, C, A, Bits(static_cast<T>(expr)))                 \
  BIN1(L_c_##op, op | kInC, T, get, B, acc, A, Bits(static_cast<T>(expr)))                 \
  BIN1(L_o_##op, op | kOut, T, get, B, C, acc, Bits(static_cast<T>(expr)))                 \
  BIN1(L_bo_##op, op | kInB | kOut, T, get, acc, C, acc, Bits(static_cast<T>(expr)))       \
  BIN1(L_co_##op, op | kInC | kOut, T, get, B, acc, acc, Bits(static_cast<T>(expr)))
// Pairs with BIN_FA's six forms.
#define BIN_FA_AT(op)                                                                               \
  {op, &&L_##op}, {op | kInB, &&L_b_##op}, {op | kInC, &&L_c_##op}, {op | kOut, &&L_o_##op},     \
      {op | kInB | kOut, &&L_bo_##op}, {op | kInC | kOut, &&L_co_##op},
// Float compares produce 1 or 0 in slot a. With a NaN operand every comparison except != yields 0.
#define CMP_F(op, T, get, expr) \
  case op: L_##op: { T a = get(B), b = get(C); A = (expr) ? 1 : 0; NEXT(); }
// A compare of slots b and c (or slot b and imm) and the jump when it holds.
#define CMP_BR1(label, code, T, get, x, y, expr) \
  case code: label: { T a = get(x), b = get(y); if (expr) { JUMP(pc->a); } NEXT(); }
// Compare-and-branch forms jump to pc->a. They have no accumulator output because they produce no
// value, and the immediate forms exist only with the first operand in a slot or acc.
#define CMP_BR(op, T, get, expr)                                     \
  CMP_BR1(L_cb_##op, kCmpBr + op, T, get, B, C, expr)                \
  CMP_BR1(L_cbb_##op, (kCmpBr + op) | kInB, T, get, acc, C, expr)    \
  CMP_BR1(L_cbc_##op, (kCmpBr + op) | kInC, T, get, B, acc, expr)    \
  CMP_BR1(L_cbi_##op, kCmpBrImm + op, T, get, B, pc->imm, expr)      \
  CMP_BR1(L_cbib_##op, (kCmpBrImm + op) | kInB, T, get, acc, pc->imm, expr)
// Each integer compare gets a value form and an immediate value form, both storing 0 or 1, plus
// the five branch forms.
#define CMP_I(op, T, get, expr) \
  BIN0(op, T, get, static_cast<uint64_t>((expr) ? 1 : 0)) CMP_BR(op, T, get, expr)
#define CMP_I_AT(op)                                                                                \
  {op, &&L_##op}, {kImm + op, &&L_imm_##op}, {kCmpBr + op, &&L_cb_##op}, {(kCmpBr + op) | kInB, &&L_cbb_##op}, \
      {(kCmpBr + op) | kInC, &&L_cbc_##op}, {kCmpBrImm + op, &&L_cbi_##op},                       \
      {(kCmpBrImm + op) | kInB, &&L_cbib_##op},
// A unary operator with its accumulator forms.
#define UN1(label, code, x, out, expr) \
  case code: label: { uint64_t v = x; out = (expr); NEXT(); }
// Four forms: the operand from slot b or acc, the result to slot a or acc.
#define UNA(op, expr)                                  \
  UN1(L_##op, op, B, A, expr)                          \
  UN1(L_b_##op, op | kInB, acc, A, expr)               \
  UN1(L_o_##op, op | kOut, B, acc, expr)               \
  UN1(L_bo_##op, op | kInB | kOut, acc, acc, expr)
#define LOAD_AT(op) UNA_AT(op)
#define UNA_AT(op) {op, &&L_##op}, {op | kInB, &&L_b_##op}, {op | kOut, &&L_o_##op}, {op | kInB | kOut, &&L_bo_##op},
// The address is the operand plus imm's high 32 bits, wrapped to 32 bits, plus imm's low 32 bits
// added without wrapping. For an operand of 0xFFFFFFFF, a high half of 0 and a low half of 1, ea
// is 0x100000000, which exceeds any memsize and traps. ea stays below 2^33, so ea + sizeof(T)
// cannot wrap.
#define LOAD1(T, conv, addr, out)                                          \
  {                                                                        \
    uint64_t ea = static_cast<uint64_t>(U32V(addr + (pc->imm >> 32))) + U32V(pc->imm); \
    if (ea + sizeof(T) > memsize) TRAP("out of bounds memory access");     \
    T v;                                                                   \
    std::memcpy(&v, mem + ea, sizeof(T));                                  \
    out = conv;                                                            \
    NEXT();                                                                \
  }
// Loads can also deliver their result to acc, or take their address from it.
#define LOAD(op, T, conv)                                      \
  case op: L_##op: LOAD1(T, conv, B, A)                        \
  case op | kInB: L_b_##op: LOAD1(T, conv, acc, A)             \
  case op | kOut: L_o_##op: LOAD1(T, conv, B, acc)             \
  case op | kInB | kOut: L_bo_##op: LOAD1(T, conv, acc, acc)
// Same effective address and bound as LOAD1. The value is narrowed by the cast, so an 8-bit store
// keeps only the low byte of the slot.
#define STORE_FROM(T, addr, value)                                         \
  {                                                                        \
    uint64_t ea = static_cast<uint64_t>(U32V(addr + (pc->imm >> 32))) + U32V(pc->imm); \
    if (ea + sizeof(T) > memsize) TRAP("out of bounds memory access");     \
    T v = static_cast<T>(value);                                           \
    std::memcpy(mem + ea, &v, sizeof(T));                                  \
    NEXT();                                                                \
  }
// The third form takes the stored value from acc rather than slot c.
#define STORE(op, T)                                      \
  case op: L_##op: STORE_FROM(T, B, C)                    \
  case op | kInB: L_b_##op: STORE_FROM(T, acc, C)         \
  case op | kInC: L_c_##op: STORE_FROM(T, B, acc)
#define STORE_AT(op) {op, &&L_##op}, {op | kInB, &&L_b_##op}, {op | kInC, &&L_c_##op},
// The stored constant comes from the instruction's c field, sign-extended from 32 bits. A c of
// 0xFFFFFFFF stored as 64 bits writes all ones.
#define STORE_K(op, T)                                                                          \
  case kStoreK + op: L_k_##op: STORE_FROM(T, B, static_cast<int64_t>(static_cast<int32_t>(pc->c))) \
  case (kStoreK + op) | kInB: L_kb_##op: STORE_FROM(T, acc, static_cast<int64_t>(static_cast<int32_t>(pc->c)))
#define STORE_K_AT(op) {kStoreK + op, &&L_k_##op}, {(kStoreK + op) | kInB, &&L_kb_##op},
// The result is written to slot a only when Trunc accepts the value. Otherwise the trap message is
// Trunc's.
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
// Division has a slot form and an immediate form only, with no accumulator forms, so it is never
// entered with acc as an operand.
#define DIV(op, T, get, expr, overflow)                  \
  case op: L_##op: DIV_BODY(T, get, C, expr, overflow)   \
  case kImm + op: L_imm_##op: DIV_BODY(T, get, pc->imm, expr, overflow)

  // Every handler's address by opcode; the rest go to the switch.
  static const HandlerEntry kEntries[] = {
      {0x00, &&L_0x00}, {0x01, &&L_0x01}, {0x10, &&L_0x10}, {0x11, &&L_0x11}, {0x20, &&L_0x20},
      {0x23, &&L_0x23}, {0x24, &&L_0x24}, {0x25, &&L_0x25}, {0x26, &&L_0x26}, {0x3F, &&L_0x3F},
      {0x40, &&L_0x40}, {0x41, &&L_0x41}, {0x42, &&L_0x42}, {0x43, &&L_0x43}, {0x44, &&L_0x44},
      {0x67, &&L_0x67}, {0x68, &&L_0x68}, {0x69, &&L_0x69}, {0x79, &&L_0x79}, {0x7A, &&L_0x7A},
      {0x7B, &&L_0x7B}, {0x8B, &&L_0x8B}, {0x8C, &&L_0x8C}, {0x8D, &&L_0x8D}, {0x8E, &&L_0x8E},
      {0x8F, &&L_0x8F}, {0x90, &&L_0x90}, {0x91, &&L_0x91}, {0x98, &&L_0x98}, {0x99, &&L_0x99},
      {0x9A, &&L_0x9A}, {0x9B, &&L_0x9B}, {0x9C, &&L_0x9C}, {0x9D, &&L_0x9D}, {0x9E, &&L_0x9E},
      {0x9F, &&L_0x9F}, {0xA6, &&L_0xA6}, {0xA8, &&L_0xA8}, {0xA9, &&L_0xA9}, {0xAA, &&L_0xAA},
      {0xAB, &&L_0xAB}, {0xAE, &&L_0xAE}, {0xAF, &&L_0xAF}, {0xB0, &&L_0xB0}, {0xB1, &&L_0xB1},
      {0xB2, &&L_0xB2}, {0xB3, &&L_0xB3}, {0xB4, &&L_0xB4}, {0xB5, &&L_0xB5}, {0xB6, &&L_0xB6},
      {0xB7, &&L_0xB7}, {0xB8, &&L_0xB8}, {0xB9, &&L_0xB9}, {0xBA, &&L_0xBA}, {0xBB, &&L_0xBB},
      {0xBC, &&L_0xBC}, {0xBE, &&L_0xBE}, {0xBD, &&L_0xBD}, {0xBF, &&L_0xBF}, {0xC0, &&L_0xC0},
      {0xC1, &&L_0xC1}, {0xC2, &&L_0xC2}, {0xC3, &&L_0xC3}, {0xC4, &&L_0xC4}, {0xD1, &&L_0xD1},
      {0xD2, &&L_0xD2}, {kJump, &&L_kJump}, {kJumpIfZero, &&L_kJumpIfZero}, {kBrIfJump, &&L_kBrIfJump},
      {kBrIf, &&L_kBrIf}, {kBr, &&L_kBr}, {kBrTable, &&L_kBrTable}, {kLoopCheck, &&L_kLoopCheck},
      {kReturn, &&L_kReturn}, {kSelectI, &&L_kSelectI}, {kFc + 0, &&L_fc_0}, {kFc + 1, &&L_fc_1},
      {kFc + 2, &&L_fc_2}, {kFc + 3, &&L_fc_3}, {kFc + 4, &&L_fc_4}, {kFc + 5, &&L_fc_5}, {kFc + 6, &&L_fc_6},
      {kFc + 7, &&L_fc_7}, {kFc + 8, &&L_fc_8}, {kFc + 9, &&L_fc_9}, {kFc + 10, &&L_fc_10},
      {kFc + 11, &&L_fc_11}, {kFc + 12, &&L_fc_12}, {kFc + 13, &&L_fc_13}, {kFc + 14, &&L_fc_14},
      {kFc + 15, &&L_fc_15}, {kFc + 16, &&L_fc_16}, {kFc + 17, &&L_fc_17}, {0x6D, &&L_0x6D},
      {kImm + 0x6D, &&L_imm_0x6D}, {0x6E, &&L_0x6E}, {kImm + 0x6E, &&L_imm_0x6E}, {0x6F, &&L_0x6F},
      {kImm + 0x6F, &&L_imm_0x6F}, {0x70, &&L_0x70}, {kImm + 0x70, &&L_imm_0x70}, {0x7F, &&L_0x7F},
      {kImm + 0x7F, &&L_imm_0x7F}, {0x80, &&L_0x80}, {kImm + 0x80, &&L_imm_0x80}, {0x81, &&L_0x81},
      {kImm + 0x81, &&L_imm_0x81}, {0x82, &&L_0x82}, {kImm + 0x82, &&L_imm_0x82}, {0x5B, &&L_0x5B},
      {0x5C, &&L_0x5C}, {0x5D, &&L_0x5D}, {0x5E, &&L_0x5E}, {0x5F, &&L_0x5F}, {0x60, &&L_0x60},
      {0x61, &&L_0x61}, {0x62, &&L_0x62}, {0x63, &&L_0x63}, {0x64, &&L_0x64}, {0x65, &&L_0x65},
      {0x66, &&L_0x66}, {0x96, &&L_0x96}, {0x97, &&L_0x97}, {0xA4, &&L_0xA4}, {0xA5, &&L_0xA5},
      // The families with accumulator forms.
      CMP_I_AT(0x46) CMP_I_AT(0x47) CMP_I_AT(0x48) CMP_I_AT(0x49) CMP_I_AT(0x4A) CMP_I_AT(0x4B) CMP_I_AT(0x4C)
      CMP_I_AT(0x4D) CMP_I_AT(0x4E) CMP_I_AT(0x4F) CMP_I_AT(0x51) CMP_I_AT(0x52) CMP_I_AT(0x53) CMP_I_AT(0x54)
      CMP_I_AT(0x55) CMP_I_AT(0x56) CMP_I_AT(0x57) CMP_I_AT(0x58) CMP_I_AT(0x59) CMP_I_AT(0x5A)
      BIN_AT(0x6A) BIN_AT(0x6B) BIN_AT(0x6C) BIN_AT(0x71) BIN_AT(0x72) BIN_AT(0x73) BIN_AT(0x74) BIN_AT(0x75)
      BIN_AT(0x76) BIN_AT(0x77) BIN_AT(0x78) BIN_AT(0x7C) BIN_AT(0x7D) BIN_AT(0x7E) BIN_AT(0x83) BIN_AT(0x84)
      BIN_AT(0x85) BIN_AT(0x86) BIN_AT(0x87) BIN_AT(0x88) BIN_AT(0x89) BIN_AT(0x8A)
      BIN_FA_AT(0x92) BIN_FA_AT(0x93) BIN_FA_AT(0x94) BIN_FA_AT(0x95) BIN_FA_AT(0xA0) BIN_FA_AT(0xA1)
      BIN_FA_AT(0xA2) BIN_FA_AT(0xA3)
      UNA_AT(0x45) UNA_AT(0x50) UNA_AT(0xA7) UNA_AT(0xAC) UNA_AT(0xAD)
      LOAD_AT(0x28) LOAD_AT(0x29) LOAD_AT(0x2A) LOAD_AT(0x2B) LOAD_AT(0x2C) LOAD_AT(0x2D) LOAD_AT(0x2E) LOAD_AT(0x2F)
      LOAD_AT(0x30) LOAD_AT(0x31) LOAD_AT(0x32) LOAD_AT(0x33) LOAD_AT(0x34) LOAD_AT(0x35)
      STORE_AT(0x36) STORE_AT(0x37) STORE_AT(0x38) STORE_AT(0x39) STORE_AT(0x3A) STORE_AT(0x3B) STORE_AT(0x3C)
      STORE_AT(0x3D) STORE_AT(0x3E)
      STORE_K_AT(0x36) STORE_K_AT(0x37) STORE_K_AT(0x3A) STORE_K_AT(0x3B) STORE_K_AT(0x3C) STORE_K_AT(0x3D)
      STORE_K_AT(0x3E)
      {kJumpIfZero | kInB, &&L_acc_kJumpIfZero}, {kBrIfJump | kInB, &&L_acc_kBrIfJump}, {kReturn | kInB, &&L_acc_kReturn},
  };
  // A function-local static, so it is built once, on the first Run, from this function's own label
  // addresses. Opcodes without an entry dispatch to L_switch.
  static const std::array<const void*, kOpCount> table = HandlerTable(&&L_switch, kEntries);
  // Enters the handler of the first instruction. Control then passes from handler to handler, and
  // only return, a trap or an interruption leaves Run.
  DISPATCH();
  for (;;) {
  L_switch:
    // Reached from the table fallback, or by falling into the loop. Each case ends in a jump or a
    // return, so cases never run into one another, except where labels are stacked on purpose.
    switch (pc->op) {
      // A trap instruction, with the message "unreachable".
      H(0x00) TRAP("unreachable");
      H(0x01) NEXT();
      // An unconditional jump. Its check happens only if the translator marked it with kChecks.
      HK(kJump) JUMP(pc->a);
      // Tests only the low 32 bits of slot b. A slot holding 0x100000000 counts as zero and takes
      // the jump.
      HK(kJumpIfZero)
        if (U32V(B) == 0) { JUMP(pc->a); }
        NEXT();
      // The same test on the accumulator, for a condition the previous instruction left there.
      case kJumpIfZero | kInB: L_acc_kJumpIfZero:
        if (U32V(acc) == 0) { JUMP(pc->a); }
        NEXT();
      // The inverse test: a nonzero low half takes the jump.
      HK(kBrIfJump)
        if (U32V(B) != 0) { JUMP(pc->a); }
        NEXT();
      case kBrIfJump | kInB: L_acc_kBrIfJump:
        if (U32V(acc) != 0) { JUMP(pc->a); }
        NEXT();
      HK(kBrIf) {
        // The condition slot is imm's high 32 bits and the arity its low 32 bits. A false
        // condition falls through without moving any values.
        if (U32V(fp[pc->imm >> 32]) == 0) { NEXT(); }
        uint32_t arity = static_cast<uint32_t>(pc->imm);
        // The branch results move from slot c down to slot b, the target's height. memmove allows
        // the two ranges to overlap.
        std::memmove(fp + pc->b, fp + pc->c, arity * sizeof(uint64_t));
        JUMP(pc->a);
      }
      HK(kBr) {
        uint32_t arity = static_cast<uint32_t>(pc->imm);
        // One result is the common case and is copied directly. An arity of 0 moves nothing.
        if (arity == 1) fp[pc->b] = fp[pc->c];
        else std::memmove(fp + pc->b, fp + pc->c, arity * sizeof(uint64_t));
        JUMP(pc->a);
      }
      HK(kBrTable) {
        uint32_t i = U32V(B);
        // The table has pc->a + 1 entries starting at fn->targets[pc->imm], and the last is the
        // default. With pc->a == 3, an index of 7 is clamped to 3.
        if (i > pc->a) i = pc->a;
        const BrTarget& t = fn->targets[pc->imm + i];
        // The branch values are the arity slots just below slot b. Each target has its own height
        // and arity, so the move is computed per entry and skipped when nothing would move.
        uint64_t* src = fp + pc->b - t.arity;
        uint64_t* dst = fp + t.height;
        if (dst != src) std::memmove(dst, src, t.arity * sizeof(uint64_t));
        JUMP(t.target);
      }
      HK(kLoopCheck)
        if (stop.load(std::memory_order_relaxed) || store.fuel_-- == 0) return Interrupted(store);
        NEXT();
      case kReturn | kInB: L_acc_kReturn:
        // A single result from acc goes to fp[0], the caller's first argument slot, where the
        // caller expects the results.
        fp[0] = acc;
        goto ret;
      HK(kReturn) {
        uint32_t arity = pc->a;
        // Results move down to the frame's start, fp[0] onward. An arity of 0 writes nothing.
        if (arity == 1) fp[0] = B;
        else std::memmove(fp, fp + pc->b, arity * sizeof(uint64_t));
      }
      ret: {
        // Returning from the function this Run was entered with ends the loop. Its results are
        // already at base.
        if (fr == fr_base) return base::Ok();
        // fr->ret was saved as the instruction after the call, so this resumes with DISPATCH and
        // not NEXT.
        pc = fr->ret;
        fp = fr->fp;
        fn = fr->fn;
        code = fn->code.data();
        // A return into another instance's code must refresh inst and the cached memory.
        if (fr->inst != inst) {
          inst = fr->inst;
          reload();
        }
        --fr;
        DISPATCH();
      }
      H(0x10)
        callee = inst->funcs_[pc->a];
        goto call;
      H(0x11) {
        // The table index comes from slot imm, the table from field c and the expected type id
        // from field a.
        uint32_t i = U32V(fp[pc->imm]);
        Table* t = inst->tables_[pc->c];
        if (i >= t->elems.size()) TRAP("undefined element");
        // Table elements are Function pointers stored as 64-bit slot bits, the same form that 0xD2
        // writes.
        callee = reinterpret_cast<Function*>(t->elems[i]);
        if (!callee) TRAP("uninitialized element");
        // Callee and call site are compared by type id only. A different id traps even before any
        // argument is read.
        if (callee->type_id != pc->a) TRAP("indirect call type mismatch");
      }
      call: {
        // Every call, whether direct, indirect or host, takes one unit of fuel and honours the
        // stop flag.
        if (stop.load(std::memory_order_relaxed) || store.fuel_-- == 0) return Interrupted(store);
        uint64_t* args = fp + pc->b;
        if (callee->host) {
          // Publishes the current depth. A Run started by the host therefore puts its frames above
          // the ones in use here, and the guard later restores the value.
          store.depth_ = static_cast<uint32_t>(fr - frames);
          if (base::Status st = CallHost(store, inst, callee, args, stack_end); !st.ok()) return st;
          // Memory may have changed during the host call, so the cached pointer and size are
          // fetched again before the next instruction.
          reload();
          NEXT();
        }
        const CompiledFunc* cf = callee->code;
        // fr == frames_end means every frame slot up to max_depth is taken. The callee's full
        // frame must also fit on the value stack from its first argument.
        if (fr == frames_end || args + cf->max_height > stack_end)
          return base::Error::Code(kExhausted, "call stack exhausted");
        ++fr;
        *fr = CallFrame{pc + 1, fp, inst, fn};
        // The callee's frame starts at the caller's first argument slot, so its parameters are
        // already in place and no values move.
        fp = args;
        ZeroLocals(fp + cf->params, cf->locals - cf->params);
        fn = cf;
        code = cf->code.data();
        pc = code;
        if (callee->instance != inst) {
          inst = callee->instance;
          reload();
        }
        DISPATCH();
      }
      // Selects slot b if the low 32 bits of slot imm are nonzero, else slot c. Both operands are
      // read before the write, so a may equal b or c.
      HK(kSelectI) {
        uint64_t v = U32V(fp[pc->imm]) ? B : C;
        A = v;
        NEXT();
      }
      H(0x20) A = B; NEXT();
      // Globals hold raw bits, read or written whole, whatever their type.
      H(0x23) A = inst->globals_[pc->b]->bits; NEXT();
      H(0x24) inst->globals_[pc->a]->bits = B; NEXT();
      H(0x25) {
        Table* t = inst->tables_[pc->c];
        uint32_t i = U32V(B);
        // The index is the low 32 bits of slot b. An index equal to the table's size is already
        // out of bounds.
        if (i >= t->elems.size()) TRAP("out of bounds table access");
        A = t->elems[i];
        NEXT();
      }
      H(0x26) {
        // Here the table index is in imm, because field c carries the value stored.
        Table* t = inst->tables_[pc->imm];
        uint32_t i = U32V(B);
        if (i >= t->elems.size()) TRAP("out of bounds table access");
        t->elems[i] = C;
        NEXT();
      }
      // Each load names the in-memory type and how it widens. Signed narrow loads to 32 bits
      // sign-extend and then keep only 32 bits, so byte 0x80 becomes 0xFFFFFF80 in the slot. The
      // 64-bit forms sign-extend to all 64 bits.
      LOAD(0x28, uint32_t, v)
      LOAD(0x29, uint64_t, v)
      LOAD(0x2A, uint32_t, v)
      LOAD(0x2B, uint64_t, v)
      LOAD(0x2C, int8_t, static_cast<uint32_t>(static_cast<int32_t>(v)))
      LOAD(0x2D, uint8_t, v)
      LOAD(0x2E, int16_t, static_cast<uint32_t>(static_cast<int32_t>(v)))
      LOAD(0x2F, uint16_t, v)
      LOAD(0x30, int8_t, static_cast<uint64_t>(static_cast<int64_t>(v)))
      LOAD(0x31, uint8_t, v)
      LOAD(0x32, int16_t, static_cast<uint64_t>(static_cast<int64_t>(v)))
      LOAD(0x33, uint16_t, v)
      LOAD(0x34, int32_t, static_cast<uint64_t>(static_cast<int64_t>(v)))
      LOAD(0x35, uint32_t, v)
      STORE(0x36, uint32_t)
      STORE(0x37, uint64_t)
      STORE(0x38, uint32_t)
      STORE(0x39, uint64_t)
      STORE(0x3A, uint8_t)
      STORE(0x3B, uint16_t)
      STORE(0x3C, uint8_t)
      STORE(0x3D, uint16_t)
      STORE(0x3E, uint32_t)
      STORE_K(0x36, uint32_t)
      STORE_K(0x37, uint64_t)
      STORE_K(0x3A, uint8_t)
      STORE_K(0x3B, uint16_t)
      STORE_K(0x3C, uint8_t)
      STORE_K(0x3D, uint16_t)
      STORE_K(0x3E, uint32_t)
      H(0x3F) A = inst->memory()->pages(); NEXT();
      // The page count comes from the low 32 bits of slot a, and the old size is returned in the
      // same slot.
      H(0x40) {
        int32_t old = inst->memory()->Grow(U32V(A));
        // The result is kept as 32 bits, so a negative return from Grow, such as -1, reads back as
        // 0xFFFFFFFF.
        A = static_cast<uint32_t>(old);
        // Growing can move the memory and always changes its size, so the cache must be refreshed
        // before the next access.
        reload();
        NEXT();
      }
      // All four constant kinds copy imm's bits as they are. A 32-bit constant relies on the
      // translator having placed it in the low half.
      H(0x41) H(0x42) H(0x43) H(0x44) A = pc->imm; NEXT();
      // Tests the low 32 bits only, and works with acc forms like any unary operator.
      UNA(0x45, U32V(v) == 0)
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
      UNA(0x50, v == 0)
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
      H(0x67) UN(uint32_t, U32V, static_cast<uint32_t>(std::countl_zero(a)))
      H(0x68) UN(uint32_t, U32V, static_cast<uint32_t>(std::countr_zero(a)))
      H(0x69) UN(uint32_t, U32V, static_cast<uint32_t>(std::popcount(a)))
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
      H(0x79) UN(uint64_t, , static_cast<uint64_t>(std::countl_zero(a)))
      H(0x7A) UN(uint64_t, , static_cast<uint64_t>(std::countr_zero(a)))
      H(0x7B) UN(uint64_t, , static_cast<uint64_t>(std::popcount(a)))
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
      H(0x8B) A = U32V(B) & 0x7FFFFFFFu; NEXT();
      // Sign operations on f32 work on the bits, so a NaN keeps its payload and only the sign bit
      // changes.
      H(0x8C) A = U32V(B) ^ 0x80000000u; NEXT();
      // A NaN is answered with a + a rather than the library result. Ordinary values round as
      // ceil, floor or trunc do.
      H(0x8D) UN(float, F32, Bits(std::isnan(a) ? a + a : std::ceil(a)))
      H(0x8E) UN(float, F32, Bits(std::isnan(a) ? a + a : std::floor(a)))
      H(0x8F) UN(float, F32, Bits(std::isnan(a) ? a + a : std::trunc(a)))
      H(0x90) UN(float, F32, Bits(std::isnan(a) ? a + a : std::nearbyint(a)))
      H(0x91) UN(float, F32, Bits(std::sqrt(a)))
      BIN_FA(0x92, float, F32, a + b)
      BIN_FA(0x93, float, F32, a - b)
      BIN_FA(0x94, float, F32, a * b)
      BIN_FA(0x95, float, F32, a / b)
      BIN_F(0x96, float, F32, FMin(a, b))
      BIN_F(0x97, float, F32, FMax(a, b))
      H(0x98) A = (U32V(B) & 0x7FFFFFFFu) | (U32V(C) & 0x80000000u); NEXT();
      // f64 abs clears bit 63 and neg flips it, leaving every other bit unchanged.
      H(0x99) A = B & 0x7FFFFFFFFFFFFFFFull; NEXT();
      H(0x9A) A = B ^ 0x8000000000000000ull; NEXT();
      // Same rules as the f32 forms above. nearbyint rounds in the current mode, so under the
      // default mode 2.5 gives 2.0.
      H(0x9B) UN(double, F64, Bits(std::isnan(a) ? a + a : std::ceil(a)))
      H(0x9C) UN(double, F64, Bits(std::isnan(a) ? a + a : std::floor(a)))
      H(0x9D) UN(double, F64, Bits(std::isnan(a) ? a + a : std::trunc(a)))
      H(0x9E) UN(double, F64, Bits(std::isnan(a) ? a + a : std::nearbyint(a)))
      H(0x9F) UN(double, F64, Bits(std::sqrt(a)))
      BIN_FA(0xA0, double, F64, a + b)
      BIN_FA(0xA1, double, F64, a - b)
      BIN_FA(0xA2, double, F64, a * b)
      BIN_FA(0xA3, double, F64, a / b)
      BIN_F(0xA4, double, F64, FMin(a, b))
      BIN_F(0xA5, double, F64, FMax(a, b))
      H(0xA6) A = (B & 0x7FFFFFFFFFFFFFFFull) | (C & 0x8000000000000000ull); NEXT();
      // Keeps the low 32 bits of the 64-bit slot, in either the slot or the accumulator.
      UNA(0xA7, U32V(v))
      H(0xA8) TRUNC(int32_t, float, F32, -2147483904.0f, 2147483648.0f, static_cast<uint32_t>(r))
      H(0xA9) TRUNC(uint32_t, float, F32, -1.0f, 4294967296.0f, r)
      H(0xAA) TRUNC(int32_t, double, F64, -2147483649.0, 2147483648.0, static_cast<uint32_t>(r))
      H(0xAB) TRUNC(uint32_t, double, F64, -1.0, 4294967296.0, r)
      UNA(0xAC, static_cast<uint64_t>(static_cast<int64_t>(S32V(v))))
      UNA(0xAD, U32V(v))
      H(0xAE) TRUNC(int64_t, float, F32, -9223373136366403584.0f, 9223372036854775808.0f, static_cast<uint64_t>(r))
      H(0xAF) TRUNC(uint64_t, float, F32, -1.0f, 18446744073709551616.0f, r)
      H(0xB0) TRUNC(int64_t, double, F64, -9223372036854777856.0, 9223372036854775808.0, static_cast<uint64_t>(r))
      H(0xB1) TRUNC(uint64_t, double, F64, -1.0, 18446744073709551616.0, r)
      H(0xB2) A = Bits(static_cast<float>(S32V(B))); NEXT();
      H(0xB3) A = Bits(static_cast<float>(U32V(B))); NEXT();
      H(0xB4) A = Bits(static_cast<float>(S64V(B))); NEXT();
      H(0xB5) A = Bits(static_cast<float>(B)); NEXT();
      // f64 to f32 narrows the value. The next group widens integers, and f32 to f64, the same
      // way.
      H(0xB6) A = Bits(static_cast<float>(F64(B))); NEXT();
      H(0xB7) A = Bits(static_cast<double>(S32V(B))); NEXT();
      H(0xB8) A = Bits(static_cast<double>(U32V(B))); NEXT();
      H(0xB9) A = Bits(static_cast<double>(S64V(B))); NEXT();
      H(0xBA) A = Bits(static_cast<double>(B)); NEXT();
      H(0xBB) A = Bits(static_cast<double>(F32(B))); NEXT();
      // Reinterpretations move bits only. To a 32-bit type the high half is cleared, and to a
      // 64-bit type the slot is copied as it is.
      H(0xBC) H(0xBE) A = U32V(B); NEXT();
      H(0xBD) H(0xBF) A = B; NEXT();
      // In-place sign extension from 8 or 16 bits. The 32-bit results keep their upper half at
      // zero.
      H(0xC0) A = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(B))); NEXT();
      H(0xC1) A = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(B))); NEXT();
      H(0xC2) A = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(B))); NEXT();
      H(0xC3) A = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int16_t>(B))); NEXT();
      H(0xC4) A = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(B))); NEXT();
      // A null reference is a slot of all zeros.
      H(0xD1) A = B == 0; NEXT();
      // A function reference is the Function pointer's value, the same bits that indirect calls
      // read back from a table.
      H(0xD2) A = reinterpret_cast<uint64_t>(inst->funcs_[pc->b]); NEXT();
      // Saturating truncations use TruncSat and never trap. Signed results pass through the
      // matching unsigned type, so the 32-bit ones leave the slot's high half clear.
      HF(0) A = static_cast<uint32_t>(TruncSat<int32_t>(F32(B))); NEXT();
      HF(1) A = TruncSat<uint32_t>(F32(B)); NEXT();
      HF(2) A = static_cast<uint32_t>(TruncSat<int32_t>(F64(B))); NEXT();
      HF(3) A = TruncSat<uint32_t>(F64(B)); NEXT();
      HF(4) A = static_cast<uint64_t>(TruncSat<int64_t>(F32(B))); NEXT();
      HF(5) A = TruncSat<uint64_t>(F32(B)); NEXT();
      HF(6) A = static_cast<uint64_t>(TruncSat<int64_t>(F64(B))); NEXT();
      HF(7) A = TruncSat<uint64_t>(F64(B)); NEXT();
      HF(8) {  // memory.init
        // The three operands sit in consecutive slots from b, in order destination, source and
        // count. Each is taken as 32 bits and added in 64 bits, so no sum can wrap.
        const uint64_t* s3 = fp + pc->b;
        uint64_t n = U32V(s3[2]), s = U32V(s3[1]), d = U32V(s3[0]);
        const std::string& bytes = inst->module_->datas[pc->a].bytes;
        // A dropped segment counts as empty, so only a zero count with a source offset of 0
        // succeeds.
        uint64_t len = inst->data_dropped_[pc->a] ? 0 : bytes.size();
        if (s + n > len || d + n > memsize) TRAP("out of bounds memory access");
        // With n == 0 nothing is copied, since mem may be null for a memory of size 0.
        if (n) std::memcpy(mem + d, bytes.data() + s, n);
        NEXT();
      }
      // Marks the segment dropped. From then on memory.init sees it as length 0.
      HF(9) inst->data_dropped_[pc->a] = true; NEXT();
      HF(10) {  // memory.copy
        const uint64_t* s3 = fp + pc->b;
        uint64_t n = U32V(s3[2]), s = U32V(s3[1]), d = U32V(s3[0]);
        // memmove because source and destination lie in the same memory and may overlap.
        if (s + n > memsize || d + n > memsize) TRAP("out of bounds memory access");
        if (n) std::memmove(mem + d, mem + s, n);
        NEXT();
      }
      HF(11) {  // memory.fill
        const uint64_t* s3 = fp + pc->b;
        // Only the low byte of the value is written. A value of 0x1FF fills with 0xFF.
        uint64_t n = U32V(s3[2]), v = U32V(s3[1]), d = U32V(s3[0]);
        if (d + n > memsize) TRAP("out of bounds memory access");
        if (n) std::memset(mem + d, static_cast<int>(v & 0xFF), n);
        NEXT();
      }
      HF(12) {  // table.init
        const uint64_t* s3 = fp + pc->b;
        uint64_t n = U32V(s3[2]), s = U32V(s3[1]), d = U32V(s3[0]);
        const std::vector<uint64_t>& seg = inst->elems_[pc->a];
        Table* t = inst->tables_[pc->c];
        // Bounds are checked against the instance's copy of the segment, which HF(13) empties.
        if (s + n > seg.size() || d + n > t->elems.size()) TRAP("out of bounds table access");
        std::copy(seg.begin() + static_cast<ptrdiff_t>(s), seg.begin() + static_cast<ptrdiff_t>(s + n),
                  t->elems.begin() + static_cast<ptrdiff_t>(d));
        NEXT();
      }
      // Dropping empties the segment and releases its storage, so a later table.init with n > 0
      // traps.
      HF(13) inst->elems_[pc->a].clear(); inst->elems_[pc->a].shrink_to_fit(); NEXT();
      HF(14) {  // table.copy
        const uint64_t* s3 = fp + pc->b;
        uint64_t n = U32V(s3[2]), s = U32V(s3[1]), d = U32V(s3[0]);
        Table* dst = inst->tables_[pc->a];
        Table* src = inst->tables_[pc->c];
        if (s + n > src->elems.size() || d + n > dst->elems.size()) TRAP("out of bounds table access");
        // memmove because source and destination may be the same table with overlapping ranges.
        if (n) std::memmove(dst->elems.data() + d, src->elems.data() + s, n * sizeof(uint64_t));
        NEXT();
      }
      HF(15) {  // table.grow: init at b, count after it; the old size at b
        uint64_t* s2 = fp + pc->b;
        uint32_t n = U32V(s2[1]);
        // The table's Grow takes the count and the init value, and its result is kept as 32 bits
        // in slot b.
        s2[0] = static_cast<uint32_t>(inst->tables_[pc->a]->Grow(n, s2[0]));
        NEXT();
      }
      // Writes the table's current size to slot b.
      HF(16) fp[pc->b] = inst->tables_[pc->a]->size(); NEXT();
      HF(17) {  // table.fill
        const uint64_t* s3 = fp + pc->b;
        // The fill value is the whole 64-bit slot, since table elements are stored as full slot
        // bits.
        uint64_t n = U32V(s3[2]), v = s3[1], d = U32V(s3[0]);
        Table* t = inst->tables_[pc->a];
        if (d + n > t->elems.size()) TRAP("out of bounds table access");
        std::fill(t->elems.begin() + static_cast<ptrdiff_t>(d), t->elems.begin() + static_cast<ptrdiff_t>(d + n), v);
        NEXT();
      }
      default:
        // Reached only for an opcode that has no case here, which the translator must never emit.
        return base::Error("internal error: unknown instruction " + std::to_string(pc->op));
    }
  }
}

}  // namespace tarvel::wasm
