// The MIDI file loader: header checks, the track chunks laid into the song buffer, the first
// delta times, songs larger than one segment and files cut short; in process against the
// machine's memory, and end to end where the outcome is the program's exit or what plays.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "guest/talmo/talmo.h"
#include "guest/tuneplay/tuneplay.h"
#include "host/machine_host.h"
#include "machine/machine.h"
#include "support/capture_rig.h"
#include "support/run.h"
#include "support/smf_builder.h"

namespace {

using namespace skq;
using namespace skq::player;
using skq::test::CaptureRig;
using skq::test::SmfBuilder;
using skq::test::SmfTrack;
using skq::test::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// A track of exactly size bytes (at least 8): a first delta time of 128 (81 00), notes in
// running status, and an End of Track whose delta time takes up what is left over.
SmfTrack& fillTrack(SmfTrack& t, size_t size, uint8_t seed) {
    t.event(128, {0x90, 0x3c, 0x40});
    while (t.size() + 3 + 4 <= size) t.event(0, {uint8_t((seed + t.size()) & 0x7F), 0x40});
    switch (size - 4 - t.size()) {
        case 2:
            t.raw({0x00, 0xFE}).end();
            break;  // an active sensing byte
        case 1:
            t.raw({0x80, 0x00, 0xFF, 0x2F, 0x00});
            break;  // delta 0 in two bytes
        default:
            t.end();
    }
    return t;
}

std::vector<uint8_t> songBytes(FarPtr p, uint32_t count) {
    return machine().memory().bytes(p, count);
}

class TuneplayLoaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        MachineConfig c;
        c.clock = ClockKind::Virtual;
        c.use_terminal = false;
        c.dos_memory_kib = dosKib();
        resetMachine(c);
        globals().midptr = AllocateBuffer(65535);
        ASSERT_FALSE(globals().midptr.isNull());
        start_ = globals().midptr;
    }
    virtual uint32_t dosKib() const { return 512; }

    // Writes the file and runs the loader as the player's main does; what it printed.
    std::string load(const std::string& bytes, const std::string& name = "song.mid") {
        dir_.write(name, bytes);
        return loadName(name);
    }
    std::string loadName(const std::string& name) {
        song_ = (dir_ / name).string();
        globals().MIDFileName = song_.c_str();
        ::testing::internal::CaptureStdout();
        if (LoadMIDIFile()) LoadTracks();
        return ::testing::internal::GetCapturedStdout();
    }

    // For loads that end the program: standard output goes to standard error, where the death
    // test looks.
    void loadToExit(const std::string& bytes) {
        song_ = dir_.write("song.mid", bytes).string();
        globals().MIDFileName = song_.c_str();
        dup2(2, 1);
        if (LoadMIDIFile()) LoadTracks();
        std::fflush(stdout);
        std::_Exit(99);  // the loader returned
    }

    static std::string trackLines(int count, const std::vector<long>& lengths) {
        std::string s;
        for (int n = 0; n < count; ++n) {
            s += "MIDI Track " + std::to_string(n) +
                 " length = " + std::to_string(lengths[size_t(n) % lengths.size()]) + "\n";
        }
        return s;
    }

    TempDir dir_;
    std::string song_;
    FarPtr start_;
};

TEST_F(TuneplayLoaderTest, TracksLieOneAfterTheOtherWithTheirFirstDeltaConsumed) {
    SmfBuilder smf;
    fillTrack(smf.track(), 1000, 1);
    fillTrack(smf.track(), 2000, 2);
    const std::string file = smf.bytes();

    EXPECT_EQ(load(file), "MIDI Track 0 length = 1000\nMIDI Track 1 length = 2000\n");
    EXPECT_EQ(globals().mhdr.ftracks, 2);
    EXPECT_EQ(globals().mhdr.fdiv, 96);
    for (int n = 0; n < 2; ++n) {
        SCOPED_TRACE(n);
        const uint32_t size = n == 0 ? 1000 : 2000;
        const uint16_t at = n == 0 ? 0 : 1000;
        EXPECT_EQ(globals().mtrk[n].tnum, n);
        EXPECT_EQ(globals().mtrk[n].delta, 128);
        // p is past the two bytes of the first delta, at the first event's status byte.
        EXPECT_EQ(globals().mtrk[n].p, FarPtr(start_.seg, uint16_t(at + 2)));
        EXPECT_EQ(globals().mtrk[n].mt.flen, int32_t(size - 2));
        EXPECT_EQ(std::string(globals().mtrk[n].mt.fileid, 4), "MTrk");
        const auto data = songBytes(FarPtr(start_.seg, at), size);
        EXPECT_EQ(std::string(data.begin(), data.end()), file.substr(smf.dataOffset(n), size));
    }
    EXPECT_EQ(globals().midptr, FarPtr(start_.seg, 3000));
}

