// Patch libraries, the patch block cache and patch preloading, against the scriptable MIDI
// device and library files made in the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "guest/talmo/talmo.h"
#include "host/machine_host.h"
#include "machine/machine.h"
#include "records/patchlib_format.h"
#include "support/run.h"
#include "support/script_device.h"

namespace skq {
namespace {

namespace fs = std::filesystem;
using patchlib::Library;
using test::DeviceEntry;
using test::ScriptMidiDevice;
using test::TempDir;
using Bytes = std::vector<uint8_t>;

// Each byte depends on its position: with seed 1, bytes 0, 1 and 256 are 1, 8 and 2. The i >> 8
// term matters because i * 7 alone repeats every 256 bytes, which would hide data misplaced by a
// multiple of 256.
Bytes pattern(size_t n, uint8_t seed) {
    Bytes v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 7 + (i >> 8));
    return v;
}

// The patch number seeds the bytes, so data taken from the wrong patch shows as a mismatch. A size
// of 0 still sets the entry, to an empty patch, which differs from a number that has no patch.
Library libraryOf(std::initializer_list<std::pair<int, size_t>> patches, uint32_t padding = 0) {
    Library lib;
    for (auto [p, n] : patches) lib.patches[p] = pattern(n, uint8_t(p));
    lib.padding = padding;
    return lib;
}

// The index starts after the chunk's identifier and length, 4 bytes each. The file must contain a
// patch chunk, because the search result is dereferenced unchecked; do not call this for a file
// whose header was damaged.
uint32_t indexOffset(const Bytes& file) {
    return *patchlib::findPatchChunk(file) + 8;
}

// Overwrite the two fields of index entry p that the loader reads.
void setEntry(Bytes& file, int p, uint32_t poffset, uint32_t krodln) {
    // Entries are 16 bytes each. The offset field lies 8 bytes into the entry and the length field
    // 12 bytes in, both stored low byte first.
    const uint32_t at = indexOffset(file) + p * 16 + 8;
    for (int i = 0; i < 4; ++i) {
        file[at + i] = uint8_t(poffset >> (8 * i));
        file[at + 4 + i] = uint8_t(krodln >> (8 * i));
    }
}

// Counts from 5 because DOS gives handles 0 to 4 to the standard devices. A handle counts as open
// when tell has a position for it.
int openFiles() {
    int n = 0;
    for (uint16_t h = 5; h < 64; ++h) n += machine().files().tell(h).has_value();
    return n;
}

// Gives each test a machine of its own, a temporary directory as drive C and the scripted devices.
// Library loads return -1 for success and 0 for refusal throughout.
class TalmoPatch : public ::testing::Test {
  protected:
    void SetUp() override { fresh(""); }
    void TearDown() override { devices.clear(); }

    // Starts over with a new machine, and may be called several times within one test. It destroys
    // the devices as well, so a reference from device() must be fetched again afterwards. Files on
    // drive C survive.
    void fresh(std::optional<std::string> dos_path, std::filesystem::path drive_d = {}) {
        // The devices belong to the machine that is about to be replaced, so they go first.
        devices.clear();
        MachineConfig config;
        config.clock = ClockKind::Virtual;
        config.use_terminal = false;
        config.drive_c = drive.path();
        if (!drive_d.empty()) config.drives['D'] = std::move(drive_d);
        config.dos_path = std::move(dos_path);
        resetMachine(config);
    }

    // The vector holds pointers, not devices, so a reference returned here stays good while more
    // devices are added. It ends with fresh() or TearDown().
    ScriptMidiDevice& device(int16_t han = 1) {
        devices.push_back(std::make_unique<ScriptMidiDevice>(han));
        return *devices.back();
    }

    // A file under drive C, named by its host path below the drive's root.
    void put(const std::string& rel, const Bytes& bytes) {
        drive.write(rel, std::string(bytes.begin(), bytes.end()));
    }

    // The loader takes a far pointer, so the name is first copied into the machine's memory; the
    // extra byte is for the terminating zero.
    int16_t load(ScriptMidiDevice& dev, const std::string& bnk) {
        const FarPtr name = machine().allocStatic(uint32_t(bnk.size() + 1));
        machine().memory().writeString(name, bnk);
        return TALMOLoadPatchBank(dev.handle(), dev.table(), name);
    }

    // Write the file as C:\name and load it for dev.
    int16_t loadFile(ScriptMidiDevice& dev, const Bytes& file, const std::string& name = "P.BNK") {
        put(name, file);
        return load(dev, "C:\\" + name);
    }

    // Gives null when the device has no library. Do not ask for handle 0: that value marks a free
    // table slot and would match one.
    const talmo::PatchLibEntry* entryOf(int16_t han) const {
        for (const auto& e : talmo::statics().PatchLibs)
            if (e.han == han) return &e;
        return nullptr;
    }

    // A slot is in use exactly when its device handle is not 0.
    int librariesInUse() const {
        int n = 0;
        for (const auto& e : talmo::statics().PatchLibs) n += e.han != 0;
        return n;
    }

    Bytes memoryAt(FarPtr p, uint32_t n) const { return machine().memory().bytes(p, n); }

