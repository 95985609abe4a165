// Faults a user can cause with a file, a setting or an environment: each one ends in one clear
// line and a fitting exit code, never in silence, a flood, a crash or a stall.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "records/patchlib_format.h"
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

size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Two seconds of notes.
std::string twoSecondSong() {
    SmfBuilder smf;
    smf.track()
        .tempo(0, 500000)
        .event(0, {0x90, 0x3C, 0x40})
        .event(192, {0x80, 0x3C, 0x00})
        .event(192, {0x90, 0x3E, 0x40})
        .end(192);
    return smf.bytes();
}

// tuneplay or devrank with one MIDI device of the given backend lines, in dir.
test::RunResult runWith(const TempDir& dir, const std::string& program,
                        const std::vector<std::string>& args, const std::string& device,
                        std::map<std::string, std::string> env = {}) {
    const auto config = dir.write("driver.toml",
                                  "[[device]]\nclass = \"midi\"\nproduct = "
                                  "\"Out\"\n" +
                                      device + "\n");
    env["SKQ_DRIVER_CONFIG"] = config.string();
    test::RunOptions options;
    options.env = std::move(env);
    options.cwd = dir.path();
    options.timeout_s = 60;
    return test::run(program, args, options);
}

const std::string SoundFont = "/usr/share/sounds/sf2/TimGM6mb.sf2";
// Where the kit's built patch library is, for an FM device.
const std::string FmDriveC = (test::buildDir() / "data").string();

// Standard error without the lines that say where a device's sound goes (they come once, when the
// sound starts, and are not what these tests look at).
std::string withoutSoundLines(const std::string& err) {
    std::string kept, line;
    std::istringstream in(err);
    while (std::getline(in, line)) {
        const bool said =
            line.rfind("capture: recording what it receives into", 0) == 0 ||
            line.rfind("port: sending MIDI to ", 0) == 0 ||
            (line.rfind("synth: ", 0) == 0 && line.find(", SoundFont ") != std::string::npos) ||
            (line.rfind("fm: ", 0) == 0 && line.find(", patch library ") != std::string::npos);
        if (!said) kept += line + "\n";
    }
    return kept;
}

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
        {"[[device]]\ntones = 65535\n",
         "dev.toml:2: device.tones: 65535 is out of range (0 to 32767)"},
        {"[[device]]\ntones = 128\n", ""},
        // Bit patterns and displayed values keep the whole 16 bits.
        {"[[device]]\nsample_size = 0xFFFF\n", ""},
        {"[[device]]\nchannels = 0xFFFF\n", ""},
        {"[[device]]\nversion = 0xFFFF\n", ""},
        {"[[device]]\nmin = -5\n", ""},
    };
    for (const auto& c : cases) {
        std::string error;
        const bool ok = config::parseConfig(c.text, "dev.toml", error).has_value();
        EXPECT_EQ(ok, std::string(c.line).empty()) << c.text;
        EXPECT_EQ(error, c.line) << c.text;
    }
}

// A device file that fails to read (EIO from /proc/self/mem), is a folder, or never ends is one
// line naming it and status 1 for both programs, never an uncaught exception.
TEST(UserHardeningConfig, ADeviceFileThatCannotBeReadIsOneLineAndStatusOne) {
    TempDir dir;
    const auto song = dir.write("song.mid", twoSecondSong());
    struct Case {
        std::string file;
        std::string line;  // the whole of standard error
    };
    const Case cases[] = {
        {"/proc/self/mem", "/proc/self/mem: cannot be read: Input/output error\n"},
        {dir.path().string(), dir.path().string() + ": cannot be read: not a regular file\n"},
        {"/dev/zero", "/dev/zero: cannot be read: not a regular file\n"},
    };
    for (const auto& c : cases) {
        for (const auto& [program, args] :
             {std::pair<std::string, std::vector<std::string>>{"devrank", {}},
              {"tuneplay", {song.string()}}}) {
            test::RunOptions options;
            options.env = {{"SKQ_DRIVER_CONFIG", c.file}};
            const auto r = test::run(program, args, options);
            EXPECT_EQ(r.exit_code, 1) << program << " " << c.file << ": " << r.err;
            EXPECT_EQ(r.err, c.line) << program;
        }
    }
}