TEST_F(TuneplayLoaderTest, HeaderLinesAtEveryVerboseLevelButZero) {
    SmfBuilder smf;
    smf.format(0).division(480).track().end();
    for (int16_t level : {-1, 1, 3}) {
        SCOPED_TRACE(level);
        SetUp();
        globals().VerboseMode = level;
        EXPECT_EQ(load(smf.bytes()),
                  "mhdr.flen    = 6\nmhdr.ftype   = 0\nmhdr.ftracks = 1\nmhdr.fdiv    = 480\n"
                  "MIDI Track 0 length = 4\n");
    }
}

TEST_F(TuneplayLoaderTest, TrackCountsAndEmptyTracks) {
    struct Case {
        const char* name;
        int chunks;        // track chunks in the file
        int16_t declared;  // tracks the header declares
        std::string printed;
        int16_t loaded;
    };
    const std::vector<Case> cases = {
        {"40 declared, 40 present: the first 32", 40, 40,
         "WARNING: This MIDI file has too many tracks!\n" + trackLines(32, {4}), 32},
        {"3 declared of 5", 5, 3, trackLines(3, {4}), 3},
        {"none declared", 2, 0, "WARNING: This MIDI file has no tracks! (0 declared)\n", 0},
        {"a negative count", 2, -3, "WARNING: This MIDI file has no tracks! (-3 declared)\n", -3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        SmfBuilder smf;
        smf.ntracks(c.declared);
        for (int n = 0; n < c.chunks; ++n) smf.track().end();
        EXPECT_EQ(load(smf.bytes()), c.printed);
        EXPECT_EQ(globals().mhdr.ftracks, c.loaded);
        if (c.loaded > 0) {
            EXPECT_EQ(globals().mtrk[c.loaded - 1].tnum, c.loaded - 1);
            EXPECT_EQ(globals().midptr, start_ + 4 * c.loaded);
        }
    }

    // A chunk of length 0: no data, a first delta of 0 without reading anything, finished.
    SetUp();
    SmfBuilder smf;
    smf.track();
    smf.track().event(5, {0x90, 0x3c, 0x40}).end();
    EXPECT_EQ(load(smf.bytes()), "MIDI Track 0 length = 0\nMIDI Track 1 length = 8\n");
    EXPECT_EQ(globals().mtrk[0].mt.flen, 0);
    EXPECT_EQ(globals().mtrk[0].delta, 0);
    EXPECT_EQ(globals().mtrk[0].p, start_);
    EXPECT_EQ(globals().mtrk[1].p, start_ + 1);
    EXPECT_EQ(globals().mtrk[1].delta, 5);
}

TEST_F(TuneplayLoaderTest, ANameWithoutExtensionFindsTheMidFile) {
    SmfBuilder one, two;
    one.track().end();
    two.track().event(0, {0xC0, 1}).end();
    two.track().end();
    dir_.write("SONG.MID", two.bytes());
    EXPECT_EQ(loadName("SONG"), "MIDI Track 0 length = 7\nMIDI Track 1 length = 4\n");

    // A name that exists as typed is opened as typed.
    SetUp();
    dir_.write("SONG", one.bytes());
    EXPECT_EQ(loadName("SONG"), "MIDI Track 0 length = 4\n");
    // The extension is appended to a name that has one already.
    dir_.write("x.mid.MID", two.bytes());
    EXPECT_EQ(loadName("x.mid"), "MIDI Track 0 length = 7\nMIDI Track 1 length = 4\n");
}

TEST_F(TuneplayLoaderTest, DivisionZeroPassesANegativeOneIsRefused) {
    SmfBuilder smf;
    smf.division(0).track().end();
    EXPECT_EQ(load(smf.bytes()), "MIDI Track 0 length = 4\n");

    SetUp();
    smf.division(-25 * 256 + 40);  // SMPTE: 25 frames of 40 ticks
    song_ = dir_.write("smpte.mid", smf.bytes()).string();
    globals().MIDFileName = song_.c_str();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(LoadMIDIFile(), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "This MIDI file is not based upon PPQN time!\n");
}

TEST_F(TuneplayLoaderTest, VariableLengthQuantities) {
    struct Case {
        std::vector<uint8_t> bytes;
        int32_t flen;  // bytes of the track left
        int32_t value;
        int consumed;
    };
    const std::vector<Case> cases = {
        {{0x00, 0x90}, 2, 0, 1},
        {{0x7F}, 1, 127, 1},
        {{0x81, 0x00}, 2, 128, 2},
        {{0xC0, 0x00}, 2, 8192, 2},
        {{0xFF, 0xFF, 0xFF, 0x7F}, 4, 268435455, 4},
        {{0x81, 0x80, 0x80, 0x80, 0x80, 0x01}, 6, 1, 6},  // bits beyond 32 are lost
        {{0x81, 0x82}, 2, (1 << 7) + 2, 2},               // cut short by the end of the track
        {{0x85}, 0, 0, 0},                                // a finished track
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        machine().memory().writeBytes(start_, c.bytes);
        TrackState t{};
        t.p = start_;
        t.mt.flen = c.flen;
        EXPECT_EQ(ReadVariable(&t), c.value);
        EXPECT_EQ(t.p, start_ + c.consumed);
        EXPECT_EQ(t.mt.flen, c.flen - c.consumed);
    }
}

// More than 64 KiB of tracks: a buffer of their size, each track at a normalised pointer, so
// that a track of 65520 bytes still has its own far arithmetic within one segment.
TEST_F(TuneplayLoaderTest, ASongLargerThanOneSegmentLoadsWhole) {
    SmfBuilder smf;
    const std::vector<uint32_t> sizes = {40000, 65520, 4, 30001};
    for (uint32_t size : sizes) {
        if (size == 4) {
            smf.track().end();
        } else {
            fillTrack(smf.track(), size, uint8_t(size));
        }
    }
    const std::string file = smf.bytes();
    EXPECT_EQ(load(file),
              "MIDI Track 0 length = 40000\nMIDI Track 1 length = 65520\n"
              "MIDI Track 2 length = 4\nMIDI Track 3 length = 30001\n");

    uint32_t first = 0;
    uint32_t expected = 0;  // linear address where the next track should start
    for (size_t n = 0; n < sizes.size(); ++n) {
        SCOPED_TRACE(n);
        const uint32_t consumed = sizes[n] == 4 ? 1 : 2;  // the first delta time
        const FarPtr start = globals().mtrk[n].p - int32_t(consumed);
        if (n == 0) first = expected = start.linear().value;
        EXPECT_EQ(start.linear().value, expected);
        EXPECT_LT(start.off, 16);
        EXPECT_EQ(globals().mtrk[n].mt.flen, int32_t(sizes[n] - consumed));
        const auto data = songBytes(start, sizes[n]);
        EXPECT_EQ(std::string(data.begin(), data.end()), file.substr(smf.dataOffset(n), sizes[n]))
            << "track data differ";
        expected += sizes[n];
    }
    EXPECT_EQ(globals().midptr.linear().value, expected);
    EXPECT_EQ(expected - first, 40000u + 65520 + 4 + 30001);
}

TEST_F(TuneplayLoaderTest, AFileCutInsideItsLastTrackKeepsWhatArrived) {
    SmfBuilder smf;
    fillTrack(smf.track(), 100, 1);
    fillTrack(smf.track(), 500, 2);
    const size_t cut = smf.dataOffset(1) + 120;
    EXPECT_EQ(load(smf.cut(cut)),
              "MIDI Track 0 length = 100\n"
              "WARNING: the file ends inside MIDI Track 1, 120 of its 500 bytes read!\n"
              "MIDI Track 1 length = 120\n");
    EXPECT_EQ(globals().mtrk[1].mt.flen, 118);
    EXPECT_EQ(globals().midptr, start_ + 220);
    const auto data = songBytes(start_ + 100, 120);
    EXPECT_EQ(std::string(data.begin(), data.end()), smf.bytes().substr(smf.dataOffset(1), 120));
}

using TuneplayLoaderDeathTest = TuneplayLoaderTest;

TEST_F(TuneplayLoaderDeathTest, FilesThatEndTheProgram) {
    SmfBuilder three;
    for (int n = 0; n < 2; ++n) three.track().end();
    three.ntracks(3);
    EXPECT_EXIT(loadToExit(three.bytes()), ::testing::ExitedWithCode(1),
                "MIDI Track 1 length = 4\nNot a MIDI Track!\n");

    SmfBuilder longHeader;
    longHeader.headerLength(8, {0, 0}).track().end();
    EXPECT_EXIT(loadToExit(longHeader.bytes()), ::testing::ExitedWithCode(1),
                "^Not a MIDI Track!\n$");

    SmfBuilder foreign;
    foreign.track().end();
    foreign.track().id("XFIH");
    EXPECT_EXIT(loadToExit(foreign.bytes()), ::testing::ExitedWithCode(1),
                "MIDI Track 0 length = 4\nNot a MIDI Track!\n");

    // Cut inside the first of two tracks: the first keeps what arrived, the second is missing.
    SmfBuilder cut;
    fillTrack(cut.track(), 300, 1);
    fillTrack(cut.track(), 300, 2);
    EXPECT_EXIT(loadToExit(cut.cut(cut.dataOffset(0) + 10)), ::testing::ExitedWithCode(1),
                "WARNING: the file ends inside MIDI Track 0, 10 of its 300 bytes read!\n"
                "MIDI Track 0 length = 10\nNot a MIDI Track!\n");

    globals().MIDFileName = "/nonexistent/song";
    EXPECT_EXIT(
        {
            dup2(2, 1);
            LoadMIDIFile();
        },
        ::testing::ExitedWithCode(1), "^cannot open the MIDI file!\n$");
}

// A song loaded after another in the same run starts without running status: its first event,
// a data byte, is a broken stream and not a message under the status the earlier song left.
TEST_F(TuneplayLoaderDeathTest, EveryLoadStartsWithoutRunningStatus) {
    EXPECT_EXIT(
        {
            for (auto& d : globals().DoTracks) d = 0;  // muted: nothing goes to a device
            SmfBuilder first;
            first.track().event(0, {0x90, 0x3c, 0x40}).end();
            load(first.bytes());
            ProcessMidiMsg(&globals().mtrk[0]);
            SmfBuilder second;
            second.track().event(0, {0x3c, 0x40}).end();
            song_ = dir_.write("second.mid", second.bytes()).string();
            globals().MIDFileName = song_.c_str();
            dup2(2, 1);
            if (LoadMIDIFile()) LoadTracks();
            ProcessMidiMsg(&globals().mtrk[0]);
            std::fflush(stdout);
            std::_Exit(99);  // played as a message
        },
        ::testing::ExitedWithCode(1), "Broken MIDI stream! \\(no status/running status!\\)\n$");
}

class TuneplayLoaderSmallMemoryTest : public TuneplayLoaderTest {
    uint32_t dosKib() const override { return 292; }
};

// 200 KiB of DOS memory above the first 92: the standard buffer is given back before the song's own
// is taken.
TEST_F(TuneplayLoaderSmallMemoryTest, TheSongBufferMayUseAllTheDosMemoryLeft) {
    SmfBuilder smf;
    for (int n = 0; n < 3; ++n) fillTrack(smf.track(), 60000, uint8_t(n));
    EXPECT_EQ(load(smf.bytes()), trackLines(3, {60000}));
    EXPECT_EQ(globals().midptr.linear().value - (globals().mtrk[0].p.linear().value - 2), 180000u);

    SetUp();
    smf.track().padTo(60000).end();  // 240000 bytes
    EXPECT_EXIT(loadToExit(smf.bytes()), ::testing::ExitedWithCode(1),
                "^The song needs 240004 bytes, more than the DOS memory left!\n$");
}

// End to end: the program's exit codes for a refused header, and songs that play.
TEST(TuneplayLoaderRun, NegativeDivisionEndsWithMinusOne) {
    SmfBuilder smf;
    smf.division(-1).track().end();
    CaptureRig rig;
    rig.write("song.mid", smf.bytes());
    auto r = rig.play({"song.mid", "-A-"});
    EXPECT_EQ(r.exit_code, 255) << r.err;
    EXPECT_THAT(r.out, HasSubstr("\nThis MIDI file is not based upon PPQN time!\n"));
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("MIDI Track")));
}

