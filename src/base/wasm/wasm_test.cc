// The interpreter through its public interface, with modules written in the text format
// and assembled by wabt's wat2wasm.
#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/wasm/module.h"
#include "base/wasm/runtime.h"
#include "base/wasm/wasi.h"

namespace tarvel::wasm {
namespace {

using base::Context;
using namespace std::string_literals;

// Writes the text into a fresh directory under /tmp, assembles it with wat2wasm and reads the
// binary back. The --no-check flag lets text through that does not validate, so the interpreter's
// own validator is what refuses it. If assembly fails, the output file is absent and the result is
// an empty string with the failure recorded. The directory is removed either way.
std::string Wat(const std::string& text) {
  char dir[] = "/tmp/wasm-test-XXXXXX";
  EXPECT_NE(mkdtemp(dir), nullptr);
  std::string in = std::string(dir) + "/m.wat", out = std::string(dir) + "/m.wasm";
  std::ofstream(in) << text;
  std::string cmd = "wat2wasm --enable-all --no-check '" + in + "' -o '" + out + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << text;
  std::ifstream f(out, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  std::filesystem::remove_all(dir);
  return ss.str();
}

// Records a compile error as a test failure and returns nullptr, so callers check for null before
// using the module.
ModulePtr MustCompile(const std::string& wat) {
  auto m = Compile(Wat(wat));
  EXPECT_TRUE(m.ok()) << m.error().message();
  return m.ok() ? *m : nullptr;
}

TEST(WasmDecode, ErrorsNameTheFault) {
  struct Case {
    std::string bytes;
    std::string code;
    std::string message;
  };
  // The magic and version 1 that the cases after the first three build on.
  const std::string header = "\0asm\1\0\0\0"s;
  const Case cases[] = {
      {"", kMalformed, "magic header not detected"},
      {"\0asm"s, kMalformed, "unknown binary version"},
      {"\0asm\2\0\0\0"s, kMalformed, "unknown binary version"},
      {header + "\x0d\x00"s, kMalformed, "section 13: malformed section id"},
      {header + "\x01\x05\x01\x60\x00\x00"s, kMalformed, "section 1: unexpected end of section or function"},
      {header + "\x01\x04\x01\x60\x00\x00\x01\x04\x01\x60\x00\x00"s, kMalformed,
       "section 1: unexpected content after last section"},
      // A type section claiming 2^32-1 entries in five bytes.
      {header + "\x01\x05\xff\xff\xff\xff\x0f"s, kMalformed, "section 1: length out of bounds"},
      {header + "\x01\x01\x00\x03\x02\x01\x05"s, kInvalid, "section 3: unknown type 5"},
      {header + "\x05\x05\x01\x00\x81\x80\x04"s, kInvalid, "section 5: memory size must be at most 65536"},
  };
  // Each case must fail with the given code and exactly the given message, so any change in the
  // decoder's wording shows up here.
  for (const Case& c : cases) {
    auto r = Compile(c.bytes);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().code(), c.code) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // wat2wasm accepts this only because of --no-check. A function typed to return i32 that leaves
  // an i64 must then be refused by validation, naming the code section and the function.
  auto bad = Compile(Wat(R"((module (func (result i32) (i64.const 1))))"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code(), kInvalid);
  EXPECT_EQ(bad.error().message(), "section 10: function 0: type mismatch");
}

TEST(WasmRun, ExportsComputeAndTrap) {
  ModulePtr m = MustCompile(R"((module
    (func $fib (export "fib") (param i32) (result i32)
      (if (result i32) (i32.lt_u (local.get 0) (i32.const 2))
        (then (local.get 0))
        (else (i32.add (call $fib (i32.sub (local.get 0) (i32.const 1)))
                       (call $fib (i32.sub (local.get 0) (i32.const 2)))))))
    (func (export "div") (param i32 i32) (result i32) (i32.div_s (local.get 0) (local.get 1)))
    (func (export "swap") (param i64 f64) (result f64 i64) (local.get 1) (local.get 0))))");
  // A store on the background context, which neither a cancel nor a deadline ever ends.
  Store store(Context::Background());
  // An empty linker suffices, since the module imports nothing.
  auto inst = store.Instantiate(m, Linker());
  ASSERT_TRUE(inst.ok()) << inst.error().message();
  // fib recurses down both branches, and fib(20) = 6765.
  auto fib = store.Invoke((*inst)->Func("fib"), std::vector<Value>{Value::I32(20)});
  ASSERT_TRUE(fib.ok()) << fib.error().message();
  EXPECT_EQ((*fib)[0].i32(), 6765u);
  // Both results come back in declaration order, which here is the arguments swapped.
  auto swap = store.Invoke((*inst)->Func("swap"), std::vector<Value>{Value::I64(7), Value::F64(2.5)});
  ASSERT_TRUE(swap.ok());
  EXPECT_EQ((*swap)[0].f64(), 2.5);
  EXPECT_EQ((*swap)[1].i64(), 7u);
  // A trap is an error with code kTrap and the core's own wording.
  auto div = store.Invoke((*inst)->Func("div"), std::vector<Value>{Value::I32(1), Value::I32(0)});
  ASSERT_FALSE(div.ok());
  EXPECT_EQ(div.error().code(), kTrap);
  EXPECT_EQ(div.error().message(), "integer divide by zero");
  // Invoke refuses one argument for two parameters without running the function.
  auto wrong = store.Invoke((*inst)->Func("div"), std::vector<Value>{Value::I32(1)});
  EXPECT_FALSE(wrong.ok());
}

// The translator folds operands into their consumers; these are the shapes where a
// careless fold changes the result.
TEST(WasmRun, FoldedOperandsKeepTheirMeaning) {
  ModulePtr m = MustCompile(R"((module
    (memory 1)
    (data (i32.const 0) "\2a\07")
    ;; the address wraps in 32 bits before the offset is added
    (func (export "wrap") (param i32) (result i32) (i32.load8_u offset=1 (i32.add (local.get 0) (i32.const 1))))
    (func (export "far") (param i32) (result i32) (i32.load8_u offset=0xFFFFFFFF (i32.add (local.get 0) (i32.const 1))))
    (func (export "store") (param i32) (result i32)
      (i32.store8 offset=1 (i32.add (local.get 0) (i32.const 1)) (local.get 0))
      (i32.load8_u (i32.const 1)))
    ;; a branch brings its own value to where the block's result is set
    (func (export "block") (param i32) (result i32) (local i32)
      (local.set 1 (block (result i32) (drop (br_if 0 (i32.const 7) (local.get 0))) (i32.const 9)))
      (local.get 1))
    ;; the first operand was read before the tee changed the local
    (func (export "tee") (param i32) (result i32) (i32.sub (local.get 0) (local.tee 0 (i32.const 5))))
    ;; the slot of a dropped local.get is written again before the add reads it
    (func (export "dropped") (param i32) (result i32)
      (drop (local.get 0))
      (i32.add (i32.const 3) (i32.load8_u (i32.const 0))))
    (func (export "if") (param i32) (result i32)
      (if (result i32) (i32.lt_s (local.get 0) (i32.const 0)) (then (i32.const -1))
        (else (if (result i32) (i32.eqz (local.get 0)) (then (i32.const 0)) (else (i32.const 1))))))
    (func (export "ifu64") (param i32) (result i32)
      (if (result i32) (i64.ge_u (i64.extend_i32_s (local.get 0)) (i64.const 10)) (then (i32.const 1)) (else (i32.const 0))))
    (func (export "sum") (param i32) (result i32) (local i32 i32)
      (loop
        (local.set 1 (i32.add (local.get 1) (local.get 2)))
        (br_if 0 (i32.le_u (local.tee 2 (i32.add (local.get 2) (i32.const 1))) (local.get 0))))
      (local.get 1))
    (func (export "select") (param i32) (result i32) (local i32)
      (local.set 1 (i32.const 3))
      (select (local.get 1) (local.get 0) (i32.and (local.get 0) (i32.const 1))))))");
  Store store(Context::Background());
  auto inst = store.Instantiate(m, Linker());
  ASSERT_TRUE(inst.ok()) << inst.error().message();
  // want is compared with the i32 result unless trap is set; in that case the call must fail with
  // the bounds message.
  struct Case {
    const char* func;
    uint32_t arg;
    uint32_t want;  // or a trap when trap is set
    bool trap = false;
  };
  // wrap(0xFFFFFFFF) adds to 0 in 32 bits, and offset 1 then reads address 1. wrap(0xFFFFFFFE)
  // adds to 0xFFFFFFFF, so with the offset the effective address is 0x100000000, out of bounds;
  // far(0) is 1 + 0xFFFFFFFF, the same. store(0xFFFFFFFF) writes the low byte 0xFF at 0 + 1.
  // tee(10) is 10 - 5. if(0xFFFFFFFB) is -5, hence -1. ifu64(0xFFFFFFFF) sign-extends to 2^64 - 1,
  // which is at least 10. sum(10) is 0 + 1 + ... + 10 = 55. select(5) picks local 1, which is 3,
  // since 5 is odd.
  const Case cases[] = {
      {"wrap", 0xFFFFFFFF, 0x07},  {"wrap", 0xFFFFFFFE, 0, true}, {"far", 0, 0, true}, {"store", 0xFFFFFFFF, 0xFF},
      {"block", 1, 7},             {"block", 0, 9},            {"tee", 10, 5},       {"if", 0xFFFFFFFB, 0xFFFFFFFF},
      {"if", 0, 0},                {"if", 4, 1},               {"ifu64", 9, 0},      {"ifu64", 0xFFFFFFFF, 1},
      {"sum", 10, 55},             {"sum", 0, 0},              {"select", 5, 3},     {"select", 4, 4},
      {"dropped", 100, 0x2d},
  };
  // The cases run in order on one instance, so memory changes carry over. The first wrap case
  // reads address 1 before "store" overwrites it with 0xFF; moving that case later would change
  // its answer.
  for (const Case& c : cases) {
    auto r = store.Invoke((*inst)->Func(c.func), std::vector<Value>{Value::I32(c.arg)});
    if (c.trap) {
      ASSERT_FALSE(r.ok()) << c.func;
      EXPECT_EQ(r.error().message(), "out of bounds memory access");
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.func << ": " << r.error().message();
    EXPECT_EQ((*r)[0].i32(), c.want) << c.func << "(" << c.arg << ")";
  }
}

// The translator passes a value from its producer to its consumer in a register when
// nothing between them touches it; these are the shapes where passing it wrongly (across
// a call, a branch target, the wrong operand) changes the result.
TEST(WasmRun, ValuesPassedInARegisterKeepTheirMeaning) {
  ModulePtr m = MustCompile(R"((module
    (memory 1)
    (func $chain (param i32) (result i32) (i32.mul (i32.xor (local.get 0) (i32.const 5)) (i32.const 7)))
    ;; a load between the producer and the consumer; the operands of a sub keep their order
    (func (export "sub") (param i32) (result i32)
      (i32.store8 (i32.const 9) (local.get 0))
      (i32.sub (i32.mul (local.get 0) (i32.const 3)) (i32.load8_u (i32.const 9))))
    (func (export "rsub") (param i32) (result i32)
      (i32.store8 (i32.const 9) (local.get 0))
      (i32.sub (i32.load8_u (i32.const 9)) (i32.mul (local.get 0) (i32.const 3))))
    ;; the callee runs chains of its own between the producer and the consumer
    (func (export "call") (param i32) (result i32)
      (i32.sub (i32.mul (local.get 0) (i32.const 3)) (call $chain (local.get 0))))
    ;; a block's end, where a branch lands with its own value, lies between them
    (func (export "branch") (param i32) (result i32)
      (i32.sub (i32.mul (local.get 0) (i32.const 3))
        (block (result i32) (drop (br_if 0 (i32.add (local.get 0) (i32.const 5)) (i32.and (local.get 0) (i32.const 1))))
          (i32.const 7))))
    ;; an address and a stored value computed in chains
    (func (export "mem") (param i32) (result i32)
      (i32.store offset=4 (i32.add (i32.and (local.get 0) (i32.const 0xFF0)) (i32.const 8))
        (i32.xor (i32.mul (local.get 0) (i32.const 3)) (i32.const 0xFF)))
      (i32.load offset=12 (i32.and (local.get 0) (i32.const 0xFF0))))
    ;; a compare of a chained value in a loop's branch, an eqz in an if, a chained return
    (func (export "loop") (param i32) (result i32) (local i32)
      (loop
        (local.set 1 (i32.add (local.get 1) (i32.const 1)))
        (br_if 0 (i32.gt_u (local.get 0) (i32.mul (local.get 1) (local.get 1)))))
      (if (i32.eqz (i32.and (local.get 1) (i32.const 1))) (then (return (i32.add (i32.mul (local.get 1) (i32.const 100)) (i32.const 1)))))
      (i32.mul (local.get 1) (i32.const 100)))
    ;; floats and 64-bit values through conversions
    (func (export "f64") (param i32) (result i32)
      (f64.store (i32.const 16) (f64.const 0.25))
      (i32.trunc_f64_s (f64.sub (f64.mul (f64.convert_i32_s (local.get 0)) (f64.const 1.5)) (f64.load (i32.const 16)))))
    (func (export "i64") (param i32) (result i32)
      (i32.wrap_i64 (i64.shr_u (i64.mul (i64.extend_i32_u (local.get 0)) (i64.const 0x100000001)) (i64.const 16))))
    ;; a select and a tee over chained values
    (func (export "select") (param i32) (result i32)
      (select (i32.mul (local.get 0) (i32.const 3)) (i32.add (local.get 0) (i32.const 1)) (i32.and (local.get 0) (i32.const 2))))
    (func (export "tee") (param i32) (result i32) (local i32)
      (i32.sub (local.tee 1 (i32.mul (local.get 0) (i32.const 3))) (i32.shl (local.get 1) (i32.const 1))))))");
  Store store(Context::Background());
  auto inst = store.Instantiate(m, Linker());
  ASSERT_TRUE(inst.ok()) << inst.error().message();
  struct Case {
    const char* func;
    uint32_t (*want)(uint32_t);
  };
  // Each want is the same computation in C++ on uint32_t, so wrapping and unsigned subtraction
  // match the guest's i32 arithmetic. For example, rsub(1000) is 232 - 3000 modulo 2^32.
  const Case cases[] = {
      {"sub", [](uint32_t x) { return x * 3 - (x & 0xFF); }},
      {"rsub", [](uint32_t x) { return (x & 0xFF) - x * 3; }},
      {"call", [](uint32_t x) { return x * 3 - (x ^ 5) * 7; }},
      {"branch", [](uint32_t x) { return x * 3 - ((x & 1) ? x + 5 : 7); }},
      {"mem", [](uint32_t x) { return (x * 3) ^ 0xFF; }},
      {"loop", [](uint32_t x) {
         // The loop counts i up to the first square that is not below x. x = 17 stops at 5 (25 >=
         // 17), which is odd, giving 500; x = 6 stops at 3, giving 300; x = 2 stops at 2, which is
         // even, giving 201.
         uint32_t i = 0;
         do ++i; while (x > i * i);
         return i % 2 == 0 ? i * 100 + 1 : i * 100;
       }},
      {"f64", [](uint32_t x) { return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int32_t>(x) * 1.5 - 0.25)); }},
      {"i64", [](uint32_t x) { return static_cast<uint32_t>((static_cast<uint64_t>(x) * 0x100000001ull) >> 16); }},
      {"select", [](uint32_t x) { return (x & 2) ? x * 3 : x + 1; }},
      {"tee", [](uint32_t x) { return x * 3 - (x * 3 << 1); }},
  };
  // For f64, 6 gives 6 * 1.5 - 0.25 = 8.75, truncated to 8. For i64, 1 gives 0x100000001 >> 16,
  // whose low 32 bits are 0x10000. In mem, the store lands at base + 8 + 4 and the load at base +
  // 12, the same address.
  for (const Case& c : cases) {
    // Six inputs per case, from zero to a value wider than 16 bits, covering small, odd, even and
    // large values.
    for (uint32_t x : {0u, 1u, 6u, 17u, 1000u, 0x12345u}) {
      auto r = store.Invoke((*inst)->Func(c.func), std::vector<Value>{Value::I32(x)});
      ASSERT_TRUE(r.ok()) << c.func << ": " << r.error().message();
      EXPECT_EQ((*r)[0].i32(), c.want(x)) << c.func << "(" << x << ")";
    }
  }
}

