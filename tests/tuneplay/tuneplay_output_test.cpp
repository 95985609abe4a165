// Message output and the event trace, observed where they end up: the bytes of each msMIDImsg
// call at a capture device and the lines on standard output, from tuneplay runs end to end
// (running status and the byte-by-byte alternation count from the start of the program).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "guest/tuneplay/pdata.h"
#include "guest/tuneplay/tuneplay.h"
#include "machine/machine.h"
#include "support/capture_rig.h"
#include "support/smf_builder.h"
#include "support/virtual_machine.h"

namespace {

using namespace skq;
using namespace skq::player;
using skq::test::CaptureRig;
using skq::test::SmfBuilder;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// A song of one track, its tempo first, then the events at the given delta times.
std::string song(const std::vector<std::pair<uint32_t, std::vector<uint8_t>>>& events) {
    SmfBuilder smf;
    auto& t = smf.track().tempo(0, 500000);
    for (const auto& [delta, bytes] : events) t.event(delta, bytes);
    t.end();
    return smf.bytes();
}

struct Played {
    skq::test::RunResult run;
    std::vector<std::string> calls;
};

Played play(const std::string& file, std::vector<std::string> options,
            const std::map<std::string, std::string>& env = {}) {
    CaptureRig rig;
    rig.write("song.mid", file);
    options.insert(options.begin(), "song.mid");
    Played p{rig.play(options, env), {}};
    p.calls = rig.calls();
    return p;
}

TEST(TuneplayOutput, RunningStatusAcrossMessagesInWholeCalls) {
    auto p = play(song({{0, {0x90, 0x3c, 0x40}}, {0, {0x90, 0x3e, 0x40}}, {0, {0x80, 0x3c, 0}}}),
                  {"-F", "-A-"});
    ASSERT_EQ(p.run.exit_code, 0) << p.run.out << p.run.err;
    EXPECT_THAT(p.calls, ElementsAre("90 3c 40", "3e 40", "80 3c 00"));
}

TEST(TuneplayOutput, ScatteredMessagesAlternateFromTheFirstMessage) {
    auto p = play(song({{0, {0x90, 0x3c, 0x40}},
                        {0, {0x90, 0x3e, 0x40}},
                        {0, {0x80, 0x3c, 0}},
                        {0, {0x80, 0x3e, 0}},
                        {0, {0xC0, 0x05}}}),
                  {"-A-"});
    ASSERT_EQ(p.run.exit_code, 0) << p.run.out << p.run.err;
    EXPECT_THAT(p.calls, ElementsAre("90", "3c", "40",  // 1st message: byte by byte
                                     "3e 40",           // 2nd: whole, in running status
                                     "80", "3c", "00",  // 3rd
                                     "3e 00",           // 4th
                                     "c0", "05"));      // 5th
}

// A rest of one second: active sensing bytes go out meanwhile, and the next note of the same
// channel carries its status byte again.
TEST(TuneplayOutput, ActiveSensingBreaksTheRunningStatus) {
    auto p = play(song({{0, {0x90, 0x3c, 0x40}}, {192, {0x90, 0x3e, 0x40}}}), {"-F"});
    ASSERT_EQ(p.run.exit_code, 0) << p.run.out << p.run.err;
    ASSERT_GE(p.calls.size(), 3u);
    EXPECT_EQ(p.calls.front(), "90 3c 40");
    EXPECT_EQ(p.calls.back(), "90 3e 40");
    for (size_t i = 1; i + 1 < p.calls.size(); ++i) EXPECT_EQ(p.calls[i], "fe") << i;
}

TEST(TuneplayOutput, AllNotesOffAtEscapeCarriesSixteenStatusBytes) {
    auto p = play(song({{0, {0x90, 0x3c, 0x40}}, {960, {0x80, 0x3c, 0x00}}}), {"-F", "-A-"},
                  {{"SKQ_KEYS", "0.5:esc"}});
    EXPECT_EQ(p.run.exit_code, 255) << p.run.out << p.run.err;
    std::vector<std::string> expected = {"90 3c 40"};
    for (int ch = 0; ch < 16; ++ch) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%02x 7b 00", 0xB0 + ch);
        expected.push_back(buf);
    }
    EXPECT_EQ(p.calls, expected);
}

