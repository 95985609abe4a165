// The FM synthesizer device: its patches from a patch library through msPreLoadPatch (in
// memory in one call, or from disk in blocks of the size it asks for, some kept and given back
// through msApplFreeCB from its timer tick), bad patch data refused, and whole songs rendered
// by tuneplay on the default device set.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "devices/fm/fm_backend.h"
#include "devices/fm/fm_patch.h"
#include "devices/fm/op2_bank.h"
#include "driver/driver.h"
#include "guest/talmo/talmo.h"
#include "machine/layout.h"
#include "machine/machine.h"
#include "machine/pit.h"
#include "records/patchlib_format.h"
#include "support/patch_device_rig.h"
#include "support/run.h"
#include "support/smf_builder.h"
#include "support/tuneplay_rig.h"
#include "support/virtual_machine.h"

namespace skq {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr int16_t Fm = 5;                  // the FM device's handle in the tests' device files
constexpr uint32_t PaddingOnDisk = 70000;  // library data beyond 65534 bytes: read from disk

Bytes fileBytes(const fs::path& p) {
    const std::string s = test::readFile(p);
    return Bytes(s.begin(), s.end());
}

// The OPL bank in the source tree. The bank's records and the libraries built by mkpatchlib both
// start from this one file, so in-process tests and tuneplay runs use the same instruments.
fs::path genmidiOp2() {
    return test::sourceDir() / "data" / "fm-bank" / "GENMIDI.op2";
}

// The bank's records by library patch number.
std::map<int, Bytes> bankRecords() {
    // An incomplete bank is reported by the expectation but does not stop the helper, so a test
    // that follows may fail again on the patches that are missing.
    const auto bank = fm::readOp2(fileBytes(genmidiOp2()));
    EXPECT_TRUE(bank.whole());
    std::map<int, Bytes> out;
    for (size_t i = 0; i < bank.bank.patches.size(); ++i) {
        const auto r = fm::encodePatch(bank.bank.patches[i]);
        // The bank's own order is not the library's: op2LibraryIndex turns the position in the
        // bank into the patch number. Melodic programs lie below 128 and drums from 128 up, as the
        // tests rely on when they split a key into channel and patch.
        out[fm::op2LibraryIndex(int(i))] = Bytes(r.begin(), r.end());
    }
    return out;
}

// Whether the WAV holds sound: some sample above dither level.
bool audible(const Bytes& wav) {
    if (wav.size() <= 44) return false;
    for (size_t i = 44; i + 1 < wav.size(); i += 2)
        if (std::abs(int16_t(wav[i] | (wav[i + 1] << 8))) > 4) return true;
    return false;
}

// The cell of the status display's bitmap that shows patch p: words of mspatches in order,
// each from its lowest bit.
int bitmapCell(int p) {
    const int byte = p / 8;
    return (byte / 2) * 16 + (byte % 2) * 8 + (7 - p % 8);
}

// The handle must stay equal to Fm, the library name to the default of writeLibrary, and
// timer_ticks to the 100 that idleForTicks divides by. The extra text lands at the end of the same
// table, so it can only add keys of this device, not repeat one set here.
std::string fmDevice(const std::string& extra = "") {
    return "[[device]]\nhandle = 5\nclass = \"midi\"\nproduct = \"FM test\"\n"
           "library = \"LIB.KRL\"\ntimer_ticks = 100\nmemreq = 1024\nbackend = \"fm\"\n" +
           extra + "\n";
}

// ---- Its keys ----

TEST(FmConfig, KeysAndTheirRanges) {
    std::string error;
    auto c = config::parseConfig(
        "[[device]]\nbackend = \"fm\"\noutput = \"none\"\nblock_size = 100\nhold_blocks = 0\n"
        "[[device]]\nbackend = \"fm\"\n",
        "t.toml", error);
    ASSERT_TRUE(c) << error;
    const auto* fm = std::get_if<devices::FmSettings>(&c->devices[0].backend);
    ASSERT_TRUE(fm);
    EXPECT_EQ(fm->render.output.mode, devices::OutputMode::None);
    EXPECT_EQ(fm->patches.block_size, 100);
    EXPECT_EQ(fm->patches.hold_blocks, 0);
    const auto* defaults = std::get_if<devices::FmSettings>(&c->devices[1].backend);
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->render.output.mode, devices::OutputMode::Auto);
    EXPECT_EQ(defaults->patches.block_size, 16);
    EXPECT_EQ(defaults->patches.hold_blocks, 4);
    EXPECT_EQ(c->devices[1].library, "GENMIDI.KRL") << "an FM device's library by default";
    EXPECT_EQ(c->devices[1].tones, 18);