TEST(WasmRun, DeepRecursionIsExhaustionNotACrash) {
  // Without a base case, each call's pending i64.add keeps its frame alive, so only the call-depth
  // limit ends the recursion.
  ModulePtr m = MustCompile(R"((module
    (func $down (export "down") (param i64) (result i64)
      (i64.add (i64.const 1) (call $down (local.get 0))))))");
  Store store(Context::Background());
  auto inst = store.Instantiate(m, Linker());
  ASSERT_TRUE(inst.ok());
  auto r = store.Invoke((*inst)->Func("down"), std::vector<Value>{Value::I64(0)});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), kExhausted);
  EXPECT_EQ(r.error().message(), "call stack exhausted");
  // The store stays usable afterwards.
  auto again = store.Invoke((*inst)->Func("down"), std::vector<Value>{Value::I64(0)});
  // The same exhaustion, rather than some other error, shows that the depth count went back to
  // zero after the first attempt.
  EXPECT_EQ(again.error().code(), kExhausted);
}

TEST(WasmRun, ImportsResolveByModuleAndName) {
  ModulePtr m = MustCompile(R"((module
    (import "tarvel" "call" (func $call (param i32 i32) (result i32)))
    (func (export "run") (result i32) (call $call (i32.const 3) (i32.const 4)))))");
  Store store(Context::Background());
  // An empty linker leaves the import unresolved, and the message names it as module.name.
  auto missing = store.Instantiate(m, Linker());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), kLink);
  EXPECT_EQ(missing.error().message(), "unknown import: tarvel.call");

  Linker wrong;
  Extern e;
  // The body is nullptr. This function is only matched against and never called, since its type
  // lacks the second parameter.
  e.func = store.NewHostFunction(FuncType{{ValType::kI32}, {ValType::kI32}}, nullptr);
  wrong.Define("tarvel", "call", e);
  auto mismatch = store.Instantiate(m, wrong);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().message(), "incompatible import type: tarvel.call");

  Linker linker;
  e.func = store.NewHostFunction(FuncType{{ValType::kI32, ValType::kI32}, {ValType::kI32}},
                                 [](HostCall& c, const uint64_t* args, uint64_t* results) {
                                   EXPECT_NE(c.caller, nullptr);
                                   // The arguments are raw slots, so the two i32 values are read
                                   // directly: 3 * 10 + 4 = 34.
                                   results[0] = args[0] * 10 + args[1];
                                   return base::Ok();
                                 });
  linker.Define("tarvel", "call", e);
  auto inst = store.Instantiate(m, linker);
  ASSERT_TRUE(inst.ok()) << inst.error().message();
  auto r = store.Invoke((*inst)->Func("run"), {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)[0].i32(), 34u);
}

