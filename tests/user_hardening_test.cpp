// Faults a user can cause with a file, a setting or an environment: each one ends in one clear
// line and a fitting exit code, never in silence, a flood, a crash or a stall.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/driver.h"
#include "support/run.h"
#include "support/smf_builder.h"
#include "support/tuneplay_rig.h"

namespace {

using namespace skq;
using skq::test::SmfBuilder;
using skq::test::TempDir;
using skq::test::TuneplayRig;
using ::testing::HasSubstr;
using ::testing::Not;

// ---- Driver configuration ----

TEST(UserHardeningConfig, CountsAndRatesOutsideTheirRangeAreRefusedWithTheirLine) {
    struct Case {
        const char* text;
        const char* line;  // empty: accepted
    };
    const Case cases[] = {
        {"[[device]]\ntimer_ticks = -100\n",
         "dev.toml:2: device.timer_ticks: -100 is out of range (0 to 32767)"},
        {"[[device]]\ntimer_ticks = 32768\n",
         "dev.toml:2: device.timer_ticks: 32768 is out of range (0 to 32767)"},
        {"[[device]]\ntimer_ticks = 0\n", ""},
        {"[[device]]\ntimer_ticks = 32767\n", ""},
        {"[[device]]\n\nchannels = -2\n",
         "dev.toml:3: device.channels: -2 is out of range (0 to 32767)"},
        {"[[device]]\ntones = 65535\n",
         "dev.toml:2: device.tones: 65535 is out of range (0 to 32767)"},
        {"[[device]]\ntones = 128\n", ""},
        // Bit patterns and displayed values keep the whole 16 bits.
        {"[[device]]\nsample_size = 0xFFFF\n", ""},
        {"[[device]]\nversion = 0xFFFF\n", ""},
        {"[[device]]\nmin = -5\n", ""},
    };
    for (const auto& c : cases) {
        std::string error;
        const bool ok = driver::parseConfig(c.text, "dev.toml", error).has_value();
        EXPECT_EQ(ok, std::string(c.line).empty()) << c.text;
        EXPECT_EQ(error, c.line) << c.text;
    }
}

// ---- Song files ----

// Quantities of five bytes or more, as a wait or as a length: the track is a broken stream,
// the program ends with 1 after what came before, and no wait of 2^31 ticks stalls it.
TEST(UserHardeningSong, AQuantityLongerThanFourBytesIsABrokenStream) {
    const std::vector<uint8_t> five = {0x88, 0x80, 0x80, 0x80, 0x00};
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;  // after a Note On at time 0
        bool noteSent;
    };
    std::vector<uint8_t> sysex = {0x00, 0xF0};
    sysex.insert(sysex.end(), five.begin(), five.end());
    std::vector<uint8_t> meta = {0x00, 0xFF, 0x01};
    meta.insert(meta.end(), five.begin(), five.end());
    const Case cases[] = {
        {"wait", five, true},
        {"system exclusive length", sysex, true},
        {"meta event length", meta, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TuneplayRig rig;
        SmfBuilder smf;
        smf.track()
            .tempo(0, 500000)
            .event(0, {0x90, 0x3c, 0x40})
            .raw(c.bytes)
            .event(0, {0x80, 0x3c, 0})
            .end();
        rig.write("song.mid", smf.bytes());
        const auto r = rig.play({"song.mid"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_THAT(
            r.out,
            HasSubstr("Broken MIDI stream! (a number longer than 4 bytes in MIDI Track 0)\n"));
        const auto sent = test::messageBytes(rig.messages());
        EXPECT_THAT(sent, ::testing::Contains(std::vector<uint8_t>{0x90, 0x3c, 0x40}));
        EXPECT_THAT(sent, Not(::testing::Contains(std::vector<uint8_t>{0x80, 0x3c, 0x00})));
    }
    // The first wait of a track, read while loading.
    TuneplayRig rig;
    SmfBuilder smf;
    smf.track().raw(five).raw({0x90, 0x3c, 0x40}).end();
    rig.write("song.mid", smf.bytes());
    const auto r = rig.play({"song.mid"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.out, HasSubstr("MIDI Track 0 length = 12\nBroken MIDI stream! (a number"));
}

// What is not a MIDI file is refused with exit code 1, not played as a song of no tracks.
TEST(UserHardeningSong, AFileThatIsNotAMidiFileIsRefused) {
    TuneplayRig rig;
    SmfBuilder riff;
    riff.headerId("RIFF").track().event(0, {0x90, 0x3c, 0x40}).end();
    const std::string header = SmfBuilder().bytes();  // a header without tracks
    rig.write("empty.mid", "");
    rig.write("short.mid", header.substr(0, 13));
    rig.write("riff.mid", riff.bytes());
    for (const std::string name : {"/bin/ls", "/dev/zero", "empty.mid", "short.mid", "riff.mid"}) {
        SCOPED_TRACE(name);
        const auto r = rig.play({name});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_THAT(r.out, HasSubstr("\nThis is not a MIDI file! (it does not begin with a MThd "
                                     "header of 14 bytes)\n"));
        EXPECT_THAT(r.out, Not(HasSubstr("MIDI Track")));
    }
}

}  // namespace