    for (const auto& [text, message] : std::vector<std::pair<std::string, std::string>>{
             {"block_size = 0", "t.toml:2: device.block_size: 0 is out of range (1 to 32767)"},
             {"hold_blocks = 65", "t.toml:2: device.hold_blocks: 65 is out of range (0 to 64)"},
         }) {
        EXPECT_FALSE(config::parseConfig("[[device]]\n" + text + "\n", "t.toml", error));
        EXPECT_EQ(error, message);
    }

    const config::DriverConfig builtIn = config::defaultConfig();
    const auto fmDevice = std::find_if(builtIn.devices.begin(), builtIn.devices.end(),
                                       [](const auto& d) { return d.handle == 5; });
    ASSERT_NE(fmDevice, builtIn.devices.end());
    const auto& last = *fmDevice;
    EXPECT_EQ(last.preference, 2);
    EXPECT_EQ(last.library, "GENMIDI.KRL");
    EXPECT_TRUE(std::holds_alternative<devices::FmSettings>(last.backend));
}

// ---- In process: the device through the library ----

class FmDevice : public test::PatchDeviceRig {
  protected:
    void writeBankLibrary(uint32_t padding) {
        patchlib::Library lib;
        for (auto& [p, r] : bankRecords()) lib.patches[p] = r;
        lib.padding = padding;
        writeLibrary(lib);
    }
    // Query, open and load the device's library as tuneplay does; the services table.
    FarPtr openAndLoad() {
        PatchDeviceRig::openAndLoad(Fm);
        return ms;
    }
};

TEST_F(FmDevice, PatchesArriveWholeFromMemoryAndNotesWithoutThemAreCounted) {
    writeBankLibrary(0);
    start(fmDevice("output = \"none\""));
    openAndLoad();
    EXPECT_EQ(check(DC_TONES), 18u);
    EXPECT_EQ(check(DC_PATCHTYPE), devices::DcFmPatchType);
    EXPECT_EQ(loadedCount(), 0) << "mspatches is empty at open";

    spyOnPreloads();
    TALMOPreLoadPatch(Fm, 19, 0);
    TALMOPreLoadPatch(Fm, 36, 9);  // a drum: stored at 128 + 36
    ASSERT_EQ(preloads.size(), 2u) << "one call each: the data is in memory";
    EXPECT_EQ(preloads[1].ch, 9);
    EXPECT_EQ(preloads[1].patch, 36);
    EXPECT_EQ(preloads[0].length, fm::PatchRecordBytes);
    EXPECT_TRUE(loaded(19));
    EXPECT_TRUE(loaded(128 + 36));
    EXPECT_FALSE(loaded(36));
    EXPECT_EQ(loadedCount(), 2);

    send({0xC0, 19});
    send({0x90, 60, 100});  // program 19: sounds
    send({0x99, 36, 100});  // the drum that arrived
    send({0x91, 60, 100});  // channel 2 is on program 0, which never arrived
    send({0x99, 38, 100});  // nor did this drum
    EXPECT_EQ(check(devices::DcFmSilentNotes), 2u);
    EXPECT_EQ(check(devices::DcFmRefusedPatches), 0u);
    TALMOCloseDevice(Fm);
}

