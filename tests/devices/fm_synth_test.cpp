// The FM synthesizer heard through its renders: pitch, pan, levels, missing patches,
// percussion, pedal, the end of a sound and voice stealing.
#include "devices/fm/fm_synth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <iterator>
#include <numbers>
#include <vector>

#include "devices/fm/op2_bank.h"

namespace skq::fm {
namespace {

using Samples = std::vector<int16_t>;  // interleaved left, right

// One carrier sounding a sine: the modulator is at its lowest level and the carrier holds its
// level while the key is down. The note offset is the bank's usual one, so that a key sounds
// at its standard pitch.
FmPatch sinePatch(uint8_t attack_decay = 0xF4) {
    FmPatch p;
    FmVoice& v = p.voices[0];
    v.modulator = FmOperator{0x21, 0x3F, 0xF0, 0x0F, 0};
    v.carrier = FmOperator{0x21, 0x00, attack_decay, 0x05, 0};
    v.feedback_connection = 0;
    v.note_offset = -12;
    p.voices[1] = v;
    return p;
}

struct Rig {
    explicit Rig(uint32_t rate = NativeRate) : synth(rate) {}
    void send(std::initializer_list<uint8_t> bytes) {
        ASSERT_TRUE(synth.message(std::vector<uint8_t>(bytes)));
    }
    Samples render(double seconds) {
        Samples out(2 * size_t(seconds * synth.sampleRate()));
        synth.render(out);
        return out;
    }
    // As a device renders: 10 ms at a time.
    Samples renderInBlocks(double seconds) {
        Samples out(2 * size_t(seconds * synth.sampleRate()));
        const size_t block = 2 * size_t(synth.sampleRate() / 100);
        for (size_t at = 0; at < out.size(); at += block)
            synth.render(std::span(out).subspan(at, std::min(block, out.size() - at)));
        return out;
    }
    FmSynth synth;
};

double energy(const Samples& s, int side, size_t from = 0) {
    double e = 0;
    for (size_t i = 2 * from + side; i < s.size(); i += 2) e += double(s[i]) * s[i];
    return e;
}

double db(double a, double b) {
    return 10 * std::log10((a + 1e-9) / (b + 1e-9));
}

Op2Bank genmidi() {
    std::ifstream f(std::string(SKQ_SOURCE_DIR) + "/data/fm-bank/GENMIDI.op2", std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)),
                                     std::istreambuf_iterator<char>());
    const BankRead read = readOp2(bytes);
    EXPECT_TRUE(read.whole()) << read.error;
    return read.bank;
}

// The strongest frequency of the left channel between 50 and 4000 Hz: a coarse search, then a
// fine one around the best.
double peakHz(const Samples& s, uint32_t rate) {
    std::vector<double> x;
    for (size_t i = 0; i < s.size(); i += 2) x.push_back(s[i]);
    const auto power = [&](double hz) {
        const double w = 2 * std::numbers::pi * hz / rate;
        double re = 0, im = 0;
        for (size_t n = 0; n < x.size(); ++n) {
            re += x[n] * std::cos(w * n);
            im += x[n] * std::sin(w * n);
        }
        return re * re + im * im;
    };
    const auto best = [&](double from, double to, double step) {
        double at = from, most = -1;
        for (double hz = from; hz <= to; hz += step)
            if (const double p = power(hz); p > most) most = p, at = hz;
        return at;
    };
    const double coarse = best(50, 4000, 10);
    return best(coarse - 10, coarse + 10, 0.25);
}

// The frequency of the left channel's sine from its rising zero crossings.
double sineHz(const Samples& s, uint32_t rate) {
    double first = -1, last = -1;
    int periods = -1;
    for (size_t i = 2; i < s.size(); i += 2)
        if (s[i - 2] < 0 && s[i] >= 0) {
            last = double(i / 2 - 1) + double(-s[i - 2]) / (s[i] - s[i - 2]);
            if (first < 0) first = last;
            ++periods;
        }
    return periods > 0 ? periods * double(rate) / (last - first) : 0;
}

