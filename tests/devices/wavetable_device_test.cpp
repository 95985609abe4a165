// The wavetable device through the library, in process: its keys; its SoundFont patches from
// disk in blocks of the size it asks for, kept ones given back from its timer tick; a sample
// memory that lets go of the least recently used patch that no note sounds, and refuses what
// cannot fit; bad patch data refused on both paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "config/config.h"
#include "devices/wavetable/soundfont.h"
#include "devices/wavetable/wavetable_backend.h"
#include "driver/driver.h"
#include "guest/talmo/talmo.h"
#include "machine/layout.h"
#include "machine/machine.h"
#include "machine/pit.h"
#include "records/patchlib_format.h"
#include "support/patch_device_rig.h"
#include "support/run.h"
#include "support/virtual_machine.h"

namespace skq {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr int16_t Wave = 6;
constexpr uint32_t PaddingOnDisk = 70000;  // library data beyond 65534 bytes: read from disk

// A patch: one preset (bank, program) playing one looped sample of that many points.
Bytes patch(int program, uint32_t points, int bank = 0) {
    sf2::SoundFont f;
    sf2::Sample s;
    s.end = points;
    s.loop_start = 1;
    s.loop_end = points - 1;
    s.rate = 22050;
    f.samples.push_back(s);
    for (uint32_t i = 0; i < points; ++i) f.smpl.push_back(int16_t((i * 37 % 2000) - 1000));
    f.smpl.insert(f.smpl.end(), sf2::SamplePadPoints, 0);
    // Looped (sampleModes 1): a note sounds until it is let go.
    f.instruments.push_back({{'i'}, {sf2::Zone{{{54, 1}, {sf2::GenSampleId, 0}}, {}}}});
    f.presets.push_back({{'p'},
                         uint16_t(program),
                         uint16_t(bank),
                         0,
                         0,
                         0,
                         {sf2::Zone{{{sf2::GenInstrument, 0}}, {}}}});
    return sf2::write(f);
}

std::string waveDevice(const std::string& extra = "") {
    return std::string(
               "[[device]]\nhandle = 6\nclass = \"midi\"\nproduct = \"Wave test\"\n"
               "library = \"LIB.KRL\"\ntimer_ticks = 100\nmemreq = 1024\nbackend = "
               "\"wavetable\"\n") +
           (extra.find("output") == std::string::npos ? "output = \"none\"\n" : "") + extra + "\n";
}

TEST(WavetableConfig, KeysDefaultsAndTheBuiltInDevice) {
    std::string error;
    auto c = config::parseConfig(
        "[[device]]\nbackend = \"wavetable\"\nmemory_kib = 1024\nblock_size = 512\n"
        "hold_blocks = 2\ngain = 0.5\n[[device]]\nbackend = \"wavetable\"\n",
        "t.toml", error);
    ASSERT_TRUE(c) << error;
    const auto* set = std::get_if<devices::WavetableSettings>(&c->devices[0].backend);
    ASSERT_TRUE(set);
    EXPECT_EQ(set->memory_kib, 1024u);
    EXPECT_EQ(set->patches.block_size, 512);
    EXPECT_EQ(set->patches.hold_blocks, 2);
    EXPECT_EQ(set->render.gain, 0.5);
    const auto* defaults = std::get_if<devices::WavetableSettings>(&c->devices[1].backend);
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->memory_kib, 4096u);
    EXPECT_EQ(defaults->patches.block_size, 4096);
    EXPECT_EQ(defaults->patches.hold_blocks, 4);
    EXPECT_EQ(defaults->render.gain, 0.2) << "the synth's gain: the same FluidSynth";
    EXPECT_EQ(c->devices[1].library, "GMWAVE.KRL");

    EXPECT_FALSE(config::parseConfig("[[device]]\nmemory_kib = 63\n", "t.toml", error));
    EXPECT_EQ(error, "t.toml:2: device.memory_kib: 63 is out of range (64 to 262144)");

    const config::DriverConfig builtIn = config::defaultConfig();
    const auto device = std::find_if(builtIn.devices.begin(), builtIn.devices.end(),
                                     [](const auto& d) { return d.handle == Wave; });
    ASSERT_NE(device, builtIn.devices.end());
    EXPECT_EQ(device->preference, 3);
    EXPECT_EQ(device->library, "GMWAVE.KRL");
    EXPECT_TRUE(std::holds_alternative<devices::WavetableSettings>(device->backend));
}

