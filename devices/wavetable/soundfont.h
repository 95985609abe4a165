// A SoundFont 2 file as the wavetable device and mkpatchlib take it: RIFF form "sfbk" with three
// LIST chunks in this order, INFO (ifil, the version, and INAM, the name; other chunks stepped
// over), sdta (smpl, 16-bit sample points, and optionally sm24, their low bytes) and pdta (phdr,
// pbag, pmod, pgen, inst, ibag, imod, igen, shdr, each a whole number of records ending in a
// terminal record). All numbers are little-endian.
//
// One bounded reader with a graded verdict, one writer, and the split of a General MIDI
// SoundFont into patches: melodic program n (the preset of bank 0, program n) and the
// percussion sound of key k (the zones of the drum kits, bank 128, that sound key k),
// each a small SoundFont of its own with only the instruments and samples it plays. No I/O.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace skq::sf2 {

constexpr uint16_t GenKeyRange = 43;
constexpr uint16_t GenInstrument = 41;
constexpr uint16_t GenSampleId = 53;
constexpr uint16_t PercussionBank = 128;
// Zero points after each sample, as the format asks for.
constexpr uint32_t SamplePadPoints = 46;
// Sample type bit of a sample held in a ROM, which no file carries.
constexpr uint16_t SampleTypeRom = 0x8000;

struct Generator {
    uint16_t oper = 0;
    uint16_t amount = 0;
    bool operator==(const Generator&) const = default;
};
// A modulator's five fields, carried as they are.
using Modulator = std::array<uint8_t, 10>;

struct Zone {
    std::vector<Generator> gens;
    std::vector<Modulator> mods;
    // The generator's amount, when the zone has it.
    std::optional<uint16_t> gen(uint16_t oper) const;
    // Whether the zone's key range (all keys when it has none) holds key.
    bool soundsKey(int key) const;
    bool operator==(const Zone&) const = default;
};

using Name = std::array<char, 20>;

struct Preset {
    Name name{};
    uint16_t program = 0;
    uint16_t bank = 0;
    uint32_t library = 0, genre = 0, morphology = 0;
    std::vector<Zone> zones;
    bool operator==(const Preset&) const = default;
};

struct Instrument {
    Name name{};
    std::vector<Zone> zones;
    bool operator==(const Instrument&) const = default;
};

struct Sample {
    Name name{};
    uint32_t start = 0, end = 0, loop_start = 0, loop_end = 0;  // in points of smpl
    uint32_t rate = 0;
    uint8_t pitch = 60;
    int8_t correction = 0;
    uint16_t link = 0;
    uint16_t type = 1;
    bool operator==(const Sample&) const = default;
};

struct SoundFont {
    uint16_t version_major = 2, version_minor = 1;
    std::string name;           // INAM; empty: none
    std::vector<int16_t> smpl;  // sample points
    std::vector<uint8_t> sm24;  // empty, or one low byte per point
    std::vector<Preset> presets;
    std::vector<Instrument> instruments;
    std::vector<Sample> samples;
    bool operator==(const SoundFont&) const = default;
};

enum class Verdict {
    Refused,   // not a SoundFont we take: a wrong tag, chunk or record, a size that lies
    CutShort,  // it would be one, but its RIFF chunk runs past the bytes given
    Whole,
};

struct ReadResult {
    Verdict verdict = Verdict::Refused;
    std::string error;   // why, when not whole
    uint64_t bytes = 0;  // the RIFF chunk's length with its header, once that header is read
    SoundFont font;      // when whole

    bool whole() const { return verdict == Verdict::Whole; }
};

// Reads file, never outside it: every size is checked against what is left of its chunk, every
// index in the records against the records it points into, every sample against smpl. Bytes
// after the RIFF chunk are not read.
ReadResult read(std::span<const uint8_t> file);

// The whole file: the INFO chunk holds ifil, isng and INAM (when the name is not empty).
std::vector<uint8_t> write(const SoundFont& font);

// Melodic program n: the preset of bank 0, program n, with its instruments and samples; nothing
// when the SoundFont has no such preset.
std::optional<SoundFont> melodicPatch(const SoundFont& font, int program);
// The percussion sound of key k: every drum kit (each preset of bank 128, in the SoundFont's
// order) with its global zone and the zones that sound k, their instruments cut to their global
// zone and the zones that sound k, and those zones' samples; a kit that does not sound k stays
// as a preset without zones, so that a player of the patch knows the kit is there. Nothing when
// no kit sounds k.
std::optional<SoundFont> percussionPatch(const SoundFont& font, int key);
// The length of write() of patch p (melodic program p below 128, else the percussion sound of
// key p - 128), 0 when there is none, worked out without copying a sample point: a split whose
// shared samples would make it too large is refused before it holds them.
uint64_t patchBytes(const SoundFont& font, int patch);

}  // namespace skq::sf2
