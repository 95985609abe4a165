// The resident driver's INT 10h calls and entry points: find order and class filter, the bytes
// of the records it writes, the services table built at open, the failures, and the lock that
// refuses a device open in this or another process.
#include <cstring>
#include <vector>

#include "support/driver_fixture.h"

namespace skq::driver::testing {

using namespace skq::config;
using namespace skq::devices;
namespace {

using Calls = DriverTest;

// The handles run 5, 2, 9, 3, 7 so that configuration order and numeric order differ, and the last
// class is a bare number instead of a name.
const char* const Mixed = R"(
[[device]]
handle = 5
class = "wave"
[[device]]
handle = 2
class = "midi"
[[device]]
handle = 9
class = "volume"
[[device]]
handle = 3
class = "midi"
[[device]]
handle = 7
class = 7
)";

// Starts at handle 0 and feeds each answer back in as the place to continue from, until find
// answers 0. At most 10 handles are collected, so a search that went round in circles would end in
// a failed comparison and not in an endless loop.
std::vector<uint16_t> walk(uint16_t cls) {
    std::vector<uint16_t> handles;
    uint16_t h = 0;
    while ((h = DriverTest::find(h, cls)) != 0 && handles.size() < 10) handles.push_back(h);
    return handles;
}

TEST_F(Calls, FindFollowsTheConfigurationOrderAndFiltersByClass) {
    start(Mixed);
    // Class 0 switches the filter off, so every configured device turns up.
    EXPECT_EQ(walk(0), (std::vector<uint16_t>{5, 2, 9, 3, 7}));
    EXPECT_EQ(walk(DEVCLASS_WAVE), (std::vector<uint16_t>{5}));
    EXPECT_EQ(walk(DEVCLASS_MIDI), (std::vector<uint16_t>{2, 3}));
    EXPECT_EQ(walk(DEVCLASS_VOLUME), (std::vector<uint16_t>{9}));
    EXPECT_EQ(walk(7), (std::vector<uint16_t>{7}));
    // No device has class 4, so the very first find answers 0 and the list stays empty.
    EXPECT_EQ(walk(4), (std::vector<uint16_t>{}));
    EXPECT_EQ(find(2, DEVCLASS_WAVE), 0) << "nothing of the class after handle 2";
    EXPECT_EQ(find(4, 0), 0) << "continuing after a handle that does not exist";
}

// Reads of the record at the fixed offsets of the interface, not through the structs.
struct Bytes {
    // Start of the record. The readers fetch from machine memory at each call, so one Bytes on
    // Buffer serves for several queries in a row and shows whatever the latest one wrote.
    FarPtr at;
    uint16_t w(int off) const { return machine().memory().read16(at + off); }
    uint32_t l(int off) const { return machine().memory().read32(at + off); }
    uint8_t b(int off) const { return machine().memory().read8(at + off); }
    std::string s(int off, int len) const { return machine().memory().readString(at + off, len); }
    // A tag fills all four of its bytes and the size field follows directly, so it is gathered by
    // count and not as a terminated string.
    std::string tag(int off) const {
        std::string t;
        for (int i = 0; i < 4; ++i) t += char(b(off + i));
        return t;
    }
};

// No device here names a handle, so they are numbered by position: 1 is the MIDI, 2 the wave and 3
// the volume device. The first part of the record is laid out alike for all three; from offset 124
// on, the layout depends on the class.
TEST_F(Calls, GeneralRecordsHaveTheirFieldsAtTheInterfaceOffsets) {
    start(R"(
[[device]]
class = "midi"
version = 0x0101
vendor = "Vendor M"
product = "Product M"
chip = "Chip M"
board_id = 0x80
preference = 3
memreq = 0x1234
timer_ticks = 100
library = "PATCHES.BNK"
features = 0x12345678
tones = 24
[[device]]
class = "wave"
product = "Product W"
board_id = -2
preference = 1
memreq = 300
timer_ticks = 50
features = 0x10000001
channels = 2
sample_size = 0x33
[[device]]
class = "volume"
product = "Product V"
cname = "Master"
features = 7
min = -5
max = 255
cross = 128
)");
    Bytes r{Buffer};
    // The pattern reaches past the record, so an untouched byte behind its end can be told from
    // one the driver wrote.
    machine().memory().fill(Buffer, 200, 0xAA);
    // A successful query answers with the buffer address it was given. This is an assertion
    // because the reads below would mean nothing if no record had been written.
    ASSERT_EQ(query(1, QC_GENERAL, Buffer.toDword()), Buffer.toDword());
    EXPECT_EQ(r.w(8), DEVCLASS_MIDI);
    EXPECT_EQ(r.w(10), 0x0101);
    EXPECT_EQ(r.s(24, 32), "Vendor M");
    EXPECT_EQ(r.s(56, 32), "Product M");
    EXPECT_EQ(r.s(88, 32), "Chip M");
    EXPECT_EQ(r.b(120), 0x80);
    EXPECT_EQ(r.s(124, 14), "PATCHES.BNK");
    // The fields are packed: the library name takes the 14 bytes 124 to 137, so this 32-bit value
    // starts at 138, which is not a multiple of four.
    EXPECT_EQ(r.l(138), 0x12345678u);
    EXPECT_EQ(r.w(142), 3);
    EXPECT_EQ(r.w(144), 0x1234);
    EXPECT_EQ(r.w(146), 100);
    EXPECT_EQ(r.w(148), 24);
    EXPECT_EQ(r.b(158), 0xAA) << "the record is 158 bytes";

    ASSERT_EQ(query(2, QC_GENERAL, Buffer.toDword()), Buffer.toDword());
    EXPECT_EQ(r.w(8), DEVCLASS_WAVE);
    EXPECT_EQ(r.w(10), 0x0100) << "version defaults to 01.00";
    EXPECT_EQ(r.s(56, 32), "Product W");
    // The board id is a single byte, so -2 is stored as 256 - 2 = 0xFE.
    EXPECT_EQ(r.b(120), 0xFE);
    EXPECT_EQ(r.l(124), 0x10000001u);
    EXPECT_EQ(r.w(128), 1);
    EXPECT_EQ(r.w(130), 300);
    EXPECT_EQ(r.w(132), 50);
    EXPECT_EQ(r.w(134), 2);
    EXPECT_EQ(r.w(136), 0x33);

    ASSERT_EQ(query(3, QC_GENERAL, Buffer.toDword()), Buffer.toDword());
    EXPECT_EQ(r.w(8), DEVCLASS_VOLUME);
    EXPECT_EQ(r.s(56, 32), "Product V");
    EXPECT_EQ(r.s(124, 24), "Master");
    EXPECT_EQ(r.l(148), 7u);
    // The word reader is unsigned and gives 0xFFFB (65531) here; the cast turns it back into -5.
    EXPECT_EQ(int16_t(r.w(152)), -5);
    EXPECT_EQ(r.w(154), 255);
    EXPECT_EQ(r.w(156), 128);
}

// Device 1 has a volume record with services, device 2 a record whose services are switched off,
// and device 3 no volume record at all.
TEST_F(Calls, AttachedVolumeRecordsAreCopiedOnRequest) {
    start(R"(
[[device]]
class = "wave"
[device.volume]
product = "Wave Level"
cname = "PCM"
features = 3
max = 100
[[device]]
class = "midi"
[device.volume]
product = "Synth Level"
services = false
[[device]]
class = "midi"
)");
    Bytes r{Buffer};
    // A failed query has no value; value_or turns it into 0, so a failure and a plain "no" both
    // fail this check.
    EXPECT_NE(query(1, QC_HAS_VOLINFO, 0).value_or(0), 0u);
    ASSERT_EQ(query(1, QC_VOLINFO, Buffer.toDword()), Buffer.toDword());
    // In the attached record these fields lie 12 bytes lower than in the general record of a
    // volume device: product at 44 instead of 56, cname at 112 instead of 124, features at 136
    // instead of 148.
    EXPECT_EQ(r.s(44, 32), "Wave Level");
    EXPECT_EQ(r.s(112, 24), "PCM");
    EXPECT_EQ(r.l(136), 3u);
    EXPECT_EQ(r.w(142), 100);

    EXPECT_NE(query(1, QC_HAS_VOLSERVICES, 0).value_or(0), 0u);
    ASSERT_EQ(query(1, QC_VOLSERVICES, Buffer.toDword()), Buffer.toDword());
    // The 16 table words take 0x20 bytes from C800:0010, which puts the first volume entry at 0x30
    // and the eighth at 0x3E.
    for (int k = 0; k < 8; ++k)  // device 0's volume entries follow its 16 table words
        EXPECT_EQ(machine().memory().readFar(Buffer + 24 + 4 * k),
                  FarPtr(0xC800, uint16_t(0x30 + 2 * k)))
            << "entry " << k;

    EXPECT_NE(query(2, QC_HAS_VOLINFO, 0).value_or(0), 0u);
    // Asking whether there are services succeeds and answers 0, while asking for the services
    // themselves fails and has no value.
    EXPECT_EQ(query(2, QC_HAS_VOLSERVICES, 0), 0u);
    EXPECT_EQ(query(2, QC_VOLSERVICES, Buffer.toDword()), std::nullopt);
    EXPECT_EQ(query(3, QC_HAS_VOLINFO, 0), 0u);
    EXPECT_EQ(query(3, QC_VOLINFO, Buffer.toDword()), std::nullopt);
}

TEST_F(Calls, WrongCallsAndTestFaultsAnswerFailure) {
    start(R"(
[[device]]
class = "midi"
[[device]]
class = "midi"
fail_query = true
[[device]]
class = "midi"
fail_open = true
[[device]]
class = "volume"
[[device]]
class = 9
[[device]]
class = "midi"
memreq = 95
[[device]]
class = "wave"
memreq = 83
)");
    struct Case {
        const char* name;
        Regs regs;
    };
    // BX carries the sub-function, CX the handle, DX the query code, and SI:DI the buffer address.
    // DI is the same in every case, so only the cases that pass Buffer.seg point at the real
    // buffer.
    auto r = [](uint16_t ax, uint16_t bx, uint16_t cx, uint16_t dx, uint16_t si) {
        Regs x;
        x.ax = ax, x.bx = bx, x.cx = cx, x.dx = dx, x.si = si, x.di = Buffer.off;
        return x;
    };
    const Case failures[] = {
        {"sub-function 0", r(0x4F13, 0, 1, 2, Buffer.seg)},
        {"sub-function 5", r(0x4F13, 5, 1, 2, Buffer.seg)},
        {"another function", r(0x4F12, 2, 1, 2, Buffer.seg)},
        {"query code 7", r(0x4F13, 2, 1, 7, 0)},
        {"query code 1", r(0x4F13, 2, 1, 1, 0)},
        {"query of an unknown handle", r(0x4F13, 2, 42, 2, Buffer.seg)},
        {"query of handle 0", r(0x4F13, 2, 0, 2, Buffer.seg)},
        {"fail_query, code 2", r(0x4F13, 2, 2, 2, Buffer.seg)},
        {"fail_query, code 3", r(0x4F13, 2, 2, 3, 0)},
        {"wave level written to a MIDI device", r(0x4F13, 2, 1, 0x15, 0)},
        {"MIDI level written to a volume device", r(0x4F13, 2, 4, 0x13, 0)},
    };
    // The interrupt is raised directly so that a case can set any function and sub-function
    // number. It works on a copy because the registers also carry the answer back.
    for (const auto& c : failures) {
        Regs x = c.regs;
        machine().int86(DriverInterrupt, x);
        EXPECT_NE(x.ax, DriverSuccess) << c.name;
    }

    struct OpenCase {
        const char* name;
        uint16_t handle, apiset, segment;
    };
    // The two memreq cases are one byte short of the smallest tables: a wave table ends with the
    // pointer at 80 and needs 84 bytes, a MIDI table ends with the one at 92 and needs 96.
    const OpenCase refused[] = {
        {"unknown handle", 42, 0, BlockSegment}, {"fail_open", 3, 0, BlockSegment},
        {"volume class", 4, 0, BlockSegment},    {"unknown class", 5, 0, BlockSegment},
        {"MIDI memreq 95", 6, 0, BlockSegment},  {"wave memreq 83", 7, 0, BlockSegment},
        {"API set 1", 1, 1, BlockSegment},       {"block segment 0", 1, 0, 0},
    };
    for (const auto& c : refused) {
        // A refused open is recognised by a null pointer in SI:CX, not by the status in AX.
        Regs x = call(SF_OPEN, c.handle, c.apiset, c.segment);
        EXPECT_EQ(FarPtr(x.si, x.cx), FarPtr()) << c.name;
    }
    EXPECT_EQ(find(0, 0), 1) << "failures leave the driver usable";
}

TEST_F(Calls, OpenBuildsTheTableAtTheBlockStartWithinMemreq) {
    start(R"(
[[device]]
class = "wave"
memreq = 84
table_tag = "wavs"
last_error = 7
[[device]]
class = "midi"
memreq = 96
tones = 32
last_error = 0x55
[device.checks]
"0x12" = -1
)");
    // The pattern is nonzero, so the zero words and null pointers checked below must have been
    // written by the open.
    machine().memory().fill(FarPtr(BlockSegment, 0), 256, 0xAA);
    FarPtr ms = open(2);
    ASSERT_EQ(ms, FarPtr(BlockSegment, 0));
    Bytes t{ms};
    EXPECT_EQ(t.tag(0), "MIDS");
    EXPECT_EQ(t.l(4), 96u);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(t.w(8 + 2 * i), 0) << "mspatches[" << i << "]";
    // Device index 1: entries from C800:0050 on, in table order.
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(machine().memory().readFar(ms + 56 + 4 * k),
                  FarPtr(0xC800, uint16_t(0x50 + 2 * k)))
            << "entry " << k;
    EXPECT_TRUE(machine().memory().readFar(ms + 88).isNull()) << "msApplFreeCB";
    EXPECT_TRUE(machine().memory().readFar(ms + 92).isNull()) << "msApplMIDIIn";
    EXPECT_EQ(t.b(96), 0xAA) << "nothing written past memreq";

    // Takes the address from the table, as a program would, so each call below tests both the
    // pointer stored there and the routine behind it.
    auto entry = [&](int offset) { return machine().memory().readFar(ms + offset); };
    EXPECT_EQ(machine().farCall(entry(84), {}), 0x55u) << "msGetLastError";
    EXPECT_EQ(machine().farCall(entry(56), {Arg::word(uint16_t(DC_TONES)), Arg::dword(0)}), 32u);
    EXPECT_EQ(machine().farCall(entry(56), {Arg::word(uint16_t(DC_PATCHTYPE)), Arg::dword(0)}),
              0xFFFFFFFFu)
        << "the checks table wins";
    EXPECT_EQ(machine().farCall(entry(56), {Arg::word(uint16_t(DC_PREFERENCE)), Arg::dword(-1u)}),
              0u);
    EXPECT_EQ(machine().farCall(entry(60), {}), 0u) << "msGlobalReset";
    machine().memory().writeBytes(Buffer, std::vector<uint8_t>{0x90, 0x3C, 0x40});
    EXPECT_EQ(machine().farCall(entry(64), {Arg::far(Buffer), Arg::word(uint16_t(3))}), 0u);

    // 0x100 segments are 4096 bytes, so the wave table stays clear of the MIDI table, whose device
    // is still open.
    const uint16_t waveBlock = BlockSegment + 0x100;
    machine().memory().fill(FarPtr(waveBlock, 0), 128, 0xAA);
    FarPtr ws = open(1, waveBlock);
    ASSERT_EQ(ws, FarPtr(waveBlock, 0));
    Bytes w{ws};
    EXPECT_EQ(w.tag(0), "wavs") << "table_tag";
    EXPECT_EQ(w.l(4), 84u);
    // Device index 0 starts at 0x10 and index 1 at 0x50, so a device has 0x40 bytes of entries.
    // Slot n of the wave table lies at 24 + 4n and points to 0x10 + 2n: wsTimerTick at 68 is slot
    // 11, hence 0x26.
    EXPECT_EQ(machine().memory().readFar(ws + 24), FarPtr(0xC800, 0x10));
    EXPECT_EQ(machine().memory().readFar(ws + 28), FarPtr(0xC800, 0x12));
    EXPECT_EQ(machine().memory().readFar(ws + 68), FarPtr(0xC800, 0x26)) << "wsTimerTick";
    EXPECT_EQ(machine().memory().readFar(ws + 72), FarPtr(0xC800, 0x28)) << "wsGetLastError";
    EXPECT_TRUE(machine().memory().readFar(ws + 76).isNull());
    EXPECT_TRUE(machine().memory().readFar(ws + 80).isNull());
    EXPECT_EQ(w.b(84), 0xAA);
    EXPECT_EQ(machine().farCall(FarPtr(0xC800, 0x28), {}), 7u);
    EXPECT_EQ(
        machine().farCall(FarPtr(0xC800, 0x10), {Arg::word(uint16_t(DC_BLOCKSIZE)), Arg::dword(0)}),
        4096u);
    // wsPCMInfo (short, long, short, short, short) takes its six words and answers 0.
    EXPECT_EQ(machine().farCall(FarPtr(0xC800, 0x12),
                                {Arg::word(uint16_t(1)), Arg::dword(2), Arg::word(uint16_t(3)),
                                 Arg::word(uint16_t(4)), Arg::word(uint16_t(5))}),
              0u);
}

const char* const TwoMidi = R"(
[[device]]
class = "midi"
product = "First"
[[device]]
class = "midi"
product = "Second"
)";