// A host function that invokes code again: the nested invocation's calls go on above its
// caller's, which returns through its own frames afterwards; the depth limit counts both.
TEST(WasmRun, AHostFunctionMayInvokeCodeAgain) {
  ModulePtr m = MustCompile(R"((module
    (import "env" "again" (func $again (param i32) (result i32)))
    (func $f (export "f") (param i32) (result i32)
      (if (result i32) (i32.eqz (local.get 0)) (then (i32.const 1)) (else (call $g (local.get 0)))))
    (func $g (param i32) (result i32)
      (i32.add (i32.mul (call $again (i32.sub (local.get 0) (i32.const 1))) (i32.const 2)) (local.get 0)))))");
  StoreConfig config;
  // A limit of 64 frames counts the frames of every nested invocation together.
  config.max_call_depth = 64;
  Store store(Context::Background(), config);
  Instance* instance = nullptr;
  Linker linker;
  Extern e;
  e.func = store.NewHostFunction(FuncType{{ValType::kI32}, {ValType::kI32}},
                                 [&](HostCall& c, const uint64_t* args, uint64_t* results) -> base::Status {
                                   // Re-enters the store from inside a host call. instance is
                                   // filled in below, before any invocation runs.
                                   auto r = c.store.Invoke(instance->Func("f"), std::vector<Value>{Value::I32(static_cast<uint32_t>(args[0]))});
                                   if (!r.ok()) return std::move(r).error();
                                   results[0] = (*r)[0].i32();
                                   return base::Ok();
                                 });
  linker.Define("env", "again", e);
  auto inst = store.Instantiate(m, linker);
  ASSERT_TRUE(inst.ok()) << inst.error().message();
  // Set only after instantiation; the host function captures it by reference and uses it whenever
  // it is called.
  instance = *inst;
  // f(n) = 2 f(n-1) + n, f(0) = 1; each level takes one frame (f's call of g).
  uint32_t want = 1;
  // Recomputes f(10) by the recurrence, which runs 1, 3, 8, 19, ... for n = 0, 1, 2, 3.
  for (uint32_t n = 1; n <= 10; ++n) want = want * 2 + n;
  auto r = store.Invoke(instance->Func("f"), std::vector<Value>{Value::I32(10)});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*r)[0].i32(), want);
  // 70 levels need 70 frames of f's call of g, past the 64 allowed, while 10 levels fit.
  auto deep = store.Invoke(instance->Func("f"), std::vector<Value>{Value::I32(70)});
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().code(), kExhausted);
  // The store is whole afterwards.
  r = store.Invoke(instance->Func("f"), std::vector<Value>{Value::I32(3)});
  ASSERT_TRUE(r.ok()) << r.error().message();
  // 19 is f(3) from the sequence above, so the depth count was restored after the exhaustion.
  EXPECT_EQ((*r)[0].i32(), 19u);
}

