// The interpreter's internal code. Each function body is translated once, during
// validation, into a flat array of fixed-size instructions in register form: because the
// operand stack height is known at every instruction, every operand lives in a frame slot
// known at translation (locals first, then the operand stack), and each instruction names
// the slots it reads and the slot it writes. A local.get or constant that only feeds the
// next instruction is folded into it, a result that a local.set takes is written straight
// to the local, and an i32 or i64 compare that feeds a branch becomes one instruction.
// Branch targets are instruction indices, with the slots to move values from and to.
//
// The interpreter keeps one value in a register, the accumulator: an instruction whose
// result a later one takes, with only instructions between that neither read nor write
// the accumulator, writes it there instead of its slot (kOut), and the taker reads it
// from there (kInB or kInC in place of slot b or c). The serial chains of arithmetic
// then never go through memory. AccForms says which opcodes have these forms.
//
// Opcodes 0x00..0xD2 keep the numbers of the binary format; the 0xFC-prefixed ones are
// 0x100 + their sub-opcode; the interpreter's own start at 0x200. Vector instructions,
// when they come, take 0x300 + their sub-opcode and two slots per value.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/wasm/types.h"

namespace tarvel::wasm {

// Unless its opcode says otherwise: a = the slot written, b and c = the slots read,
// imm = an immediate (a constant, the second operand of a kImm form). A load or store
// reads its address from slot b (a store its value from c), adds the high half of imm in
// 32 bits (a folded i32.add of a constant) and then the low half, the offset.
struct Instr {
  uint16_t op = 0;
  uint16_t pad = 0;
  uint32_t a = 0;
  uint32_t b = 0;
  uint32_t c = 0;
  uint64_t imm = 0;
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
  kJumpIfZero,                // a = target when slot b is zero (if without a taken arm)
  kBr,                        // a = target; moves imm values from slot c to slot b
  kBrIf,                      // like kBr when slot imm >> 32 is non-zero; arity imm & 0xFFFFFFFF
  kBrIfJump,                  // like kJump when slot b is non-zero
  kBrTable,                   // a = count, b = index slot, imm = first entry in targets
  kReturn,                    // a = arity, b = first result slot
  kLoopCheck,                 // at every loop header: stops when the store is cancelled or out of fuel
  kSelectI,                   // select (any type): a = imm slot ? b : c
  // A binary i32 or i64 operator (opcode 0x46..0x8A) whose second operand is imm.
  kImm = 0x400,
  // An i32 or i64 compare (0x46..0x5A) of slots b and c, or of slot b and imm, jumping
  // to a when it holds.
  kCmpBr = 0x500,
  kCmpBrImm = 0x600,
  // An integer store (0x36, 0x37, 0x3A..0x3E) of the constant c, sign-extended.
  kStoreK = 0x700,
  // Bits over any of the above: the result goes to the accumulator instead of slot a;
  // operand b, or c, is the accumulator instead of a slot.
  kOut = 0x800,
  kInB = 0x1000,
  kInC = 0x2000,
  kAccBits = kOut | kInB | kInC,
};

// The accumulator forms an opcode (without those bits) has, as kOut/kInB/kInC >> 11,
// and kCommutes. kReturn has kInB only with one result (a == 1).
inline constexpr uint8_t kCommutes = 8;
constexpr std::array<uint8_t, kOut> MakeAccForms() {
  std::array<uint8_t, kOut> t{};
  auto in = [](unsigned o, unsigned lo, unsigned hi) { return o >= lo && o <= hi; };
  constexpr uint8_t out = kOut >> 11, b = kInB >> 11, c = kInC >> 11;
  for (unsigned o = 0; o < 0x100; ++o) {
    // i32 and i64 operators without a trap (not div or rem); a commutative one is
    // emitted with its accumulator operand as b. Compares pass theirs to a branch.
    bool cmp = in(o, 0x46, 0x4F) || in(o, 0x51, 0x5A);
    bool int_op = in(o, 0x6A, 0x6C) || in(o, 0x71, 0x78) || in(o, 0x7C, 0x7E) || in(o, 0x83, 0x8A);
    bool commutes = o == 0x6A || o == 0x6C || in(o, 0x71, 0x73) || o == 0x7C || o == 0x7E || in(o, 0x83, 0x85);
    if (int_op) t[o] = out | b | (commutes ? kCommutes : 0), t[kImm + o] = out | b;
    if (in(o, 0x92, 0x95) || in(o, 0xA0, 0xA3)) t[o] = out | b | c;
    if (cmp) t[kCmpBr + o] = b | c, t[kCmpBrImm + o] = b;
    if (in(o, 0x36, 0x3E)) t[o] = b | c, t[kStoreK + o] = b;
    if (in(o, 0x28, 0x35) || o == 0x45 || o == 0x50 || o == 0xA7 || o == 0xAC || o == 0xAD) t[o] = out | b;
  }
  t[kJumpIfZero] = t[kBrIfJump] = t[kReturn] = b;
  return t;
}
inline constexpr std::array<uint8_t, kOut> kAccForms = MakeAccForms();
// The forms of op as its bits (0 for an opcode that has the bits already).
inline uint16_t AccForms(uint16_t op) { return op < kOut ? static_cast<uint16_t>((kAccForms[op] & 7) << 11) : 0; }

// Instr::pad of a branch back to a loop: taken, it makes the loop header's check (its
// target is the instruction after the kLoopCheck).
inline constexpr uint16_t kChecks = 1;

struct CompiledFunc {
  uint32_t type = 0;        // type index in the module
  uint32_t params = 0;      // slots
  uint32_t locals = 0;      // slots including params
  uint32_t max_height = 0;  // most slots the body uses above the frame base
  // Local types as runs (end index, type), params first: a declaration of many locals
  // costs a few bytes in the module and must not cost more here.
  std::vector<std::pair<uint32_t, ValType>> local_runs;
  std::vector<Instr> code;
  std::vector<BrTarget> targets;  // br_table entries, default last (height: the slot to move to)
};

}  // namespace tarvel::wasm
