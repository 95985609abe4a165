// The SoundFont reader, writer and split into patches: a small SoundFont made here read back as
// written, refused or cut short (never whole) for every fault and every cut, and split into
// patches that hold exactly what each program or key plays.
#include "devices/wavetable/soundfont.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace skq {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace sf2;

Name name(const char* text) {
    Name n{};
    std::memcpy(n.data(), text, std::min(std::strlen(text), n.size()));
    return n;
}

Zone zone(std::vector<Generator> gens) {
    Zone z;
    z.gens = std::move(gens);
    return z;
}

uint16_t keys(int lo, int hi) {
    return uint16_t(lo | hi << 8);
}

// Three samples of recognisable points; a melodic program 0 on sample 0, and two drum kits:
// the standard kit (key 36 on sample 1, keys 38 to 40 on sample 2) and kit 16 (key 36 on
// sample 2 only).
SoundFont smallFont() {
    SoundFont f;
    f.name = "Small";
    for (int s = 0; s < 3; ++s) {
        Sample x;
        x.name = name(("sample" + std::to_string(s)).c_str());
        x.start = uint32_t(f.smpl.size());
        for (int i = 0; i < 10 + s; ++i) f.smpl.push_back(int16_t(1000 * (s + 1) + i));
        x.end = uint32_t(f.smpl.size());
        x.loop_start = x.start + 2;
        x.loop_end = x.end - 1;
        x.rate = 22050;
        f.samples.push_back(x);
        f.smpl.insert(f.smpl.end(), SamplePadPoints, 0);
    }
    Instrument piano{name("piano"), {zone({{GenSampleId, 0}})}};
    Zone global = zone({{8, 9000}});  // a global zone: no sample
    global.mods.push_back(Modulator{1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    Instrument drums{name("drums"),
                     {global, zone({{GenKeyRange, keys(36, 36)}, {GenSampleId, 1}}),
                      zone({{GenKeyRange, keys(38, 40)}, {GenSampleId, 2}})}};
    Instrument power{name("power"), {zone({{GenKeyRange, keys(36, 36)}, {GenSampleId, 2}})}};
    f.instruments = {piano, drums, power};
    f.presets = {
        Preset{name("Piano"), 0, 0, 0, 0, 0, {zone({{GenInstrument, 0}})}},
        Preset{name("Standard"),
               0,
               PercussionBank,
               0,
               0,
               0,
               {zone({{17, 500}}), zone({{GenKeyRange, keys(0, 127)}, {GenInstrument, 1}})}},
        Preset{name("Power"), 16, PercussionBank, 0, 0, 0, {zone({{GenInstrument, 2}})}},
    };
    return f;
}

Bytes smallFile() {
    return write(smallFont());
}

// The offset of the first chunk tag within file, searched from the start.
size_t offsetOf(const Bytes& file, const char* tag) {
    for (size_t i = 0; i + 4 <= file.size(); ++i)
        if (std::memcmp(&file[i], tag, 4) == 0) return i;
    ADD_FAILURE() << "no " << tag;
    return 0;
}

void put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
void put16(Bytes& b, size_t at, uint16_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}

TEST(SoundFont, WrittenFileReadsBackAsWritten) {
    const SoundFont font = smallFont();
    const Bytes file = write(font);
    const ReadResult r = read(file);
    ASSERT_TRUE(r.whole()) << r.error;
    EXPECT_EQ(r.bytes, file.size());
    EXPECT_EQ(r.font, font);

    // Bytes after the RIFF chunk are not the SoundFont's: the length it says is what counts.
    Bytes longer = file;
    longer.resize(file.size() + 5, 0xEE);
    const ReadResult l = read(longer);
    ASSERT_TRUE(l.whole()) << l.error;
    EXPECT_EQ(l.bytes, file.size());
}

TEST(SoundFont, CutAtEveryLengthIsNeverWhole) {
    const Bytes file = smallFile();
    for (size_t n = 0; n < file.size(); ++n) {
        const ReadResult r = read(std::span<const uint8_t>(file.data(), n));
        ASSERT_FALSE(r.whole()) << "cut at " << n;
        // Once the RIFF header is there, a cut is a cut: the header says how much is missing.
        if (n >= 12) {
            EXPECT_EQ(r.verdict, Verdict::CutShort) << "cut at " << n << ": " << r.error;
        }
    }
}

TEST(SoundFont, FaultsAreRefusedWithTheirReason) {
    const Bytes good = smallFile();
    struct Case {
        const char* name;
        std::function<void(Bytes&)> spoil;
        const char* reason;  // a part of the error
    };
    const std::vector<Case> cases = {
        {"not RIFF", [](Bytes& b) { b[0] = 'X'; }, "not a RIFF file"},
        {"another form", [](Bytes& b) { b[8] = 'X'; }, "not of form sfbk"},
        {"INFO renamed", [](Bytes& b) { std::memcpy(&b[offsetOf(b, "INFO")], "INFX", 4); },
         "is not the LIST INFO"},
        {"a chunk that says more than its list holds",
         [](Bytes& b) { put32(b, offsetOf(b, "ifil") + 4, 0x10000); }, "more than it holds"},
        {"no ifil", [](Bytes& b) { std::memcpy(&b[offsetOf(b, "ifil")], "iful", 4); }, "no ifil"},
        {"version 3", [](Bytes& b) { put16(b, offsetOf(b, "ifil") + 8, 3); }, "is not 2"},
        {"a third chunk in sdta", [](Bytes& b) { std::memcpy(&b[offsetOf(b, "smpl")], "smpX", 4); },
         "neither smpl nor sm24"},
        {"pdta out of order", [](Bytes& b) { std::memcpy(&b[offsetOf(b, "pmod")], "pgeX", 4); },
         "is not pmod"},
        {"a record cut in two",
         [](Bytes& b) {
             // pbag a byte shorter, its last byte taken for the pad: pmod stays where it was.
             const size_t at = offsetOf(b, "pbag");
             put32(b, at + 4, uint32_t(b[at + 4] - 1));
         },
         "not a whole number"},
        {"bag index past the bags",
         [](Bytes& b) { put16(b, offsetOf(b, "phdr") + 8 + 3 * 38 + 24, 99); },
         "point past their records"},
        {"bag indices going back",
         [](Bytes& b) { put16(b, offsetOf(b, "phdr") + 8 + 2 * 38 + 24, 0); }, "go backwards"},
        {"a preset playing no instrument",
         [](Bytes& b) { put16(b, offsetOf(b, "pgen") + 8 + 2, 7); }, "plays instrument 7"},
        {"an instrument playing no sample",
         [](Bytes& b) { put16(b, offsetOf(b, "igen") + 8 + 2, 9); }, "plays sample 9"},
        {"a sample past smpl", [](Bytes& b) { put32(b, offsetOf(b, "shdr") + 8 + 24, 100000); },
         "outside the"},
        {"a sample in ROM", [](Bytes& b) { put16(b, offsetOf(b, "shdr") + 8 + 44, 0x8001); },
         "in a ROM"},
    };
    for (const Case& c : cases) {
        Bytes b = good;
        c.spoil(b);
        const ReadResult r = read(b);
        EXPECT_EQ(r.verdict, Verdict::Refused) << c.name;
        EXPECT_NE(r.error.find(c.reason), std::string::npos) << c.name << ": " << r.error;
        EXPECT_TRUE(r.font.presets.empty()) << c.name << ": nothing of it is kept";
    }

    // A RIFF length that says more than the file holds is a file cut short.
    Bytes longer = good;
    put32(longer, 4, uint32_t(good.size()));
    EXPECT_EQ(read(longer).verdict, Verdict::CutShort);
}

TEST(SoundFont, MelodicPatchHoldsItsPresetWithItsInstrumentsAndSamplesOnly) {
    const SoundFont font = smallFont();
    const auto piano = melodicPatch(font, 0);
    ASSERT_TRUE(piano);
    ASSERT_EQ(piano->presets.size(), 1u);
    EXPECT_EQ(piano->presets[0].name, name("Piano"));
    ASSERT_EQ(piano->instruments.size(), 1u);
    ASSERT_EQ(piano->samples.size(), 1u);
    const Sample& s = piano->samples[0];
    EXPECT_EQ(s.start, 0u);
    EXPECT_EQ(s.end, 10u);
    EXPECT_EQ(s.loop_start, 2u);
    EXPECT_EQ(s.loop_end, 9u);
    EXPECT_EQ(std::vector<int16_t>(piano->smpl.begin(), piano->smpl.begin() + 10),
              std::vector<int16_t>(font.smpl.begin(), font.smpl.begin() + 10));
    EXPECT_EQ(piano->smpl.size(), 10u + SamplePadPoints);
    // It reads back whole, so the device takes it.
    EXPECT_TRUE(read(write(*piano)).whole());

    EXPECT_FALSE(melodicPatch(font, 1)) << "no preset of program 1";
}

// The size worked out without copying points is the size written, for every patch number, with
// sm24 (odd lengths are padded) and without.
TEST(SoundFont, PatchBytesIsTheLengthOfThePatchAsWritten) {
    SoundFont plain = smallFont();
    SoundFont deep = plain;
    deep.sm24.assign(deep.smpl.size(), 0x55);
    for (const SoundFont* font : {&plain, &deep}) {
        int patches = 0;
        for (int p = 0; p < 256; ++p) {
            const auto patch = p < 128 ? melodicPatch(*font, p) : percussionPatch(*font, p - 128);
            EXPECT_EQ(patchBytes(*font, p), patch ? write(*patch).size() : 0u)
                << "patch " << p << (font->sm24.empty() ? "" : " with sm24");
            patches += patch ? 1 : 0;
        }
        EXPECT_GE(patches, 3);
    }
}

TEST(SoundFont, PercussionPatchHoldsTheZonesOfEachKitThatSoundTheKey) {
    const SoundFont font = smallFont();
    struct Case {
        int key;
        size_t standardZones;  // of the standard kit's preset, its global zone included
        size_t powerZones;
        std::vector<int16_t> firstPoints;  // of each sample in the patch
    };
    for (const Case& c : std::vector<Case>{
             {36, 2, 1, {2000, 3000}},  // standard kit on sample 1, kit 16 on sample 2
             {39, 2, 0, {3000}},        // the standard kit only; kit 16 kept without zones
         }) {
        const auto patch = percussionPatch(font, c.key);
        ASSERT_TRUE(patch) << "key " << c.key;
        ASSERT_EQ(patch->presets.size(), 2u) << "key " << c.key;
        EXPECT_EQ(patch->presets[0].zones.size(), c.standardZones) << "key " << c.key;
        EXPECT_EQ(patch->presets[1].program, 16);
        EXPECT_EQ(patch->presets[1].zones.size(), c.powerZones) << "key " << c.key;
        std::vector<int16_t> first;
        for (const Sample& s : patch->samples) first.push_back(patch->smpl[s.start]);
        EXPECT_EQ(first, c.firstPoints) << "key " << c.key;
        // The drums instrument keeps its global zone (with its modulator) and the key's zone.
        const Instrument& drums = patch->instruments[0];
        EXPECT_EQ(drums.zones.size(), 2u) << "key " << c.key;
        EXPECT_EQ(drums.zones[0].mods.size(), 1u);
        const ReadResult back = read(write(*patch));
        ASSERT_TRUE(back.whole()) << back.error;
        EXPECT_EQ(back.font, *patch);
    }
    EXPECT_FALSE(percussionPatch(font, 37)) << "no kit sounds key 37";
}

}  // namespace
}  // namespace skq