TEST(WasmRun, InstancesOfOneModuleAreSeparate) {
  ModulePtr m = MustCompile(R"((module
    (global $n (mut i32) (i32.const 0))
    (memory (export "memory") 1)
    (func (export "bump") (result i32)
      (global.set $n (i32.add (global.get $n) (i32.const 1)))
      (i32.store (i32.const 0) (global.get $n))
      (global.get $n))))");
  Store store(Context::Background());
  // Two instances of one compiled module, each with its own global and its own memory.
  auto a = store.Instantiate(m, Linker());
  auto b = store.Instantiate(m, Linker());
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(store.Invoke((*a)->Func("bump"), {}).ok());
  auto ra = store.Invoke((*a)->Func("bump"), {});
  auto rb = store.Invoke((*b)->Func("bump"), {});
  // a was bumped twice and b once; the global starts at 0 in each.
  EXPECT_EQ((*ra)[0].i32(), 2u);
  EXPECT_EQ((*rb)[0].i32(), 1u);
  // Each bump stored the counter at address 0 of its own instance's memory.
  EXPECT_EQ((*a)->memory()->data()[0], 2);
  EXPECT_EQ((*b)->memory()->data()[0], 1);
}

TEST(WasmLimits, MemoryOverTheLimit) {
  StoreConfig config;
  // The page limit applies both to declared memory at instantiation and to memory.grow.
  config.max_memory_pages = 4;
  Store store(Context::Background(), config);
  auto over = store.Instantiate(MustCompile("(module (memory 5))"), Linker());
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().code(), kLimit);
  EXPECT_EQ(over.error().message(), "memory of 5 pages exceeds the limit of 4 pages");

  auto inst = store.Instantiate(MustCompile(R"((module (memory 2)
    (func (export "grow") (param i32) (result i32) (memory.grow (local.get 0)))))"), Linker());
  ASSERT_TRUE(inst.ok());
  // memory.grow answers the old size, or -1 (0xFFFFFFFF) when refused, without trapping, so the
  // invocation itself succeeds.
  auto grow = [&](uint32_t n) { return (*store.Invoke((*inst)->Func("grow"), std::vector<Value>{Value::I32(n)}))[0].i32(); };
  EXPECT_EQ(grow(3), 0xFFFFFFFFu);  // 5 pages: past the limit
  EXPECT_EQ(grow(2), 2u);           // 4 pages: at the limit
  EXPECT_EQ(grow(1), 0xFFFFFFFFu);
  // Only the one successful grow counted: 2 + 2 = 4 pages.
  EXPECT_EQ((*inst)->memory()->pages(), 4u);
}

TEST(WasmLimits, TableElementsAreBudgetedPerStore) {
  StoreConfig config;
  config.max_table_elements = 100;
  Store store(Context::Background(), config);
  // Two tables of one module count together against one budget: 60 + 50 = 110.
  auto over = store.Instantiate(MustCompile("(module (table 60 funcref) (table 50 funcref))"), Linker());
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "tables of 110 elements exceed the limit of 100 elements");
  auto inst = store.Instantiate(MustCompile(R"((module (table 60 funcref)
    (func (export "grow") (param i32) (result i32) (table.grow 0 (ref.null func) (local.get 0)))))"), Linker());
  ASSERT_TRUE(inst.ok());
  auto grow = [&](uint32_t n) { return (*store.Invoke((*inst)->Func("grow"), std::vector<Value>{Value::I32(n)}))[0].i32(); };
  // 60 + 41 = 101 elements exceeds 100, so table.grow answers -1. Then 60 + 40 reaches the limit
  // exactly and answers the old size, 60.
  EXPECT_EQ(grow(41), 0xFFFFFFFFu);
  EXPECT_EQ(grow(40), 60u);
}