TEST_F(FmDevice, FromDiskInItsOwnBlocksSameBytesBlocksGivenBackAtInterruptTime) {
    const auto records = bankRecords();
    writeBankLibrary(PaddingOnDisk);
    start(fmDevice("output = \"none\"\nblock_size = 12\nhold_blocks = 3"));
    openAndLoad();
    spyOnPreloads();
    spyOnFrees();

    // Every patch of the bank in a row; timer ticks come when they are due.
    uint32_t mostHeld = 0;
    for (auto& [p, r] : records) {
        TALMOPreLoadPatch(Fm, int16_t(p & 0x7F), p >= 128 ? 9 : 0);
        mostHeld = std::max(mostHeld, check(devices::DcFmHeldBlocks));
    }
    EXPECT_EQ(loadedCount(), int(records.size())) << "every patch arrived whole";
    EXPECT_EQ(check(devices::DcFmRefusedPatches), 0u);

    // The blocks as asked for: 12, 12 and 8 bytes of each record, which they give back whole.
    std::map<int, Bytes> got;
    int kept = 0;
    for (const auto& c : preloads) {
        if (c.block.isNull()) {
            EXPECT_EQ(c.answer, 12u);
            continue;
        }
        EXPECT_LE(c.length, 12u);
        const int slot = (c.ch == 9 ? 128 : 0) + c.patch;
        got[slot].insert(got[slot].end(), c.bytes.begin(), c.bytes.end());
        kept += c.answer != 0;
    }
    EXPECT_EQ(got, records) << "byte for byte the bank's records";
    EXPECT_GE(kept, 3) << "the device keeps blocks";
    EXPECT_EQ(mostHeld, 3u) << "up to its limit";
    // The cache never ran full: the kept blocks and one more at a time.
    EXPECT_LE(talmo::statics().FreeMax, 4);

    idleForTicks(2);
    ASSERT_EQ(frees.size(), size_t(kept)) << "every kept block came back";
    for (const auto& f : frees) EXPECT_TRUE(f.inTimerInterrupt);
    EXPECT_EQ(check(devices::DcFmHeldBlocks), 0u);
    for (int i = 0; i < talmo::statics().FreeMax; ++i)
        EXPECT_EQ(talmo::statics().PatchState[i], 0) << "block " << i << " is free again";

    // Blocks given back are used again.
    preloads.clear();
    TALMOPreLoadPatch(Fm, 1, 0);
    send({0xC0, 1});
    TALMOPreLoadPatch(Fm, 1, 0);  // asked again later: taken again, no fault
    EXPECT_LE(talmo::statics().FreeMax, 4);
    EXPECT_EQ(check(devices::DcFmRefusedPatches), 0u);
    TALMOCloseDevice(Fm);
}

TEST_F(FmDevice, BadPatchDataIsRefusedOnBothPathsWithoutSounding) {
    const Bytes good = bankRecords().at(0);
    Bytes wrongTag = good;
    wrongTag[0] = 'X';
    Bytes longer = good;
    longer.insert(longer.end(), 8, 0);
    Bytes badWave = good;
    badWave[6 + 4] = 9;  // voice 1, modulator waveform
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"cut record", Bytes(good.begin(), good.begin() + 20)},
        {"one byte short", Bytes(good.begin(), good.end() - 1)},
        {"wrong tag", wrongTag},
        {"a record of another size", longer},
        {"waveform out of range", badWave},
    };
    for (uint32_t padding : {0u, PaddingOnDisk}) {
        for (const auto& [what, bytes] : cases) {
            SCOPED_TRACE(std::string(what) + (padding ? " from disk" : " in memory"));
            // The bad record for program 5, a good one right after it in the data for program 6:
            // a device that read past the block would find a whole record.
            patchlib::Library lib;
            lib.patches[5] = bytes;
            lib.patches[6] = good;
            lib.padding = padding;
            writeLibrary(lib);
            start(fmDevice("output = \"none\""));
            openAndLoad();
            TALMOPreLoadPatch(Fm, 5, 0);
            TALMOPreLoadPatch(Fm, 6, 1);
            EXPECT_FALSE(loaded(5));
            EXPECT_TRUE(loaded(6));
            EXPECT_EQ(check(devices::DcFmRefusedPatches), 1u);
            send({0xC0, 5});
            send({0x90, 60, 100});
            send({0xC1, 6});
            send({0x91, 60, 100});
            EXPECT_EQ(check(devices::DcFmSilentNotes), 1u) << "the refused patch never sounds";
            TALMOCloseDevice(Fm);
        }
    }
}

// With the default block size of 16 the 40-byte record arrives as 16, 16 and 8 bytes. After the
// second block the device already has a valid record, so it must not fill the slot until it knows
// that nothing more follows.
TEST_F(FmDevice, ARefusedRecordLeavesTheSlotAsItWas) {
    const Bytes good = bankRecords().at(0);
    Bytes longer = good;
    longer.insert(longer.end(), 8, 0);
    patchlib::Library lib;
    lib.patches[5] = good;
    lib.patches[6] = longer;
    lib.padding = PaddingOnDisk;
    writeLibrary(lib);
    start(fmDevice("output = \"none\""));
    openAndLoad();
    TALMOPreLoadPatch(Fm, 5, 0);
    TALMOPreLoadPatch(Fm, 6, 0);
    EXPECT_TRUE(loaded(5));
    EXPECT_FALSE(loaded(6)) << "whole after 32 bytes, then more: not a record";
    TALMOCloseDevice(Fm);
}

