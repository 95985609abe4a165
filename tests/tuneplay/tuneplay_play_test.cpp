// tuneplay's event interpreter and tempo, end to end on the virtual clock: small songs played
// into a capture device, the messages the device received and the lines printed.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "guest/tuneplay/tuneplay.h"
#include "machine/layout.h"
#include "machine/machine.h"
#include "support/run.h"
#include "support/smf_builder.h"
#include "support/tuneplay_rig.h"
#include "support/virtual_machine.h"

namespace {

using skq::test::hexBytes;
using skq::test::messageBytes;
using skq::test::RunResult;
using skq::test::SmfBuilder;
using skq::test::TuneplayRig;
using Bytes = std::vector<uint8_t>;

// Plays smf with the options after the song name; active sensing off, so that the capture holds
// only what the song sends.
RunResult playSong(TuneplayRig& rig, const SmfBuilder& smf, std::vector<std::string> options = {},
                   std::map<std::string, std::string> env = {}) {
    // The rig writes the song to a real file first, because tuneplay takes a file name, not bytes.
    // The returned path is used as its first argument.
    const auto song = rig.write("song.mid", smf.bytes());
    std::vector<std::string> args{song.string(), "-A-"};
    args.insert(args.end(), options.begin(), options.end());
    return rig.play(args, std::move(env));
}

// Brackets each message, so that a failed comparison shows where one message ends and the next
// begins.
std::string dump(const std::vector<Bytes>& msgs) {
    std::string s;
    for (const auto& m : msgs) s += "[" + hexBytes(m) + "] ";
    return s;
}

// A patch map file: the identity with some entries changed.
std::string patchMap(std::initializer_list<std::pair<int, int>> changes) {
    // Entries 0 to 127 are indexed by melodic program, entries 128 to 255 by percussion key plus
    // 128. The mask makes both halves an identity: entry 164 (128 + 0x24) holds 0x24, not 164.
    std::string map(256, '\0');
    for (int i = 0; i < 256; ++i) map[i] = char(i & 0x7F);
    // Changes go on top of the identity, so a later pair for the same index wins. Values are
    // stored unmasked.
    for (auto [index, value] : changes) map[index] = char(value);
    return map;
}

// One byte for each channel, 0 to let it through and 0xFF to mute it. Channels count from 0 here,
// as in the low nibble of a status byte: channelMap({3}) mutes 0x93, which a musician calls
// channel 4.
std::string channelMap(std::initializer_list<int> off_channels) {
    std::string map(16, '\0');
    for (int c : off_channels) map[c] = char(0xFF);
    return map;
}

// ---- Translation of channel messages ----

struct TranslationCase {
    const char* name;
    // Passed on after the song name and -A-, which playSong puts in front.
    std::vector<std::string> options;
    std::string patch_map;  // empty: none
    std::vector<Bytes> events;
    // What the device must have received, as whole messages with their status bytes, whatever way
    // the bytes were split into calls.
    std::vector<Bytes> sent;
};

// The rules checked here: the upper half of the patch map applies to notes, key pressure and
// program changes of the percussion channel, the lower half to melodic program changes, and the
// key offset to melodic notes and key pressure. With -L, channel 16 notes and program changes move
// to channel 10, while its key pressure keeps status 0xAF and only has its key mapped.
TEST(TuneplayInterpreter, TranslatesChannelMessages) {
    // Maps percussion key 36 to 38 and leaves the melodic half alone, so a melodic note with key
    // 0x24 shows whether the two halves are kept apart.
    const std::string drums = patchMap({{128 + 0x24, 0x26}});
    // Offsets wrap within seven bits: key 120 with -K12 gives 132 and so 4, key 5 with -K-12 gives
    // -7 and so 121. The map comes before the patch offset: with -R2 and 5 mapped to 10, program 5
    // becomes 12, while the unmapped program 6 becomes 8.
    const std::vector<TranslationCase> cases = {
        {"percussion on channel 10, default map",
         {},
         "",
         {{0x99, 0x24, 0x40}, {0x89, 0x24, 0x00}, {0xC9, 0x05}},
         {{0x99, 0x24, 0x40}, {0x89, 0x24, 0x00}, {0xC9, 0x05}}},
        {"percussion map on channel 10, melodic keys untouched",
         {},
         drums,
         {{0x99, 0x24, 0x40},
          {0x89, 0x24, 0x00},
          {0xA9, 0x24, 0x10},
          {0xC9, 0x24},
          {0x90, 0x24, 0x40}},
         {{0x99, 0x26, 0x40},
          {0x89, 0x26, 0x00},
          {0xA9, 0x26, 0x10},
          {0xC9, 0x26},
          {0x90, 0x24, 0x40}}},
        {"L: channel 16 is percussion on channel 10, channels 1-12 muted",
         {"-L"},
         drums,
         {{0x9F, 0x24, 0x40},
          {0x8F, 0x24, 0x00},
          {0xAF, 0x24, 0x10},
          {0xCF, 0x24},
          {0xC5, 0x05},
          {0x9C, 0x3C, 0x40},
          {0xBF, 0x07, 0x64}},
         {{0x99, 0x26, 0x40},
          {0x89, 0x26, 0x00},
          {0xAF, 0x26, 0x10},
          {0xC9, 0x26},
          {0x9C, 0x3C, 0x40},
          {0xBF, 0x07, 0x64}}},
        {"without L channel 16 is melodic",
         {"-K1"},
         drums,
         {{0x9F, 0x24, 0x40}, {0xCF, 0x24}},
         {{0x9F, 0x25, 0x40}, {0xCF, 0x24}}},
        {"key offset wraps past 127 and below 0, percussion keeps its key",
         {"-K12"},
         "",
         {{0x90, 120, 0x40}, {0x80, 120, 0x00}, {0xA0, 120, 0x10}, {0x99, 0x24, 0x40}},
         {{0x90, 4, 0x40}, {0x80, 4, 0x00}, {0xA0, 4, 0x10}, {0x99, 0x24, 0x40}}},
        {"negative key offset", {"-K-12"}, "", {{0x91, 5, 0x40}}, {{0x91, 121, 0x40}}},
        {"patch offset -1 turns program 0 into 127",
         {"-R-1"},
         "",
         {{0xC0, 0}, {0xC3, 5}},
         {{0xC0, 127}, {0xC3, 4}}},
        {"patch map then patch offset",
         {"-R2"},
         patchMap({{5, 10}}),
         {{0xC0, 5}, {0xC0, 6}},
         {{0xC0, 12}, {0xC0, 8}}},
        {"controller, pitch bend and channel pressure are never translated",
         {"-K12", "-R5", "-L"},
         patchMap({{7, 90}, {128 + 7, 90}, {128 + 0x30, 1}}),
         {{0xBD, 0x07, 0x64}, {0xEE, 0x00, 0x40}, {0xDF, 0x30}, {0xBF, 0x07, 0x7F}},
         {{0xBD, 0x07, 0x64}, {0xEE, 0x00, 0x40}, {0xDF, 0x30}, {0xBF, 0x07, 0x7F}}},
        {"a Note On of velocity 0 is sent as it is",
         {},
         "",
         {{0x90, 0x3C, 0x40}, {0x90, 0x3C, 0x00}},
         {{0x90, 0x3C, 0x40}, {0x90, 0x3C, 0x00}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TuneplayRig rig;
        SmfBuilder smf;
        auto& t = smf.track().tempo(0, 500000);
        // One tick apart, so the order of the messages is fixed by time as well as by their place
        // in the track.
        for (const auto& e : c.events) t.event(1, e);
        t.end();
        std::vector<std::string> options = c.options;
        // Without a map in the case, -M is left out altogether, which tests the player's default
        // rather than an identity map from a file.
        if (!c.patch_map.empty()) {
            options.push_back("-M" + rig.write("patch.map", c.patch_map).string());
        }
        const RunResult r = playSong(rig, smf, options);
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        // These runs lack -F, so messages may arrive byte by byte or without a status byte.
        // messages() gives them back whole, which is what the expected lists hold; messageBytes()
        // drops the times.
        const auto sent = messageBytes(rig.messages());
        EXPECT_EQ(sent, c.sent) << dump(sent);
    }
}

// Each track keeps its own running status while another track interleaves, and the output
// puts a status byte back whenever the stream's status changed in between.
TEST(TuneplayInterpreter, RunningStatusIsKeptPerTrack) {
    TuneplayRig rig;
    SmfBuilder smf;
    // The second event has no status byte and comes at tick 96, after the other track has played
    // on channel 2. A running status shared between tracks would turn it into 91 3c 00.
    smf.track().tempo(0, 500000).event(0, {0x90, 0x3C, 0x40}).event(96, {0x3C, 0x00}).end();
    // The second event falls at tick 48 + 24 = 72, also without a status byte.
    smf.track().event(48, {0x91, 0x40, 0x40}).event(24, {0x41, 0x40}).end();
    const RunResult r = playSong(rig, smf, {"-F"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

    // Raw calls rather than messages(), since the point is which status bytes are really sent.
    // With -F each message is one call.
    const auto calls = rig.calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].bytes, (Bytes{0x90, 0x3C, 0x40}));
    EXPECT_EQ(calls[1].bytes, (Bytes{0x91, 0x40, 0x40}));
    // The stream's last status was already 0x91, so it is left out here. The next call needs 0x90
    // again because 0x91 was sent in between.
    EXPECT_EQ(calls[2].bytes, (Bytes{0x41, 0x40}));
    EXPECT_EQ(calls[3].bytes, (Bytes{0x90, 0x3C, 0x00}));
    // 192 ticks per second: ticks 48, 72 and 96 after the first note.
    EXPECT_NEAR(calls[1].time_s - calls[0].time_s, 0.25, 0.01);
    EXPECT_NEAR(calls[2].time_s - calls[0].time_s, 0.375, 0.01);
    EXPECT_NEAR(calls[3].time_s - calls[0].time_s, 0.5, 0.01);
}

TEST(TuneplayInterpreter, MutedChannelIsTracedNotSent) {
    TuneplayRig rig;
    // Mutes status nibble 3; the one event on nibble 0 between the muted ones must still get
    // through.
    const auto map = rig.write("chan.map", channelMap({3}));
    SmfBuilder smf;
    smf.track()
        .tempo(0, 500000)
        .event(1, {0x93, 0x3C, 0x40})
        .event(1, {0xC3, 0x05})
        .event(1, {0x90, 0x3C, 0x40})
        .event(1, {0x83, 0x3C, 0x00})
        .end();
    const RunResult r = playSong(rig, smf, {"-C" + map.string(), "-V9"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(messageBytes(rig.messages()), (std::vector<Bytes>{{0x90, 0x3C, 0x40}}));
    // Three blanks stand before the bytes of a muted message. The muted program change shows no
    // instrument name, although level 9 includes the names for channels that sound.
    EXPECT_NE(r.out.find("\n   93 3c 40 Note On \n   c3 05 Pgm  Chg\n90 3c 40 Note On \n"
                         "   83 3c 00 Note Off\n"),
              std::string::npos)
        << r.out;
}

TEST(TuneplayInterpreter, ProgramChangesAreTracedWithTheirNames) {
    TuneplayRig rig;
    SmfBuilder smf;
    // With -R1, program 127 wraps to 0 and program 0 becomes 1. Untranslated, the trace would name
    // Gunshot and Acoustic Grand instead.
    smf.track().tempo(0, 500000).event(1, {0xC0, 0x7F}).event(1, {0xC1, 0x00}).end();
    const RunResult r = playSong(rig, smf, {"-V7", "-R1"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // The names follow the translated program.
    EXPECT_NE(
        r.out.find("\n  1 Acoustic Grand  c0 00 Pgm  Chg\n  2 Bright Acoustic  c1 01 Pgm  Chg\n"),
        std::string::npos)
        << r.out;
}

// A device with a patch library gets each missing percussion patch asked for before the note
// that needs it; the trace at level 7 names the translated sound and shows the note as read.
TEST(TuneplayInterpreter, PercussionPatchesArePreloadedFromTheLibrary) {
    // Both runs must send the same messages; the library changes only the trace.
    for (bool library : {true, false}) {
        SCOPED_TRACE(library ? "library device" : "device without a library");
        TuneplayRig rig;
        // Patch 166 is 128 + 38, the percussion sound that key 0x24 is mapped to below. The
        // library has no patch for the unmapped key, which would be 164.
        const auto desc = rig.write("lib.txt", "patch 5 hex 01 02\npatch 166 hex 03\n");
        const RunResult made =
            skq::test::run("mkpatchlib", {desc.string(), (rig.dir() / "TEST.LIB").string()});
        ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
        // The device names its library without a folder; SKQ_DOS_PATH, set for the run below,
        // points at the folder where mkpatchlib has put it.
        rig.addDevice(0, library ? "library = \"TEST.LIB\"" : "");
        const auto map = rig.write("patch.map", patchMap({{128 + 0x24, 0x26}}));
        SmfBuilder smf;
        smf.track()
            .tempo(0, 500000)
            .event(1, {0x99, 0x24, 0x40})
            .event(1, {0x90, 0x24, 0x40})
            .event(1, {0x89, 0x24, 0x00})
            .end();
        const RunResult r = playSong(rig, smf, {"-V7", "-M" + map.string()},
                                     {{"SKQ_DOS_PATH", rig.dir().string()}});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        // The label belongs to key 38, after the map, while the bytes still show key 0x24 as read.
        // Plain note tracing starts at level 9, so at level 7 this line can come only from the
        // preloading.
        const std::string line = "\n 38 Acoustic Snare  99 24 40 Note On \n";
        EXPECT_EQ(r.out.find(line) != std::string::npos, library) << r.out;
        // The melodic note has the same key number but asks for no percussion patch, so it stays
        // untraced with either device.
        EXPECT_EQ(r.out.find("90 24 40"), std::string::npos) << r.out;
        EXPECT_EQ(messageBytes(rig.messages()),
                  (std::vector<Bytes>{{0x99, 0x26, 0x40}, {0x90, 0x24, 0x40}, {0x89, 0x26, 0x00}}));
    }
}

// ---- System and meta events ----

// Tracks given as raw bytes after their chunk header, so that lengths can be wrong.
SmfBuilder rawTracks(std::vector<Bytes> tracks) {
    SmfBuilder smf;
    for (const auto& t : tracks) smf.track().raw(t);
    return smf;
}

TEST(TuneplayInterpreter, TempoEventConsumesThreeBytesWhateverItsLength) {
    // The length byte is the only thing that changes. A reader that obeyed it would take tempo
    // bytes for a delta time at length 0 or 2, or swallow the next delta time at length 4.
    for (uint8_t length : {0x00, 0x02, 0x03, 0x04}) {
        SCOPED_TRACE("length byte " + std::to_string(length));
        TuneplayRig rig;
        // 0x0927C0 is 600000 us per quarter note. At 96 ticks per quarter that makes 96 / 0.6 =
        // 160 ticks per second, and the 0x60 (96) ticks between the notes last 0.6 s.
        const auto smf = rawTracks({{0x00, 0xFF, 0x51, length, 0x09, 0x27, 0xC0,      // 600000 us
                                     0x00, 0x90, 0x3C, 0x40, 0x60, 0x80, 0x3C, 0x00,  //
                                     0x00, 0xFF, 0x2F, 0x00}});
        const RunResult r = playSong(rig, smf);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("Callback rate is 160 times per second\nTempo = 600000us\n"),
                  std::string::npos)
            << r.out;
        const auto msgs = rig.messages();
        ASSERT_EQ(messageBytes(msgs), (std::vector<Bytes>{{0x90, 0x3C, 0x40}, {0x80, 0x3C, 0x00}}));
        EXPECT_NEAR(msgs[1].time_s - msgs[0].time_s, 0.6, 0.01);
    }

    // The last event of its track, with a length byte that runs past the end: the three bytes
    // are there, so the tempo holds.
    TuneplayRig rig;
    // The notes sit in a second track, so that the tempo event really is the last thing in the
    // first one. Its length byte claims five bytes where three are left.
    const auto smf =
        rawTracks({{0x00, 0xFF, 0x51, 0x05, 0x09, 0x27, 0xC0},
                   {0x00, 0x90, 0x3C, 0x40, 0x60, 0x80, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00}});
    const RunResult r = playSong(rig, smf);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Callback rate is 160 times per second\nTempo = 600000us\n"),
              std::string::npos)
        << r.out;
    const auto msgs = rig.messages();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_NEAR(msgs[1].time_s - msgs[0].time_s, 0.6, 0.01);
}

TEST(TuneplayInterpreter, TextEventsPrintOnlyPrintableCharacters) {
    TuneplayRig rig;
    SmfBuilder smf;
    // Bytes 0xB0, 0x1B, 0x07 and 0x7F are dropped and the rest is kept, so the marker comes out as
    // "[2Jhi": without its escape byte the sequence is plain text to a terminal.
    smf.track()
        .tempo(0, 500000)
        .meta(0, 0x05, {0x4C, 0x61, 0xB0, 0x61})               // lyric
        .meta(0, 0x06, {0x1B, '[', '2', 'J', 'h', 'i', 0x07})  // marker with escape codes
        .meta(0, 0x03, {'T', 'r', 'a', 'c', 'k', 0x7F, '1'})   // track name
        .meta(0, 0x7F, {'n', 'o', 't', 'e', 'x', 't'})         // sequencer specific
        .end();
    const RunResult r = playSong(rig, smf);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\nLaa\n[2Jhi\nTrack1\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    // Type 0x7F carries data, not text, and is passed over even though these bytes happen to be
    // printable.
    EXPECT_EQ(r.out.find("notext"), std::string::npos);
}

TEST(TuneplayInterpreter, SystemExclusiveIsSkipped) {
    TuneplayRig rig;
    SmfBuilder smf;
    // F0 and F7 are followed by a length (0x0A covers the ten bytes up to and including F7). F2,
    // F1 and F6 have none, but two, one and no data bytes. Taking the byte after F1 for a length
    // would swallow the next delta time and lose the place before 3e 40, which still runs on
    // status 0x90.
    smf.track()
        .tempo(0, 500000)
        .event(0, {0xF0, 0x0A, 0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41, 0xF7})
        .event(0, {0x90, 0x3C, 0x40})
        .event(1, {0xF7, 0x02, 0x43, 0x10})
        .event(0, {0x3C, 0x00})  // running status survives the system events
        .event(0, {0xF2, 0x01, 0x02})
        .event(0, {0xF1, 0x01})
        .event(0, {0xF6})
        .event(0, {0x3E, 0x40})
        .end();
    const RunResult r = playSong(rig, smf);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // Checks the raw calls, so that a stray system byte can't be hidden by putting messages
    // together. Active sensing (0xFE) would fail this too, which is why playSong turns it off.
    for (const auto& call : rig.calls()) {
        for (uint8_t b : call.bytes) EXPECT_LT(b, 0xF0) << hexBytes(call.bytes);
    }
    EXPECT_EQ(messageBytes(rig.messages()),
              (std::vector<Bytes>{{0x90, 0x3C, 0x40}, {0x90, 0x3C, 0x00}, {0x90, 0x3E, 0x40}}));
}

TEST(TuneplayInterpreter, EndOfTrackInMidTrackEndsIt) {
    TuneplayRig rig;
    SmfBuilder smf;
    // The second note lies inside the chunk but behind End of Track, so it must not sound. The
    // other track's note at tick 96 shows that the end of one track doesn't end the song.
    smf.track().tempo(0, 500000).event(0, {0x90, 0x3C, 0x40}).end(10).event(0, {0x90, 0x3E, 0x40});
    smf.track().event(96, {0x91, 0x40, 0x40}).end();
    const RunResult r = playSong(rig, smf, {"-V2"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(messageBytes(rig.messages()),
              (std::vector<Bytes>{{0x90, 0x3C, 0x40}, {0x91, 0x40, 0x40}}));
    EXPECT_NE(r.out.find("\nEnd of Track #0\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nEnd of Track #1\n"), std::string::npos) << r.out;
}

// A track whose last event is cut short by the end of its data ends there: nothing cut is sent,
// and the other tracks play on.
TEST(TuneplayInterpreter, ReadingStaysWithinTheTrack) {
    struct Case {
        const char* name;
        Bytes tail;  // after a first Note On at delta 0
    };
    // Two cases differ by a single bit: 83 60 is a complete wait of 3 * 128 + 96 = 480 ticks with
    // no event behind it, whereas in 83 e0 the last byte still announces another one.
    const std::vector<Case> cases = {
        {"Note On cut after its key", {0x00, 0x90, 0x3E}},
        {"program change without its data byte", {0x00, 0xC0}},
        {"running status cut after its key", {0x00, 0x3E}},
        {"a wait that ends the track", {0x00}},
        {"system exclusive longer than the track", {0x00, 0xF0, 0x7F, 0x01, 0x02}},
        {"meta event longer than the track", {0x00, 0xFF, 0x01, 0x40, 'a', 'b'}},
        {"meta event without its type", {0x00, 0xFF}},
        {"tempo cut short", {0x00, 0xFF, 0x51, 0x03, 0x07}},
        {"a wait with no event after it", {0x83, 0x60}},
        {"an unterminated wait", {0x83, 0xE0}},
        {"a length that never ends", {0x00, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TuneplayRig rig;
        // A valid tempo and Note On come first, so each case shows that what precedes the cut is
        // still played.
        Bytes first{0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x00, 0x90, 0x3C, 0x40};
        first.insert(first.end(), c.tail.begin(), c.tail.end());
        // This note is due at tick 96, after the first track has run out, and proves that the song
        // goes on.
        const auto smf = rawTracks({first, {0x60, 0x91, 0x40, 0x40, 0x00, 0xFF, 0x2F, 0x00}});
        const RunResult r = playSong(rig, smf);
        // A cut track counts as a normal end with code 0, unlike a data byte without any status,
        // which ends the program with code 1.
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_EQ(messageBytes(rig.messages()),
                  (std::vector<Bytes>{{0x90, 0x3C, 0x40}, {0x91, 0x40, 0x40}}));
    }
}

TEST(TuneplayInterpreter, BrokenStreamEndsWithCodeOne) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::string trace;  // the line before the message; empty: none
    };
    const std::vector<Case> cases = {
        {"silent at level 0", {}, ""},
        {"traced from level 1", {"-V1"}, "00 3c 40 "},
        {"channel 1 muted: traced at level 9 after three blanks",
         {"-V9", "-Cmute"},
         "   00 3c 40 "},
        {"channel 1 muted: not traced at level 8", {"-V8", "-Cmute"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TuneplayRig rig;
        rig.write("mute", channelMap({0}));
        // The track opens with data byte 0x3C before any status was seen. The running status is
        // then still 0, which the trace shows as 00; its low nibble is 0, so muting the first
        // channel applies to it.
        const auto smf = rawTracks({{0x00, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00}});
        const RunResult r = playSong(rig, smf, c.options);
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        const std::string broken = "Broken MIDI stream! (no status/running status!)\n";
        const auto at = r.out.find(broken);
        ASSERT_NE(at, std::string::npos) << r.out;
        // Nothing may be printed after the message: the program stops there.
        EXPECT_EQ(at + broken.size(), r.out.size()) << r.out;
        // Starting at at - 2 steps over the newline just before the message, so the search finds
        // the start of the line above. If there is none, npos + 1 wraps to 0, the start of the
        // output.
        const auto line_start = r.out.rfind('\n', at - 2) + 1;
        const std::string before = r.out.substr(line_start, at - line_start);
        if (c.trace.empty()) {
            EXPECT_EQ(before.find("3c 40"), std::string::npos) << before;
        } else {
            EXPECT_EQ(before.substr(0, c.trace.size()), c.trace) << before;
        }
        EXPECT_TRUE(rig.calls().empty());
    }
}

// ---- Tempo ----

TEST(TuneplayInterpreter, TempoSetsTheSongTimerRate) {
    struct Case {
        int16_t division;
        uint32_t us;
        std::vector<std::string> options;
        long rate;
    };
    // The rate is division * 1000000 / us, scaled by 100 plus the -T percentage and rounded to
    // nearest: 96 at 500000 us gives 192, with -T10 211.2 and so 211, with -T-10 172.8 and so 173.
    // Division 1 at 0xFFFFFF us gives about 0.06, which is raised to 1.
    const std::vector<Case> cases = {
        {96, 500000, {}, 192},
        {96, 500000, {"-T10"}, 211},
        {96, 500000, {"-T-10"}, 173},
        {480, 500000, {}, 960},
        {120, 600000, {}, 200},
        {96, 500000, {"-T+100"}, 384},
        // Held to 1 .. 32767 calls per second.
        {96, 50, {}, 32767},
        {0x7FFF, 500000, {}, 32767},
        {1, 0xFFFFFF, {}, 1},
        {96, 500000, {"-T-100"}, 1},
        {96, 500000, {"-T-150"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("division " + std::to_string(c.division) + ", " + std::to_string(c.us) +
                     " us, rate " + std::to_string(c.rate));
        TuneplayRig rig;
        SmfBuilder smf;
        smf.division(c.division);
        // Slow rates get 2 ticks between the notes instead of 96, which at one tick per second
        // would be 96 seconds of virtual time.
        smf.track()
            .tempo(0, c.us)
            .event(0, {0x90, 0x3C, 0x40})
            .event(c.rate > 100 ? 96 : 2, {0x80, 0x3C, 0x00})
            .end();
        const RunResult r = playSong(rig, smf, c.options);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        // The tempo line repeats the file's own value; -T shows in the callback rate alone.
        const std::string lines = "Callback rate is " + std::to_string(c.rate) +
                                  " times per second\nTempo = " + std::to_string(c.us) + "us\n";
        EXPECT_NE(r.out.find(lines), std::string::npos) << r.out;
        const auto msgs = rig.messages();
        ASSERT_EQ(msgs.size(), 2u);
        const double ticks = c.rate > 100 ? 96 : 2;
        // Two percent of the interval plus 0.1 ms. The fixed part matters at 32767 ticks per
        // second, where 96 ticks last about 2.9 ms and two percent would be under 0.06 ms.
        EXPECT_NEAR(msgs[1].time_s - msgs[0].time_s, ticks / c.rate, 0.02 * ticks / c.rate + 1e-4);
    }
}

TEST(TuneplayInterpreter, SongWithoutTempoPlaysAtTheDefault) {
    TuneplayRig rig;
    SmfBuilder smf;
    // Neither track has a tempo event, so the timer must be started from the default of 500000 us:
    // 96 / 0.5 = 192 ticks per second, which puts ticks 48 and 96 at 0.25 and 0.5 s.
    smf.track().event(0, {0x90, 0x3C, 0x40}).event(96, {0x80, 0x3C, 0x00}).end();
    smf.track().event(48, {0x91, 0x40, 0x40}).end();
    const RunResult r = playSong(rig, smf);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Callback rate is 192 times per second\nTempo = 500000us\n"),
              std::string::npos)
        << r.out;
    const auto msgs = rig.messages();
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_NEAR(msgs[1].time_s - msgs[0].time_s, 0.25, 0.01);
    EXPECT_NEAR(msgs[2].time_s - msgs[0].time_s, 0.5, 0.01);
}

TEST(TuneplayInterpreter, DivisionZeroCannotBeTimed) {
    // The rate is worked out on two paths, from a tempo event and from the default. Both must
    // refuse a division of 0, which would give a rate of 0, before the callback rate is printed.
    for (bool with_tempo : {true, false}) {
        SCOPED_TRACE(with_tempo ? "tempo event" : "default tempo");
        TuneplayRig rig;
        SmfBuilder smf;
        smf.division(0);
        auto& t = smf.track();
        if (with_tempo) t.tempo(0, 500000);
        t.event(0, {0x90, 0x3C, 0x40}).event(10, {0x80, 0x3C, 0x00}).end();
        const RunResult r = playSong(rig, smf);
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("division is 0"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Callback rate"), std::string::npos) << r.out;
    }
}

TEST(TuneplayInterpreter, EmptySongsEnd) {
    // Neither a header without tracks nor tracks without an End of Track event may hang the player
    // or count as an error.
    for (int tracks : {0, 1, 2}) {
        SCOPED_TRACE(std::to_string(tracks) + " tracks");
        TuneplayRig rig;
        SmfBuilder smf;
        for (int i = 0; i < tracks; ++i) smf.track();  // zero-length tracks
        const RunResult r = playSong(rig, smf);
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_TRUE(rig.calls().empty());
    }
}

// ---- In process: what leaves no trace outside ----

class TuneplayInterpreterInProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        skq::resetMachine(skq::test::virtualMachine());
        // Allocated after the reset, since the address belongs to the machine that was just set
        // up. It limits track() to 256 bytes.
        buffer_ = skq::machine().allocStatic(256);
    }
    // Builds a track as the interpreter sees it in mid-play: p is the next byte to read and flen
    // the number of bytes left. The other fields are zero, and a second call overwrites the bytes
    // of the first.
    skq::player::TrackState track(const Bytes& bytes) {
        skq::machine().memory().writeBytes(buffer_, bytes);
        skq::player::TrackState t{};
        t.mt.flen = int32_t(bytes.size());
        t.p = buffer_;
        return t;
    }
    skq::FarPtr buffer_;
};

TEST_F(TuneplayInterpreterInProcess, TimeSignatureSetsTheDenominator) {
    using namespace skq::player;
    // Starts at the meta type, because the 0xFF before it is passed to SystemMessage as an
    // argument. The signature is 6/8.
    auto t = track({0x58, 0x04, 0x06, 0x03, 0x18, 0x08, 0x00});
    SystemMessage(0xFF, &t);
    // The denominator is kept as the power of two from the file, 3 for eighths, not as 8.
    EXPECT_EQ(globals().sigdenom, 3);
    // Type, length and four data bytes are consumed, six of seven; the last 0x00 is the next delta
    // time and must be left for the caller.
    EXPECT_EQ(t.mt.flen, 1);
    EXPECT_EQ(t.p, buffer_ + 6);
}

TEST_F(TuneplayInterpreterInProcess, PatchIsLoadedReadsTheDevicesBitmap) {
    using namespace skq::player;
    globals().msv = skq::machine().allocStatic(sizeof(skq::MIDIServices));
    skq::Memory& mem = skq::machine().memory();
    // The bitmap starts at offset 8 with the highest bit of each byte first. Patch 135 is byte 135
    // / 8 = 16, bit 7 from the top, hence 0x01.
    mem.write8(globals().msv + 8, 0x80);       // patch 0
    mem.write8(globals().msv + 8 + 16, 0x01);  // patch 135
    EXPECT_NE(PatchIsLoaded(0), 0);
    EXPECT_EQ(PatchIsLoaded(1), 0);
    // Patch 7 shares its byte with patch 0 and would read as loaded if the bits were taken lowest
    // first.
    EXPECT_EQ(PatchIsLoaded(7), 0);
    EXPECT_NE(PatchIsLoaded(135), 0);
    EXPECT_NE(PatchIsLoaded(256 + 135), 0);  // only the low 8 bits count
    // Patch 128 is the top bit of the same byte as patch 135, and catches the opposite mix-up
    // there.
    EXPECT_EQ(PatchIsLoaded(128), 0);
}

}  // namespace
