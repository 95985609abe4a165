// The .op2 instrument bank of two-operator FM voices: "#OPL_II#", 175 instrument records of
// 36 bytes (128 melodic programs, then the percussion sounds of keys 35 to 81), then 175 names
// of 32 bytes, NUL-padded. Each instrument is converted to an FM patch record.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "devices/fm/fm_patch.h"
#include "records/patchlib_format.h"

namespace skq::fm {

constexpr int Op2MelodicCount = 128;
constexpr int Op2PercussionCount = 47;
constexpr int Op2InstrumentCount = Op2MelodicCount + Op2PercussionCount;
constexpr int Op2FirstPercussionKey = 35;
constexpr uint32_t Op2Bytes = 8 + Op2InstrumentCount * (36 + 32);  // 11908

// The patch library index of bank instrument i: program i for the melodic ones, the percussion
// sounds from the index's percussion half.
constexpr int op2LibraryIndex(int i) {
    return i < Op2MelodicCount
               ? i
               : patchlib::FirstPercussionPatch + Op2FirstPercussionKey + (i - Op2MelodicCount);
}

struct Op2Bank {
    std::array<FmPatch, Op2InstrumentCount> patches{};
    std::array<std::string, Op2InstrumentCount> names;
};

enum class BankVerdict {
    Refused,   // no "#OPL_II#" at the start
    CutShort,  // shorter than the whole bank
    Whole,
};

struct BankRead {
    BankVerdict verdict = BankVerdict::Refused;
    std::string error;
    Op2Bank bank;

    bool whole() const { return verdict == BankVerdict::Whole; }
};

// Reads the bank from bytes; never reads outside them. Bytes after the names are ignored.
BankRead readOp2(std::span<const uint8_t> bytes);

}  // namespace skq::fm