// Within 10 ms of the cancel, counted in the CPU time the running thread spends after it
// (a loaded machine may hold the thread off its core for longer; that is not the
// interpreter running on), also in wall time within a loose bound.
TEST(WasmLimits, CancellationStopsAnEndlessLoopPromptly) {
  // spin only branches, while count does arithmetic and a compare each round, so the cancel is
  // tested on both kinds of loop.
  ModulePtr m = MustCompile(R"((module
    (func (export "spin") (loop (br 0)))
    (func (export "count") (local i32)
      (loop (br_if 0 (i32.ne (local.tee 0 (i32.add (i32.mul (local.get 0) (i32.const 3)) (i32.const 1))) (i32.const 2)))))))");
  for (const char* func : {"spin", "count"}) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    Store store(ctx);
    auto inst = store.Instantiate(m, Linker());
    ASSERT_TRUE(inst.ok());
    clockid_t runner;
    // The CPU clock of this thread, the one that runs the interpreter, taken here so that the
    // canceller thread can read this thread's CPU time.
    ASSERT_EQ(pthread_getcpuclockid(pthread_self(), &runner), 0);
    auto cpu = [](clockid_t clock) {
      timespec t{};
      clock_gettime(clock, &t);
      return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    };
    std::chrono::steady_clock::time_point cancelled_at;
    std::chrono::nanoseconds cpu_at_cancel{};
    // Cancels after 50 ms, reading the runner's CPU time and the wall time first, so both bounds
    // are measured from the moment of the cancel.
    std::thread canceller([&, cancel = cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      cpu_at_cancel = cpu(runner);
      cancelled_at = std::chrono::steady_clock::now();
      cancel();
    });
    // Blocks this thread until the cancel stops the loop.
    auto r = store.Invoke((*inst)->Func(func), {});
    // Read on the running thread itself, the same clock that runner names.
    auto cpu_after = cpu(CLOCK_THREAD_CPUTIME_ID);
    auto stopped_at = std::chrono::steady_clock::now();
    // Joined before the checks, since the canceller writes cpu_at_cancel and cancelled_at.
    canceller.join();
    ASSERT_FALSE(r.ok()) << func;
    EXPECT_EQ(r.error().code(), "canceled") << func;
    EXPECT_LT(cpu_after - cpu_at_cancel, std::chrono::milliseconds(10)) << func;
    EXPECT_LT(stopped_at - cancelled_at, std::chrono::milliseconds(100)) << func;
  }
}

TEST(WasmLimits, DeadlineStopsRecursionWithoutLoops) {
  // Calls are checked too: a function that only recurses in a tree still stops.
  ModulePtr m = MustCompile(R"((module
    (func $t (export "t") (param i32)
      (if (local.get 0) (then
        (call $t (i32.sub (local.get 0) (i32.const 1)))
        (call $t (i32.sub (local.get 0) (i32.const 1))))))))");
  // A 30 ms deadline. A tree of depth 60 would need about 2^61 calls, so nothing but the deadline
  // ends it.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(30));
  Store store(ctx);
  auto inst = store.Instantiate(m, Linker());
  ASSERT_TRUE(inst.ok());
  auto r = store.Invoke((*inst)->Func("t"), std::vector<Value>{Value::I32(60)});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), "deadline_exceeded");
  cancel();
}

TEST(WasmLimits, FuelStopsLoopsAndCallsAndStaysSpent) {
  ModulePtr m = MustCompile(R"((module
    (func (export "spin") (loop (br 0)))
    (func $t (export "tree") (param i32)
      (if (local.get 0) (then
        (call $t (i32.sub (local.get 0) (i32.const 1)))
        (call $t (i32.sub (local.get 0) (i32.const 1))))))
    (func (export "count") (param i32) (result i32) (local i32)
      (loop $l (local.set 1 (i32.add (local.get 1) (i32.const 1)))
        (br_if $l (i32.lt_u (local.get 1) (local.get 0))))
      (local.get 1))
    (func (export "plain") (result i32) (i32.const 7))))");
  for (const char* name : {"spin", "tree"}) {
    StoreConfig config;
    // 10000 units of fuel is far less than either function needs, so both must stop with fuel
    // exhausted.
    config.fuel = 10000;
    Store store(Context::Background(), config);
    auto inst = store.Instantiate(m, Linker());
    ASSERT_TRUE(inst.ok());
    std::vector<Value> args;
    // tree takes its depth as an argument; spin takes no argument.
    if (std::string_view(name) == "tree") args.push_back(Value::I32(60));
    auto r = store.Invoke((*inst)->Func(name), args);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().code(), kExhausted);
    EXPECT_EQ(r.error().message(), "fuel exhausted");
    // Spent fuel is spent for the store: looping code stops at once, straight code runs.
    auto again = store.Invoke((*inst)->Func("count"), std::vector<Value>{Value::I32(2)});
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(), "fuel exhausted");
    auto plain = store.Invoke((*inst)->Func("plain"), {});
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ((*plain)[0].i32(), 7u);
  }
  // Within the fuel, and with no limit, the same code runs to its end.
  for (uint64_t fuel : {uint64_t{200}, uint64_t{0}}) {
    StoreConfig config;
    config.fuel = fuel;
    Store store(Context::Background(), config);
    auto inst = store.Instantiate(m, Linker());
    ASSERT_TRUE(inst.ok());
    // count(150) loops 150 times. A budget of 200 covers that, and 0 sets no limit.
    auto r = store.Invoke((*inst)->Func("count"), std::vector<Value>{Value::I32(150)});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ((*r)[0].i32(), 150u);
  }
}

// A module with `count` function types that no other module of the test has (their
// parameter lists spell seed*count+i in i32 and i64), followed by a function section
// that names a type it does not have, so it is refused after its types were read.
std::string HostileTypes(uint32_t seed, uint32_t count) {
  // types holds the section body: the count, then each type in turn.
  std::string types;
  // Unsigned LEB128: seven bits per byte, lowest first, with the high bit set on every byte but
  // the last. For example, 300 becomes 0xAC 0x02.
  auto leb = [](std::string& out, uint32_t v) {
    do {
      uint8_t b = v & 0x7F;
      v >>= 7;
      out.push_back(static_cast<char>(v ? b | 0x80 : b));
    } while (v);
  };
  leb(types, count);
  for (uint32_t i = 0; i < count; ++i) {
    // n is unique for each (seed, i) while i < count, and stays below 2^24 for the seeds used here
    // (at most 1004 * 2000 + 1999). Its 24 bits therefore pick a distinct parameter list for each
    // type.
    uint32_t n = seed * count + i;
    types += "\x60\x18"s;  // 24 parameters
    // A set bit gives an i64 parameter and a clear bit gives an i32, as ValType numbers them.
    for (int bit = 0; bit < 24; ++bit) types.push_back((n >> bit) & 1 ? '\x7E' : '\x7F');
    types += "\x00"s;  // no results
  }
  // The header, then the type section's id followed by its length in LEB128.
  std::string out = "\0asm\1\0\0\0"s + "\x01"s;
  leb(out, static_cast<uint32_t>(types.size()));
  out += types;
  out += "\x03\x03\x01\xFF\x7F"s;  // one function of type 16383
  return out;
}

