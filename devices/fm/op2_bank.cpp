/*
 * Turns the raw bytes of a bank into FM patch records and their names. readOp2 first checks the
 * signature, then the size, and only then walks the records by fixed offsets, so voiceAt and the
 * name copy need no bounds checks of their own. Both failed checks return early with the patches
 * and names at their defaults.
 */
#include "devices/fm/op2_bank.h"

#include <cstring>

namespace skq::fm {
namespace {

constexpr uint32_t RecordsAt = 8;
constexpr uint32_t RecordBytes = 36;
constexpr uint32_t NamesAt = RecordsAt + Op2InstrumentCount * RecordBytes;  // 6308
constexpr uint32_t NameBytes = 32;
constexpr uint16_t Op2FixedPitch = 0x0001;
constexpr uint16_t Op2TwoVoices = 0x0004;

// A voice of 16 bytes: modulator 20h, 60h, 80h, E0h, key scale level, output level; C0h;
// carrier the same six; one unused byte; the signed note offset.
FmVoice voiceAt(const uint8_t* v) {
    // The two level bytes become one: the top two bits come from the scale byte, the low six from
    // the level byte, so 40h and 15h give 55h.
    const auto op = [](const uint8_t* o) {
        return FmOperator{o[0], uint8_t((o[4] & 0xC0) | (o[5] & 0x3F)), o[1], o[2],
                          uint8_t(o[3] & 0x07)};
    };
    FmVoice voice;
    voice.modulator = op(v);
    voice.feedback_connection = v[6] & 0x0F;
    voice.carrier = op(v + 7);
    // Low byte first, then read as signed: F4h FFh is -12.
    voice.note_offset = int16_t(uint16_t(v[14] | v[15] << 8));
    return voice;
}

}  // namespace

BankRead readOp2(std::span<const uint8_t> bytes) {
    BankRead r;
    if (bytes.size() < 8 || std::memcmp(bytes.data(), "#OPL_II#", 8) != 0) {
        r.error = "it does not begin with \"#OPL_II#\"";
        return r;
    }
    if (bytes.size() < Op2Bytes) {
        r.verdict = BankVerdict::CutShort;
        r.error = "it has " + std::to_string(bytes.size()) + " bytes, the bank needs " +
                  std::to_string(Op2Bytes);
        return r;
    }
    for (int i = 0; i < Op2InstrumentCount; ++i) {
        const uint8_t* rec = bytes.data() + RecordsAt + i * RecordBytes;
        const uint16_t flags = uint16_t(rec[0] | rec[1] << 8);
        FmPatch& p = r.bank.patches[i];
        p.flags = uint8_t(((flags & Op2FixedPitch) ? FlagFixedPitch : 0) |
                          ((flags & Op2TwoVoices) ? FlagTwoVoices : 0));
        // The stored byte is centred on 128: 128 gives 0, 0 gives -128, 255 gives 127.
        p.detune = int8_t(int(rec[2]) - 128);
        p.fixed_note = rec[3] & 0x7F;
        p.voices[0] = voiceAt(rec + 4);
        p.voices[1] = voiceAt(rec + 20);
        const char* name = reinterpret_cast<const char*>(bytes.data() + NamesAt + i * NameBytes);
        // A name that fills all 32 bytes has no NUL, so the length is bounded.
        r.bank.names[i] = std::string(name, strnlen(name, NameBytes));
    }
    r.verdict = BankVerdict::Whole;
    return r;
}

}  // namespace skq::fm