    TempDir drive;
    std::vector<std::unique_ptr<ScriptMidiDevice>> devices;
};

// ---- Finding the file ----

TEST_F(TalmoPatch, SearchTriesTheNameThenPathThenTheRoot) {
    // The second drive lives as long as the whole test; fresh() mounts it again for each case.
    TempDir driveD;
    struct Case {
        const char* what;
        std::string path;
        char drive;        // where the file is: 'C' or 'D'
        std::string file;  // host path below that drive's root
        std::string bnk;
        std::string opened;  // empty: refused
    };
    // This directory name is 123 characters long, and with \X.BNK appended the candidate comes to
    // 129. The search must pass over it and go on to the next element, not give up.
    const std::string tooLong = "C:\\" + std::string(120, 'L');
    // The two cases that share the PATH C:\LIB;;D:\SND belong together. The file in D:\SND is not
    // found, since the empty element stops the walk, but a file in the root of C is, since the
    // root is tried after PATH however the walk ended.
    const Case cases[] = {
        {"the name as given", "", 'C', "SND/X.BNK", "C:\\SND\\X.BNK", "C:\\SND\\X.BNK"},
        {"a PATH element", "C:\\LIB", 'C', "LIB/X.BNK", "X.BNK", "C:\\LIB\\X.BNK"},
        {"a trailing backslash is not doubled", "C:\\LIB\\", 'C', "LIB/X.BNK", "X.BNK",
         "C:\\LIB\\X.BNK"},
        {"the second element", "C:\\NONE;C:\\LIB", 'C', "LIB/X.BNK", "X.BNK", "C:\\LIB\\X.BNK"},
        {"another drive", "D:\\SND", 'D', "SND/X.BNK", "X.BNK", "D:\\SND\\X.BNK"},
        {"an empty element ends PATH", "C:\\LIB;;D:\\SND", 'D', "SND/X.BNK", "X.BNK", ""},
        {"then the root of the current drive", "C:\\LIB;;D:\\SND", 'C', "X.BNK", "X.BNK",
         "C:\\X.BNK"},
        {"a leading ; ends PATH", ";C:\\LIB", 'C', "LIB/X.BNK", "X.BNK", ""},
        {"a name too long for fname is skipped", tooLong + ";C:\\LIB", 'C', "LIB/X.BNK", "X.BNK",
         "C:\\LIB\\X.BNK"},
        {"nowhere", "C:\\LIB", 'C', "ELSE/X.BNK", "X.BNK", ""},
    };
    const Bytes file = patchlib::write(libraryOf({{0, 10}}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both directories outlive the cases, so a library left from the case before could be
        // found where this one expects a refusal.
        for (const auto* root : {&drive.path(), &driveD.path()})
            for (const auto& e : fs::directory_iterator(*root)) fs::remove_all(e.path());
        fresh(c.path, driveD.path());
        (c.drive == 'C' ? drive : driveD).write(c.file, std::string(file.begin(), file.end()));
        auto& dev = device();
        const int16_t result = load(dev, c.bnk);
        EXPECT_EQ(result, c.opened.empty() ? 0 : -1);
        // On success fname holds the full name that was opened, which shows which step of the
        // search found the file.
        if (!c.opened.empty()) {
            EXPECT_STREQ(talmo::statics().fname, c.opened.c_str());
        }
        // Runs after refused loads too, when the device has no library to release.
        TALMOFreePatchBank(dev.handle());
    }
}

// ---- Checking the file ----

TEST_F(TalmoPatch, HeaderAndChunkWalkDecideAcceptance) {
    const Library base = libraryOf({{0, 40}});
    // Works on a copy, so the texts of one case do not carry over to the next.
    auto withTexts = [&](std::vector<std::string> texts) {
        Library lib = base;
        lib.texts = std::move(texts);
        return patchlib::write(lib);
    };
    // Changes a newly written file each time; base and the other cases stay as they are.
    auto mutated = [&](std::function<void(Bytes&)> change) {
        Bytes f = patchlib::write(base);
        change(f);
        return f;
    };
    const Bytes plain = patchlib::write(base);
    // Taken from the undamaged file, so the cuts below can be placed relative to its index.
    const uint32_t index = indexOffset(plain);
    struct Case {
        const char* what;
        Bytes file;
        bool accepted;
    };
    // The chunk walk is bounded at 4096 bytes. With one text of 4063 characters and its zero byte,
    // krop starts at 16 + 8 + 4064 = 4088 and its identifier and length end at 4096 exactly. With
    // 4065 characters they end at 4098, and the file is refused. The last two cuts show that the
    // whole 4096-byte index is required while the data after it is not.
    const Case cases[] = {
        {"plain", plain, true},
        {"two ZSTR chunks, the first of odd length", withTexts({"ab", "xyz"}), true},
        {"krop identifier and length end at byte 4096", withTexts({std::string(4063, 'z')}), true},
        {"krop length past byte 4096", withTexts({std::string(4065, 'z')}), false},
        {"upper-case form type", mutated([](Bytes& f) { std::memcpy(&f[8], "KROL", 4); }), false},
        {"lower-case RIFF", mutated([](Bytes& f) { std::memcpy(&f[0], "riff", 4); }), false},
        {"a LIST chunk before krop", mutated([](Bytes& f) {
             // A complete 12-byte chunk with a correct length, put where the first chunk is
             // expected. Only its type can be the reason for refusal.
             const Bytes list = {'L', 'I', 'S', 'T', 4, 0, 0, 0, 'I', 'N', 'F', 'O'};
             f.insert(f.begin() + 16, list.begin(), list.end());
         }),
         false},
        {"a huge ZSTR length", mutated([](Bytes& f) {
             // The length is 0xFFFFFFF0. Added to the chunk's data offset 24 it wraps to 8 in 32
             // bits, so a walk that trusted the sum would step backwards in the file.
             const Bytes zstr = {'Z', 'S', 'T', 'R', 0xF0, 0xFF, 0xFF, 0xFF};
             f.insert(f.begin() + 16, zstr.begin(), zstr.end());
         }),
         false},
        {"empty", {}, false},
        {"cut after the form type", Bytes(plain.begin(), plain.begin() + 12), false},
        {"cut inside the index", Bytes(plain.begin(), plain.begin() + index + 4000), false},
        {"the index and no data", Bytes(plain.begin(), plain.begin() + index + 4096), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh("");
        auto& dev = device();
        // Counted after the device is made and before the load, so that a refusal can be held to
        // giving back every block it took.
        const size_t blocks = machine().dos().blocksInUse();
        ::testing::internal::CaptureStderr();
        const int16_t result = loadFile(dev, c.file);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "the library says nothing";
        EXPECT_EQ(result, c.accepted ? -1 : 0);
        // A refusal is kept for the caller or the host to say.
        EXPECT_EQ(PatchBankRefusal().empty(), c.accepted) << PatchBankRefusal();
        if (c.accepted) {
            const auto* e = entryOf(dev.handle());
            ASSERT_NE(e, nullptr);
            // The entry keeps the offset of the chunk itself, 8 bytes before the index.
            EXPECT_EQ(uint32_t(e->poffset), *patchlib::findPatchChunk(c.file));
            // A successful load also installs the callback through which the driver gives patch
            // blocks back. After a refusal it must still be null.
            EXPECT_EQ(dev.services().msApplFreeCB, talmo::OurFreeCBCallBackAddress());
            const FarPtr patch = GetPatch(dev.handle(), 0);
            // A file that ends with the index is accepted, but patch 0's entry then points past
            // the data, so asking for the patch gives null.
            if (c.file.size() > indexOffset(c.file) + 4096) {
                EXPECT_EQ(memoryAt(patch, 40), *base.patches[0]);
            } else {
                EXPECT_TRUE(patch.isNull());
            }
        } else {
            EXPECT_EQ(librariesInUse(), 0);
            EXPECT_EQ(machine().dos().blocksInUse(), blocks);
            EXPECT_TRUE(dev.services().msApplFreeCB.isNull());
        }
        // The file must be closed on every path, whether it was accepted or refused.
        EXPECT_EQ(openFiles(), 0);
    }
}

TEST_F(TalmoPatch, SecondZstrStartsRightAfterAnOddLengthOne) {
    Library lib = libraryOf({{3, 12}});
    lib.texts = {"ab", "xyz"};  // lengths 3 and 4 with their zero bytes
    auto& dev = device();
    ASSERT_EQ(loadFile(dev, patchlib::write(lib)), -1);
    // That is 39: the 16-byte header, 8 + 3 for the first chunk and 8 + 4 for the second. RIFF
    // files usually pad odd chunks to an even offset, but here a skipped pad byte would miss the
    // next chunk by one.
    EXPECT_EQ(entryOf(dev.handle())->poffset, 16 + 8 + 3 + 8 + 4);
    EXPECT_EQ(memoryAt(GetPatch(dev.handle(), 3), 12), *lib.patches[3]);
}

TEST_F(TalmoPatch, ShortDataIsHeldInMemoryLongerDataStaysOnDisk) {
    for (uint32_t len : {65534u, 65535u}) {
        SCOPED_TRACE(len);
        fresh("");
        auto& dev = device();
        // The patch takes 8 bytes of header and 100 of data, and padding fills the rest, so the
        // data length comes out as exactly len.
        ASSERT_EQ(loadFile(dev, patchlib::write(libraryOf({{1, 100}}, len - 108))), -1);
        const auto* e = entryOf(dev.handle());
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->datalen, len);
        // The limit lies between the two lengths: 65534 bytes are copied to memory and the file is
        // closed, while 65535 bytes leave the file open until the bank is freed. Exactly one of
        // fpKROD and fp is set.
        const bool inMemory = len < 65535;
        EXPECT_EQ(!e->fpKROD.isNull(), inMemory);
        EXPECT_EQ(e->fp != nullptr, !inMemory);
        EXPECT_EQ(openFiles(), inMemory ? 0 : 1);
        EXPECT_EQ(GetPatchLength(dev.handle(), 1), 100);
        TALMOFreePatchBank(dev.handle());
        EXPECT_EQ(openFiles(), 0);
    }
}

TEST_F(TalmoPatch, DataThatCannotBeHadLeavesTheIndexOnly) {
    auto& dev = device();
    put("P.BNK", patchlib::write(libraryOf({{2, 1000}})));
    // Leave DOS room for the index block and nothing more.
    const uint32_t free = machine().dos().largestFree();
    // 4096 / 16 + 2 is 258 paragraphs, what AllocateBuffer takes for 4096 bytes. The index then
    // fits and the data block does not.
    ASSERT_TRUE(machine().dos().allocate(uint16_t(free - (4096 / 16 + 2))));
    // The load still succeeds. Short data that finds no memory is not read from disk instead: both
    // fpKROD and fp stay null, so lengths can be answered from the index but the bytes cannot be
    // had.
    ASSERT_EQ(load(dev, "C:\\P.BNK"), -1);
    const auto* e = entryOf(dev.handle());
    EXPECT_TRUE(e->fpKROD.isNull());
    EXPECT_EQ(e->fp, nullptr);
    EXPECT_EQ(openFiles(), 0);
    EXPECT_EQ(GetPatchLength(dev.handle(), 2), 1000);
    EXPECT_TRUE(GetPatch(dev.handle(), 2).isNull());
    // Without data the driver is not called at all, not even to ask for a block size.
    EXPECT_EQ(TALMOPreLoadPatch(dev.handle(), 2, 0), 0);
    EXPECT_TRUE(dev.calls().empty());
}

// ---- The table of libraries ----

TEST_F(TalmoPatch, OneLibraryPerDeviceAndFourAtMost) {
    const Bytes file = patchlib::write(libraryOf({{0, 10}}));
    std::vector<ScriptMidiDevice*> devs;
    for (int16_t han = 1; han <= 5; ++han) devs.push_back(&device(han));
    ASSERT_EQ(loadFile(*devs[0], file), -1);
    // Remembered to show that the refused second load leaves the first library's index in place.
    const FarPtr firstIndex = entryOf(1)->fpKROI;
    EXPECT_EQ(loadFile(*devs[0], file), 0);
    EXPECT_EQ(entryOf(1)->fpKROI, firstIndex);
    for (int i = 1; i < 4; ++i) EXPECT_EQ(loadFile(*devs[i], file), -1);
    // The four slots are taken, so the fifth device is refused and its callback stays unset.
    EXPECT_EQ(loadFile(*devs[4], file), 0);
    EXPECT_EQ(entryOf(5), nullptr);
    for (auto* d : devs) {
        const bool loaded = d->handle() != 5;
        EXPECT_EQ(d->services().msApplFreeCB.isNull(), !loaded) << d->handle();
    }
    // Frees a slot in the middle of the table, which the next load must be able to use.
    TALMOFreePatchBank(3);
    EXPECT_EQ(entryOf(3), nullptr);
    EXPECT_EQ(loadFile(*devs[4], file), -1);
}

TEST_F(TalmoPatch, LastReleaseEmptiesTheBlockTable) {
    const Bytes file = patchlib::write(libraryOf({{0, 10}}));
    auto& a = device(1);
    auto& b = device(2);
    const size_t before = machine().dos().blocksInUse();
    ASSERT_EQ(loadFile(a, file), -1);
    ASSERT_EQ(loadFile(b, file), -1);
    // Neither block is given back before the banks are released, so the last release has to free
    // blocks that are still marked in use.
    const FarPtr first = GetPatchBlock(100);
    GetPatchBlock(200);
    ASSERT_EQ(talmo::statics().FreeMax, 2);

    TALMOFreePatchBank(1);
    // One library remains, and the block table is shared by all devices, so it must stay
    // untouched.
    EXPECT_EQ(talmo::statics().FreeMax, 2);
    TALMOFreePatchBank(2);
    EXPECT_EQ(talmo::statics().FreeMax, 0);
    // Looks at the whole table, not just below FreeMax, since stale entries there would be picked
    // up as the count grows again.
    for (int i = 0; i < talmo::PatchBlockCount; ++i) {
        EXPECT_TRUE(talmo::statics().PatchPtrs[i].isNull());
        EXPECT_EQ(talmo::statics().PatchLength[i] | talmo::statics().PatchState[i], 0);
    }
    EXPECT_EQ(machine().dos().blocksInUse(), before);

    // The callback stays in the table and finds nothing to mark.
    machine().farCall(a.services().msApplFreeCB, {Arg::word(int16_t(1)), Arg::word(int16_t(0)),
                                                  Arg::far(first), Arg::dword(0)});
    EXPECT_EQ(talmo::statics().FreeMax, 0);
    // Allocation begins again at slot 0.
    EXPECT_EQ(GetPatchBlock(50), talmo::statics().PatchPtrs[0]);
    EXPECT_EQ(talmo::statics().FreeMax, 1);
}

// ---- The block cache ----

TEST_F(TalmoPatch, CacheTakesTheFirstFreeBlockThatFits) {
    const FarPtr small = GetPatchBlock(1000);
    const FarPtr large = GetPatchBlock(3000);
    FreePatchBlock(small);
    FreePatchBlock(large);
    // The first slot is free but holds only 1000 bytes, so the search moves on to the second.
    EXPECT_EQ(GetPatchBlock(2000), large);
    EXPECT_EQ(talmo::statics().PatchState[1], -1);
    // No free block holds 4000 bytes, so a third slot is added. FreeMax counts the slots filled so
    // far, free or in use.
    const FarPtr fresh = GetPatchBlock(4000);
    EXPECT_EQ(talmo::statics().FreeMax, 3);
    EXPECT_EQ(talmo::statics().PatchPtrs[2], fresh);
    EXPECT_EQ(talmo::statics().PatchLength[2], 4000);
    EXPECT_EQ(GetPatchBlock(10), small);  // first fit, not best fit: 1000 for 10 bytes
}

TEST_F(TalmoPatch, CacheHoldsSixtyFourBlocks) {
    for (int i = 0; i < 64; ++i) ASSERT_FALSE(GetPatchBlock(16).isNull()) << i;
    EXPECT_TRUE(GetPatchBlock(16).isNull());
    EXPECT_EQ(talmo::statics().FreeMax, 64);
    const FarPtr b = talmo::statics().PatchPtrs[40];
    // A block is recognized only by its exact start address. The table is therefore still full and
    // the next request fails.
    FreePatchBlock(b + 8);  // inside a block: names none
    EXPECT_TRUE(GetPatchBlock(16).isNull());
    // Given back through the driver's callback, the block is handed out again.
    const FarPtr cb = talmo::OurFreeCBCallBackAddress();
    machine().farCall(cb,
                      {Arg::word(int16_t(1)), Arg::word(int16_t(0)), Arg::far(b), Arg::dword(0)});
    EXPECT_EQ(talmo::statics().PatchState[40], 0);
    // All 64 slots are taken and the only free block has 16 bytes. With no slot for a new block, a
    // request for 17 fails even if DOS has memory left.
    EXPECT_TRUE(GetPatchBlock(17).isNull());  // too long for it
    EXPECT_EQ(GetPatchBlock(16), b);
}

TEST_F(TalmoPatch, CacheWithoutDosMemoryChangesNothing) {
    GetPatchBlock(100);
    // Takes the largest free block, so that the request below finds no room in DOS.
    ASSERT_TRUE(machine().dos().allocate(uint16_t(machine().dos().largestFree())));
    EXPECT_TRUE(GetPatchBlock(200).isNull());
    // The slot may be counted only after DOS has given the memory; otherwise the table would hold
    // an entry with a null address.
    EXPECT_EQ(talmo::statics().FreeMax, 1);
    EXPECT_TRUE(talmo::statics().PatchPtrs[1].isNull());
}

// ---- Preloading from memory ----

class TalmoPreload : public TalmoPatch {
  protected:
    // Patches 5, 20, 127 and 133 with bytes, 9 of length 0.
    Library lib = libraryOf({{5, 30}, {9, 0}, {20, 300}, {127, 20}, {133, 50}});
    int16_t loadInMemory(ScriptMidiDevice& dev, const Bytes& file) {
        return loadFile(dev, file, "MEM.BNK");
    }
    // The padding takes the data past 65534 bytes, so the library stays in its file and the
    // patches are read block by block.
    int16_t loadOnDisk(ScriptMidiDevice& dev, Library l) {
        l.padding = 70000;
        return loadFile(dev, patchlib::write(l), "DISK.BNK");
    }
};

TEST_F(TalmoPreload, FromMemoryOneCallWithTheAddressAndLength) {
    auto& dev = device();
    ASSERT_EQ(loadInMemory(dev, patchlib::write(lib)), -1);
    dev.answerBlocks({0x1234});
    // entry is the index entry expected for the patch. On channel 9, the percussion channel, it is
    // patch + 128, so patch 5 means entry 133; other channels use the number as it is.
    struct Case {
        int16_t ch, patch, entry;
    };
    // Patch 9 has length 0 and is still handed over from memory, with an address that is not null.
    // From disk, a patch of length 0 leads to no call.
    for (const Case c : {Case{9, 5, 133}, Case{0, 5, 5}, Case{15, 127, 127}, Case{3, 9, 9}}) {
        SCOPED_TRACE(testing::Message() << "channel " << c.ch << " patch " << c.patch);
        dev.clearCalls();
        // In memory the whole patch goes over in a single call with no size question, and the
        // driver's answer becomes the result.
        EXPECT_EQ(TALMOPreLoadPatch(dev.handle(), c.patch, c.ch), 0x1234);
        ASSERT_EQ(dev.calls().size(), 1u);
        const auto& call = dev.calls()[0];
        EXPECT_EQ(call.entry, DeviceEntry::PreLoadPatch);
        EXPECT_EQ(call.channel(), c.ch);
        // The driver is told the caller's number 5, not the index entry 133.
        EXPECT_EQ(call.patch(), c.patch);
        EXPECT_EQ(call.address(), GetPatch(dev.handle(), c.entry));
        EXPECT_FALSE(call.address().isNull());
        EXPECT_EQ(call.length(), lib.patches[c.entry]->size());
        EXPECT_EQ(call.bytes, *lib.patches[c.entry]);
    }
}

TEST_F(TalmoPreload, EntriesOutsideThePatchDataAreNeverHandedOver) {
    struct Case {
        const char* what;
        uint32_t (*poffset)(uint32_t dataLen);
        uint32_t (*krodln)(uint32_t dataLen);
    };
    // Offsets count from the start of the index, so data begins at 4096 and the first patch bytes
    // can be at 4104, after an 8-byte header. An offset of 4100 puts the header at 4092, inside
    // the index. At 4104 a length of len ends 8 bytes past the data. In the last case 0xFFFFFFF0 +
    // 0x20 wraps to 0x10, which a check on the 32-bit sum alone would accept.
    const Case cases[] = {
        {"header before the data", [](uint32_t) { return 4100u; }, [](uint32_t) { return 10u; }},
        {"bytes past the end", [](uint32_t) { return 4104u; }, [](uint32_t len) { return len; }},
        {"offset past the end", [](uint32_t len) { return 4096 + len + 100; },
         [](uint32_t) { return 0u; }},
        {"offset and length wrap around", [](uint32_t) { return 0xFFFFFFF0u; },
         [](uint32_t) { return 0x20u; }},
    };
    for (const auto& c : cases) {
        for (uint32_t padding : {0u, 70000u}) {
            SCOPED_TRACE(testing::Message() << c.what << (padding ? " on disk" : " in memory"));
            fresh("");
            auto& dev = device();
            // With a size ready, a disk preload that missed the bad entry would go on to deliver
            // blocks and be noticed.
            dev.answerSizes({64});
            Library l = lib;
            l.padding = padding;
            Bytes file = patchlib::write(l);
            // Everything after the index, padding included, which is the length the loader checks
            // entries against.
            const auto len = uint32_t(file.size() - indexOffset(file) - 4096);
            setEntry(file, 20, c.poffset(len), c.krodln(len));
            ASSERT_EQ(loadFile(dev, file), -1);
            EXPECT_TRUE(GetPatch(dev.handle(), 20).isNull());
            EXPECT_EQ(TALMOPreLoadPatch(dev.handle(), 20, 0), 0);
            EXPECT_TRUE(dev.calls().empty());
        }
    }
}

TEST_F(TalmoPreload, NumbersOutsideTheIndexAndDevicesWithoutLibrary) {
    auto& dev = device();
    EXPECT_EQ(TALMOPreLoadPatch(dev.handle(), 5, 0), 0);
    EXPECT_TRUE(GetPatch(dev.handle(), 5).isNull());
    EXPECT_EQ(GetPatchLength(dev.handle(), 5), 0);
    ASSERT_EQ(loadInMemory(dev, patchlib::write(lib)), -1);
    // The index has 256 entries, 0 to 255, so these are the nearest numbers outside it on either
    // side.
    for (int16_t p : {int16_t(256), int16_t(-1)}) {
        EXPECT_TRUE(GetPatch(dev.handle(), p).isNull()) << p;
        EXPECT_EQ(GetPatchLength(dev.handle(), p), 0) << p;
    }
    // Number 255 is inside the index but has no patch. Unlike patch 9, which exists with length 0,
    // it is not handed to the driver.
    EXPECT_EQ(GetPatchLength(dev.handle(), 255), 0);  // an empty entry
    EXPECT_EQ(TALMOPreLoadPatch(dev.handle(), 255, 0), 0);
    EXPECT_TRUE(dev.calls().empty());
}

// ---- Preloading from disk ----

TEST_F(TalmoPreload, DiskHandsOverTheSameBytesAsMemory) {
    // 40000 is more than a cache block can be asked for; the block is then 32767 bytes.
    for (uint16_t size : {1, 7, 16, 5000, 40000}) {
        // The size is what the driver answers when asked how much it wants next. The same patch
        // goes through both paths, and the bytes must match.
        SCOPED_TRACE(testing::Message() << "block size " << size);
        fresh("");
        auto& mem = device(1);
        auto& disk = device(2);
        ASSERT_EQ(loadInMemory(mem, patchlib::write(lib)), -1);
        ASSERT_EQ(loadOnDisk(disk, lib), -1);
        ASSERT_NE(entryOf(2)->fp, nullptr);
        disk.answerSizes({size});
        EXPECT_EQ(TALMOPreLoadPatch(1, 20, 4), 0);
        EXPECT_EQ(TALMOPreLoadPatch(2, 20, 4), 0);
        EXPECT_EQ(disk.bytesReceived(), *lib.patches[20]);
        EXPECT_EQ(disk.bytesReceived(), mem.bytesReceived());
        // The driver answers 0 to every block: one block, reused, each at its first byte.
        const size_t per = std::min<size_t>(size, 32767);
        const auto blocks = disk.blocks();
        // Rounds up, because the last block may be short: at size 7, 300 bytes make 43 blocks, the
        // last with 6 bytes.
        EXPECT_EQ(blocks.size(), (300 + per - 1) / per);
        // Each block costs two calls, a question for the size and then the block itself, so 43
        // blocks make 86 calls.
        EXPECT_EQ(disk.calls(DeviceEntry::PreLoadPatch).size(), 2 * blocks.size());
        EXPECT_EQ(talmo::statics().FreeMax, 1);
        EXPECT_EQ(talmo::statics().PatchState[0], 0);
        for (const auto& b : blocks) {
            EXPECT_EQ(b.address(), talmo::statics().PatchPtrs[0]);
            EXPECT_LE(b.length(), per);
            EXPECT_EQ(b.channel(), 4);
            EXPECT_EQ(b.patch(), 20);
        }
    }
}

TEST_F(TalmoPreload, DiskPercussionUsesTheUpperHalfOfTheIndex) {
    auto& dev = device();
    ASSERT_EQ(loadOnDisk(dev, lib), -1);
    dev.answerSizes({16});
    EXPECT_EQ(TALMOPreLoadPatch(dev.handle(), 5, 9), 0);
    EXPECT_EQ(dev.bytesReceived(), *lib.patches[133]);
    // Size questions and blocks alike carry the caller's channel and patch number; only the index
    // lookup adds 128.
    for (const auto& c : dev.calls()) {
        EXPECT_EQ(c.channel(), 9);
        EXPECT_EQ(c.patch(), 5);
    }
}

TEST_F(TalmoPreload, BlocksKeptByTheDriverComeBackThroughTheCallback) {
    auto& dev = device();
    ASSERT_EQ(loadOnDisk(dev, lib), -1);
    dev.answerSizes({64});
    // An answer of 1 tells the preload that the driver keeps the block. It must then stay marked
    // in use until the callback returns it.
    dev.answerBlocks({1});
    // From disk the result is 0 although the driver answered 1 to the blocks; the memory path
    // would have passed that answer on.
    ASSERT_EQ(TALMOPreLoadPatch(dev.handle(), 20, 0), 0);
    ASSERT_EQ(talmo::statics().FreeMax, 5);  // 300 bytes in blocks of 64
    for (int i = 0; i < 5; ++i) EXPECT_EQ(talmo::statics().PatchState[i], -1);
    EXPECT_EQ(dev.held().size(), 5u);

    // Given back from the device's timer tick, which the timer interrupt calls after the end of
    // interrupt with interrupts enabled; the next patch reuses the blocks.
    dev.releaseOnTick(true);
    ASSERT_EQ(TALMORegisterTimer(dev.handle(), dev.services().msTimerTick, TALMORateToDivisor(100)),
              -1);
    // The tick arrives while the machine idles. The limit makes a missing tick fail the test
    // instead of hanging it.
    for (int guard = 0; dev.calls(DeviceEntry::TimerTick).empty(); ++guard) {
        ASSERT_LT(guard, 100) << "the tick never came";
        machine().idle();
    }
    ASSERT_EQ(TALMORegisterTimer(dev.handle(), {}, 0), -1);
    EXPECT_TRUE(dev.calls(DeviceEntry::TimerTick).front().interrupts);
    EXPECT_TRUE(dev.held().empty());
    for (int i = 0; i < 5; ++i) EXPECT_EQ(talmo::statics().PatchState[i], 0);
    // Forgets the first preload, so that bytesReceived below covers the second one alone.
    dev.clearCalls();
    ASSERT_EQ(TALMOPreLoadPatch(dev.handle(), 20, 0), 0);
    // Still 5: the second preload found a returned block for each request and added no slot.
    EXPECT_EQ(talmo::statics().FreeMax, 5);
    EXPECT_EQ(dev.bytesReceived(), *lib.patches[20]);
}

TEST_F(TalmoPreload, BlockGivenBackDuringThePreloadIsReused) {
    auto& dev = device();
    ASSERT_EQ(loadOnDisk(dev, lib), -1);
    dev.answerSizes({64});
    dev.answerBlocks({1});
    dev.releaseOnNextBlock(true);  // each block arriving gives the one before back
    ASSERT_EQ(TALMOPreLoadPatch(dev.handle(), 20, 0), 0);
    // Two slots are enough. The second block is taken while the driver still holds the first; its
    // arrival releases the first, which then carries the third block, and so on in turn.
    EXPECT_EQ(talmo::statics().FreeMax, 2);
    EXPECT_EQ(dev.bytesReceived(), *lib.patches[20]);
}

TEST_F(TalmoPreload, NoBlockToBeHadUnloadsThePatch) {
    auto& dev = device();
    ASSERT_EQ(loadOnDisk(dev, lib), -1);
    // Fills every slot with a block in use, so the cache can neither reuse nor add one.
    for (int i = 0; i < 64; ++i) ASSERT_FALSE(GetPatchBlock(10).isNull());
    dev.answerSizes({16});
    dev.answerUnload(0x55);
    // When no block can be had, the patch is withdrawn from the driver with the caller's channel
    // and patch number, and the answer to that unload becomes the result.
    EXPECT_EQ(TALMOPreLoadPatch(dev.handle(), 5, 9), 0x55);
    const auto unloads = dev.calls(DeviceEntry::UnloadPatch);
    ASSERT_EQ(unloads.size(), 1u);
    EXPECT_EQ(unloads[0].channel(), 9);
    EXPECT_EQ(unloads[0].patch(), 5);
    EXPECT_TRUE(dev.blocks().empty());
}

TEST_F(TalmoPreload, DiskHandOverEnds) {
    struct Case {
        const char* what;
        int patch;
        std::vector<uint16_t> sizes;
        int64_t cutAfter;  // patch bytes left in the file after loading; -1: the whole file
        size_t received;
        size_t sizeQuestions;
    };
    // In the fourth case 100 bytes remain. The first read gives 64, the second only 36, and both
    // are handed over; the third question is followed by a read of 0, which ends the preload. With
    // nothing left, one question is asked before the empty read. A patch of length 0 ends before
    // any question.
    const Case cases[] = {
        {"a block size of 0", 20, {0}, -1, 0, 1},
        {"a size of 0 after a block", 20, {64, 0}, -1, 64, 2},
        {"a patch of length 0", 9, {64}, -1, 0, 0},
        {"a read that delivers nothing", 200, {64}, 100, 100, 3},
        {"a file cut before the patch", 200, {64}, 0, 0, 1},
    };
    // Patch 200 lies far behind the index, beyond what the host's file buffer holds after the
    // load, so that cutting the file shows in the reads.
    Library far = lib;
    far.patches[150] = pattern(70000, 1);
    far.patches[200] = pattern(300, 2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh("");
        auto& dev = device();
        ASSERT_EQ(loadOnDisk(dev, far), -1);
        if (c.cutAfter >= 0) {
            const auto* e = entryOf(dev.handle());
            // Finds the patch's first byte in the file: the chunk offset, plus 8 to reach the
            // index, plus the entry's own offset, which counts from the index.
            const uint32_t first = uint32_t(e->poffset) + 8 +
                                   machine().memory().read32(e->fpKROI + (c.patch * 16 + 8));
            // The library has the file open at this point, so the loaded index still promises
            // bytes that are gone.
            fs::resize_file(drive / "DISK.BNK", first + uint64_t(c.cutAfter));
        }
        dev.answerSizes(c.sizes);
        EXPECT_EQ(TALMOPreLoadPatch(dev.handle(), int16_t(c.patch), 0), 0);
        const Bytes got = dev.bytesReceived();
        // Must stop the test on a mismatch, since the comparison below could otherwise run past
        // the end of the patch.
        ASSERT_EQ(got.size(), c.received);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), far.patches[c.patch]->begin()));
        size_t questions = 0;
        for (const auto& call : dev.calls(DeviceEntry::PreLoadPatch))
            questions += call.sizeQuestion();
        EXPECT_EQ(questions, c.sizeQuestions);
        // However the preload ends, no block may stay marked in use, including one taken for a
        // read that gave nothing.
        for (int i = 0; i < talmo::statics().FreeMax; ++i)
            EXPECT_EQ(talmo::statics().PatchState[i], 0) << i;
    }
}