class WavetableDevice : public test::PatchDeviceRig {
  protected:
    // A fresh machine with drive C: in the test's folder, the device, and its library loaded.
    void start(const std::map<int, Bytes>& patches, uint32_t padding, const std::string& extra) {
        patchlib::Library lib;
        for (const auto& [p, b] : patches) lib.patches[p] = b;
        lib.padding = padding;
        writeLibrary(lib);
        PatchDeviceRig::start(waveDevice(extra));
        if (HasFatalFailure()) return;
        ASSERT_TRUE(openAndLoad(Wave));
    }
    void preload(int slot) { TALMOPreLoadPatch(Wave, int16_t(slot & 0x7F), slot >= 128 ? 9 : 0); }
};

TEST_F(WavetableDevice, FromDiskInItsOwnBlocksSameBytesBlocksGivenBackAtInterruptTime) {
    const std::map<int, Bytes> patches = {
        {0, patch(0, 9000)}, {40, patch(40, 3000)}, {128 + 36, patch(0, 5000, 128)}};
    start(patches, PaddingOnDisk, "block_size = 1000\nhold_blocks = 3");
    spyOnPreloads();
    spyOnFrees();
    uint64_t total = 0;
    for (const auto& [p, b] : patches) {
        preload(p);
        total += b.size();
        EXPECT_TRUE(loaded(p)) << "patch " << p;
        EXPECT_LE(check(devices::DcWaveHeldBlocks), 3u);
    }
    EXPECT_EQ(check(devices::DcWaveRefusedPatches), 0u);
    EXPECT_EQ(check(devices::DcWavePatchesHeld), 3u);
    EXPECT_EQ(check(devices::DcWaveMemoryUsed), total);

    // Every block of the size asked for but each patch's last, the bytes those of the patch.
    std::map<int, Bytes> got;
    std::map<int, std::vector<uint32_t>> lengths;
    int kept = 0;
    for (const auto& c : preloads) {
        if (c.block.isNull()) {
            EXPECT_EQ(c.answer, 1000u);
            continue;
        }
        const int slot = (c.ch == 9 ? 128 : 0) + c.patch;
        got[slot].insert(got[slot].end(), c.bytes.begin(), c.bytes.end());
        lengths[slot].push_back(c.length);
        kept += c.answer != 0;
    }
    EXPECT_EQ(got, patches);
    for (const auto& [slot, l] : lengths) {
        EXPECT_TRUE(std::all_of(l.begin(), l.end() - 1, [](uint32_t n) { return n == 1000; }))
            << "patch " << slot;
        EXPECT_LE(l.back(), 1000u);
    }
    EXPECT_EQ(kept, 3) << "no more kept than hold_blocks before a tick";
    EXPECT_LE(talmo::statics().FreeMax, 4) << "the kept blocks and one more at a time";

    idleForTicks(2);
    ASSERT_EQ(frees.size(), size_t(kept));
    for (const auto& f : frees) EXPECT_TRUE(f.inTimerInterrupt);
    EXPECT_EQ(check(devices::DcWaveHeldBlocks), 0u);

    // The patches play: the melodic program and the drum sound, a program not sent is silent.
    send({0xC0, 40});
    send({0x90, 60, 100});
    send({0x99, 36, 100});
    send({0x91, 60, 100});  // channel 2 is on program 0, which did arrive
    send({0x99, 37, 100});  // no such drum
    EXPECT_EQ(check(devices::DcWaveSilentNotes), 1u);
    send({0xC0, 41});  // never sent: silent
    send({0x90, 62, 100});
    EXPECT_EQ(check(devices::DcWaveSilentNotes), 2u);
    send({0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7});  // GM System On: every channel on program 0
    send({0x90, 64, 100});
    EXPECT_EQ(check(devices::DcWaveSilentNotes), 2u);
    TALMOCloseDevice(Wave);
}