TEST(FmSynthPitch, NotesSoundAtTheirFrequency) {
    struct Case {
        const char* name;
        uint32_t rate;
        std::vector<std::vector<uint8_t>> before;  // sent before the note
        uint8_t key;
        int16_t note_offset;
        bool fixed;
        double hz;
    };
    const std::vector<Case> cases = {
        {"A4 at the native rate", NativeRate, {}, 69, -12, false, 440.0},
        {"A4 resampled to 44100 Hz", 44100, {}, 69, -12, false, 440.0},
        {"A4 resampled to 48000 Hz", 48000, {}, 69, -12, false, 440.0},
        {"full bend up, default range of 2",
         NativeRate,
         {{0xE0, 0x7F, 0x7F}},
         69,
         -12,
         false,
         440.0 * std::exp2(2.0 * 8191 / 8192 / 12)},
        {"full bend down",
         NativeRate,
         {{0xE0, 0x00, 0x00}},
         69,
         -12,
         false,
         440.0 * std::exp2(-2.0 / 12)},
        {"RPN 0 sets 12 semitones",
         NativeRate,
         {{0xB0, 101, 0}, {0xB0, 100, 0}, {0xB0, 6, 12}, {0xB0, 38, 0}, {0xE0, 0x00, 0x00}},
         69,
         -12,
         false,
         220.0},
        {"data entry after an NRPN leaves the range",
         NativeRate,
         {{0xB0, 99, 0}, {0xB0, 98, 0}, {0xB0, 6, 12}, {0xE0, 0x00, 0x00}},
         69,
         -12,
         false,
         440.0 * std::exp2(-2.0 / 12)},
        {"no note offset: the bank's octave up", NativeRate, {}, 69, 0, false, 880.0},
        {"a note below the lowest rises by octaves",
         NativeRate,
         {},
         10,
         -12,
         false,
         440.0 * std::exp2((22 - 69) / 12.0)},  // key 10 - 12 below 0
        {"a note above the highest falls by octaves",
         NativeRate,
         {},
         110,
         -12,
         false,
         440.0 * std::exp2((98 - 69) / 12.0)},
        {"a fixed-pitch instrument plays its note", NativeRate, {}, 40, -12, true, 440.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.rate);
        FmPatch p = sinePatch();
        p.voices[0].note_offset = c.note_offset;
        if (c.fixed) p.flags = FlagFixedPitch, p.fixed_note = 69;
        rig.synth.setPatch(0, p);
        for (const auto& m : c.before) ASSERT_TRUE(rig.synth.message(m));
        rig.send({0x90, c.key, 100});
        rig.render(0.05);
        const double hz = sineHz(rig.render(0.5), c.rate);
        EXPECT_NEAR(hz, c.hz, c.hz * 0.01);
    }
}

// The spread, in frames, between the longest and shortest period of the left channel's wave,
// from its rising zero crossings.
double periodSpread(const Samples& s) {
    std::vector<double> crossings;
    for (size_t i = 2; i < s.size(); i += 2)
        if (s[i - 2] < 0 && s[i] >= 0)
            crossings.push_back(double(i / 2 - 1) + double(-s[i - 2]) / (s[i] - s[i - 2]));
    double shortest = 1e9, longest = 0;
    for (size_t i = 1; i < crossings.size(); ++i) {
        shortest = std::min(shortest, crossings[i] - crossings[i - 1]);
        longest = std::max(longest, crossings[i] - crossings[i - 1]);
    }
    return longest - shortest;
}

TEST(FmSynthPitch, TheModulationWheelAddsVibrato) {
    const auto spread = [](uint8_t modulation) {
        Rig rig;
        rig.synth.setPatch(0, sinePatch());
        rig.send({0xB0, 1, modulation});
        rig.send({0x90, 69, 127});
        rig.render(0.05);
        return periodSpread(rig.render(0.5));
    };
    const double still = spread(0), vibrato = spread(100);
    EXPECT_LT(still, 0.35);
    EXPECT_GT(vibrato, 0.7);
}

