// The interpreter's internal code. Each function body is translated once, during
// validation, into a flat array of fixed-size instructions: immediates decoded, branch
// targets resolved to instruction indices together with the stack height to cut back to
// and the number of values to carry, locals addressed as slots from the frame base.
//
// Opcodes 0x00..0xD2 keep the numbers of the binary format; the 0xFC-prefixed ones are
// 0x100 + their sub-opcode; the interpreter's own start at 0x200. Vector instructions,
// when they come, take 0x300 + their sub-opcode and two slots per value.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "base/wasm/types.h"

namespace tarvel::wasm {

struct Instr {
  uint16_t op = 0;
  uint16_t pad = 0;
  uint32_t a = 0;
  uint64_t b = 0;
};

// A branch: jump to `target`, keeping the top `arity` values at frame slot `height`.
struct BrTarget {
  uint32_t target = 0;
  uint32_t height = 0;
  uint32_t arity = 0;
};

enum Op : uint16_t {
  kFc = 0x100,                // + sub-opcode of 0xFC
  kJump = 0x200,              // a = target (no values move)
  kJumpIfZero,                // a = target; pops the condition (if without a taken arm)
  kBr,                        // a = target, b = height << 32 | arity
  kBrIf,                      // like kBr when the popped condition is non-zero
  kBrIfJump,                  // like kJump when the popped condition is non-zero
  kBrTable,                   // a = count, b = first entry in CompiledFunc::targets
  kReturn,                    // a = arity
  kLoopCheck,                 // at every loop header: stops when the instance is cancelled
  kSelectI,                   // select (any type): pops condition, picks one of two
};

struct CompiledFunc {
  uint32_t type = 0;        // type index in the module
  uint32_t params = 0;      // slots
  uint32_t locals = 0;      // slots including params
  uint32_t max_height = 0;  // most slots the body uses above the frame base
  // Local types as runs (end index, type), params first: a declaration of many locals
  // costs a few bytes in the module and must not cost more here.
  std::vector<std::pair<uint32_t, ValType>> local_runs;
  std::vector<Instr> code;
  std::vector<BrTarget> targets;  // br_table entries, default last
};

}  // namespace tarvel::wasm