// Twelve messages, 36 bytes: the dump starts a line before bytes 1, 17 and 33, and shows the
// status bytes that running status leaves out of the stream.
TEST(TuneplayOutput, LevelOneDumpsEveryByteSixteenToALine) {
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> events;
    std::string bytes;
    for (int k = 0; k < 12; ++k) {
        const uint8_t key = uint8_t(0x30 + k);
        events.push_back({0, {0x90, key, 0x40}});
        char buf[16];
        std::snprintf(buf, sizeof buf, "90 %02x 40 ", key);
        bytes += buf;
    }
    auto p = play(song(events), {"-V1", "-A-", "-F"});
    ASSERT_EQ(p.run.exit_code, 0) << p.run.out << p.run.err;
    const std::string dump =
        "\n" + bytes.substr(0, 48) + "\n" + bytes.substr(48, 48) + "\n" + bytes.substr(96);
    EXPECT_THAT(p.run.out, HasSubstr(dump + "End of Track #0\n"));
    ASSERT_EQ(p.calls.size(), 12u);
    EXPECT_EQ(p.calls[0], "90 30 40");
    EXPECT_EQ(p.calls[11], "3b 40");
}

TEST(TuneplayOutput, NoteOnWithVelocityZeroIsTracedAsNoteOffAndSentAsItIs) {
    auto p = play(song({{0, {0x90, 0x3c, 0x40}}, {0, {0x80, 0x3e, 0x00}}, {0, {0x90, 0x3c, 0x00}}}),
                  {"-V9", "-A-", "-F"});
    ASSERT_EQ(p.run.exit_code, 0) << p.run.out << p.run.err;
    EXPECT_THAT(p.run.out,
                HasSubstr("\n90 3c 40 Note On \n80 3e 00 Note Off\n90 3c 00 Note Off\n"));
    EXPECT_THAT(p.calls, ElementsAre("90 3c 40", "80 3e 00", "90 3c 00"));
}

// The same song at every level: what each level adds, and the levels that add nothing.
TEST(TuneplayOutput, TraceLevels) {
    const std::string file = song({{0, {0xC0, 0x05}},
                                   {0, {0xB0, 0x07, 0x64}},
                                   {0, {0x90, 0x3c, 0x40}},
                                   {4, {0x90, 0x3c, 0x00}}});
    std::map<int, std::string> out;
    for (int level = 0; level <= 10; ++level) {
        auto p = play(file, {"-V" + std::to_string(level), "-A-"});
        ASSERT_EQ(p.run.exit_code, 0) << level << p.run.out << p.run.err;
        EXPECT_EQ(p.calls.size(), 7u) << level;  // scattered: 2 + 1 + 3 + 1 calls
        // Everything but the option's own line.
        out[level] = std::regex_replace(p.run.out, std::regex("Verbose level = [0-9]+\n"), "");
    }
    const std::string dump = "\nc0 05 b0 07 64 90 3c 40 90 3c 00 ";
    const auto at = out[1].find(dump);
    ASSERT_NE(at, std::string::npos) << out[1];
    EXPECT_EQ(std::string(out[1]).erase(at, dump.size()), out[2]) << "level 1 is level 2 + dump";
    for (int level : {3, 4, 5}) EXPECT_EQ(out[level], out[2]) << level;
    EXPECT_EQ(out[8], out[7]);
    EXPECT_EQ(out[10], out[9]);
    EXPECT_NE(out[6], out[5]);
    EXPECT_NE(out[7], out[6]);
    EXPECT_NE(out[9], out[8]);

    // Level 0 prints the track length and tempo lines only; the header and End of Track lines
    // come from level 1 on.
    EXPECT_THAT(out[0], HasSubstr("MIDI Track 0 length = "));
    EXPECT_THAT(out[0], Not(HasSubstr("mhdr.")));
    EXPECT_THAT(out[0], Not(HasSubstr("End of Track")));
    EXPECT_THAT(out[2], HasSubstr("mhdr.fdiv    = 96\n"));
    EXPECT_THAT(out[2], HasSubstr("End of Track #0\n"));
    // Level 6 adds control changes and meta events, 7 program changes with their names, 9 notes.
    EXPECT_THAT(out[6], HasSubstr("\nb0 07 64 Ctlr Chg\n"));
    EXPECT_THAT(out[6], HasSubstr("\nff 51 03 07 a1 System  \n"));
    EXPECT_THAT(out[6], Not(HasSubstr("Pgm  Chg")));
    EXPECT_THAT(out[7], HasSubstr(std::string(melodicnames[5]) + "  c0 05 Pgm  Chg\n"));
    EXPECT_THAT(out[7], Not(HasSubstr("Note On")));
    EXPECT_THAT(out[9], HasSubstr("\n90 3c 40 Note On \n"));
}

