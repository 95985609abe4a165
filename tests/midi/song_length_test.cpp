// The one reader of a song's length, shared by tuneplay --length and skq-render: its verdicts
// and figures on small files, the two tools agreeing on every song of the test corpora, and the
// length against the time the player takes to play a song on the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "midi/smf_length.h"
#include "support/run.h"
#include "support/smf_builder.h"
#include "support/tuneplay_rig.h"

namespace {

namespace fs = std::filesystem;
using namespace skq::midi;
using skq::test::readFile;
using skq::test::RunResult;
using skq::test::SmfBuilder;
using skq::test::TempDir;
using skq::test::TuneplayRig;

const fs::path OpenMsxFolder = "/usr/share/games/openttd/baseset/openmsx";

SongLength lengthOf(const std::string& bytes) {
    return songLength(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

struct LengthCase {
    const char* name;
    std::string bytes;
    SongVerdict verdict;
    double seconds;
};

std::string twoTempoSong() {
    // 96 ticks a quarter: one quarter at 120 bpm (0.5 s), then tempo 250000 us set in another
    // track, and two quarters more (0.5 s); the longest track decides the end.
    SmfBuilder smf;
    smf.track().tempo(0, 500000).tempo(96, 250000).end();
    smf.track().event(0, {0x90, 0x3c, 0x40}).event(96 * 3, {0x3c, 0}).end();
    return smf.bytes();
}

std::string runningStatusAndSysex() {
    SmfBuilder smf;
    smf.track()
        .event(0, {0xF0, 0x03, 0x7E, 0x7F, 0xF7})
        .event(0, {0xC0, 0x05})
        .event(48, {0x90, 0x3c, 0x40})
        .event(48, {0x3e, 0x40})  // running status
        .end(96);
    return smf.bytes();
}

std::string cutTrack() {
    SmfBuilder smf;
    smf.track().event(0, {0x90, 0x3c, 0x40}).event(192, {0x80, 0x3c, 0}).end();
    std::string b = smf.bytes();
    return b.substr(0, b.size() - 3);  // End of Track gone
}

// A tempo of 1000000 us whose length byte says length, its three bytes, then a note of four
// quarters: the player takes the tempo as three bytes whatever the length says.
std::string tempoWithLength(uint8_t length) {
    SmfBuilder smf;
    smf.track()
        .raw({0x00, 0xFF, 0x51, length, 0x0F, 0x42, 0x40})
        .event(0, {0x90, 0x3c, 0x40})
        .event(96 * 4, {0x80, 0x3c, 0})
        .end();
    return smf.bytes();
}

// The same tempo of length 4 as the last bytes of its track, the note in another.
std::string tempoOfLengthFourAtTrackEnd() {
    SmfBuilder smf;
    smf.track().raw({0x00, 0xFF, 0x51, 0x04, 0x0F, 0x42, 0x40});
    smf.track().event(0, {0x90, 0x3c, 0x40}).event(96 * 4, {0x80, 0x3c, 0}).end();
    return smf.bytes();
}

// A quarter at tempo 0, then one at 120 bpm.
std::string tempoZero() {
    SmfBuilder smf;
    smf.track()
        .tempo(0, 0)
        .event(0, {0x90, 0x3c, 0x40})
        .tempo(96, 500000)
        .event(96, {0x3c, 0})
        .end();
    return smf.bytes();
}

// The header declares one track of two quarters; a longer second one is not played.
std::string trackPastThoseDeclared() {
    SmfBuilder smf;
    smf.ntracks(1);
    smf.track().event(0, {0x90, 0x3c, 0x40}).event(192, {0x3c, 0}).end();
    smf.track().event(0, {0x90, 0x3e, 0x40}).event(960, {0x3e, 0}).end();
    return smf.bytes();
}

std::string smpteSong() {
    // 25 frames a second, 40 ticks a frame: 1000 ticks a second.
    SmfBuilder smf;
    smf.division(int16_t(0xE728));
    smf.track().event(1500, {0x90, 0x3c, 0x40}).end();
    return smf.bytes();
}

// A note, then a data byte that no status byte has come before in its track: the player
// stops there with "Broken MIDI stream!".
std::string noStatus() {
    SmfBuilder smf;
    smf.track().event(0, {0xC0, 0x05}).end();
    smf.track().event(0, {0xFF, 0x01, 0x00}).raw({0x60, 0x3c, 0x40}).end(96);
    return smf.bytes();
}

TEST(SongLength, FromTheTempoMapOrRefused) {
    const std::vector<LengthCase> cases = {
        {"empty", "", SongVerdict::Refused, 0},
        {"text", "junk", SongVerdict::Refused, 0},
        {"RIFF file", std::string("RIFF\x10\0\0\0WAVEfmt ", 16), SongVerdict::Refused, 0},
        {"header too short", std::string("MThd\0\0\0\x02\0\0\0\0\0\0", 14), SongVerdict::Refused,
         0},
        {"header longer than the file", std::string("MThd\0\0\x01\0\0\0\0\x01\0\x60", 14),
         SongVerdict::Refused, 0},
        {"no tracks", std::string("MThd\0\0\0\x06\0\0\0\0\0\x60", 14), SongVerdict::Whole, 0},
        {"two tempos over two tracks", twoTempoSong(), SongVerdict::Whole, 1.0},
        {"running status and sysex", runningStatusAndSysex(), SongVerdict::Whole, 1.0},
        {"track cut short", cutTrack(), SongVerdict::CutShort, 1.0},
        {"SMPTE time, which the player does not play", smpteSong(), SongVerdict::Refused, 0},
        {"a data byte with no status", noStatus(), SongVerdict::Refused, 0},
        {"tempo of length 0", tempoWithLength(0), SongVerdict::Whole, 4.0},
        {"tempo of length 2", tempoWithLength(2), SongVerdict::Whole, 4.0},
        {"tempo of length 4", tempoWithLength(4), SongVerdict::Whole, 4.0},
        {"tempo of length 4 at its track's end", tempoOfLengthFourAtTrackEnd(),
         SongVerdict::CutShort, 4.0},
        {"tempo 0 takes no time", tempoZero(), SongVerdict::Whole, 0.5},
        {"a track past those declared", trackPastThoseDeclared(), SongVerdict::Whole, 1.0},
    };
    for (const auto& c : cases) {
        SongLength l = lengthOf(c.bytes);
        EXPECT_EQ(l.verdict, c.verdict) << c.name << ": " << l.why;
        EXPECT_NEAR(l.seconds, c.seconds, 1e-9) << c.name;
        if (c.verdict == SongVerdict::Refused) {
            EXPECT_FALSE(l.why.empty()) << c.name;
        }
    }
}

// One track of a note lasting a quarter, its data padded to track_bytes.
std::string songOfTrackBytes(size_t track_bytes) {
    SmfBuilder smf;
    smf.track().event(0, {0x90, 0x3c, 0x40}).event(96, {0x80, 0x3c, 0}).end().padTo(track_bytes);
    return smf.bytes();
}

std::string songOf(SmfBuilder& smf) {
    smf.track().event(0, {0x90, 0x3c, 0x40}).event(96, {0x80, 0x3c, 0}).end();
    return smf.bytes();
}

// The reader refuses what the player's loader refuses, and counts what it plays.
TEST(SongLength, RefusesWhatThePlayerDoesNotLoad) {
    struct Case {
        const char* name;
        std::string bytes;
        SongRoom room;
        SongVerdict verdict;
    };
    const auto D = SongRoom::DosMemory;
    SmfBuilder declaredTwo;
    declaredTwo.ntracks(2);
    SmfBuilder longHeader;
    longHeader.headerLength(8, {0, 0});
    SmfBuilder chunkFirst;
    chunkFirst.raw(
        std::string("XFIH\0\0\0\x02"
                    "ab",
                    10));
    SmfBuilder negative;
    negative.ntracks(-3);
    SmfBuilder cutThenAnother;  // the first track cut by the file's end, a second declared
    cutThenAnother.ntracks(2);
    cutThenAnother.track().event(0, {0x90, 0x3c, 0x40}).declaredLength(100);
    // The 33rd track of a song of 33 is not played: its four seconds do not count.
    SmfBuilder tracks33;
    for (int i = 0; i < 32; ++i) tracks33.track().end(96);
    tracks33.track().end(96 * 8);
    const std::vector<Case> cases = {
        {"a declared track not in the file", songOf(declaredTwo), D, SongVerdict::Refused},
        {"a header of 8 bytes (tracks are read from byte 14)", songOf(longHeader), D,
         SongVerdict::Refused},
        {"another chunk before the track", songOf(chunkFirst), D, SongVerdict::Refused},
        {"a cut track before another declared one", cutThenAnother.bytes(), D,
         SongVerdict::Refused},
        {"a negative track count", songOf(negative), D, SongVerdict::Whole},
        {"33 tracks", tracks33.bytes(), D, SongVerdict::Whole},
        {"65535 track bytes from a pipe", songOfTrackBytes(65535), SongRoom::SongBuffer,
         SongVerdict::Whole},
        {"65536 track bytes from a pipe", songOfTrackBytes(65536), SongRoom::SongBuffer,
         SongVerdict::Refused},
        {"65536 track bytes from a file", songOfTrackBytes(65536), D, SongVerdict::Whole},
        {"more track bytes than the DOS memory", songOfTrackBytes(0xA000 * 16 - 0x1700 * 16 + 1), D,
         SongVerdict::Refused},
    };
    for (const auto& c : cases) {
        const SongLength l = songLength(
            std::span(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()), c.room);
        EXPECT_EQ(l.verdict, c.verdict) << c.name << ": " << l.why;
        if (c.verdict == SongVerdict::Refused) {
            EXPECT_FALSE(l.why.empty()) << c.name;
        }
        if (std::string(c.name) == "33 tracks") {
            EXPECT_NEAR(l.seconds, 0.5, 1e-9);
        }
    }
}

// tuneplay --length ends with 1 where play does, reads no more of a file than the player could
// load, and refuses a folder or a file that fails to read with one line.
TEST(SongLength, TuneplayLengthEndsWithOneWherePlayDoes) {
    TempDir tmp;
    SmfBuilder declaredTwo;
    declaredTwo.ntracks(2);
    // 3 GB that take no room on disk: a track that declares them all.
    const fs::path huge = tmp / "huge.mid";
    {
        SmfBuilder smf;
        smf.track().event(0, {0x90, 0x3c, 0x40}).declaredLength(3'000'000'000u);
        tmp.write("huge.mid", smf.bytes());
        fs::resize_file(huge, 3'000'000'022u);
    }
    struct Case {
        const char* name;
        fs::path song;
        int play_code;  // 0: played through
    };
    const std::vector<Case> cases = {
        {"a declared track not in the file", tmp.write("two.mid", songOf(declaredTwo)), 1},
        {"a track cut short at the end of the file",
         tmp.write("cut.mid", songOfTrackBytes(0).substr(0, 28)), 0},
        {"3 GB", huge, 1},
        {"/dev/zero", "/dev/zero", 1},
        {"a data byte with no status", tmp.write("broken.mid", noStatus()), 1},
        {"SMPTE time", tmp.write("smpte.mid", smpteSong()), 255},
    };
    for (const auto& c : cases) {
        const RunResult length = skq::test::run("tuneplay", {"--length", c.song.string()});
        EXPECT_EQ(length.exit_code, c.play_code == 0 ? 0 : 1) << c.name << ": " << length.err;
        EXPECT_EQ(length.out, c.play_code == 0 ? length.out : "") << c.name;
        TuneplayRig rig;
        const RunResult play = rig.play({c.song.string()});
        EXPECT_EQ(play.exit_code, c.play_code) << c.name << ": " << play.out;
    }
    for (const std::string& path : {tmp.path().string(), std::string("/proc/self/mem")}) {
        const RunResult r = skq::test::run("tuneplay", {"--length", path});
        EXPECT_EQ(r.exit_code, 1) << path << ": " << r.err;
        EXPECT_EQ(r.out, "") << path;
        EXPECT_EQ(r.err.rfind("tuneplay: " + path + ": ", 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

TEST(SongLength, EveryCutOfASongIsBoundedAndNeverWhole) {
    const std::string song = twoTempoSong();
    for (size_t n = 0; n < song.size(); ++n) {
        SongLength l = lengthOf(song.substr(0, n));
        EXPECT_NE(l.verdict, SongVerdict::Whole) << "cut at " << n;
        EXPECT_LE(l.seconds, 1.0) << "cut at " << n;
    }
}

// What tuneplay --length prints for a song the reader gives seconds for.
std::string minutesSeconds(double seconds) {
    const long whole = long(seconds + 0.5);
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld\n", whole / 60, whole % 60);
    return text;
}

// The songs of both corpora as files: the openmsx set, and the fuzz corpus and regressions of
// the player, whose first byte picks the player's options and is left out here.
std::vector<std::pair<std::string, std::string>> corpusSongs() {
    std::vector<std::pair<std::string, std::string>> songs;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(OpenMsxFolder, ec))
        if (e.path().extension() == ".mid")
            songs.emplace_back(e.path().filename(), readFile(e.path()));
    const fs::path fuzz = skq::test::sourceDir() / "fuzz";
    for (const fs::path& dir :
         {fuzz / "corpus/song", fuzz / "corpus/song/found", fuzz / "regressions/song"}) {
        for (const auto& e : fs::directory_iterator(dir, ec)) {
            if (!e.is_regular_file()) continue;
            const std::string bytes = readFile(e.path());
            if (!bytes.empty()) songs.emplace_back(e.path().filename(), bytes.substr(1));
        }
    }
    return songs;
}

TEST(SongLength, TuneplayAndSkqRenderAgreeOnEverySongOfTheCorpora) {
    auto songs = corpusSongs();
    ASSERT_GT(songs.size(), 100u) << "the fuzz corpus of songs is missing";
    for (uint8_t length : {0, 4})
        songs.emplace_back("tempo of length " + std::to_string(length), tempoWithLength(length));
    songs.emplace_back("tempo of length 4 at its track's end", tempoOfLengthFourAtTrackEnd());
    TempDir tmp;
    for (const auto& [name, bytes] : songs) {
        const fs::path file = tmp.write("song.mid", bytes);
        const SongLength rendered = songFileLength(file.string());
        const RunResult r = skq::test::run("tuneplay", {"--length", file.string()});
        if (rendered.verdict == SongVerdict::Refused) {
            EXPECT_EQ(r.exit_code, 1) << name << ": " << r.out;
            EXPECT_EQ(r.out, "") << name;
        } else {
            EXPECT_EQ(r.exit_code, 0) << name << ": " << r.err;
            EXPECT_EQ(r.out, minutesSeconds(rendered.seconds)) << name;
        }
    }
}

// The player's last message comes at the song's length, give or take the timer's rounding: the
// songs end with a note off at their last tick.
TEST(SongLength, IsTheTimeThePlayerTakesOnTheVirtualClock) {
    struct Case {
        std::string name;
        std::string bytes;
    };
    std::vector<Case> cases = {
        {"tempo of length 4", tempoWithLength(4)},
        {"tempo of length 4 at its track's end", tempoOfLengthFourAtTrackEnd()},
    };
    for (const char* song : {"5432gone_redfarn.mid", "ttsong_iii_imuh3.mid"}) {
        if (fs::exists(OpenMsxFolder / song))
            cases.push_back({song, readFile(OpenMsxFolder / song)});
    }
    for (const auto& c : cases) {
        TuneplayRig rig;
        const fs::path file = rig.write("song.mid", c.bytes);
        const RunResult r = rig.play({file.string()});
        ASSERT_EQ(r.exit_code, 0) << c.name << ": " << r.out << r.err;
        const auto sent = rig.messages();
        ASSERT_FALSE(sent.empty()) << c.name;
        EXPECT_NEAR(sent.back().time_s, songFileLength(file.string()).seconds, 0.1) << c.name;
    }
}

}  // namespace