TEST(FmSynthPitch, TheSecondVoiceIsDetunedInSixtyFourthsOfASemitone) {
    // The first voice as quiet as it goes, so that the second is heard alone.
    for (const int detune : {127, 32, -64}) {
        SCOPED_TRACE(detune);
        Rig rig;
        FmPatch p = sinePatch();
        p.flags = FlagTwoVoices;
        p.voices[0].carrier.ksl_tl = 0x3F;
        p.detune = int8_t(detune);
        rig.synth.setPatch(0, p);
        rig.send({0x90, 69, 127});
        rig.render(0.05);
        const double hz = 440.0 * std::exp2(detune / 64.0 / 12);
        EXPECT_NEAR(peakHz(rig.render(0.5), NativeRate), hz, hz * 0.002);
        EXPECT_EQ(rig.synth.soundingVoices(), 2);
    }
}

TEST(FmSynthPitch, EveryKeySoundsAsTheBanksOwnPlayerHasIt) {
    // Hz of each key of the bank's church organ (program 19, note offset -12) as the OPL music
    // of DOOM engines plays it, measured from chocolate-doom's renders (the lowest keys rise by
    // octaves into its range, the highest fall). A sine with the same note offset sounds here.
    static constexpr double Measured[128] = {
        16.32,   17.24,   18.32,   19.46,   20.54,   21.75,   23.02,   24.52,    // keys 0 to 7
        25.88,   27.46,   29.13,   30.85,   16.31,   17.24,   18.32,   19.46,    // keys 8 to 15
        20.54,   21.74,   23.01,   24.52,   25.89,   27.46,   29.13,   30.85,    // keys 16 to 23
        32.57,   34.63,   36.73,   38.90,   41.14,   43.61,   46.22,   48.93,    // keys 24 to 31
        51.89,   55.02,   58.24,   61.75,   65.37,   69.24,   73.42,   77.78,    // keys 32 to 39
        82.44,   87.27,   92.49,   97.89,   103.78,  110.04,  116.49,  123.50,   // keys 40 to 47
        130.72,  138.49,  146.84,  155.57,  164.87,  174.53,  184.97,  195.79,   // keys 48 to 55
        207.55,  220.07,  232.96,  247.02,  261.44,  276.99,  293.69,  311.13,   // keys 56 to 63
        329.73,  349.07,  369.95,  391.58,  415.11,  440.14,  465.95,  494.05,   // keys 64 to 71
        522.88,  553.97,  587.36,  622.27,  659.47,  698.16,  739.87,  783.16,   // keys 72 to 79
        830.23,  880.27,  931.95,  988.10,  1045.69, 1107.99, 1174.74, 1244.60,  // keys 80 to 87
        1318.90, 1396.29, 1479.88, 1566.31, 1660.50, 1760.62, 1863.87, 1976.10,  // keys 88 to 95
        2091.46, 2215.97, 2349.56, 2489.14, 2637.98, 2792.63, 2959.64, 3132.63,  // keys 96 to 103
        3320.94, 3521.14, 3727.49, 3952.05, 2091.40, 2215.97, 2349.53, 2489.20,  // 104 to 111
        2637.77, 2792.64, 2959.73, 3132.80, 3320.94, 3521.37, 3727.79, 3952.18,  // 112 to 119
        2091.43, 2215.88, 2349.48, 2489.21, 2637.96, 2792.78, 2959.74, 3132.50,  // 120 to 127
    };
    const Op2Bank bank = genmidi();
    FmPatch p = sinePatch();
    p.voices[0].note_offset = bank.patches[19].voices[0].note_offset;
    for (int key = 0; key < 128; ++key) {
        SCOPED_TRACE(key);
        Rig rig;
        rig.synth.setPatch(0, p);
        rig.send({0x90, uint8_t(key), 127});
        rig.render(0.05);
        EXPECT_NEAR(sineHz(rig.render(0.5), NativeRate), Measured[key], Measured[key] * 0.01);
    }
}