// ---- tuneplay on the FM device ----

test::SmfBuilder patchSong() {
    test::SmfBuilder smf;
    smf.track()
        .tempo(0, 500000)
        .event(0, {0xC0, 19})
        .event(0, {0x90, 60, 100})
        .event(0, {0x99, 36, 100})
        .event(96, {0x80, 60, 0})
        .event(0, {0x99, 36, 100})  // the same drum again: no second preload
        .event(0, {0xC0, 19})       // the same program again
        .event(0, {0x90, 62, 100})
        .event(384, {0xC1, 40})  // two seconds in: a second instrument and drum
        .event(0, {0x91, 64, 100})
        .event(0, {0x99, 38, 100})
        .event(96, {0x81, 64, 0})
        .end();
    return smf;
}

struct SongRun {
    test::RunResult result;
    test::Screen screen;
    Bytes wav;
};

// tuneplay on the device set text (or the built-in set when empty) with drive C: at drive_c.
SongRun playFm(const test::TempDir& dir, const fs::path& song, const std::string& config,
               const fs::path& drive_c, std::vector<std::string> extra = {},
               std::map<std::string, std::string> env = {}) {
    const fs::path wav = dir / "fm.wav";
    std::error_code ec;
    // Each run writes to the same path. Removing the old file first keeps a run that renders
    // nothing from passing with the sound of the one before; the error code absorbs the case where
    // there is none yet.
    fs::remove(wav, ec);
    std::vector<std::string> args{song.string(), "-P2", "-S"};
    args.insert(args.end(), extra.begin(), extra.end());
    // These three are set after the caller's map is taken over, so they win over values passed in
    // env. The driver file is named only when a text is given; otherwise tuneplay falls back on
    // its built-in devices.
    env["SKQ_OUTPUT"] = "wav:" + wav.string();
    env["SKQ_SCREEN"] = (dir / "screen.txt").string();
    env["SKQ_DRIVE_C"] = drive_c.string();
    if (!config.empty()) env["SKQ_DRIVER_CONFIG"] = dir.write("driver.toml", config).string();
    test::RunOptions options;
    options.env = env;
    options.cwd = dir.path();
    SongRun run;
    run.result = test::run("tuneplay", args, options);
    run.screen = test::Screen::parse(test::readFile(dir / "screen.txt"));
    // The sound is read into memory here, before a later run replaces the file, so two runs can be
    // compared afterwards.
    run.wav = fileBytes(wav);
    return run;
}

// The bitmap starts on screen row 5 and wraps at 80 columns: 256 cells fill three rows and 16
// cells of a fourth. Drum 36, at cell 163, is on row 5 + 2 = 7, column 3.
std::set<int> bitmapPatches(const test::Screen& s) {
    std::set<int> out;
    for (int p = 0; p < 256; ++p) {
        const int cell = bitmapCell(p);
        if (s.text(5 + cell / 80, cell % 80, 1) == "1") out.insert(p);
    }
    return out;
}

TEST(FmTuneplay, TheBuiltLibraryOnDriveCPreloadsEachNeededPatchOnce) {
    test::TempDir dir;
    const fs::path song = dir.write("song.mid", patchSong().bytes());
    const fs::path data = test::buildDir() / "data";

    // Stopped one second in: the first instrument and drum only.
    SongRun early = playFm(dir, song, "", data, {}, {{"SKQ_KEYS", "1:esc"}});
    // Leaving with Esc gives exit code 255, where a song played to its end gives 0.
    ASSERT_EQ(early.result.exit_code, 255) << early.result.out << early.result.err;
    EXPECT_EQ(bitmapPatches(early.screen), (std::set<int>{19, 128 + 36}));

    // To the end, at trace level 7, which names a drum each time it is preloaded.
    SongRun full = playFm(dir, song, "", data, {"-V7"});
    ASSERT_EQ(full.result.exit_code, 0) << full.result.out << full.result.err;
    EXPECT_EQ(bitmapPatches(full.screen), (std::set<int>{19, 40, 128 + 36, 128 + 38}));
    auto count = [&](const std::string& what) {
        size_t n = 0;
        for (size_t at = full.result.out.find(what); at != std::string::npos;
             at = full.result.out.find(what, at + 1))
            ++n;
        return n;
    };
    // The song strikes drum 36 twice, yet its name may appear only once: the second stroke finds
    // the patch already loaded.
    EXPECT_EQ(count("Bass Drum 1  "), 1u) << full.result.out;
    EXPECT_EQ(count("Acoustic Snare  "), 1u) << full.result.out;
    EXPECT_TRUE(audible(full.wav));
}