// ---- A library file and its truncations ----

TEST_F(TalmoPatch, EveryCutOfALibraryIsRefusedOrBounded) {
    Library lib = libraryOf({{0, 24}, {1, 16}});
    lib.texts = {"odd"};
    const Bytes whole = patchlib::write(lib);
    const uint32_t index = indexOffset(whole);
    // The 8 is the header in front of the patch's bytes. The index starts at 36 here, after 16 +
    // 12 + 8 bytes, so patch 0 ends at 4164.
    const uint32_t dataEnd0 = index + 4096 + 8 + 24;  // end of patch 0's bytes
    std::vector<size_t> cuts;
    // Tries every length around the two places where the outcome changes, and leaves out those
    // deep inside the index, from index + 9 to index + 4089.
    for (size_t n = 0; n <= index + 8; ++n) cuts.push_back(n);
    for (size_t n = index + 4090; n <= whole.size(); ++n) cuts.push_back(n);
    for (size_t n : cuts) {
        SCOPED_TRACE(testing::Message() << "cut at " << n);
        fresh("");
        auto& dev = device();
        const int16_t result = loadFile(dev, Bytes(whole.begin(), whole.begin() + n));
        // A file is accepted once its index is complete, whatever is missing after it.
        ASSERT_EQ(result, n >= index + 4096 ? -1 : 0);
        if (result == 0) continue;
        const FarPtr p0 = GetPatch(dev.handle(), 0);
        EXPECT_EQ(!p0.isNull(), n >= dataEnd0);
        if (!p0.isNull()) {
            EXPECT_EQ(memoryAt(p0, 24), *lib.patches[0]);
        }
        // Patch 1 comes last in the file, so losing even one byte makes it unavailable while patch
        // 0 may still be whole.
        EXPECT_EQ(GetPatch(dev.handle(), 1).isNull(), n < whole.size());
        dev.answerBlocks({0});
        EXPECT_EQ(TALMOPreLoadPatch(dev.handle(), 0, 0), 0);
        // A patch that is cut short is not handed over in part; the driver gets the whole of it or
        // no call.
        EXPECT_EQ(dev.blocks().size(), n >= dataEnd0 ? 1u : 0u);
    }
}