TEST(FmSynthLevels, PanPicksTheOutputs) {
    struct Case {
        uint8_t pan;
        double left_minus_right_db_at_least;
        double right_minus_left_db_at_least;
    };
    for (const Case c : {Case{0, 20, -1000}, Case{127, -1000, 20}, Case{64, -1, -1}}) {
        SCOPED_TRACE(int(c.pan));
        Rig rig;
        rig.synth.setPatch(0, sinePatch());
        rig.send({0xB0, 10, c.pan});
        rig.send({0x90, 69, 100});
        const Samples s = rig.render(0.3);
        const double l = energy(s, 0), r = energy(s, 1);
        EXPECT_GT(l + r, 1e9);
        EXPECT_GE(db(l, r), c.left_minus_right_db_at_least);
        EXPECT_GE(db(r, l), c.right_minus_left_db_at_least);
    }
}

TEST(FmSynthLevels, VelocityAndVolumeFollowTheBanksOwnPlayer) {
    // dB below velocity and volume 127 of the bank's church organ (program 19), as the OPL music
    // of DOOM engines plays it, measured from chocolate-doom's renders.
    struct Case {
        uint8_t velocity, volume;
        double measured_db;
    };
    // (Below velocity or volume 8 the figures measured hold the tails of earlier notes.)
    static constexpr Case cases[] = {
        {120, 127, -1.44}, {110, 127, -2.99}, {96, 127, -5.96},  {80, 127, -9.72},
        {64, 127, -14.24}, {48, 127, -20.26}, {32, 127, -28.53}, {16, 127, -37.40},
        {8, 127, -41.44},  {127, 120, 0.07},  {127, 110, -2.23}, {127, 100, -3.69},
        {127, 90, -6.01},  {127, 80, -8.96},  {127, 64, -13.47}, {127, 48, -19.50},
        {127, 32, -27.77}, {127, 16, -37.40}, {127, 8, -41.42},  {96, 100, -8.95},
        {96, 64, -17.23},  {64, 64, -23.27},  {32, 64, -33.92},  {32, 32, -39.65},
    };
    const FmPatch organ = genmidi().patches[19];
    const auto level = [&](uint8_t velocity, uint8_t volume) {
        Rig rig;
        rig.synth.setPatch(0, organ);
        EXPECT_TRUE(rig.synth.message(std::vector<uint8_t>{0xB0, 7, volume}));
        EXPECT_TRUE(rig.synth.message(std::vector<uint8_t>{0x90, 69, velocity}));
        rig.render(0.15);  // past its attack
        return energy(rig.render(0.2), 0);
    };
    const double full = level(127, 127);
    EXPECT_GT(full, 1e9);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "velocity " << int(c.velocity) << ", volume " << int(c.volume));
        EXPECT_NEAR(db(level(c.velocity, c.volume), full), c.measured_db, 1.0);
    }
}

TEST(FmSynthLevels, ExpressionAndVolumeChangesReachTheCarrier) {
    const auto level = [](std::vector<std::vector<uint8_t>> before) {
        Rig rig;
        rig.synth.setPatch(0, sinePatch());
        rig.send({0xB0, 7, 127});
        for (const auto& m : before) EXPECT_TRUE(rig.synth.message(m));
        EXPECT_TRUE(rig.synth.message(std::vector<uint8_t>{0x90, 69, 127}));
        return energy(rig.render(0.3), 0, 2000);
    };
    const double loud = level({});
    // Expression follows the volume's curve and multiplies with it; 0 of either is the chip's
    // lowest level.
    EXPECT_NEAR(db(level({{0xB0, 11, 64}}), loud), db(level({{0xB0, 7, 64}}), loud), 0.1);
    EXPECT_NEAR(db(level({{0xB0, 7, 64}, {0xB0, 11, 64}}), loud), -23.27, 1.0);
    EXPECT_GT(db(loud, level({{0xB0, 7, 0}})), 40);
    EXPECT_GT(db(loud, level({{0xB0, 11, 0}})), 40);
    // A volume change reaches a note already sounding.
    Rig rig;
    rig.synth.setPatch(0, sinePatch());
    rig.send({0x90, 69, 127});
    const double before = energy(rig.render(0.2), 0, 2000);
    rig.send({0xB0, 7, 30});
    rig.render(0.02);
    EXPECT_GT(db(before, energy(rig.render(0.2), 0, 2000)), 10);
}