TEST(FmTuneplay, ALibraryOnDiskSoundsTheSameAsInMemory) {
    test::TempDir dir;
    const fs::path song = dir.write("song.mid", patchSong().bytes());
    const fs::path drive = dir / "c";
    fs::create_directories(drive);
    const std::string bank = genmidiOp2().string();
    for (const auto& args :
         {std::vector<std::string>{"--bank", bank, (drive / "MEM.KRL").string()},
          std::vector<std::string>{"--pad", std::to_string(PaddingOnDisk), "--bank", bank,
                                   (drive / "DISK.KRL").string()}}) {
        const auto r = test::run("mkpatchlib", args);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    }
    // Makes sure that the padded library is really too large for memory. If it were not, both runs
    // would take the same path and their equality would prove nothing.
    ASSERT_GT(fs::file_size(drive / "DISK.KRL"), 65534u);
    auto config = [](const char* library) {
        // No output key is given, because playFm chooses it through the environment. With blocks
        // of 16 bytes a 32-byte record from disk needs two.
        return std::string("[[device]]\nclass = \"midi\"\nproduct = \"FM\"\npreference = 2\n") +
               "timer_ticks = 100\nmemreq = 1024\nbackend = \"fm\"\nblock_size = 16\n" +
               "library = \"" + library + "\"\n";
    };
    SongRun memory = playFm(dir, song, config("MEM.KRL"), drive);
    ASSERT_EQ(memory.result.exit_code, 0) << memory.result.out << memory.result.err;
    SongRun disk = playFm(dir, song, config("DISK.KRL"), drive);
    ASSERT_EQ(disk.result.exit_code, 0) << disk.result.out << disk.result.err;
    EXPECT_TRUE(audible(memory.wav));
    // Compared byte for byte, so loading in blocks must change neither the instruments nor the
    // moment at which a note is rendered.
    EXPECT_EQ(memory.wav, disk.wav) << "the same instruments, rendered the same";
    EXPECT_EQ(bitmapPatches(disk.screen), bitmapPatches(memory.screen));
}

// ---- Every openmsx song on the default set's FM device ----

const fs::path OpenMsxFolder = "/usr/share/games/openttd/baseset/openmsx";

std::vector<std::string> openMsxSongs() {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code a folder that does not exist gives an empty range instead of an
    // exception, so the list is simply empty where the songs are not installed.
    for (const auto& e : fs::directory_iterator(OpenMsxFolder, ec))
        if (e.path().extension() == ".mid") names.push_back(e.path().stem().string());
    // A directory is listed in no particular order; sorting gives the cases the same order on each
    // machine.
    std::sort(names.begin(), names.end());
    return names;
}

class FmOpenMsx : public ::testing::TestWithParam<std::string> {};

TEST_P(FmOpenMsx, RendersToItsEnd) {
    test::TempDir dir;
    SongRun r = playFm(dir, OpenMsxFolder / (GetParam() + ".mid"), "", test::buildDir() / "data");
    ASSERT_EQ(r.result.exit_code, 0) << r.result.out << r.result.err;
    EXPECT_TRUE(audible(r.wav));
    // A song that plays must have brought in at least one patch, so an empty bitmap would mean
    // that preloading never happened.
    EXPECT_FALSE(bitmapPatches(r.screen).empty());
}

INSTANTIATE_TEST_SUITE_P(Songs, FmOpenMsx, ::testing::ValuesIn(openMsxSongs()),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores in a case
                             // name, so other characters in a file name become underscores. The
                             // cast matters because isalnum is undefined for a negative char, as
                             // in names with accented letters.
                             std::string n = info.param;
                             for (char& c : n)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });
// Without the songs the suite has no cases, which GoogleTest would otherwise report as a failure.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(FmOpenMsx);

}  // namespace
}  // namespace skq
