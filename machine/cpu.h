// Registers and the far call convention: arguments are pushed in declared order, 16-bit values
// as one word, 32-bit values and far pointers as two (high word first); the callee removes them;
// results come back in AX (16 bits) or DX:AX (32 bits).
#pragma once
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <vector>

#include "machine/far_ptr.h"

namespace skq {

// Bits of the flags word: bit 1 always reads 1, bit 9 is the interrupt flag.
constexpr uint16_t FlagAlwaysSet = 0x0002;
constexpr uint16_t FlagIF = 0x0200;

struct Regs {
    uint16_t ax = 0, bx = 0, cx = 0, dx = 0, si = 0, di = 0, bp = 0, ds = 0, es = 0;
};

// One argument as the caller pushes it.
struct Arg {
    enum class Size { Word, Dword } size;
    uint32_t value;
    static constexpr Arg word(uint16_t v) { return {Size::Word, v}; }
    static constexpr Arg word(int16_t v) { return {Size::Word, static_cast<uint16_t>(v)}; }
    static constexpr Arg dword(uint32_t v) { return {Size::Dword, v}; }
    static constexpr Arg far(FarPtr p) { return {Size::Dword, p.toDword()}; }
};

// What a far routine sees: the words its caller pushed, read back in declared order, and the
// registers (used by interrupt handlers such as INT 10h).
class CallFrame {
  public:
    CallFrame(Regs& regs, std::vector<uint16_t> pushed) : regs(regs), words_(std::move(pushed)) {}

    uint16_t word() { return next(); }
    int16_t sword() { return static_cast<int16_t>(next()); }
    uint32_t dword() {
        uint32_t hi = next();
        return (hi << 16) | next();
    }
    FarPtr far() { return FarPtr::fromDword(dword()); }
    size_t wordsPushed() const { return words_.size(); }

    Regs& regs;

  private:
    uint16_t next() {
        if (pos_ >= words_.size()) throw std::out_of_range("far routine read past its arguments");
        return words_[pos_++];
    }
    std::vector<uint16_t> words_;
    size_t pos_ = 0;
};

// A host routine bound to a far address. Its 32-bit result is DX:AX; 16-bit routines leave DX 0.
using FarRoutine = std::function<uint32_t(CallFrame&)>;

}  // namespace skq