TEST(FmSynthPatches, ANoteWithoutItsPatchIsSilentAndCounted) {
    Rig rig;
    rig.synth.setPatch(0, sinePatch());
    rig.send({0xC0, 5});
    rig.send({0x90, 60, 100});
    rig.send({0x99, 36, 100});  // no percussion patches either
    EXPECT_EQ(energy(rig.render(0.2), 0) + energy(rig.render(0.2), 1), 0);
    EXPECT_EQ(rig.synth.counters().missing_patch_notes, 2u);
    EXPECT_EQ(rig.synth.counters().notes, 0u);
    EXPECT_EQ(rig.synth.soundingVoices(), 0);
    // Once the patch has arrived the program plays.
    EXPECT_EQ(rig.synth.setPatchBytes(5, encodePatch(sinePatch())), PatchVerdict::Whole);
    rig.send({0x90, 62, 100});
    EXPECT_GT(energy(rig.render(0.2), 0), 1e9);
    EXPECT_EQ(rig.synth.counters().missing_patch_notes, 2u);
    // Bad bytes leave the slot as it was.
    const auto record = encodePatch(sinePatch());
    const std::vector<uint8_t> cut(record.begin(), record.begin() + 10);
    EXPECT_EQ(rig.synth.setPatchBytes(6, cut), PatchVerdict::CutShort);
    EXPECT_FALSE(rig.synth.hasPatch(6));
}

TEST(FmSynthPatches, PercussionOnTheTenthChannelSoundsFromTheBank) {
    const Op2Bank bank = genmidi();
    Rig rig;
    for (int i = 0; i < Op2InstrumentCount; ++i)
        rig.synth.setPatch(op2LibraryIndex(i), bank.patches[i]);
    rig.send({0x99, 36, 127});  // bass drum 1
    rig.send({0x99, 42, 127});  // closed hi-hat
    const Samples s = rig.render(0.3);
    EXPECT_GT(energy(s, 0) + energy(s, 1), 1e9);
    EXPECT_EQ(rig.synth.counters().notes, 2u);
    // Program changes on the tenth channel do not pick the sound; keys outside the bank's
    // percussion range have no patch.
    rig.send({0xC9, 40});
    rig.send({0x99, 20, 127});
    EXPECT_EQ(rig.synth.counters().missing_patch_notes, 1u);
}

