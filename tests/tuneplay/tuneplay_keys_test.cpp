// tuneplay's setup and main loop end to end on the virtual clock: the choice and opening of the
// device with its failures, the skip, pause and stop keys, active sensing and receive-only mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "support/run.h"
#include "support/smf_builder.h"
#include "support/tuneplay_rig.h"

namespace {

using skq::test::CapturedMessage;
using skq::test::hexBytes;
using skq::test::messageBytes;
using skq::test::RunResult;
using skq::test::SmfBuilder;
using skq::test::TuneplayRig;
using Bytes = std::vector<uint8_t>;

// 192 ticks per second at division 96: 192 ticks are one second.
SmfBuilder oneSecondNotes() {
    // The deltas place a note-on at 0 s, its note-off at 1 s, a second note-on at 2 s and the end
    // of the track at 3 s. The tests below rely on these times and on exactly three channel
    // messages, so a change here shifts their expected counts and their key scripts.
    SmfBuilder smf;
    smf.track()
        .tempo(0, 500000)
        .event(0, {0x90, 0x3C, 0x40})
        .event(192, {0x80, 0x3C, 0x00})
        .event(192, {0x90, 0x3E, 0x40})
        .end(192);
    return smf;
}

std::string songPath(TuneplayRig& rig, const SmfBuilder& smf) {
    // Besides returning the path, this leaves song.mid in the rig's directory. One test calls it
    // for that effect alone and then passes the bare file name.
    return rig.write("song.mid", smf.bytes()).string();
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search resumes one character after each hit, so overlapping occurrences count too: "aa"
    // is found twice in "aaa".
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::vector<CapturedMessage> channelMessages(const std::vector<CapturedMessage>& msgs) {
    std::vector<CapturedMessage> out;
    for (const auto& m : msgs) {
        // Status bytes from 0xF0 up are system messages, among them active sensing (0xFE).
        // Dropping them lets a test index the notes without knowing how many sensing bytes fell
        // between them.
        if (m.bytes[0] < 0xF0) out.push_back(m);
    }
    return out;
}

// ---- Keys during play ----

TEST(TuneplayKeys, SkipPlaysEveryTracksNextEventAtOnce) {
    TuneplayRig rig;
    SmfBuilder smf;
    // Without a key, the note-off would wait until 10 s and the second track's note until 20 s.
    // The skip at 1 s releases both pending events together, the first track's before the
    // second's, and the first track's next event then follows its own 96 ticks, or 0.5 s, later.
    smf.track()
        .tempo(0, 500000)
        .event(0, {0x90, 0x3C, 0x40})
        .event(1920, {0x80, 0x3C, 0x00})  // ten seconds
        .event(96, {0x90, 0x3E, 0x40})
        .end();
    smf.track().event(3840, {0x91, 0x40, 0x40}).end();
    const RunResult r = rig.play({songPath(rig, smf), "-A-"}, {{"SKQ_KEYS", "1:s"}});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const auto msgs = rig.messages();
    // This has to be an ASSERT: the checks below index up to msgs[3] and would read past the end
    // of a shorter list.
    ASSERT_EQ(messageBytes(msgs),
              (std::vector<Bytes>{
                  {0x90, 0x3C, 0x40}, {0x80, 0x3C, 0x00}, {0x91, 0x40, 0x40}, {0x90, 0x3E, 0x40}}));
    EXPECT_NEAR(msgs[1].time_s, 1.0, 0.01);
    EXPECT_NEAR(msgs[2].time_s, 1.0, 0.01);
    EXPECT_NEAR(msgs[3].time_s - msgs[1].time_s, 0.5, 0.01);  // the following wait is unchanged
}

TEST(TuneplayKeys, SpacePausesWhileActiveSensingGoesOn) {
    // Escape is among the resuming keys on purpose. During a pause it continues the song, which
    // then ends with exit code 0, while during play it ends the program with 255.
    for (const std::string resume : {"x", "esc", "space"}) {
        SCOPED_TRACE("resumed by " + resume);
        TuneplayRig rig;
        const RunResult r =
            rig.play({songPath(rig, oneSecondNotes())}, {{"SKQ_KEYS", "0.5:space 2.5:" + resume}});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_EQ(count(r.out, "Song Now Paused!\n"), 1u) << r.out;
        const std::string tempo = "Callback rate is 192 times per second\nTempo = 500000us\n";
        // The tempo lines are printed once when play starts and again when the song timer is set
        // up after the pause. The two position checks below pin one copy before the pause message
        // and one after it.
        EXPECT_EQ(count(r.out, tempo), 2u) << r.out;
        EXPECT_LT(r.out.find(tempo), r.out.find("Song Now Paused!")) << r.out;
        EXPECT_GT(r.out.rfind(tempo), r.out.find("Song Now Paused!")) << r.out;

        const auto all = rig.messages(0, true);
        const auto notes = channelMessages(all);
        ASSERT_EQ(messageBytes(notes),
                  (std::vector<Bytes>{{0x90, 0x3C, 0x40}, {0x80, 0x3C, 0x00}, {0x90, 0x3E, 0x40}}));
        // Half a second played before the pause, the other half after it.
        EXPECT_NEAR(notes[1].time_s, 3.0, 0.02);
        // The pause from 0.5 s to 2.5 s moves the rest of the song by 2 s, so the note-off due at
        // 1 s comes at 3 s and the note-on due at 2 s comes at 4 s.
        EXPECT_NEAR(notes[2].time_s, 4.0, 0.02);

        std::vector<double> sensing;
        for (const auto& m : all) {
            if (m.bytes == Bytes{0xFE} && m.time_s > 0.5 && m.time_s < 2.5) {
                sensing.push_back(m.time_s);
            }
        }
        // The pause lasts 2 s and a sensing byte is due about every 0.2 s, which gives ten at
        // most. Nine is accepted because the window may open just after one byte and close just
        // before another.
        ASSERT_GE(sensing.size(), 9u);
        ASSERT_LE(sensing.size(), 10u);
        // The system timer's calls fall on the timer's ticks of about 55 ms while the song
        // timer is removed.
        for (size_t i = 1; i < sensing.size(); ++i) {
            EXPECT_NEAR(sensing[i] - sensing[i - 1], 0.2, 0.056);
        }
    }
}

TEST(TuneplayKeys, ActiveSensingOnlyAfterASilentPass) {
    TuneplayRig rig;
    const RunResult r = rig.play({songPath(rig, oneSecondNotes())});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const auto all = rig.messages(0, true);
    size_t sensing = 0;
    for (const auto& m : all) sensing += m.bytes == Bytes{0xFE};
    // Three seconds at 5 per second, less the system ticks that followed a message.
    EXPECT_GE(sensing, 12u);
    EXPECT_LE(sensing, 15u);

    // A second rig keeps this run's capture apart from the first one, whose recording does contain
    // sensing bytes.
    TuneplayRig quiet;
    ASSERT_EQ(quiet.play({songPath(quiet, oneSecondNotes()), "-A-"}).exit_code, 0);
    for (const auto& m : quiet.messages(0, true)) EXPECT_NE(m.bytes, Bytes{0xFE});
}

TEST(TuneplayKeys, EscapeSendsAllNotesOffAndEnds) {
    TuneplayRig rig;
    const RunResult r =
        rig.play({songPath(rig, oneSecondNotes()), "-F", "-A-"}, {{"SKQ_KEYS", "1.5:esc"}});
    EXPECT_EQ(r.exit_code, 255) << r.out << r.err;
    const auto calls = rig.calls();
    // By 1.5 s the note-on at 0 s and the note-off at 1 s have gone out, and the note due at 2 s
    // has not. What follows those two calls is one message for each of the 16 channels.
    ASSERT_EQ(calls.size(), 2u + 16u);
    for (int c = 0; c < 16; ++c) {
        // 0xB0 + c is a control change on channel c, and controller 0x7B (123) with value 0 is All
        // Notes Off. The order, from channel 0 up to 15, is checked as well.
        EXPECT_EQ(calls[2 + c].bytes, (Bytes{uint8_t(0xB0 + c), 0x7B, 0x00}))
            << hexBytes(calls[2 + c].bytes);
        EXPECT_NEAR(calls[2 + c].time_s, 1.5, 0.01);
    }
}

TEST(TuneplayKeys, ExtendedKeysAreNoPlayerKeys) {
    TuneplayRig rig;
    const RunResult r = rig.play({songPath(rig, oneSecondNotes()), "-A-"},
                                 {{"SKQ_KEYS", "0.5:up 0.6:f1 0.7:left 0.8:down 0.9:right"}});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("Paused"), std::string::npos);
    // Three messages show that none of the keys ended the song early: a stop at 0.5 s would have
    // left just the first note-on.
    EXPECT_EQ(rig.messages().size(), 3u);
}

TEST(TuneplayKeys, ReceiveOnlyWaitsForEscapeAndNeverOpensTheSong) {
    TuneplayRig rig;
    rig.addDevice(0, "input_script = \"0.2: 90 3c 40; 0.4: 80 3c 00\"");
    // The other keys come first to show that they do not end the wait. Escape here gives exit code
    // 0, unlike Escape during play, which gives 255.
    const RunResult r = rig.play({"missing.mid", "-I"}, {{"SKQ_KEYS", "1:x 1.5:space 2:up 3:esc"}});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\nType [ESC] to exit the program\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("cannot open"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("MIDI Track"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Callback rate"), std::string::npos) << r.out;
    // The two messages the input script delivers do not count as calls, so an empty list means
    // that nothing was sent to the device, not even the All Notes Off messages that end an
    // interrupted song.
    EXPECT_TRUE(rig.calls().empty());
}

TEST(TuneplayKeys, AWaitForAKeyThatCannotComeEndsWithOneLine) {
    // No terminal here: receive-only with no key script, or a pause after the last scripted key.
    struct Case {
        std::vector<std::string> args;
        std::string keys;
    };
    for (const Case& c : {Case{{"missing.mid", "-I"}, ""}, Case{{"song.mid"}, "0.5:space"}}) {
        SCOPED_TRACE(c.args[0] + " " + c.keys);
        TuneplayRig rig;
        // The song is written in both cases, but the receive-only case names missing.mid and so
        // does not depend on it.
        songPath(rig, oneSecondNotes());
        std::map<std::string, std::string> env;
        if (!c.keys.empty()) env["SKQ_KEYS"] = c.keys;
        const RunResult r = rig.play(c.args, env);
        EXPECT_EQ(r.exit_code, 255) << r.out << r.err;
        // The line that names where the capture device records may come first.
        std::string err = r.err;
        // rfind with start position 0 can match only at the beginning, so this is a prefix test.
        // The line is removed together with its newline, which leaves the count below to the
        // program's own message.
        if (err.rfind("capture: recording what it receives into", 0) == 0)
            err.erase(0, err.find('\n') + 1);
        EXPECT_EQ(count(err, "\n"), 1u) << r.err;
        EXPECT_EQ(err.rfind("No key can come: ", 0), 0u) << r.err;
    }
}

// ---- Device choice and opening ----

TEST(TuneplaySetup, ChoosesTheDeviceOfTheWantedPreference) {
    struct Case {
        const char* name;
        std::vector<int> preferences;
        std::vector<std::string> options;
        int chosen;  // -1: none
    };
    // A device's index is its place in the preferences list. In {3, 0, 0} both devices 1 and 2
    // match the default and the lower index wins, while -P-1 takes device 0 although its
    // preference is 4.
    const std::vector<Case> cases = {
        {"P2 takes the second of 0 and 2", {0, 2}, {"-P2"}, 1},
        {"the default takes preference 0", {3, 0, 0}, {}, 1},
        {"P-1 takes the first device", {4, 0}, {"-P-1"}, 0},
        {"only a device of preference 1", {1}, {}, -1},
        {"P2 with none of preference 2", {0, 1}, {"-P2"}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TuneplayRig rig;
        for (int p : c.preferences) rig.addDevice(p);
        std::vector<std::string> args{songPath(rig, oneSecondNotes()), "-A-"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const RunResult r = rig.play(args);
        if (c.chosen < 0) {
            EXPECT_EQ(r.exit_code, 255) << r.out << r.err;
            EXPECT_NE(r.out.find("\nCannot find any installed SKQ devices!\n"), std::string::npos)
                << r.out;
        } else {
            EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        }
        // Devices that were not chosen are checked for silence too. With chosen at -1 no index
        // matches, so every device must have received nothing.
        for (int d = 0; d < int(c.preferences.size()); ++d) {
            EXPECT_EQ(rig.messages(d).size(), d == c.chosen ? 3u : 0u) << "device " << d;
        }
    }
}

TEST(TuneplaySetup, FailuresEndWithTheirMessageAndCode) {
    struct Case {
        const char* name;
        std::string device;  // TOML lines of the capture device
        std::map<std::string, std::string> env;
        std::string message;  // the last line printed; empty: none after the loader's lines
        int exit_code;
    };
    // The two memory cases differ in which allocation fails. The loader tests count the first 92
    // KiB as taken, so 112 leaves 20480 bytes, less than the 30000 the device asks for. 158 leaves
    // 67584, enough for 4096, but the remaining 63488 cannot hold a song buffer of 65535.
    const std::vector<Case> cases = {
        {"query fails", "fail_query = true", {}, "Cannot query the installed SKQ devices!", 255},
        {"other interface version",
         "version = 0x0200",
         {},
         "The TALMO device version # does not match, cannot continue!",
         255},
        {"no memory for the device",
         "memreq = 30000",
         {{"SKQ_DOS_MEMORY", "112"}},
         "We don't have memory for the device!",
         255},
        {"no memory for the song",
         "memreq = 4096",
         {{"SKQ_DOS_MEMORY", "158"}},
         "We don't have memory for the loading the MIDI file!",
         255},
        {"open fails", "fail_open = true", {}, "Cannot Open the installed devices!", 255},
        {"patch library missing", "library = \"NOSUCH.LIB\"", {}, "", 255},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TuneplayRig rig;
        rig.addDevice(0, c.device);
        const RunResult r = rig.play({songPath(rig, oneSecondNotes()), "-A-"}, c.env);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
        // The loader prints a "MIDI Track" line for each track it reads, so the absence of one
        // shows that the program ended before any track was loaded.
        EXPECT_EQ(r.out.find("MIDI Track"), std::string::npos) << r.out;
        if (!c.message.empty()) {
            EXPECT_NE(r.out.find("\n" + c.message + "\n"), std::string::npos) << r.out;
            EXPECT_EQ(r.out.substr(r.out.size() - c.message.size() - 1), c.message + "\n");
        } else {
            EXPECT_EQ(r.out.substr(r.out.size() - 2), "\n\n") << r.out;  // the command line's end
        }
        EXPECT_TRUE(rig.calls().empty());
    }
}

TEST(TuneplaySetup, AWrongVersionEndsEvenOnADeviceNotChosen) {
    // Device 1 has the default preference 0 and would be the one chosen. The mismatch on device 0,
    // whose preference 5 nobody asked for, still ends the program, so versions are compared before
    // or while choosing.
    TuneplayRig rig;
    rig.addDevice(5, "version = 0x0101");
    rig.addDevice(0);
    const RunResult r = rig.play({songPath(rig, oneSecondNotes())});
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_NE(r.out.find("The TALMO device version # does not match, cannot continue!\n"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(rig.calls(1).empty());
}

TEST(TuneplaySetup, SongFileFailures) {
    struct Case {
        const char* name;
        std::string song;  // file content; empty: no file
        std::string message;
        int exit_code;
    };
    SmfBuilder smpte;
    // As a 16-bit value this is 0xE7E8. Its top bit is set, which in a MIDI header means SMPTE
    // time, and the player refuses a negative division.
    smpte.division(-0x1818);
    smpte.track().end();
    // The codes differ because a file that cannot be opened ends the program inside LoadMIDIFile
    // with 1, whereas a refused division makes that function return 0 and the program then ends
    // with 255.
    const std::vector<Case> cases = {
        {"missing", "", "cannot open the MIDI file!", 1},
        {"SMPTE time", smpte.bytes(), "This MIDI file is not based upon PPQN time!", 255},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TuneplayRig rig;
        if (!c.song.empty()) rig.write("song.mid", c.song);
        const RunResult r = rig.play({"song.mid"});
        EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
        EXPECT_EQ(r.out.substr(r.out.size() - c.message.size() - 1), c.message + "\n") << r.out;
        EXPECT_TRUE(rig.calls().empty());
    }
}

TEST(TuneplaySetup, DriverErrorsAreReportedWhilePlayGoesOn) {
    TuneplayRig rig;
    rig.addDevice(0, "last_error = 7");
    const RunResult r = rig.play({songPath(rig, oneSecondNotes()), "-A-"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // On every pass of the main loop.
    EXPECT_GT(count(r.out, "\nDriver is reporting an internal error! (code=7)\n"), 3u);
    EXPECT_EQ(rig.messages().size(), 3u);
}

}  // namespace
