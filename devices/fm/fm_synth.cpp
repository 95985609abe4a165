#include "devices/fm/fm_synth.h"

#include <algorithm>
#include <cmath>

extern "C" {
#include <adplug/nukedopl.h>
}

#include "records/midi.h"

namespace skq::fm {
namespace {

// The modulator's operator offset for each channel of a register bank; the carrier's is 3
// further on.
constexpr std::array<uint8_t, 9> ModulatorOffset = {0, 1, 2, 8, 9, 10, 16, 17, 18};
constexpr uint16_t SecondBank = 0x100;
constexpr uint16_t OplModeRegister = 0x105;       // bit 0: the OPL3's 18 channels and stereo
constexpr uint16_t FourOperatorRegister = 0x104;  // all channels two-operator
constexpr uint16_t RhythmRegister = 0xBD;

constexpr uint8_t KeyOnBit = 0x20;     // B0h
constexpr uint8_t VibratoBit = 0x40;   // 20h
constexpr uint8_t LeftOutput = 0x10;   // C0h
constexpr uint8_t RightOutput = 0x20;  // C0h
constexpr uint8_t MaxLevel = 0x3F;     // 40h: the most attenuation, 47.25 dB

// A carrier envelope this far down (in 0.1875 dB steps) is taken as silent.
constexpr int16_t SilentEnvelope = 0x1C0;
// An operator this far down (in 0.1875 dB steps, its level and envelope together) adds at most
// one to a 16-bit sample.
constexpr int16_t InaudibleLevel = 0x180;
// A waveform that never goes below zero (absolute sine): with the envelope off it is zero.
constexpr uint8_t NonNegativeWaveform = 0x02;

// A stolen voice first releases at the fastest rate for this long, so that the new note does
// not start on top of the old one's waveform.
constexpr uint32_t DampMilliseconds = 3;

// Pan positions up to this one sound on the left output only, from the next on the right only.
constexpr uint8_t PanLeftUpTo = 31;
constexpr uint8_t PanRightFrom = 96;

using midi::CcAllNotesOff;
using midi::CcAllSoundOff;
using midi::CcDataEntry;
using midi::CcDataEntryFine;
using midi::CcExpression;
using midi::CcModulation;
using midi::CcNrpnLsb;
using midi::CcNrpnMsb;
using midi::CcPan;
using midi::CcResetControllers;
using midi::CcRpnLsb;
using midi::CcRpnMsb;
using midi::CcSustain;
using midi::CcVolume;

// Loudness (0 to 127) of a velocity and of a channel volume or expression: the curves the
// GENMIDI bank was voiced for, as the OPL music of DOOM engines plays it (measured from
// chocolate-doom's renders). A note's loudness is the product of its velocity's, its channel
// volume's and its expression's, and it takes 63 - 63 * loudness / 128 steps of 0.75 dB off
// the output level (one step at full loudness). Velocity 96, 64 and 32 sound 6.0, 14.3 and
// 28.5 dB below 127; volume 100, 64 and 32 sound 3.8, 13.5 and 27.8 dB below 127.
// clang-format off
constexpr std::array<uint8_t, 128> VelocityLoudness = {
      0,   3,   5,   7,   7,   9,  11,  13,  15,  15,  17,  17,  19,  19,  21,  23,
     25,  25,  27,  29,  29,  31,  34,  34,  36,  38,  40,  42,  42,  44,  46,  48,
     50,  52,  54,  54,  56,  58,  60,  60,  62,  64,  66,  66,  68,  68,  70,  72,
     72,  74,  74,  76,  76,  78,  80,  80,  82,  82,  84,  84,  84,  84,  86,  86,
     88,  88,  90,  90,  90,  92,  92,  94,  94,  94,  97,  97,  99,  99,  99, 101,
    101, 101, 103, 103, 103, 105, 105, 105, 107, 107, 107, 109, 109, 109, 109, 111,
    111, 111, 113, 113, 113, 113, 115, 115, 115, 117, 117, 117, 117, 119, 119, 119,
    119, 121, 121, 121, 121, 123, 123, 123, 123, 123, 125, 125, 125, 125, 127, 127,
};
constexpr std::array<uint8_t, 128> VolumeLoudness = {
      0,   3,   5,   7,   7,  11,  13,  13,  15,  17,  17,  19,  19,  21,  23,  23,
     25,  27,  27,  29,  31,  34,  34,  36,  38,  38,  40,  42,  44,  46,  48,  50,
     52,  54,  56,  56,  58,  60,  62,  62,  64,  66,  68,  68,  70,  70,  72,  74,
     74,  76,  76,  78,  78,  80,  82,  82,  84,  84,  86,  86,  86,  88,  88,  90,
     90,  92,  92,  94,  94,  94,  97,  97,  99,  99,  99, 101, 101, 101, 103, 103,
    103, 105, 105, 105, 107, 107, 107, 109, 109, 109, 111, 111, 111, 113, 113, 113,
    115, 115, 115, 115, 117, 117, 117, 117, 119, 119, 119, 121, 121, 121, 121, 123,
    123, 123, 123, 125, 125, 125, 125, 125, 127, 127, 127, 127, 127, 127, 127, 127,
};
// clang-format on
constexpr int FullLoudness = 127;

// As in those engines, the bank's notes sound an octave above standard pitch (its usual note
// offset of -12 brings them back), and a note (key plus offset) outside 0 to 95 is moved by
// octaves into that range.
constexpr int BankOctaveUp = 12;
constexpr int HighestNote = 95;

// Steps of the second voice's detune: 1/64 semitone (the bank's fine tune minus 128).
constexpr double DetuneStepsPerSemitone = 64.0;

}  // namespace

FmSynth::FmSynth(uint32_t sample_rate)
    : rate_(sample_rate == 0 ? NativeRate : sample_rate), chip_(std::make_unique<opl3_chip>()) {
    reset();
}

FmSynth::~FmSynth() = default;

void FmSynth::initChip() {
    OPL3_Reset(chip_.get(), rate_);
    envelope_off_ = chip_->slot[0].eg_gen;  // a reset leaves every envelope off
    OPL3_WriteReg(chip_.get(), OplModeRegister, 0x01);
    OPL3_WriteReg(chip_.get(), FourOperatorRegister, 0x00);
    OPL3_WriteReg(chip_.get(), RhythmRegister, 0x00);
}

void FmSynth::reset() {
    initChip();
    channels_.fill(Channel{});
    voices_.fill(Voice{});
}

void FmSynth::setPatch(int index, const FmPatch& patch) {
    if (index >= 0 && index < PatchSlots) patches_[index] = patch;
}

PatchVerdict FmSynth::setPatchBytes(int index, std::span<const uint8_t> record) {
    const PatchParse parsed = parsePatch(record);
    if (parsed.whole()) setPatch(index, parsed.patch);
    return parsed.verdict;
}

void FmSynth::clearPatch(int index) {
    if (index >= 0 && index < PatchSlots) patches_[index].reset();
}

bool FmSynth::hasPatch(int index) const {
    return index >= 0 && index < PatchSlots && patches_[index].has_value();
}

int FmSynth::soundingVoices() const {
    return int(std::count_if(voices_.begin(), voices_.end(), [](const Voice& v) {
        return v.keyed || v.sustained || v.start_in > 0;
    }));
}

bool FmSynth::message(std::span<const uint8_t> bytes) {
    if (bytes.empty() || bytes[0] < 0x80) return false;
    const uint8_t status = bytes[0];
    if (status == 0xF0) {
        // General MIDI on: F0 7E <device> 09 01 F7.
        static constexpr uint8_t GmOn[] = {0xF0, 0x7E, 0x00, 0x09, 0x01, 0xF7};
        if (bytes.size() == 6 && bytes[1] == GmOn[1] && bytes[3] == GmOn[3] &&
            bytes[4] == GmOn[4] && bytes[5] == GmOn[5]) {
            reset();
            return true;
        }
        return false;
    }
    if (status > 0xF0) return false;
    const int kind = status >> 4;
    const size_t length = midi::messageLength(status);
    if (bytes.size() != length) return false;
    for (size_t i = 1; i < length; ++i)
        if (bytes[i] >= 0x80) return false;
    const int ch = status & 0x0F;
    switch (kind) {
        case 0x8:
            noteOff(ch, bytes[1]);
            break;
        case 0x9:
            noteOn(ch, bytes[1], bytes[2]);
            break;
        case 0xB:
            controller(ch, bytes[1], bytes[2]);
            break;
        case 0xC:
            channels_[ch].program = bytes[1];
            break;
        case 0xE:
            channels_[ch].bend = (bytes[1] | bytes[2] << 7) - 8192;
            for (int v = 0; v < VoiceCount; ++v)
                if (voices_[v].channel == ch && voices_[v].start_in == 0)
                    writePitch(v, voices_[v].keyed);
            break;
        default:
            break;  // key and channel pressure: FM voices have no use for them
    }
    return true;
}

void FmSynth::noteOn(int ch, uint8_t key, uint8_t velocity) {
    if (velocity == 0) {
        noteOff(ch, key);
        return;
    }
    const int index =
        ch == PercussionChannel ? patchlib::FirstPercussionPatch + key : channels_[ch].program;
    if (!patches_[index]) {
        ++counters_.missing_patch_notes;
        return;
    }
    // The same key struck again ends its earlier note.
    for (Voice& v : voices_)
        if (v.channel == ch && v.key == key && (v.keyed || v.sustained || v.start_in > 0))
            releaseVoice(v);
    ++counters_.notes;
    const FmPatch& patch = *patches_[index];
    int taken = -1;
    for (int part = 0; part < (patch.twoVoices() ? 2 : 1); ++part) {
        const int v = allocate(taken, part == 1);
        if (v < 0) break;  // no second voice to spare: the note sounds with one
        Voice& voice = voices_[v];
        const bool damping = voice.start_in > 0;
        voice.channel = ch;
        voice.key = key;
        voice.velocity = velocity;
        voice.part = part;
        voice.patch = patch;
        voice.keyed = false;
        voice.sustained = false;
        voice.stamp = ++stamp_;
        if (!damping) startVoice(v);
        taken = v;
    }
}

void FmSynth::noteOff(int ch, uint8_t key) {
    for (Voice& v : voices_) {
        if (v.channel != ch || v.key != key || v.sustained || !(v.keyed || v.start_in > 0))
            continue;
        if (channels_[ch].sustain)
            v.sustained = true;
        else
            releaseVoice(v);
    }
}

void FmSynth::releaseVoice(Voice& v) {
    const int index = int(&v - voices_.data());
    if (v.start_in > 0)
        v.start_in = 0;  // it never starts
    else if (v.keyed)
        writeChannel(index, 0xB0, v.b0);
    v.keyed = false;
    v.sustained = false;
    v.stamp = ++stamp_;
}

void FmSynth::controller(int ch, uint8_t number, uint8_t value) {
    Channel& c = channels_[ch];
    // The voices of the channel whose keys are down (or held by the pedal).
    const auto each = [&](auto&& f) {
        for (int v = 0; v < VoiceCount; ++v)
            if (voices_[v].channel == ch && voices_[v].keyed) f(v);
    };
    switch (number) {
        case CcModulation:
            c.modulation = value;
            each([&](int v) { writeRegs(v); });
            break;
        case CcVolume:
            c.volume = value;
            each([&](int v) { writeLevels(v); });
            break;
        case CcExpression:
            c.expression = value;
            each([&](int v) { writeLevels(v); });
            break;
        case CcPan:
            c.pan = value;
            each([&](int v) { writePan(v); });
            break;
        case CcSustain:
            c.sustain = value >= 64;
            if (!c.sustain)
                for (Voice& v : voices_)
                    if (v.channel == ch && v.sustained) releaseVoice(v);
            break;
        case CcRpnMsb:
            c.rpn_msb = value;
            break;
        case CcRpnLsb:
            c.rpn_lsb = value;
            break;
        case CcNrpnMsb:
        case CcNrpnLsb:
            c.rpn_msb = c.rpn_lsb = 127;  // data entry no longer reaches a parameter
            break;
        case CcDataEntry:
            if (c.rpn_msb == 0 && c.rpn_lsb == 0) {
                c.bend_range_cents = value * 100 + c.bend_range_cents % 100;
                each([&](int v) { writePitch(v, voices_[v].keyed); });
            }
            break;
        case CcDataEntryFine:
            if (c.rpn_msb == 0 && c.rpn_lsb == 0) {
                c.bend_range_cents = c.bend_range_cents / 100 * 100 + std::min<int>(value, 99);
                each([&](int v) { writePitch(v, voices_[v].keyed); });
            }
            break;
        case CcAllSoundOff:
            allSoundOff(ch);
            break;
        case CcResetControllers:
            resetControllers(ch);
            break;
        default:
            if (number >= CcAllNotesOff) allNotesOff(ch);
            break;
    }
}

void FmSynth::allNotesOff(int ch) {
    for (Voice& v : voices_) {
        if (v.channel != ch || v.sustained || !(v.keyed || v.start_in > 0)) continue;
        if (channels_[ch].sustain)
            v.sustained = true;
        else
            releaseVoice(v);
    }
}

void FmSynth::allSoundOff(int ch) {
    for (int v = 0; v < VoiceCount; ++v) {
        Voice& voice = voices_[v];
        if (voice.channel != ch) continue;
        releaseVoice(voice);
        // Fastest release and no output: the voice is quiet within a few samples.
        for (bool carrier : {false, true}) {
            const FmOperator& op = carrier ? voice.patch.voices[voice.part].carrier
                                           : voice.patch.voices[voice.part].modulator;
            write(v, 0x80, uint8_t(op.sl_rr | 0x0F), carrier);
            write(v, 0x40, uint8_t(op.ksl_tl | MaxLevel), carrier);
        }
    }
}

void FmSynth::resetControllers(int ch) {
    Channel& c = channels_[ch];
    c.modulation = 0;
    c.expression = 127;
    c.bend = 0;
    c.rpn_msb = c.rpn_lsb = 127;
    c.sustain = false;
    for (int v = 0; v < VoiceCount; ++v) {
        Voice& voice = voices_[v];
        if (voice.channel != ch) continue;
        if (voice.sustained) releaseVoice(voice);
        if (voice.start_in == 0 && voice.keyed) {
            writeRegs(v);
            writePitch(v, true);
        }
    }
}

bool FmSynth::silent(int v) const {
    const opl3_channel& c = chip_->channel[v];
    const bool additive = voices_[v].patch.voices[voices_[v].part].feedback_connection & 1;
    return c.slots[1]->eg_rout >= SilentEnvelope &&
           (!additive || c.slots[0]->eg_rout >= SilentEnvelope);
}

int FmSynth::allocate(int avoid, bool second) {
    // A free voice, else the oldest released, else the oldest second voice of a two-voice note,
    // else (for a note's first voice only) the oldest sounding. A doubled note gives up its
    // second voice before any note falls silent.
    enum Rank { Free, Released, SecondOfTwo, Sounding, None };
    int best = -1;
    int best_rank = None;
    for (int v = 0; v < VoiceCount; ++v) {
        if (v == avoid) continue;
        const Voice& voice = voices_[v];
        const bool busy = voice.keyed || voice.sustained || voice.start_in > 0;
        const int rank = voice.channel < 0 ? Free
                         : !busy           ? (silent(v) ? Free : Released)
                         : voice.part == 1 ? SecondOfTwo
                                           : Sounding;
        if (rank < best_rank || (rank == best_rank && voice.stamp < voices_[best].stamp)) {
            best = v;
            best_rank = rank;
        }
    }
    if (best < 0 || (second && best_rank == Sounding)) return -1;
    Voice& voice = voices_[best];
    if (best_rank > Free) {
        ++counters_.stolen_voices;
        if (voice.start_in == 0) releaseAtOnce(best);
        voice.start_in = std::max<uint32_t>(1, rate_ * DampMilliseconds / 1000);
    }
    return best;
}

// Keys the voice off with both operators at the fastest release.
void FmSynth::releaseAtOnce(int v) {
    const FmVoice& regs = voices_[v].patch.voices[voices_[v].part];
    write(v, 0x80, uint8_t(regs.modulator.sl_rr | 0x0F), false);
    write(v, 0x80, uint8_t(regs.carrier.sl_rr | 0x0F), true);
    writeChannel(v, 0xB0, voices_[v].b0);
}

// A voice whose heard operators are silent until its next note-on still costs the emulator
// nearly what a sounding one does, the more so as its operators turn at an audio frequency (the
// emulator's branches follow the phase). So a voice whose sound has ended is let go: its key goes
// off and what still runs of its envelopes releases at the fastest rate. Its sound has ended once
// its heard operators' envelopes are off (past their release, or their decay on a key still
// held), or, for a released note, once they are down to where they add at most one to a sample.
// When both envelopes are off the voice is parked: frequency 0, so that its phase stands still,
// and a waveform that is exactly 0 there, so that it adds nothing to the output. The next
// note-on on it sets it up afresh.
void FmSynth::parkEndedVoices() {
    for (int v = 0; v < VoiceCount; ++v) {
        Voice& voice = voices_[v];
        if (voice.parked || voice.channel < 0 || voice.start_in > 0) continue;
        const opl3_channel& c = chip_->channel[v];
        const opl3_slot& modulator = *c.slots[0];
        const opl3_slot& carrier = *c.slots[1];
        const FmVoice& regs = voice.patch.voices[voice.part];
        const bool additive = regs.feedback_connection & 1;
        if (!voice.ended) {
            const bool off =
                carrier.eg_gen == envelope_off_ && (!additive || modulator.eg_gen == envelope_off_);
            const bool below = !voice.keyed && !voice.sustained &&
                               carrier.eg_out >= InaudibleLevel &&
                               (!additive || modulator.eg_out >= InaudibleLevel);
            if (!off && !below) continue;
            releaseAtOnce(v);
            voice.ended = true;
        }
        if (carrier.eg_gen != envelope_off_ || modulator.eg_gen != envelope_off_) continue;
        voice.b0 = 0;
        writeChannel(v, 0xA0, 0);
        writeChannel(v, 0xB0, voice.b0);
        for (bool op_carrier : {false, true}) write(v, 0xE0, NonNegativeWaveform, op_carrier);
        voice.parked = true;
    }
}

void FmSynth::startVoice(int v) {
    Voice& voice = voices_[v];
    voice.start_in = 0;
    voice.ended = voice.parked = false;
    writeRegs(v);
    writePitch(v, true);
    voice.keyed = true;
}

void FmSynth::write(int v, uint16_t base, uint8_t value, bool carrier) {
    const uint16_t bank = v < 9 ? 0 : SecondBank;
    const uint16_t op = uint16_t(ModulatorOffset[v % 9] + (carrier ? 3 : 0));
    OPL3_WriteReg(chip_.get(), uint16_t(bank | (base + op)), value);
}

void FmSynth::writeChannel(int v, uint16_t base, uint8_t value) {
    const uint16_t bank = v < 9 ? 0 : SecondBank;
    OPL3_WriteReg(chip_.get(), uint16_t(bank | (base + v % 9)), value);
}

void FmSynth::writeRegs(int v) {
    const Voice& voice = voices_[v];
    if (voice.ended) return;
    const FmVoice& regs = voice.patch.voices[voice.part];
    const uint8_t vibrato = channels_[voice.channel].modulation > 0 ? VibratoBit : 0;
    for (bool carrier : {false, true}) {
        const FmOperator& op = carrier ? regs.carrier : regs.modulator;
        write(v, 0x20, uint8_t(op.avekm | vibrato), carrier);
        write(v, 0x60, op.ar_dr, carrier);
        write(v, 0x80, op.sl_rr, carrier);
        write(v, 0xE0, op.waveform, carrier);
    }
    writeLevels(v);
    writePan(v);
}

void FmSynth::writeLevels(int v) {
    const Voice& voice = voices_[v];
    const Channel& c = channels_[voice.channel];
    const FmVoice& regs = voice.patch.voices[voice.part];
    // Volume or expression 0 puts the channel at the chip's lowest level.
    int steps = MaxLevel;
    if (voice.velocity > 0 && c.volume > 0 && c.expression > 0) {
        const int loudness = VelocityLoudness[voice.velocity] * VolumeLoudness[c.volume] /
                             FullLoudness * VolumeLoudness[c.expression] / FullLoudness;
        steps = MaxLevel - MaxLevel * loudness / 128;
    }
    const auto level = [&](const FmOperator& op) {
        const int tl = std::min<int>(MaxLevel, (op.ksl_tl & MaxLevel) + steps);
        return uint8_t((op.ksl_tl & 0xC0) | tl);
    };
    write(v, 0x40, level(regs.carrier), true);
    // With both operators sounding, the modulator is an output too.
    write(v, 0x40, (regs.feedback_connection & 1) ? level(regs.modulator) : regs.modulator.ksl_tl,
          false);
}

void FmSynth::writePan(int v) {
    const Voice& voice = voices_[v];
    const uint8_t pan = channels_[voice.channel].pan;
    const uint8_t sides = pan <= PanLeftUpTo    ? LeftOutput
                          : pan >= PanRightFrom ? RightOutput
                                                : uint8_t(LeftOutput | RightOutput);
    writeChannel(v, 0xC0, uint8_t(voice.patch.voices[voice.part].feedback_connection | sides));
}

void FmSynth::writePitch(int v, bool key_on) {
    Voice& voice = voices_[v];
    if (voice.ended) return;
    const Channel& c = channels_[voice.channel];
    const FmVoice& regs = voice.patch.voices[voice.part];
    int base = (voice.patch.fixedPitch() ? voice.patch.fixed_note : voice.key) + regs.note_offset;
    if (base < 0) base += (11 - base) / 12 * 12;
    if (base > HighestNote) base -= (base - HighestNote + 11) / 12 * 12;
    double note = base + BankOctaveUp;
    note += c.bend * (c.bend_range_cents / 100.0) / 8192.0;
    if (voice.part == 1) note += voice.patch.detune / DetuneStepsPerSemitone;
    const double hz = 440.0 * std::exp2((note - 69.0) / 12.0);
    // F-number = Hz * 2^(20 - block) / 49716, in the lowest block where it fits 10 bits.
    int block = 0;
    double fnum = hz * double(1 << 20) / NativeRate;
    while (fnum >= 1023.5 && block < 7) {
        fnum /= 2;
        ++block;
    }
    const int f = std::clamp<int>(int(std::lround(fnum)), 0, 1023);
    voice.b0 = uint8_t(block << 2 | f >> 8);
    writeChannel(v, 0xA0, uint8_t(f & 0xFF));
    writeChannel(v, 0xB0, uint8_t(voice.b0 | (key_on ? KeyOnBit : 0)));
}

void FmSynth::render(int16_t* out, size_t frames) {
    while (frames > 0) {
        size_t chunk = std::min<size_t>(frames, 1u << 16);
        for (const Voice& v : voices_)
            if (v.start_in > 0) chunk = std::min<size_t>(chunk, v.start_in);
        OPL3_GenerateStream(chip_.get(), out, uint32_t(chunk));
        out += 2 * chunk;
        frames -= chunk;
        frames_ += chunk;
        parkEndedVoices();
        for (int v = 0; v < VoiceCount; ++v) {
            Voice& voice = voices_[v];
            if (voice.start_in == 0) continue;
            voice.start_in -= uint32_t(chunk);
            if (voice.start_in == 0) startVoice(v);
        }
    }
}

}  // namespace skq::fm