TEST_F(WavetableDevice, ASmallMemoryLetsGoTheLeastRecentlyUsedPatchThatNoNoteSounds) {
    // 64 KiB: two of these patches fit, a third only after one is let go.
    const uint32_t points = 12000;  // 24 kB of samples each
    std::map<int, Bytes> patches;
    for (int p : {1, 2, 3, 4}) patches[p] = patch(p, points);
    // The output none: nothing is heard, yet notes end as they would.
    start(patches, PaddingOnDisk, "memory_kib = 64");
    const uint32_t memory = 64 * 1024;
    auto fits = [&] { return check(devices::DcWaveMemoryUsed) <= memory; };

    preload(1);
    preload(2);
    EXPECT_TRUE(loaded(1) && loaded(2));
    send({0xC0, 1});
    send({0x90, 60, 100});  // patch 1 sounds on channel 1
    send({0xC1, 2});
    send({0x91, 60, 100});
    send({0x81, 60, 0});
    idleForTicks(300);  // patch 2's note has ended; patch 1's is held

    preload(3);
    EXPECT_TRUE(fits());
    EXPECT_TRUE(loaded(1)) << "its note sounds";
    EXPECT_FALSE(loaded(2)) << "let go: no note sounds it";
    EXPECT_TRUE(loaded(3));
    EXPECT_EQ(check(devices::DcWavePatchesLetGo), 1u);
    send({0x91, 62, 100});  // channel 2's program was let go: silent
    EXPECT_EQ(check(devices::DcWaveSilentNotes), 1u);

    // Sent again, patch 2 is taken again: patch 3 goes, though it came later, as no channel
    // has selected it, and patch 1 still sounds.
    preload(2);
    EXPECT_TRUE(loaded(2));
    EXPECT_FALSE(loaded(3));
    EXPECT_TRUE(loaded(1));
    EXPECT_EQ(check(devices::DcWavePatchesLetGo), 2u);
    send({0x91, 64, 100});  // sounds again
    EXPECT_EQ(check(devices::DcWaveSilentNotes), 1u);

    // Both held patches sound now: the next one cannot fit and is refused.
    preload(4);
    EXPECT_FALSE(loaded(4));
    EXPECT_EQ(check(devices::DcWaveRefusedPatches), 1u);
    EXPECT_TRUE(fits());
    EXPECT_LE(check(devices::DcWaveMemoryPeak), memory);
    EXPECT_EQ(check(devices::DcWavePatchesHeld), 2u);
    TALMOCloseDevice(Wave);
}

TEST_F(WavetableDevice, BadPatchDataIsRefusedOnBothPaths) {
    const Bytes good = patch(5, 2000);
    auto spoilt = [&](std::function<void(Bytes&)> f) {
        Bytes b = good;
        f(b);
        return b;
    };
    struct Case {
        const char* name;
        Bytes bytes;
    };
    const std::vector<Case> cases = {
        {"cut short", Bytes(good.begin(), good.end() - 100)},
        {"a wrong chunk", spoilt([](Bytes& b) { std::copy_n("LIXT", 4, b.begin() + 12); })},
        {"a RIFF size that says less than the patch",
         spoilt([](Bytes& b) { b[4] = uint8_t(b[4] - 2); })},
        {"a chunk size that lies", spoilt([](Bytes& b) { b[16] = 0xFF, b[17] = 0xFF; })},
        {"no SoundFont at all", Bytes(3000, 0x55)},
        {"longer than the sample memory", patch(5, 40000)},
    };
    for (uint32_t padding : {0u, PaddingOnDisk}) {
        for (const Case& c : cases) {
            const std::string where =
                std::string(c.name) + (padding ? " (from disk)" : " (in memory)");
            start({{5, c.bytes}, {6, patch(6, 100)}}, padding, "memory_kib = 64");
            preload(5);
            preload(6);  // the next patch arrives whole after it
            EXPECT_FALSE(loaded(5)) << where;
            EXPECT_TRUE(loaded(6)) << where;
            EXPECT_EQ(check(devices::DcWaveRefusedPatches), 1u) << where;
            send({0xC0, 5});
            send({0x90, 60, 100});
            EXPECT_EQ(check(devices::DcWaveSilentNotes), 1u) << where;
            TALMOCloseDevice(Wave);
        }
    }
}

}  // namespace
}  // namespace skq