TEST(WasmDecode, TypesLiveAsLongAsTheirModules) {
  const std::size_t before = CanonicalTypeCount();
  for (uint32_t k = 0; k < 20; ++k) {
    // Each refused module read 100 new types before failing, 2000 in all, and the count afterwards
    // must be back where it started.
    auto r = Compile(HostileTypes(k, 100));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "section 3: unknown type 16383");
  }
  EXPECT_EQ(CanonicalTypeCount(), before);
  {
    ModulePtr a = MustCompile(R"((module (type (func (param i64 i64 f32) (result f64)))
      (type (func (param f32 f32 f32 f32)))))");
    ModulePtr b = MustCompile(R"((module (type (func (param f32 f32 f32 f32)))))");
    // The same four-f32 type gets one id in both modules.
    EXPECT_EQ(a->type_ids[1].id(), b->type_ids[0].id());
    EXPECT_NE(a->type_ids[0].id(), a->type_ids[1].id());
    // Two new types are held while both modules live.
    EXPECT_EQ(CanonicalTypeCount(), before + 2);
    a.reset();
    EXPECT_EQ(CanonicalTypeCount(), before + 1);  // b still uses one of them
  }
  EXPECT_EQ(CanonicalTypeCount(), before);
}

// Resident memory in bytes, or 0 where the system does not say.
std::size_t ResidentBytes() {
  // The first two fields of statm are the total and resident sizes in pages; the second, times the
  // page size, gives bytes.
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  if (!(statm >> size >> resident)) return 0;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

TEST(WasmDecode, RefusingAThousandHostileModulesKeepsMemoryFlat) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator keeps freed memory on purpose";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  GTEST_SKIP() << "a sanitizer's allocator keeps freed memory on purpose";
#endif
#endif
  // Without statm there is nothing to measure, so the test is skipped.
  if (ResidentBytes() == 0) GTEST_SKIP() << "no /proc/self/statm";
  // A few first, so that the allocator has the arenas every later module reuses.
  for (uint32_t k = 0; k < 5; ++k) ASSERT_FALSE(Compile(HostileTypes(k, 2000)).ok());
  const std::size_t start = ResidentBytes();
  // A thousand modules of 2000 new types each; if refused modules kept their types, resident
  // memory would grow with every one.
  for (uint32_t k = 5; k < 1005; ++k) ASSERT_FALSE(Compile(HostileTypes(k, 2000)).ok());
  const std::size_t end = ResidentBytes();
  // Growth of up to a tenth of the starting size is allowed.
  EXPECT_LE(end, start + start / 10) << "resident memory went from " << start << " to " << end << " bytes";
}

TEST(WasmCache, SameBytesCompileOnce) {
  ModuleCache cache;
  std::string bytes = Wat("(module (func (export \"f\")))");
  auto a = cache.Compile(bytes);
  auto b = cache.Compile(bytes);
  ASSERT_TRUE(a.ok() && b.ok());
  // The second compile hands back the same module object.
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.decodes(), 1u);
  // A failed compile counts as a decode but is not cached, so the size stays at 1.
  auto bad = cache.Compile("nope");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.decodes(), 2u);
  // Shared always returns the one process-wide cache.
  EXPECT_EQ(&ModuleCache::Shared(), &ModuleCache::Shared());
}

// A module instantiated in a store of its own with WASI added.
struct WasiInstance {
  explicit WasiInstance(const ModulePtr& m, WasiConfig config = {}, Context ctx = Context::Background())
      : wasi(std::move(config)), store(std::move(ctx)) {
    Linker linker;
    wasi.AddTo(store, linker);
    // A failed instantiation is recorded and leaves inst null, which each test checks before
    // calling.
    auto r = store.Instantiate(m, linker);
    EXPECT_TRUE(r.ok()) << r.error().message();
    if (r.ok()) inst = *r;
  }
  // Runs an export that returns one i32; 9999 when the call fails.
  uint32_t Call(const std::string& name, std::vector<Value> args) {
    auto r = store.Invoke(inst->Func(name), args);
    EXPECT_TRUE(r.ok()) << name << ": " << r.error().message();
    // 9999 is no errno any function returns, so a failed call cannot pass for an answer.
    return r.ok() ? (*r)[0].i32() : 9999u;
  }

  // Declared before store, so the store is destroyed first and the Wasi outlives it, as the header
  // requires.
  Wasi wasi;
  Store store;
  Instance* inst = nullptr;
};

// WASI through a hand-written module, so that the guest pointers can be wrong on purpose.
TEST(Wasi, GuestPointersAreChecked) {
  ModulePtr m = MustCompile(R"((module
    (import "wasi_snapshot_preview1" "fd_write" (func $w (param i32 i32 i32 i32) (result i32)))
    (import "wasi_snapshot_preview1" "random_get" (func $r (param i32 i32) (result i32)))
    (import "wasi_snapshot_preview1" "path_open"
      (func $open (param i32 i32 i32 i32 i32 i64 i64 i32 i32) (result i32)))
    (memory (export "memory") 1)
    (data (i32.const 16) "hi\n")
    (func (export "write") (param $fd i32) (param $ptr i32) (param $len i32) (result i32)
      (i32.store (i32.const 0) (local.get $ptr))
      (i32.store (i32.const 4) (local.get $len))
      (call $w (local.get $fd) (i32.const 0) (i32.const 1) (i32.const 8)))
    (func (export "random") (param i32 i32) (result i32) (call $r (local.get 0) (local.get 1)))
    (func (export "open") (result i32)
      (call $open (i32.const 3) (i32.const 0) (i32.const 16) (i32.const 2) (i32.const 0)
                  (i64.const 0) (i64.const 0) (i32.const 0) (i32.const 32)))))");
  std::string out;
  // The sink tags each write with the stream number it is given.
  WasiInstance w(m, WasiConfig{{}, {}, [&](int fd, std::string_view b) { out += std::to_string(fd) + ":" + std::string(b); }});
  ASSERT_NE(w.inst, nullptr);
  auto call = [&](const char* name, std::vector<Value> args) { return w.Call(name, std::move(args)); };
  // write stores the iovec at 0 and asks for the count at 8; 16 and 3 address the "hi\n" data.
  EXPECT_EQ(call("write", {Value::I32(1), Value::I32(16), Value::I32(3)}), 0u);
  EXPECT_EQ(call("write", {Value::I32(2), Value::I32(16), Value::I32(3)}), 0u);
  EXPECT_EQ(out, "1:hi\n2:hi\n");
  // 65535 + 2 runs past the end of the single 64 KiB page.
  EXPECT_EQ(call("write", {Value::I32(1), Value::I32(65535), Value::I32(2)}), 21u);  // EFAULT
  // The pointer and length are passed to the range check as 64-bit values, and the call must
  // answer EFAULT rather than wrap back into memory.
  EXPECT_EQ(call("write", {Value::I32(1), Value::I32(0xFFFFFFF0), Value::I32(0x20)}), 21u);
  // Descriptor 5 holds nothing.
  EXPECT_EQ(call("write", {Value::I32(5), Value::I32(16), Value::I32(3)}), 8u);  // EBADF
  // 65530 + 7 ends one byte past the page.
  EXPECT_EQ(call("random", {Value::I32(65530), Value::I32(7)}), 21u);
  EXPECT_EQ(call("random", {Value::I32(100), Value::I32(64)}), 0u);
  // Directory descriptor 3 lies beyond the three standard ones.
  EXPECT_EQ(call("open", {}), 8u);  // no preopened directories
}