TEST(FmSynthNotes, SustainPedalAndTheNotesOffControllers) {
    struct Case {
        const char* name;
        std::vector<std::vector<uint8_t>> after_note;  // then 0.3 s later, is it still on?
        bool sounding;
    };
    const std::vector<Case> cases = {
        {"note off", {{0x80, 69, 0}}, false},
        {"velocity 0", {{0x90, 69, 0}}, false},
        {"note off under the pedal", {{0xB0, 64, 127}, {0x80, 69, 0}}, true},
        {"pedal released", {{0xB0, 64, 127}, {0x80, 69, 0}, {0xB0, 64, 0}}, false},
        {"reset controllers lifts the pedal",
         {{0xB0, 64, 127}, {0x80, 69, 0}, {0xB0, 121, 0}},
         false},
        {"all notes off", {{0xB0, 123, 0}}, false},
        {"all notes off under the pedal", {{0xB0, 64, 127}, {0xB0, 123, 0}}, true},
        {"all sound off under the pedal", {{0xB0, 64, 127}, {0xB0, 120, 0}}, false},
        {"another channel's all notes off", {{0xB1, 123, 0}}, true},
        {"General MIDI on", {{0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        FmPatch p = sinePatch();
        p.voices[0].carrier.sl_rr = 0x0A;  // a quick release
        rig.synth.setPatch(0, p);
        rig.send({0x90, 69, 127});
        const double held = energy(rig.render(0.2), 0);
        for (const auto& m : c.after_note) ASSERT_TRUE(rig.synth.message(m));
        rig.render(0.3);
        const double later = energy(rig.render(0.1), 0);
        EXPECT_EQ(rig.synth.soundingVoices(), c.sounding ? 1 : 0);
        if (c.sounding)
            EXPECT_LT(std::abs(db(held / 2, later)), 3);
        else
            EXPECT_LT(later, held * 1e-4);
    }
}

TEST(FmSynthNotes, MessagesItDoesNotTakeAreRefused) {
    Rig rig;
    const std::vector<std::vector<uint8_t>> refused = {{},
                                                       {0x45},
                                                       {0x90, 60},
                                                       {0x90, 60, 100, 1},
                                                       {0x90, 0x80, 100},
                                                       {0xC0},
                                                       {0xF8},
                                                       {0xF0, 0x7E, 0x7F, 0x09, 0x02, 0xF7}};
    for (const auto& m : refused) EXPECT_FALSE(rig.synth.message(m)) << m.size();
    EXPECT_TRUE(rig.synth.message(std::vector<uint8_t>{0xD0, 10}));
    EXPECT_TRUE(rig.synth.message(std::vector<uint8_t>{0xA0, 60, 10}));
}

// The largest step between neighbouring left samples, from frame from to frame to.
int largestStep(const Samples& s, size_t from, size_t to) {
    int most = 0;
    for (size_t i = from + 1; i < to && 2 * i < s.size(); ++i)
        most = std::max(most, std::abs(s[2 * i] - s[2 * (i - 1)]));
    return most;
}

// Every sample of s from frame `from` on is exactly 0.
bool exactSilence(const Samples& s, size_t from = 0) {
    return std::all_of(s.begin() + std::ptrdiff_t(2 * from), s.end(),
                       [](int16_t x) { return x == 0; });
}

TEST(FmSynthEndedVoices, ASoundThatHasEndedLeavesExactSilence) {
    // Once a voice can no longer be heard the chip adds nothing for it, not the last bit of an
    // envelope at its end.
    struct Case {
        const char* name;
        FmPatch patch;
        bool released;     // the key goes up after 0.2 s; else it is held throughout
        double tail;       // how long after that the sound has ended, s
        bool sounds_held;  // the note still counts as sounding (its key is down)
    };
    FmPatch released = sinePatch();
    released.voices[0].carrier.sl_rr = 0x08;
    FmPatch decays = sinePatch(0xF6);  // no sustain: it decays away with the key down
    decays.voices[0].carrier.avekm = 0x01;
    decays.voices[0].carrier.sl_rr = 0xF8;
    FmPatch modulator_rings = sinePatch();  // the modulator outlasts the carrier, unheard
    modulator_rings.voices[0].modulator = FmOperator{0x21, 0x10, 0xF0, 0x01, 0};
    modulator_rings.voices[0].carrier.sl_rr = 0x0A;
    FmPatch additive = modulator_rings;  // both heard: the slow modulator is the sound's end
    additive.voices[0].feedback_connection = 1;
    additive.voices[0].modulator.sl_rr = 0x06;
    FmPatch doubled = genmidi().patches[19];  // the church organ: two voices
    const std::vector<Case> cases = {
        {"a released note", released, true, 1.0, false},
        {"a note that decays away while held", decays, false, 1.0, true},
        {"a carrier's end with its modulator still running", modulator_rings, true, 0.5, false},
        {"an additive voice", additive, true, 2.5, false},
        {"two voices of a bank instrument", doubled, true, 1.5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.synth.setPatch(0, c.patch);
        rig.send({0x90, 69, 127});
        EXPECT_FALSE(exactSilence(rig.renderInBlocks(0.2)));
        if (c.released) rig.send({0x80, 69, 0});
        EXPECT_FALSE(exactSilence(rig.renderInBlocks(c.tail)));
        EXPECT_TRUE(exactSilence(rig.renderInBlocks(0.5)));
        EXPECT_EQ(rig.synth.soundingVoices(), c.sounds_held ? 1 : 0);
    }
    // An additive voice is heard while its modulator releases, after its carrier has ended.
    const auto later = [&](const FmPatch& p) {
        Rig rig;
        rig.synth.setPatch(0, p);
        rig.send({0x90, 69, 127});
        rig.renderInBlocks(0.2);
        rig.send({0x80, 69, 0});
        rig.renderInBlocks(0.25);
        return energy(rig.renderInBlocks(0.1), 0);
    };
    EXPECT_GT(later(additive), 1e5);
    EXPECT_EQ(later(modulator_rings), 0);
}

TEST(FmSynthEndedVoices, EveryBankSoundIsHeardToItsEndWhereverARenderStops) {
    // A voice is let go only at the end of a render. Rendered a few frames at a time, each
    // sound is checked for its end all the time; rendered at once, almost never. Both must
    // give the same audio, within the last bits that a let-go voice no longer adds.
    const Op2Bank bank = genmidi();
    const std::array<size_t, 5> pieces = {1, 2, 7, 64, 333};
    int heard = 0;
    for (int i = 0; i < Op2InstrumentCount; ++i) {
        SCOPED_TRACE(bank.names[i]);
        const int index = op2LibraryIndex(i);
        const bool percussion = index >= 128;
        const uint8_t channel = percussion ? 9 : 0;
        const uint8_t key = percussion ? uint8_t(index - 128) : 60;
        Rig whole, piecewise;
        for (Rig* rig : {&whole, &piecewise}) {
            rig->synth.setPatch(index, bank.patches[i]);
            if (!percussion) rig->send({0xC0, uint8_t(index)});
            rig->send({uint8_t(0x90 | channel), key, 100});
        }
        const auto play = [&](Rig& rig, bool in_pieces) {
            Samples out(2 * size_t(0.75 * rig.synth.sampleRate()));
            const size_t note_off = size_t(0.15 * rig.synth.sampleRate());
            size_t done = 0;
            for (size_t n = 0; done < out.size() / 2; ++n) {
                size_t frames = in_pieces ? pieces[n % pieces.size()] : out.size() / 2;
                if (done < note_off) frames = std::min(frames, note_off - done);
                frames = std::min(frames, out.size() / 2 - done);
                rig.synth.render(std::span(out).subspan(2 * done, 2 * frames));
                done += frames;
                if (done == note_off) rig.send({uint8_t(0x80 | channel), key, 0});
            }
            return out;
        };
        const Samples a = play(whole, false);
        const Samples b = play(piecewise, true);
        int most = 0;
        for (size_t n = 0; n < a.size(); ++n) most = std::max(most, std::abs(a[n] - b[n]));
        EXPECT_LE(most, 4);
        if (energy(a, 0) + energy(a, 1) > 1e8) ++heard;
    }
    EXPECT_GE(heard, 150);  // all but the bank's empty sounds and a few very quiet ones
}

TEST(FmSynthVoices, ANineteenthNoteStealsTheOldestWithoutAClick) {
    // One loud low note, 17 nearly silent ones, then a 19th note that must take the loud
    // note's voice. Cutting a sounding sine off mid-wave steps by up to its amplitude, far
    // more than a low sine moves from one sample to the next. The steal comes at several
    // points of the old note's wave.
    for (size_t late = 0; late < 450; late += 75) {
        SCOPED_TRACE(late);
        Rig rig;
        rig.synth.setPatch(0, sinePatch(0xA4));  // an attack of a few milliseconds
        rig.send({0x90, 45, 127});
        rig.render(0.1);
        for (uint8_t k = 0; k < 17; ++k) rig.send({0x91, uint8_t(70 + k), 1});
        const size_t frame = size_t(0.2 * NativeRate) + late;
        Samples all(2 * frame);
        rig.synth.render(all);
        EXPECT_EQ(rig.synth.soundingVoices(), 18);
        EXPECT_EQ(rig.synth.counters().stolen_voices, 0u);
        rig.send({0x90, 50, 127});
        const Samples after = rig.render(0.2);
        EXPECT_EQ(rig.synth.soundingVoices(), 18);
        EXPECT_EQ(rig.synth.counters().stolen_voices, 1u);
        all.insert(all.end(), after.begin(), after.end());

        int peak = 0;
        for (int16_t x : all) peak = std::max<int>(peak, std::abs(x));
        const int around = largestStep(all, frame - 10, frame + 2000);
        EXPECT_GT(peak, 2000);
        EXPECT_LT(around, peak / 10);
        // The old note has gone and the new one sounds on its own.
        EXPECT_NEAR(peakHz(Samples(after.begin() + 2000, after.end()), NativeRate),
                    440.0 * std::exp2((50 - 69) / 12.0), 2.0);
    }
}

TEST(FmSynthVoices, AFullChipTakesASecondVoiceBeforeANote) {
    // Program 0 has two voices, program 1 one. The chip is full (18 voices) with the notes
    // given, the oldest first; then one more note comes. Releasing each earlier note in turn
    // shows how many voices it still had: 0 would mean the new note silenced it.
    struct Case {
        const char* name;
        std::vector<std::pair<uint8_t, uint8_t>> notes;  // program, key
        std::pair<uint8_t, uint8_t> next;
        std::vector<int> voices_left;  // of each earlier note, after the next one came
    };
    std::vector<std::pair<uint8_t, uint8_t>> doubled_then_single = {{1, 40}};
    for (uint8_t k = 0; k < 8; ++k) doubled_then_single.push_back({0, uint8_t(60 + k)});
    doubled_then_single.push_back({1, 41});
    std::vector<std::pair<uint8_t, uint8_t>> singles;
    for (uint8_t k = 0; k < 18; ++k) singles.push_back({1, uint8_t(40 + k)});
    std::vector<int> one_each(18, 1);
    one_each[0] = 0;
    const std::vector<Case> cases = {
        {"a note takes the oldest doubled note's second voice",
         doubled_then_single,
         {1, 42},
         {1, 1, 2, 2, 2, 2, 2, 2, 2, 1}},
        {"a doubled note takes two second voices",
         doubled_then_single,
         {0, 42},
         {1, 1, 1, 2, 2, 2, 2, 2, 2, 1}},
        {"a doubled note on a chip of single notes sounds with one voice",
         singles,
         {0, 70},
         one_each},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        FmPatch two = sinePatch();
        two.flags = FlagTwoVoices;
        rig.synth.setPatch(0, two);
        rig.synth.setPatch(1, sinePatch());
        for (const auto& [program, key] : c.notes) {
            rig.send({0xC0, program});
            rig.send({0x90, key, 100});
        }
        ASSERT_EQ(rig.synth.soundingVoices(), 18);
        rig.send({0xC0, c.next.first});
        rig.send({0x90, c.next.second, 100});
        rig.render(0.01);
        EXPECT_EQ(rig.synth.soundingVoices(), 18);
        for (size_t i = 0; i < c.notes.size(); ++i) {
            const int before = rig.synth.soundingVoices();
            rig.send({0x80, c.notes[i].second, 0});
            EXPECT_EQ(before - rig.synth.soundingVoices(), c.voices_left[i]) << "note " << i;
        }
    }
}

TEST(FmSynthVoices, TwoVoiceInstrumentsTakeTwoAndStealTheOldest) {
    Rig rig;
    FmPatch p = sinePatch();
    p.flags = FlagTwoVoices;
    rig.synth.setPatch(0, p);
    for (uint8_t k = 0; k < 9; ++k) rig.send({0x90, uint8_t(60 + k), 100});
    EXPECT_EQ(rig.synth.soundingVoices(), 18);
    EXPECT_EQ(rig.synth.counters().stolen_voices, 0u);
    rig.send({0x80, 63, 0});  // released: taken before the older sounding notes
    rig.render(0.01);
    rig.send({0x90, 80, 100});
    EXPECT_EQ(rig.synth.counters().stolen_voices, 2u);
    rig.render(0.01);
    EXPECT_EQ(rig.synth.soundingVoices(), 18);
    // Key 60 is still sounding (the released note gave its voices), then goes.
    rig.send({0x80, 80, 0});
    rig.send({0x90, 81, 100});
    rig.render(0.01);
    rig.send({0x80, 60, 0});
    rig.render(0.01);
    EXPECT_EQ(rig.synth.soundingVoices(), 16);
}

}  // namespace
}  // namespace skq::fm