// ---- readblock and cmpstr ----

TEST_F(TalmoPatch, ReadblockSplitsAtTheEndOfTheSegment) {
    struct Case {
        const char* what;
        size_t fileBytes;
        uint16_t count;
        uint16_t got;
        size_t inNextSegment;
    };
    const Case cases[] = {
        {"split in two reads", 100, 40, 40, 24},
        {"short first read, no second", 10, 40, 10, 0},
        {"ends at the segment's end", 100, 16, 16, 0},
    };
    // Only 16 bytes fit before the offset would wrap to 0. A count of 40 is therefore read as 16
    // bytes here and 24 at 0x4000:0, which is the address 64 KiB further on.
    const FarPtr dest(0x3000, 0xFFF0);
    const FarPtr next(0x4000, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        put("D.BIN", pattern(c.fileBytes, 3));
        // The fill value marks untouched memory, so the checks below can see a write outside the
        // expected range.
        machine().memory().fill(FarPtr(0x3000, 0), 0x10000, 0xEE);
        machine().memory().fill(next, 64, 0xEE);
        const auto h = machine().files().open("C:\\D.BIN");
        ASSERT_TRUE(h);
        EXPECT_EQ(readblock(*h, dest, c.count), c.got);
        const Bytes src = pattern(c.fileBytes, 3);
        const size_t first = std::min<size_t>(c.got, 16);
        EXPECT_EQ(memoryAt(dest, uint32_t(first)), Bytes(src.begin(), src.begin() + first));
        // The file's bytes from 16 on, as many as belong in the next segment. Both bounds are
        // clamped, so the 10-byte file gives an empty range.
        const Bytes rest(src.begin() + std::min<size_t>(16, src.size()),
                         src.begin() + std::min<size_t>(16 + c.inNextSegment, src.size()));
        EXPECT_EQ(memoryAt(next, uint32_t(c.inNextSegment)), rest);
        // The byte after the last one delivered must still have the fill value.
        EXPECT_EQ(machine().memory().read8(next + int32_t(c.inNextSegment)), 0xEE);
        // The segment's own start is never written: the rest goes to the next 64 KiB.
        EXPECT_EQ(machine().memory().read8(FarPtr(0x3000, 0)), 0xEE);
        machine().files().close(*h);
    }
    EXPECT_EQ(readblock(77, dest, 10), 0);  // a handle that is not open
}