// Every preview-1 function that takes a descriptor, on each standard stream and on
// descriptors that hold nothing. Each case runs on a fresh instance, since fd_close and
// fd_renumber change the descriptors.
TEST(Wasi, ErrnoByFunctionAndDescriptor) {
  // The same errno numbers as the implementation's, repeated for the expectations.
  enum : uint32_t { ok = 0, badf = 8, inval = 28, nodev = 43, notdir = 54, notsock = 57, notsup = 58,
                    spipe = 70, notcapable = 76 };
  struct Case {
    const char* fn;
    const char* params;  // i for i32, l for i64
    // path_symlink is the one function whose descriptor is not the first argument.
    int fd_arg;          // where the descriptor goes
    int other_arg;       // where `other` goes, or -1
    // Feeds a second descriptor (fd_renumber's target, the other directory of path_link and
    // path_rename) or a flags value; 42 holds nothing.
    uint32_t other;
    uint32_t on_stdin;
    uint32_t on_output;  // on stdout and stderr
  };
  const Case cases[] = {
      {"fd_advise", "illi", 0, -1, 0, spipe, spipe},
      {"fd_allocate", "ill", 0, -1, 0, nodev, nodev},
      {"fd_close", "i", 0, -1, 0, ok, ok},
      {"fd_datasync", "i", 0, -1, 0, inval, inval},
      {"fd_sync", "i", 0, -1, 0, inval, inval},
      {"fd_fdstat_get", "ii", 0, -1, 0, ok, ok},
      {"fd_fdstat_set_flags", "ii", 0, 1, 0, ok, notsup},       // no flags: stdin's own
      {"fd_fdstat_set_flags", "ii", 0, 1, 1, notsup, ok},       // append: the outputs' own
      {"fd_fdstat_set_flags", "ii", 0, 1, 4, notsup, notsup},   // nonblock
      {"fd_fdstat_set_rights", "ill", 0, -1, 0, notsup, notsup},
      {"fd_filestat_get", "ii", 0, -1, 0, ok, ok},
      {"fd_filestat_set_size", "il", 0, -1, 0, inval, inval},
      {"fd_filestat_set_times", "illi", 0, -1, 0, notsup, notsup},
      {"fd_pread", "iiili", 0, -1, 0, spipe, spipe},
      {"fd_pwrite", "iiili", 0, -1, 0, spipe, spipe},
      {"fd_prestat_get", "ii", 0, -1, 0, badf, badf},
      {"fd_prestat_dir_name", "iii", 0, -1, 0, badf, badf},
      {"fd_read", "iiii", 0, -1, 0, ok, notcapable},
      {"fd_write", "iiii", 0, -1, 0, notcapable, ok},
      {"fd_readdir", "iiili", 0, -1, 0, notdir, notdir},
      {"fd_renumber", "ii", 0, 1, 2, ok, ok},
      {"fd_renumber", "ii", 0, 1, 42, badf, badf},
      {"fd_seek", "ilii", 0, -1, 0, spipe, spipe},
      {"fd_tell", "ii", 0, -1, 0, spipe, spipe},
      {"path_create_directory", "iii", 0, -1, 0, notdir, notdir},
      {"path_filestat_get", "iiiii", 0, -1, 0, notdir, notdir},
      {"path_filestat_set_times", "iiiilli", 0, -1, 0, notdir, notdir},
      {"path_link", "iiiiiii", 0, 4, 1, notdir, notdir},
      {"path_link", "iiiiiii", 0, 4, 42, badf, badf},
      {"path_open", "iiiiillii", 0, -1, 0, notdir, notdir},
      {"path_readlink", "iiiiii", 0, -1, 0, notdir, notdir},
      {"path_remove_directory", "iii", 0, -1, 0, notdir, notdir},
      {"path_rename", "iiiiii", 0, 3, 2, notdir, notdir},
      {"path_rename", "iiiiii", 0, 3, 42, badf, badf},
      {"path_symlink", "iiiii", 2, -1, 0, notdir, notdir},
      {"path_unlink_file", "iii", 0, -1, 0, notdir, notdir},
      {"sock_accept", "iii", 0, -1, 0, notsock, notsock},
      {"sock_recv", "iiiiii", 0, -1, 0, notsock, notsock},
      {"sock_send", "iiiii", 0, -1, 0, notsock, notsock},
      {"sock_shutdown", "ii", 0, 1, 3, notsock, notsock},
  };
  // One export per case: (fd, other) -> errno, every other argument zero.
  std::string imports, funcs;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    std::string params, args;
    for (int k = 0; c.params[k]; ++k) {
      std::string type = c.params[k] == 'l' ? "i64" : "i32";
      params += " " + type;
      // Arguments other than fd and other are zero constants of their type, so any pointer among
      // them is address 0 in the module's one page.
      args += k == c.fd_arg ? " (local.get 0)" : k == c.other_arg ? " (local.get 1)" : " (" + type + ".const 0)";
    }
    // Numbered imports $f0, $f1, ... keep each case separate even where a function appears twice
    // with different arguments.
    imports += fmt::format("(import \"wasi_snapshot_preview1\" \"{}\" (func $f{} (param{}) (result i32)))\n", c.fn, i, params);
    // Export caseN takes (fd, other) and returns the errno.
    funcs += fmt::format("(func (export \"case{}\") (param i32 i32) (result i32) (call $f{}{}))\n", i, i, args);
  }
  ModulePtr m = MustCompile("(module\n" + imports + "(memory 1)\n" + funcs + ")");
  ASSERT_NE(m, nullptr);

  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // Descriptors 3, 42 and 0xFFFFFFFF hold nothing, so every function, fd_prestat_get included,
    // answers EBADF on them.
    for (uint32_t fd : {0u, 1u, 2u, 3u, 42u, 0xFFFFFFFFu}) {
      uint32_t want = fd == 0 ? c.on_stdin : fd <= 2 ? c.on_output : badf;
      // Each WasiInstance owns its own Wasi and store, so a close or renumber stays within one
      // call.
      WasiInstance w(m);
      ASSERT_NE(w.inst, nullptr);
      EXPECT_EQ(w.Call("case" + std::to_string(i), {Value::I32(fd), Value::I32(c.other)}), want)
          << c.fn << "(fd " << fd << ", " << c.other << ")";
    }
  }
}