TEST(TuneplayLoaderRun, ASongOfMoreThan64KiBPlaysToItsEnd) {
    // Two tracks of 12000 notes each, one on channel 1 and one on channel 2: 72 KiB of data.
    SmfBuilder smf;
    for (int n = 0; n < 2; ++n) {
        auto& t = smf.track();
        if (n == 0) t.tempo(0, 500000);
        for (int k = 0; k < 12000; ++k) {
            t.event(k % 1000 == 999 ? 1 : 0, {uint8_t(0x90 + n), uint8_t(k % 128), 0x40});
        }
        t.end();
    }
    ASSERT_GT(smf.bytes().size(), 70000u);
    CaptureRig rig;
    rig.write("big.mid", smf.bytes());
    auto r = rig.play({"big.mid", "-A-", "-F"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("MIDI Track 0 length = "));
    // Every note of both tracks reaches the device.
    EXPECT_EQ(rig.calls().size(), 2u * 12000u);
}

TEST(TuneplayLoaderRun, AFileCutInsideATrackPlaysWhatArrived) {
    SmfBuilder smf;
    auto& t = smf.track().tempo(0, 500000);
    for (int k = 0; k < 10; ++k) t.event(4, {0x90, uint8_t(60 + k), 0x40});
    t.end();
    CaptureRig rig;
    // Cut in the middle of the sixth note: five whole notes arrive.
    const size_t cut = smf.dataOffset(0) + 7 + 5 * 4 + 2;
    rig.write("cut.mid", smf.cut(cut));
    auto r = rig.play({"cut.mid", "-A-", "-F"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("WARNING: the file ends inside MIDI Track 0, 29 of its 51 bytes "
                                 "read!\nMIDI Track 0 length = 29\n"));
    EXPECT_EQ(rig.stream(), "90 3c 40 3d 40 3e 40 3f 40 40 40");
}

}  // namespace
