// The FM patch record: one instrument for a two-operator OPL3 channel, as the FM device takes
// it from a patch library. 32 bytes, little-endian:
//
//   0   2  tag "FM"
//   2   1  version, 1
//   3   1  flags: bit 0 fixed pitch, bit 1 two voices; the other bits are zero
//   4   1  the note a fixed-pitch instrument plays (0 to 127)
//   5   1  detune of the second voice, signed, in 1/64 semitone steps
//   6  13  voice 1
//  19  13  voice 2 (sounds only with the two-voice flag)
//
// A voice holds the register values of one channel, modulator then carrier:
//   0 20h, 1 40h, 2 60h, 3 80h, 4 E0h (modulator); 5 to 9 the same for the carrier;
//   10 C0h (feedback and connection, bits 0 to 3 only); 11 and 12 the signed 16-bit note
//   offset added to the played note.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace skq::fm {

constexpr uint32_t PatchRecordBytes = 32;
constexpr uint8_t PatchVersion = 1;
constexpr uint8_t FlagFixedPitch = 0x01;
constexpr uint8_t FlagTwoVoices = 0x02;

// The registers of one operator, at their OPL base addresses 20h, 40h, 60h, 80h and E0h.
struct FmOperator {
    uint8_t avekm = 0;     // 20h: tremolo, vibrato, sustain, key scale rate, multiple
    uint8_t ksl_tl = 0;    // 40h: key scale level (bits 6-7), output level (bits 0-5)
    uint8_t ar_dr = 0;     // 60h: attack rate, decay rate
    uint8_t sl_rr = 0;     // 80h: sustain level, release rate
    uint8_t waveform = 0;  // E0h: 0 to 7

    bool operator==(const FmOperator&) const = default;
};

struct FmVoice {
    FmOperator modulator;
    FmOperator carrier;
    uint8_t feedback_connection = 0;  // C0h bits 0-3; bit 0 set: both operators sound
    int16_t note_offset = 0;

    bool operator==(const FmVoice&) const = default;
};

struct FmPatch {
    uint8_t flags = 0;
    uint8_t fixed_note = 60;
    int8_t detune = 0;  // of voice 2, 1/64 semitone steps
    std::array<FmVoice, 2> voices{};

    bool fixedPitch() const { return flags & FlagFixedPitch; }
    bool twoVoices() const { return flags & FlagTwoVoices; }
    bool operator==(const FmPatch&) const = default;
};

std::array<uint8_t, PatchRecordBytes> encodePatch(const FmPatch& patch);

enum class PatchVerdict {
    Refused,   // not an FM patch record: tag, version, size or a value out of range
    CutShort,  // shorter than a record
    Whole,
};

struct PatchParse {
    PatchVerdict verdict = PatchVerdict::Refused;
    std::string error;  // why, when not whole
    FmPatch patch;

    bool whole() const { return verdict == PatchVerdict::Whole; }
};

// Reads exactly one record from bytes; never reads outside them.
PatchParse parsePatch(std::span<const uint8_t> bytes);

}  // namespace skq::fm