// PrintMsg alone: the level test, the bytes shown and the names.
TEST(TuneplayOutput, PrintMsgLines) {
    resetMachine(skq::test::virtualMachine());
    const FarPtr m = machine().allocStatic(8);
    struct Case {
        int16_t verbose, level;
        std::vector<uint8_t> bytes;
        int16_t n;
        std::string line;
    };
    const std::vector<Case> cases = {
        {9, 9, {0x90, 0x3c, 0x40}, 3, "90 3c 40 Note On \n"},
        {9, 9, {0x9F, 0x3c, 0x00}, 3, "9f 3c 00 Note Off\n"},
        {10, 9, {0x80, 0x3c, 0x10}, 3, "80 3c 10 Note Off\n"},
        {8, 9, {0x90, 0x3c, 0x40}, 3, ""},
        {0, 0, {0x90, 0x3c, 0x40}, 3, ""},
        {-1, 1, {0x90, 0x3c, 0x40}, 3, ""},
        {6, 6, {0xA0, 1, 2}, 3, "a0 01 02 Poly Key\n"},
        {6, 6, {0xB5, 1, 2}, 3, "b5 01 02 Ctlr Chg\n"},
        {7, 7, {0xC0, 1}, 2, "c0 01 Pgm  Chg\n"},
        {6, 6, {0xD0, 1}, 2, "d0 01 Chan Pre\n"},
        {6, 6, {0xE0, 0, 0x40}, 3, "e0 00 40 Pitch wh\n"},
        {6, 6, {0xFF, 0x51, 3, 7, 0xA1}, 5, "ff 51 03 07 a1 System  \n"},
        {1, 1, {0x3c, 0x40}, 2, "3c 40 Data    \n"},
    };
    for (const auto& t : cases) {
        machine().memory().writeBytes(m, t.bytes);
        globals().VerboseMode = t.verbose;
        ::testing::internal::CaptureStdout();
        PrintMsg(t.level, m, t.n);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), t.line)
            << "verbose " << t.verbose << ", level " << t.level;
    }
}

TEST(TuneplayNames, LabelsOfTheNameTables) {
    EXPECT_STREQ(melodicnames[0], "  1 Acoustic Grand");
    EXPECT_STREQ(melodicnames[9], " 10 Glockenspiel");
    EXPECT_STREQ(melodicnames[99], "100 FX 4 (atmosphere)");
    EXPECT_STREQ(melodicnames[127], "128 Gunshot");
    // Percussion entries carry their own key numbers and the standard's names for them.
    EXPECT_STREQ(percussivenames[0], "  0 perc.");
    EXPECT_STREQ(percussivenames[34], " 34 perc.");
    EXPECT_STREQ(percussivenames[35], " 35 Acoustic Bass Drum");
    EXPECT_STREQ(percussivenames[42], " 42 Closed Hi-Hat");
    EXPECT_STREQ(percussivenames[81], " 81 Open Triangle");
    EXPECT_STREQ(percussivenames[82], " 82 perc.");
    EXPECT_STREQ(percussivenames[127], "127 perc.");
    for (int n = 0; n < 128; ++n) {
        char label[16];
        std::snprintf(label, sizeof label, "%3d ", n + 1);
        EXPECT_EQ(std::string(melodicnames[n]).substr(0, 4), label) << n;
        std::snprintf(label, sizeof label, "%3d ", n);
        EXPECT_EQ(std::string(percussivenames[n]).substr(0, 4), label) << n;
    }
}

}  // namespace