// fd_close empties a descriptor for good; fd_renumber moves a stream, whose output still
// reaches the host as that stream's.
TEST(Wasi, CloseAndRenumberChangeTheDescriptors) {
  ModulePtr m = MustCompile(R"((module
    (import "wasi_snapshot_preview1" "fd_write" (func $w (param i32 i32 i32 i32) (result i32)))
    (import "wasi_snapshot_preview1" "fd_close" (func $close (param i32) (result i32)))
    (import "wasi_snapshot_preview1" "fd_renumber" (func $renumber (param i32 i32) (result i32)))
    (import "wasi_snapshot_preview1" "fd_fdstat_get" (func $stat (param i32 i32) (result i32)))
    (memory (export "memory") 1)
    (data (i32.const 0) "\10\00\00\00\01\00\00\00")  ;; one iovec: 1 byte at 16
    (data (i32.const 16) "x")
    (func (export "write") (param i32) (result i32) (call $w (local.get 0) (i32.const 0) (i32.const 1) (i32.const 8)))
    (func (export "close") (param i32) (result i32) (call $close (local.get 0)))
    (func (export "renumber") (param i32 i32) (result i32) (call $renumber (local.get 0) (local.get 1)))
    ;; the descriptor's flags, or 1000 + errno
    (func (export "flags") (param i32) (result i32) (local $e i32)
      (local.set $e (call $stat (local.get 0) (i32.const 32)))
      (if (result i32) (local.get $e)
        (then (i32.add (i32.const 1000) (local.get $e)))
        (else (i32.load16_u (i32.const 34)))))))");
  std::string out;
  // The sink records the stream and the bytes with a trailing space, so the final string shows
  // each delivered write.
  WasiInstance w(m, WasiConfig{{}, {}, [&](int fd, std::string_view b) { out += std::to_string(fd) + ":" + std::string(b) + " "; }});
  ASSERT_NE(w.inst, nullptr);
  auto call = [&](const char* name, std::vector<Value> args) { return w.Call(name, std::move(args)); };
  // Closing stdout succeeds once; the second close finds it already empty.
  EXPECT_EQ(call("close", {Value::I32(1)}), 0u);
  EXPECT_EQ(call("close", {Value::I32(1)}), 8u);  // EBADF
  EXPECT_EQ(call("write", {Value::I32(1)}), 8u);
  // 1000 + EBADF: fd_fdstat_get on an empty descriptor.
  EXPECT_EQ(call("flags", {Value::I32(1)}), 1008u);
  EXPECT_EQ(call("renumber", {Value::I32(2), Value::I32(1)}), 8u);  // the target must be open
  EXPECT_EQ(call("renumber", {Value::I32(1), Value::I32(2)}), 8u);  // and so must the source
  // Standard error moves onto descriptor 0, which no longer reads.
  EXPECT_EQ(call("renumber", {Value::I32(2), Value::I32(0)}), 0u);
  // Descriptor 2 is empty after the move.
  EXPECT_EQ(call("write", {Value::I32(2)}), 8u);
  // Writing to descriptor 0 now reaches the sink as stream 2.
  EXPECT_EQ(call("write", {Value::I32(0)}), 0u);
  EXPECT_EQ(call("flags", {Value::I32(0)}), 1u);  // append, as an output
  // Renumbering descriptor 0 onto itself leaves stderr in place.
  EXPECT_EQ(call("renumber", {Value::I32(0), Value::I32(0)}), 0u);
  EXPECT_EQ(call("write", {Value::I32(0)}), 0u);
  // Only the two writes to descriptor 0 were delivered, both as stream 2; the refused writes sent
  // nothing.
  EXPECT_EQ(out, "2:x 2:x ");
}

TEST(Wasi, SleepEndsOnCancellation) {
  ModulePtr m = MustCompile(R"((module
    (import "wasi_snapshot_preview1" "poll_oneoff" (func $poll (param i32 i32 i32 i32) (result i32)))
    (memory (export "memory") 1)
    (func (export "_start")
      ;; one relative clock subscription of 60 seconds on the monotonic clock
      (i32.store8 (i32.const 8) (i32.const 0))
      (i32.store (i32.const 16) (i32.const 1))
      (i64.store (i32.const 24) (i64.const 60000000000))
      (drop (call $poll (i32.const 0) (i32.const 100) (i32.const 1) (i32.const 200))))))");
  // This context, handed to the store, is what poll_oneoff waits on.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  WasiInstance w(m, WasiConfig{}, ctx);
  ASSERT_NE(w.inst, nullptr);
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  base::Status st = w.wasi.RunStart(w.store, w.inst);
  canceller.join();
  ASSERT_FALSE(st.ok());
  // The context's error passes through poll_oneoff and RunStart unchanged.
  EXPECT_EQ(st.error().code(), "canceled");
  // A 60-second sleep that ends within 5 s must have been cut short by the cancel after 50 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(Wasi, ProcExitCarriesTheCode) {
  ModulePtr m = MustCompile(R"((module
    (import "wasi_snapshot_preview1" "proc_exit" (func $exit (param i32)))
    (func (export "_start") (call $exit (i32.const 3)) (unreachable))))");
  WasiInstance w(m);
  ASSERT_NE(w.inst, nullptr);
  // proc_exit ends the invocation, so the unreachable after it never traps and the kExit error
  // comes back instead.
  base::Status st = w.wasi.RunStart(w.store, w.inst);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code(), kExit);
  EXPECT_EQ(st.error().message(), "exit status 3");
  EXPECT_EQ(w.wasi.exit_code(), 3);
}

}  // namespace
}  // namespace tarvel::wasm