TEST_F(Calls, AnOpenDeviceIsRefusedHereAndInOtherProcessesUntilItsClose) {
    start(TwoMidi);
    ASSERT_FALSE(open(1).isNull());
    // A different block segment is used, so the refusal is due to the device and not to the memory
    // of the first table.
    EXPECT_TRUE(open(1, BlockSegment + 0x100).isNull()) << "second open in this process";
    EXPECT_FALSE(open(2, BlockSegment + 0x100).isNull()) << "another device is not affected";

    // The child sets up a machine of its own from the same configuration, so a refusal must come
    // from something the processes share. Its exit code is 1 for refused and 0 for opened.
    auto openInChild = [] {
        return inChild([] {
            resetMachine(virtualMachine());
            install(machine(), parse(TwoMidi));
            return open(1).isNull() ? 1 : 0;
        });
    };
    EXPECT_EQ(openInChild(), 1) << "another process is refused while the device is open";
    close(1);
    EXPECT_EQ(openInChild(), 0) << "the close lets it go";
    EXPECT_FALSE(open(1).isNull()) << "and this process can open it again";

    close(1);
    close(1);   // not open: nothing
    close(42);  // unknown: nothing
    EXPECT_FALSE(open(1).isNull());
}

TEST_F(Calls, TheShutdownClosesWhatIsStillOpen) {
    // The path is fixed before the child starts, because the parent reads the file after the child
    // has ended.
    auto smf = dir() / "shutdown.mid";
    const std::string config =
        "[[device]]\nbackend = \"capture\"\nsmf = \"" + smf.string() + "\"\n";
    // Code 3 tells a refused open apart from the 0 of the regular exit. The child never closes the
    // device itself, so the file depends on the shutdown.
    int code = inChild([&] {
        start(config);
        if (open(1).isNull()) return 3;
        machine().memory().writeBytes(Buffer, std::vector<uint8_t>{0x90, 0x3C, 0x40});
        // Entry 0x14 is the third of device index 0, the one at offset 64 of a MIDI table. It
        // receives a note-on of three bytes: status 0x90, key 0x3C, velocity 0x40.
        machine().farCall(FarPtr(0xC800, 0x14), {Arg::far(Buffer), Arg::word(uint16_t(3))});
        machine().exit(0);
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(test::readFile(smf).substr(0, 4), "MThd") << "the MIDI file was written at exit";
    // The lock went with the process.
    start(config);
    EXPECT_FALSE(open(1).isNull());
}

TEST_F(Calls, TheDefaultSetIsAWaveFourMidiAndAVolumeDevice) {
    resetMachine(virtualMachine());
    install(machine(), placed(defaultConfig()));
    EXPECT_EQ(walk(0), (std::vector<uint16_t>{1, 2, 3, 4, 5, 6}));
    const int16_t classes[] = {DEVCLASS_WAVE,   DEVCLASS_MIDI, DEVCLASS_MIDI,
                               DEVCLASS_VOLUME, DEVCLASS_MIDI, DEVCLASS_MIDI};
    // The -1 stands for the volume device, whose record has no preference field; the loop skips
    // the check for it.
    const int16_t prefs[] = {0, 0, 1, -1, 2, 3};
    Bytes r{Buffer};
    for (uint16_t h = 1; h <= 6; ++h) {
        ASSERT_TRUE(query(h, QC_GENERAL, Buffer.toDword())) << h;
        EXPECT_EQ(int16_t(r.w(8)), classes[h - 1]) << h;
        EXPECT_EQ(r.w(10), 0x0100) << h;
        EXPECT_FALSE(r.s(56, 32).empty()) << h;
        if (prefs[h - 1] >= 0) {
            // The preference is at 128 in a wave record and at 142 in a MIDI record, and handle 1
            // is the only wave device.
            EXPECT_EQ(r.w(h == 1 ? 128 : 142), prefs[h - 1]) << h;
        }
    }
    ASSERT_TRUE(query(2, QC_GENERAL, Buffer.toDword()));
    EXPECT_EQ(r.w(146), 100) << "the synthesizer's timer ticks";
    for (uint16_t h : {1, 2}) EXPECT_NE(query(h, QC_HAS_VOLINFO, 0).value_or(0), 0u) << h;
    EXPECT_EQ(query(3, QC_HAS_VOLINFO, 0), 0u);
    // Index 2 is handle 3. std::get throws if the backend holds another type, so this also checks
    // that the device is a capture device.
    EXPECT_EQ(std::get<CaptureSettings>(defaultConfig().devices[2].backend).smf_path,
              "skq-capture.mid");
}

}  // namespace
}  // namespace skq::driver::testing
