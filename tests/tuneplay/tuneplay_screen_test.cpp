// tuneplay's displays in the text screen: the song tick counter, the patch bitmap and the MIDI
// input monitor, read from the screen that SKQ_SCREEN leaves at exit, and the bit order of the
// bitmap in process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "guest/talmo/talmo.h"
#include "guest/tuneplay/tuneplay.h"
#include "machine/layout.h"
#include "machine/machine.h"
#include "support/run.h"
#include "support/smf_builder.h"
#include "support/tuneplay_rig.h"
#include "support/virtual_machine.h"

namespace {

using skq::test::RunResult;
using skq::test::Screen;
using skq::test::SmfBuilder;
using skq::test::TuneplayRig;

constexpr uint8_t StatusAttr = 0x3F;
constexpr uint8_t MonitorAttr = 0x4F;

RunResult playWithScreen(TuneplayRig& rig, const SmfBuilder& smf,
                         std::vector<std::string> options = {},
                         std::map<std::string, std::string> env = {}) {
    std::vector<std::string> args{rig.write("song.mid", smf.bytes()).string(), "-A-"};
    args.insert(args.end(), options.begin(), options.end());
    env["SKQ_SCREEN"] = rig.screenFile().string();
    return rig.play(args, env);
}

// A song that ends at the first song tick: the counter is shown once.
SmfBuilder endsAtOnce() {
    SmfBuilder smf;
    smf.track().tempo(0, 500000).end();
    return smf;
}

SmfBuilder lasting(uint32_t ticks, uint32_t us = 500000) {
    SmfBuilder smf;
    smf.track().tempo(0, us).event(0, {0x90, 0x3C, 0x40}).event(ticks, {0x80, 0x3C, 0x00}).end();
    return smf;
}

// The counter from column 0 of row 1: its cells carry the status attribute, the cell after them
// is blank and does not.
TEST(TuneplayScreen, TickCounterOnRowOne) {
    struct Case {
        const char* name;
        SmfBuilder song;
        std::string counter;  // the cells in the status attribute
    };
    const std::vector<Case> cases = {
        {"starts at zero: a song that ends at the first tick", endsAtOnce(), "    0 "},
        // 96 ticks until the last event, one more that finds the track ended.
        {"counts the passes with a tick", lasting(96), "   96 "},
        // 50 us per quarter note: the fastest rate the song timer takes, 32767 ticks a second.
        {"wraps to -32768 in seven cells", lasting(32768, 50), "-32768 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TuneplayRig rig;
        const RunResult r = playWithScreen(rig, c.song);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        const Screen s = rig.screen();
        const int width = int(c.counter.size());
        EXPECT_EQ(s.text(1, 0, width + 1), c.counter + " ");
        for (int col = 0; col < width; ++col)
            EXPECT_EQ(s.attr(1, col), StatusAttr) << "column " << col;
        EXPECT_NE(s.attr(1, width), StatusAttr) << "column " << width;
    }
}

TEST(TuneplayScreen, PatchBitmapFromTheTenthPassWithStatusMode) {
    struct Case {
        const char* name;
        SmfBuilder song;
        std::vector<std::string> options;
        bool drawn;
    };
    const std::vector<Case> cases = {
        {"status mode, long song", lasting(200), {"-S"}, true},
        {"any status value", lasting(200), {"-S3"}, true},
        {"status mode, two passes only", endsAtOnce(), {"-S"}, false},
        // A song whose last event comes at tick d runs d + 2 whole passes (the first, one per
        // tick, the one that plays the last event); the tick after them ends the loop.
        {"status mode, nine whole passes", lasting(7), {"-S"}, false},
        {"status mode, ten whole passes", lasting(8), {"-S"}, true},
        {"no status mode", lasting(200), {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TuneplayRig rig;
        const RunResult r = playWithScreen(rig, c.song, c.options);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        const Screen s = rig.screen();
        for (int cell = 0; cell < 256; ++cell) {
            const int row = 5 + cell / 80, col = cell % 80;
            if (c.drawn) {
                EXPECT_EQ(s.text(row, col, 1), "0") << "cell " << cell;
                EXPECT_EQ(s.attr(row, col), StatusAttr) << "cell " << cell;
            } else {
                EXPECT_NE(s.attr(row, col), StatusAttr) << "cell " << cell;
            }
        }
        EXPECT_NE(s.attr(8, 16), StatusAttr);
    }
}

TEST(TuneplayScreen, MonitorShowsReceivedBytesFromRowThree) {
    // 263 bytes: entry k (from 1) receives the byte k - 1, modulo 256.
    std::string script = "0.1:";
    for (int k = 1; k <= 263; ++k) {
        char hex[4];
        std::snprintf(hex, sizeof hex, " %02x", (k - 1) & 0xFF);
        script += hex;
    }
    TuneplayRig rig;
    rig.addDevice(0, "input_script = \"" + script + "\"");
    const RunResult r = rig.play(
        {"song.mid", "-I"}, {{"SKQ_SCREEN", rig.screenFile().string()}, {"SKQ_KEYS", "1:esc"}});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const Screen s = rig.screen();
    auto entry = [&](int index) {  // the three cells of entry index (from 0) of the first round
        const int cell = 240 + 3 * index;
        return s.text(cell / 80, cell % 80, 3);
    };
    EXPECT_EQ(entry(0), "6  ");  // the 263rd entry overwrote the first
    EXPECT_EQ(entry(1), "1  ");
    EXPECT_EQ(entry(16), "10 ");
    EXPECT_EQ(entry(60), "3c ");
    EXPECT_EQ(entry(255), "ff ");
    EXPECT_EQ(s.text(12, 63, 3), "5  ");  // entry 262 ends the area
    EXPECT_EQ(entry(261), "5  ");
    for (int cell = 240; cell < 240 + 262 * 3; ++cell) {
        EXPECT_EQ(s.attr(cell / 80, cell % 80), MonitorAttr) << "cell " << cell;
    }
    EXPECT_NE(s.attr(12, 66), MonitorAttr);
    EXPECT_NE(s.attr(1, 0), StatusAttr);  // receive-only mode runs no main loop
}

// ---- In process ----

class TuneplayScreenInProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        skq::resetMachine(skq::test::virtualMachine());
        skq::player::globals().msv = skq::machine().allocStatic(sizeof(skq::MIDIServices));
    }
    uint8_t cell(int index) const {
        return skq::machine().memory().read8(skq::FarPtr(skq::layout::VideoSegment, 2 * index));
    }
};

TEST_F(TuneplayScreenInProcess, BitmapShowsEachByteFromItsLowestBit) {
    skq::Memory& mem = skq::machine().memory();
    const skq::FarPtr patches = skq::player::globals().msv + 8;
    mem.write8(patches + 0, 0x01);
    mem.write8(patches + 1, 0x80);
    mem.write16(patches + 30, 0xC003);
    skq::player::DumpSomeInfo();
    std::string cells;
    for (int c = 0; c < 256; ++c) cells.push_back(char(cell(400 + c)));
    EXPECT_EQ(cells.substr(0, 16), "1000000000000001");
    EXPECT_EQ(cells.substr(16, 224), std::string(224, '0'));
    EXPECT_EQ(cells.substr(240), "1100000000000011");
    EXPECT_EQ(mem.read8(skq::FarPtr(skq::layout::VideoSegment, 2 * 400 + 1)), StatusAttr);
}

}  // namespace
