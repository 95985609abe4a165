/*
 * Converts an instrument between an FmPatch and its 32-byte record; both directions use the same
 * offsets, so a record parsed as whole encodes back to the same bytes. encodePatch writes the
 * values it is given without range checks. parsePatch does the checking and stops at the first
 * fault, leaving the reason in error.
 */
#include "devices/fm/fm_patch.h"

namespace skq::fm {
namespace {

constexpr uint32_t HeaderBytes = 6;
constexpr uint32_t VoiceBytes = 13;
// 6 + 2 * 13 = 32: the voice loops below rely on this sum to end exactly at the record's last
// byte.
static_assert(HeaderBytes + 2 * VoiceBytes == PatchRecordBytes);
constexpr uint8_t KnownFlags = FlagFixedPitch | FlagTwoVoices;

void putOperator(uint8_t* at, const FmOperator& op) {
    at[0] = op.avekm;
    at[1] = op.ksl_tl;
    at[2] = op.ar_dr;
    at[3] = op.sl_rr;
    at[4] = op.waveform;
}

FmOperator getOperator(const uint8_t* at) {
    return FmOperator{at[0], at[1], at[2], at[3], at[4]};
}

}  // namespace

std::array<uint8_t, PatchRecordBytes> encodePatch(const FmPatch& patch) {
    std::array<uint8_t, PatchRecordBytes> out{};
    out[0] = 'F';
    out[1] = 'M';
    out[2] = PatchVersion;
    out[3] = patch.flags;
    out[4] = patch.fixed_note;
    out[5] = uint8_t(patch.detune);
    for (int v = 0; v < 2; ++v) {
        uint8_t* at = out.data() + HeaderBytes + v * VoiceBytes;
        const FmVoice& voice = patch.voices[v];
        putOperator(at, voice.modulator);
        putOperator(at + 5, voice.carrier);
        at[10] = voice.feedback_connection;
        // Low byte first: an offset of -12 is 0xFFF4 and is stored as F4 FF.
        at[11] = uint8_t(uint16_t(voice.note_offset) & 0xFF);
        at[12] = uint8_t(uint16_t(voice.note_offset) >> 8);
    }
    return out;
}

PatchParse parsePatch(std::span<const uint8_t> bytes) {
    PatchParse r;
    // Tested before the length, so a short run of other data is Refused, while a truncated FM
    // record, or one of 0 or 1 bytes, is CutShort.
    if (bytes.size() >= 2 && (bytes[0] != 'F' || bytes[1] != 'M')) {
        r.error = "the record does not begin with \"FM\"";
        return r;
    }
    if (bytes.size() < PatchRecordBytes) {
        r.verdict = PatchVerdict::CutShort;
        r.error = "the record has " + std::to_string(bytes.size()) + " bytes, not " +
                  std::to_string(PatchRecordBytes);
        return r;
    }
    if (bytes.size() > PatchRecordBytes) {
        r.error = "the record has " + std::to_string(bytes.size()) + " bytes, not " +
                  std::to_string(PatchRecordBytes);
        return r;
    }
    if (bytes[2] != PatchVersion) {
        r.error = "the record is of version " + std::to_string(bytes[2]) + ", not 1";
        return r;
    }
    // Filled in as the checks proceed, so a refused result may hold part of a record.
    FmPatch& p = r.patch;
    p.flags = bytes[3];
    p.fixed_note = bytes[4];
    p.detune = int8_t(bytes[5]);
    if (p.flags & ~KnownFlags) {
        r.error = "the record has unknown flags";
        return r;
    }
    if (p.fixed_note > 127) {
        r.error = "the fixed note is above 127";
        return r;
    }
    for (int v = 0; v < 2; ++v) {
        const uint8_t* at = bytes.data() + HeaderBytes + v * VoiceBytes;
        FmVoice& voice = p.voices[v];
        voice.modulator = getOperator(at);
        voice.carrier = getOperator(at + 5);
        voice.feedback_connection = at[10];
        voice.note_offset = int16_t(uint16_t(at[11] | at[12] << 8));
        // Voice 2 is checked even when the two-voice flag is clear. Feedback stays within four
        // bits because FmSynth::writePan ORs the output sides into bits 4 and 5.
        if (voice.modulator.waveform > 7 || voice.carrier.waveform > 7 ||
            voice.feedback_connection > 0x0F) {
            r.error = "voice " + std::to_string(v + 1) + " has a register value out of range";
            return r;
        }
    }
    // The verdict starts as Refused, so the earlier returns need not set it.
    r.verdict = PatchVerdict::Whole;
    return r;
}

}  // namespace skq::fm