// Keys and values echoed in an error line: control bytes escaped, long texts cut, one line.
TEST(UserHardeningConfig, ErrorLinesShowControlBytesEscapedAndLongValuesCut) {
    const std::string title = "\\u001b]0;owned\\u0007\\u001b[2J";  // TOML escapes
    const std::string longValue(10000, 'v');
    struct Case {
        std::string text;
        std::string line;
    };
    const Case cases[] = {
        {"[[device]]\n\"a\\nb\" = 1\n", "dev.toml:2: device.a\\x0Ab: unknown key"},
        {"[[device]]\nproduct = \"" + title + std::string(30, 'p') + "\"\n",
         "dev.toml:2: device.product: \"\\x1B]0;owned\\x07\\x1B[2J" + std::string(30, 'p') +
             "\" is longer than 31 bytes"},
        {"[[device]]\nproduct = \"" + longValue + "\"\n",
         "dev.toml:2: device.product: \"" + std::string(80, 'v') + "...\" is longer than 31 bytes"},
        {"[[device]]\nclass = \"" + title + "\"\n",
         "dev.toml:2: device.class: \"\\x1B]0;owned\\x07\\x1B[2J\" is not \"wave\", \"midi\", "
         "\"volume\" or a number"},
        {"[[device]]\nbackend = \"" + longValue + "\"\n",
         "dev.toml:2: device.backend: unknown backend \"" + std::string(80, 'v') +
             "...\" (known: \"null\", ..."},
        {"[[device]]\n\"" + std::string(200, 'k') + "\" = 1\n",
         "dev.toml:2: device." + std::string(73, 'k') + "...: unknown key"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(config::parseConfig(c.text, "dev.toml", error).has_value());
        const std::string& expected = c.line;
        if (expected.compare(expected.size() - 3, 3, "...") == 0)
            EXPECT_EQ(error.substr(0, expected.size() - 3),
                      expected.substr(0, expected.size() - 3));
        else
            EXPECT_EQ(error, expected);
        for (char ch : error) EXPECT_FALSE(uint8_t(ch) < 0x20 || ch == 0x7F) << error;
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

// A track cut inside an event, or holding an event longer than itself, ends there with one
// warning line; the other tracks play on and the run ends well.
TEST(UserHardeningSong, ACutTrackWarnsOnceAndTheRestPlays) {
    const std::string cut = "WARNING: MIDI Track 0 ends inside an event!\n";
    const std::string longer = "WARNING: an event of MIDI Track 0 is longer than the track!\n";
    struct Case {
        const char* name;
        std::vector<uint8_t> tail;  // after a first Note On at delta 0
        std::string warning;
    };
    const Case cases[] = {
        {"Note On cut after its key", {0x00, 0x90, 0x3E}, cut},
        {"program change without its data byte", {0x00, 0xC0}, cut},
        {"song position without its data", {0x00, 0xF2, 0x01}, cut},
        {"meta event without its type", {0x00, 0xFF}, cut},
        {"tempo cut short", {0x00, 0xFF, 0x51, 0x03, 0x07}, cut},
        {"a wait with no event after it", {0x83, 0x60}, cut},
        {"an unterminated wait", {0x83, 0xE0}, cut},
        {"a length cut by the end", {0x00, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, cut},
        {"system exclusive longer than the track", {0x00, 0xF0, 0x7F, 0x01, 0x02}, longer},
        {"meta event longer than the track", {0x00, 0xFF, 0x01, 0x40, 'a', 'b'}, longer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TuneplayRig rig;
        SmfBuilder smf;
        smf.track().tempo(0, 500000).event(0, {0x90, 0x3C, 0x40}).raw(c.tail);
        smf.track().event(96, {0x91, 0x40, 0x40}).end();
        rig.write("song.mid", smf.bytes());
        const auto r = rig.play({"song.mid"});
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_EQ(countOf(r.out, "WARNING"), 1u) << r.out;
        EXPECT_THAT(r.out, HasSubstr(c.warning));
        EXPECT_EQ(test::messageBytes(rig.messages()),
                  (std::vector<std::vector<uint8_t>>{{0x90, 0x3C, 0x40}, {0x91, 0x40, 0x40}}));
    }
    // A track count below 1: nothing to play, and said so.
    for (int16_t count : {0, -3}) {
        TuneplayRig rig;
        SmfBuilder smf;
        smf.ntracks(count).track().event(0, {0x90, 0x3C, 0x40}).end();
        rig.write("song.mid", smf.bytes());
        const auto r = rig.play({"song.mid"});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_THAT(r.out, HasSubstr("\nWARNING: This MIDI file has no tracks! (" +
                                     std::to_string(count) + " declared)\n"));
    }
}

// A song read from a pipe plays as it does from a file; a pipe cannot be looked ahead in, so a
// track longer than the standard song buffer is refused.
TEST(UserHardeningSong, ASongFromAPipePlaysAsFromAFile) {
    TuneplayRig rig;
    rig.write("song.mid", twoSecondSong());
    const auto file = rig.play({"song.mid"});
    ASSERT_EQ(file.exit_code, 0) << file.out << file.err;
    const auto fromFile = test::messageBytes(rig.messages());
    ASSERT_EQ(fromFile.size(), 3u);

    const std::string tuneplay = (test::buildDir() / "tuneplay").string();
    const auto piped = rig.play({}, {});  // writes the configuration; no song: the usage
    ASSERT_EQ(piped.exit_code, 0);
    auto viaPipe = [&](const std::string& song) {
        test::RunOptions options;
        options.env["SKQ_DRIVER_CONFIG"] = (rig.dir() / "driver.toml").string();
        options.cwd = rig.dir();
        options.timeout_s = 60;
        return test::run("/bin/bash", {"-c", "exec " + tuneplay + " <(cat " + song + ")"}, options);
    };
    const auto r = viaPipe("song.mid");
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("MIDI Track 0 length = 26\n"));
    EXPECT_EQ(test::messageBytes(rig.messages()), fromFile);

    SmfBuilder big;
    big.track().tempo(0, 500000).padTo(70000).end();
    rig.write("big.mid", big.bytes());
    const auto b = viaPipe("big.mid");
    EXPECT_EQ(b.exit_code, 1) << b.out;
    EXPECT_THAT(b.out, HasSubstr("MIDI Track 0 does not fit into the song buffer!\n"));
}

// The names and option texts that the programs echo show control bytes escaped and are cut.
TEST(UserHardeningCommandLine, EchoedNamesAndOptionsShowNoControlBytes) {
    const std::string clear = "\x1b]0;owned\x07\x1b[2J";
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string line;
    };
    const Case cases[] = {
        {"tuneplay",
         {clear + "song"},
         "Attempting to use \"\\x1B]0;owned\\x07\\x1B[2Jsong\" input file as a MIDI file\n"},
        {"tuneplay",
         {std::string(300, 'n')},
         "Attempting to use \"" + std::string(80, 'n') + "...\" input file as a MIDI file\n"},
        {"tuneplay", {"song.mid", "-Z" + clear}, "Unknown option - Z\\x1B]0;owned\\x07\\x1B[2J\n"},
        {"tuneplay", {"song.mid", "-Cmap\nfile"}, "Using Channel map file \"map\\x0Afile\"\n"},
        {"tuneplay", {"song.mid", "-M" + clear}, "Using patch Map file \"\\x1B]0;owned"},
        {"devrank", {"Q" + clear}, "Unknown option - Q\\x1B]0;owned\\x07\\x1B[2J\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        TempDir dir;
        const auto r = runWith(dir, c.program, c.args, "backend = \"null\"");
        EXPECT_THAT(r.out, HasSubstr(c.line));
        for (char ch : r.out) EXPECT_FALSE((uint8_t(ch) < 0x20 && ch != '\n') || ch == 0x7F);
    }
}

// The host's own lines escape the names and settings they echo as the DOS programs do: a
// newline cannot split a line, an escape sequence cannot act on the terminal.
TEST(UserHardeningCommandLine, HostLinesShowNoControlBytes) {
    const std::string clear = "\x1b]0;owned\x07\x1b[2J";
    const std::string shown = "\\x1B]0;owned\\x07\\x1B[2J";
    struct Case {
        const char* what;
        std::string program;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string line;  // on standard output or standard error
    };
    const std::string synth = "backend = \"synth\"\nsoundfont = \"" + SoundFont + "\"";
    const Case cases[] = {
        {"--length", "tuneplay", {"--length", clear + ".mid"}, {}, "tuneplay: " + shown + ".mid: "},
        {"unknown -- option",
         "tuneplay",
         {"--x" + clear},
         {},
         "tuneplay: unknown option --x" + shown + " ("},
        {"SKQ_CLOCK",
         "tuneplay",
         {"song.mid"},
         {{"SKQ_CLOCK", clear}},
         "SKQ_CLOCK=\"" + shown + "\": must be real or virtual\n"},
        {"SKQ_DOS_MEMORY",
         "tuneplay",
         {"song.mid"},
         {{"SKQ_DOS_MEMORY", "64\n0"}},
         "SKQ_DOS_MEMORY=\"64\\x0A0\": not a number of KiB\n"},
        {"SKQ_KEYS",
         "tuneplay",
         {"song.mid"},
         {{"SKQ_KEYS", "1:" + clear}},
         "SKQ_KEYS=\"1:" + shown + "\": "},
        {"SKQ_OUTPUT",
         "tuneplay",
         {"song.mid"},
         {{"SKQ_OUTPUT", "wav:a" + clear + ".wav"}},
         "/a" + shown + ".wav, SoundFont "},
        {"mkpatchlib",
         "mkpatchlib",
         {"lib.txt", "a" + clear + ".krl"},
         {},
         "a" + shown + ".krl: 1 patch, "},
        {"skq-render",
         "skq-render",
         {"-d", "out", "a\nb" + clear + ".mid"},
         {},
         "out/a\\x0Ab" + shown + ".wav: rendered, "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        dir.write("song.mid", twoSecondSong());
        dir.write("a\nb" + clear + ".mid", twoSecondSong());
        dir.write("lib.txt", "patch 0 hex 01 02\n");
        const auto r = runWith(dir, c.program, c.args, synth, c.env);
        const std::string said = r.out + r.err;
        EXPECT_THAT(said, HasSubstr(c.line));
        EXPECT_EQ(
            std::count_if(said.begin(), said.end(),
                          [](char ch) { return (uint8_t(ch) < 0x20 && ch != '\n') || ch == 0x7F; }),
            0);
    }
}

// ---- Patch library ----

// A patch library that cannot be had ends the player with 255 as before, and one line on
// standard error says which file was looked for where, and why it was refused.
TEST(UserHardeningPatchLibrary, ARefusedLibraryIsNamedOnStandardError) {
    patchlib::Library lib;
    lib.patches[0] = std::vector<uint8_t>(10, 0x55);
    const auto good = patchlib::write(lib);
    const std::string goodBytes(good.begin(), good.end());
    const auto index = *patchlib::findPatchChunk(good) + patchlib::ChunkHeaderBytes;
    struct Case {
        const char* what;
        std::string file;  // empty: none
        std::string err;
    };
    const Case cases[] = {
        {"no file", "",
         "patch library TEST.BNK: not found (tried TEST.BNK, C:\\LIB\\TEST.BNK, C:\\TEST.BNK)\n"},
        {"not a patch library", "just some text", "patch library TEST.BNK: not a patch library\n"},
        {"index cut short", goodBytes.substr(0, index + 100),
         "patch library TEST.BNK: its index is cut short\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TuneplayRig rig;
        rig.addDevice(0, "library = \"TEST.BNK\"");
        if (!c.file.empty()) rig.write("TEST.BNK", c.file);
        rig.write("song.mid", twoSecondSong());
        const auto r = rig.play({"song.mid"},
                                {{"SKQ_DRIVE_C", rig.dir().string()}, {"SKQ_DOS_PATH", "C:\\LIB"}});
        EXPECT_EQ(r.exit_code, 255);
        EXPECT_EQ(withoutSoundLines(r.err), c.err);
        EXPECT_THAT(r.out, ::testing::EndsWith("as a MIDI file\n\n"));
    }
    // A good library loads without a word.
    TuneplayRig rig;
    rig.addDevice(0, "library = \"TEST.BNK\"");
    rig.write("TEST.BNK", goodBytes);
    rig.write("song.mid", twoSecondSong());
    const auto r = rig.play({"song.mid"}, {{"SKQ_DRIVE_C", rig.dir().string()}});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(withoutSoundLines(r.err), "");
}

// ---- mkpatchlib ----

// A folder or an endless device as an input file is refused with one line and exit code 1.
TEST(UserHardeningMkpatchlib, AFolderOrAnEndlessFileIsRefusedWithOneLine) {
    TempDir dir;
    const std::string desc = (dir / "lib.txt").string();
    const std::string limit = "it is longer than 1048576 bytes";
    struct Case {
        std::vector<std::string> args;
        std::string description;  // written to lib.txt when not empty
        std::string line;         // after "mkpatchlib: "
    };
    const Case cases[] = {
        {{desc}, "patch 1 file /dev/zero\n", desc + ":1: cannot read /dev/zero: " + limit},
        {{desc},
         "patch 1 file " + dir.path().string() + "\n",
         desc + ":1: cannot read " + dir.path().string() + ": it is a folder"},
        {{desc},
         "patch 1 file big.bin\n",
         desc + ":1: cannot read " + (dir / "big.bin").string() + ": " + limit},
        {{"/dev/zero"}, "", "cannot read the description /dev/zero: " + limit},
        {{dir.path().string()},
         "",
         "cannot read the description " + dir.path().string() + ": it is a folder"},
        {{"--bank", "/dev/zero"}, "", "cannot read the bank /dev/zero: " + limit},
    };
    dir.write("big.bin", std::string((1 << 20) + 1, 'x'));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        if (!c.description.empty()) dir.write("lib.txt", c.description);
        auto args = c.args;
        args.push_back((dir / "out.bnk").string());
        const auto r = test::run("mkpatchlib", args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "mkpatchlib: " + c.line + "\n");
        EXPECT_EQ(r.out, "");
    }
    // A patch of exactly the limit is taken.
    dir.write("max.bin", std::string(1 << 20, 'x'));
    dir.write("lib.txt", "patch 1 file max.bin\n");
    EXPECT_EQ(test::run("mkpatchlib", {desc, (dir / "out.bnk").string()}).exit_code, 0);
}

// ---- Outputs that cannot be written ----

// An output that fails during the song is said once on standard error, the driver's error is
// reported once (reading it clears it), and the run ends with 1 instead of 0.
TEST(UserHardeningOutput, AnOutputThatFailsMidSongIsReportedOnceAndEndsWithOne) {
    struct Case {
        const char* what;
        std::string device;
        const char* errLine;
        std::map<std::string, std::string> env;
    };
    const Case cases[] = {
        {"capture log on a full disk",
         "backend = \"capture\"\ncapture = \"/dev/full\"",
         "capture: cannot write /dev/full: No space left on device; the rest of the log is lost\n",
         {}},
        {"audio file on a full disk",
         "backend = \"synth\"\nsoundfont = \"" + SoundFont + "\"\noutput = \"wav:/dev/full\"",
         "synth: writing /dev/full failed: No space left on device; the rest of the audio is "
         "lost\n",
         {{"SKQ_OUTPUT", "wav:/dev/full"}}},
        {"FM audio file on a full disk",
         "backend = \"fm\"\noutput = \"wav:/dev/full\"",
         "fm: writing /dev/full failed: No space left on device; the rest of the audio is lost\n",
         {{"SKQ_OUTPUT", "wav:/dev/full"}, {"SKQ_DRIVE_C", FmDriveC}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        dir.write("song.mid", twoSecondSong());
        const auto r = runWith(dir, "tuneplay", {"song.mid"}, c.device, c.env);
        EXPECT_EQ(r.exit_code, 1) << r.out;
        EXPECT_EQ(withoutSoundLines(r.err), c.errLine);
        EXPECT_EQ(countOf(r.out, "Driver is reporting an internal error! (code=1)\n"), 1u);
    }
    // A stream on a full disk: the writer's own line, with the system's reason, comes before
    // the program's report of the driver's error (both on standard error).
    TempDir dir;
    dir.write("song.mid", twoSecondSong());
    test::RunOptions options;
    options.env = {
        {"SKQ_DRIVER_CONFIG",
         dir.write("driver.toml", "[[device]]\nclass = \"midi\"\nbackend = \"fm\"\n").string()},
        {"SKQ_OUTPUT", "wav:-"},
        {"SKQ_DRIVE_C", FmDriveC}};
    options.cwd = dir.path();
    options.stdout_to = test::StdoutTo::FullDisk;
    const auto r = test::run("tuneplay", {"song.mid"}, options);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    const size_t writer = r.err.find(
        "fm: writing standard output (WAV) failed: No space left on device; the rest of the audio "
        "is lost\n");
    ASSERT_NE(writer, std::string::npos) << r.err;
    EXPECT_LT(writer, r.err.find("Driver is reporting an internal error! (code=1)\n")) << r.err;
}

// A file size limit (ulimit -f) is a failed write like a full disk: one line with the system's
// reason, status 1, and a WAV file whose header counts what is in it; never death by SIGXFSZ.
TEST(UserHardeningOutput, AFileSizeLimitIsAFailedWriteAndTheWavStaysWhole) {
    for (const char* backend : {"synth", "fm"}) {
        SCOPED_TRACE(backend);
        TempDir dir;
        dir.write("song.mid", twoSecondSong());
        const auto config = dir.write("driver.toml", "[[device]]\nclass = \"midi\"\nbackend = \"" +
                                                         std::string(backend) +
                                                         "\"\nsoundfont = \"" + SoundFont + "\"\n");
        test::RunOptions options;
        options.env = {{"SKQ_DRIVER_CONFIG", config.string()},
                       {"SKQ_OUTPUT", "wav:out.wav"},
                       {"SKQ_DRIVE_C", FmDriveC}};
        options.cwd = dir.path();
        options.timeout_s = 60;
        const auto r = test::run(
            "/bin/bash",
            {"-c", "ulimit -f 100; exec \"$0\" song.mid", (test::buildDir() / "tuneplay").string()},
            options);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_EQ(withoutSoundLines(r.err), std::string(backend) +
                                                ": writing out.wav failed: File too large; the "
                                                "rest of the audio is lost\n");
        const std::string wav = test::readFile(dir / "out.wav");
        ASSERT_GT(wav.size(), 44u);
        EXPECT_LE(wav.size(), 100u * 1024);
        auto le32 = [&](size_t at) {
            return uint32_t(uint8_t(wav[at])) | uint32_t(uint8_t(wav[at + 1])) << 8 |
                   uint32_t(uint8_t(wav[at + 2])) << 16 | uint32_t(uint8_t(wav[at + 3])) << 24;
        };
        EXPECT_EQ(le32(4), wav.size() - 8);
        const size_t data = wav.find("data");
        ASSERT_NE(data, std::string::npos);
        EXPECT_EQ(le32(data + 4), wav.size() - data - 8);
        EXPECT_EQ((wav.size() - data - 8) % 4, 0u) << "whole frames";
    }
}

// An output FIFO that no reader opens holds the song at its first audio; SIGTERM ends the wait
// and the program as it always does.
TEST(UserHardeningOutput, SigtermEndsTheWaitForAFifosReader) {
    TempDir dir;
    dir.write("song.mid", twoSecondSong());
    ASSERT_EQ(::mkfifo((dir / "out.wav").c_str(), 0600), 0);
    const auto config = dir.write("driver.toml",
                                  "[[device]]\nclass = \"midi\"\nbackend = "
                                  "\"synth\"\nsoundfont = \"" +
                                      SoundFont + "\"\n");
    test::RunOptions options;
    options.env = {{"SKQ_DRIVER_CONFIG", config.string()}, {"SKQ_OUTPUT", "wav:out.wav"}};
    options.cwd = dir.path();
    options.timeout_s = 20;
    const char* script =
        "\"$0\" song.mid >/dev/null & pid=$!; sleep 1; kill -TERM $pid; wait $pid; echo $?";
    const auto r =
        test::run("/bin/sh", {"-c", script, (test::buildDir() / "tuneplay").string()}, options);
    EXPECT_EQ(r.out, "143\n") << r.err;
}

// An output that is the song (by any name) or whose prefix its extension contradicts is refused
// before anything is written, as skq-render refuses them; a prefix is taken in any case.
TEST(UserHardeningOutput, AnOutputOverTheSongOrOfAnotherFormatIsRefused) {
    struct Case {
        const char* output;
        int exit_code;
        const char* err;      // without the line that says where the sound goes
        const char* written;  // the file the audio goes to, or nothing
    };
    const Case cases[] = {
        {"flac:song.mid", 1,
         "tuneplay: song.mid: would be written to song.mid, which is the song "
         "itself\n",
         nullptr},
        {"wav:link.wav", 1,
         "tuneplay: song.mid: would be written to link.wav, which is the song "
         "itself\n",
         nullptr},
        {"flac:h.wav", 1, "SKQ_OUTPUT: \"flac:h.wav\": the extension names WAV, the prefix flac\n",
         nullptr},
        {"WAV:x.wav", 0, "", "x.wav"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        TempDir dir;
        const std::string song = twoSecondSong();
        dir.write("song.mid", song);
        std::filesystem::create_symlink("song.mid", dir / "link.wav");
        const auto r = runWith(dir, "tuneplay", {"song.mid"},
                               "backend = \"synth\"\nsoundfont = \"" + SoundFont + "\"",
                               {{"SKQ_OUTPUT", c.output}});
        EXPECT_EQ(r.exit_code, c.exit_code) << r.out;
        EXPECT_EQ(withoutSoundLines(r.err), c.err);
        EXPECT_EQ(test::readFile(dir / "song.mid"), song) << "the song is left as it was";
        std::vector<std::string> made;
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            if (const std::string name = e.path().filename().string();
                name != "song.mid" && name != "link.wav" && name != "driver.toml")
                made.push_back(name);
        EXPECT_EQ(made,
                  c.written ? std::vector<std::string>{c.written} : std::vector<std::string>{});
        if (c.written) EXPECT_EQ(test::readFile(dir / c.written).substr(0, 4), "RIFF");
    }
}

// The default output writes the audio file in the current folder: when it cannot be made there
// the device does not open, with one line, instead of failing through the song.
TEST(UserHardeningOutput, AnAudioFileThatCannotBeMadeFailsTheOpen) {
    struct Case {
        std::string device;
        const char* file;
        const char* errLine;
    };
    const Case cases[] = {
        {"backend = \"synth\"\nsoundfont = \"" + SoundFont + "\"", "skq-synth.wav",
         "synth: cannot write skq-synth.wav: Is a directory\n"},
        {"backend = \"fm\"", "skq-fm.wav", "fm: cannot write skq-fm.wav: Is a directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        TempDir dir;
        dir.write("song.mid", twoSecondSong());
        std::filesystem::create_directory(dir / c.file);
        const auto r = runWith(dir, "tuneplay", {"song.mid"}, c.device,
                               {{"SKQ_OUTPUT", "auto"}, {"SKQ_DRIVE_C", FmDriveC}});
        EXPECT_EQ(r.exit_code, 255);
        EXPECT_THAT(r.out, HasSubstr("Cannot Open the installed devices!\n"));
        EXPECT_EQ(r.err, c.errLine);
        EXPECT_THAT(r.out, Not(HasSubstr("Driver is reporting")));
    }
}

// Standard output that takes nothing (a pipe whose reader has gone, a full disk) is a write error
// like a device's: the song plays to its end, the shutdown writes the capture's
// MIDI file, one line says so and the run ends with 1, never with SIGPIPE.
TEST(UserHardeningOutput, StandardOutputThatTakesNothingIsAWriteError) {
    for (test::StdoutTo to : {test::StdoutTo::ClosedPipe, test::StdoutTo::FullDisk}) {
        SCOPED_TRACE(to == test::StdoutTo::ClosedPipe ? "closed pipe" : "full disk");
        TempDir dir;
        dir.write("song.mid", twoSecondSong());
        const auto config = dir.write("driver.toml",
                                      "[[device]]\nclass = \"midi\"\nbackend = \"capture\"\n"
                                      "capture = \"capture.log\"\nsmf = \"capture.mid\"\n");
        test::RunOptions options;
        options.env = {{"SKQ_DRIVER_CONFIG", config.string()}};
        options.cwd = dir.path();
        options.timeout_s = 60;
        options.stdout_to = to;
        const auto r = test::run("tuneplay", {"song.mid", "-V9"}, options);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_EQ(withoutSoundLines(r.err), "tuneplay: cannot write to standard output\n");
        EXPECT_EQ(test::readFile(dir / "capture.mid").substr(0, 4), "MThd");
        EXPECT_THAT(test::readFile(dir / "capture.log"), HasSubstr("\t3e\n")) << "played on";
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            EXPECT_THAT(e.path().filename().string(), Not(HasSubstr(".tmp"))) << "left behind";
    }
}

// A level that the driver could not save is not shown as the new setting.
TEST(UserHardeningOutput, DevrankShowsNoNewSettingItCouldNotSave) {
    TempDir dir;
    dir.write("plain", "");
    for (const char* arg : {"+", "-"}) {
        SCOPED_TRACE(arg);
        const auto r = runWith(dir, "devrank", {arg}, "preference = 2",
                               {{"SKQ_STATE", (dir / "plain" / "state").string()}});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_THAT(r.out, Not(HasSubstr("New setting")));
        EXPECT_THAT(r.out, HasSubstr("    Old setting = 2  the new setting "));
        EXPECT_THAT(r.out, HasSubstr(" could not be saved!\n"));
    }
    // Lowered from 0 the level stays 0, and a write that fails is still no new setting.
    const auto r = runWith(dir, "devrank", {"-"}, "preference = 0",
                           {{"SKQ_STATE", (dir / "plain" / "state").string()}});
    EXPECT_EQ(r.exit_code, 0) << "the level reads 0 as asked";
}

}  // namespace