TEST_F(TalmoPatch, CmpstrComparesCountBytesAsSignedDifference) {
    struct Case {
        Bytes a, b;
        uint16_t count;
        int16_t result;
    };
    // The result is the difference of the first unequal bytes, cut to eight bits and
    // sign-extended: 'M' - 'm' is -32. It does not order bytes as unsigned values, since 0x01
    // against 0xFF gives +2. A result of 0 means that count bytes are equal, and a count of 0
    // compares nothing.
    const Case cases[] = {
        {{'M', 'I', 'D', 'S'}, {'M', 'I', 'D', 'S'}, 4, 0},
        {{'M', 'I', 'D', 'S'}, {'m', 'i', 'd', 's'}, 4, 'M' - 'm'},
        {{0, 0, 'a'}, {0, 0, 'b'}, 3, -1},  // zero bytes do not stop it
        {{'a', 'x'}, {'a', 'y'}, 1, 0},
        {{0x01}, {0xFF}, 1, 2},  // 0x01 - 0xFF is 0x02 in eight bits
        {{0xFF}, {0x01}, 1, -2},
        {{0x80}, {0x00}, 1, -128},
        {{}, {}, 0, 0},
    };
    const FarPtr a = machine().allocStatic(8);
    const FarPtr b = machine().allocStatic(8);
    for (const auto& c : cases) {
        // Both buffers are reused, so bytes of a longer earlier case may remain behind a shorter
        // one; count keeps them out of the comparison.
        machine().memory().writeBytes(a, c.a);
        machine().memory().writeBytes(b, c.b);
        EXPECT_EQ(cmpstr(a, b, c.count), c.result) << int(c.a.empty() ? 0 : c.a[0]);
    }
}

}  // namespace
}  // namespace skq
