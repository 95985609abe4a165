// tuneplay's command line, map files and exit: the options read in process with their printed
// lines and settings, the runs that end (usage, unknown option, bad map files) and the effect
// of a channel map at the device end to end, and DoExit with and without an open device.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "guest/talmo/talmo.h"
#include "guest/tuneplay/tuneplay.h"
#include "machine/machine.h"
#include "support/capture_rig.h"
#include "support/run.h"
#include "support/smf_builder.h"
#include "support/virtual_machine.h"

namespace {

using namespace skq;
using namespace skq::player;
using skq::test::CaptureRig;
using skq::test::SmfBuilder;
using skq::test::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// The expected outputs in these tests are built from this text and compared as whole strings, so a
// changed space or line end fails them together. It ends in an empty line, and the next text
// follows directly.
const std::string Banner =
    "\nTALMO SKQ MIDI Output Test Program, 01.00\n"
    "Copyright (C) 2026 The SKQ audio kit developers. MIT licence, no warranty.\n\n";

// Comes straight after the banner when the program gets no argument. The test compares it to the
// last character, so the column layout counts as much as the words.
const std::string Usage =
    "\n"
    "To Use:  DOS>tuneplay [song] [A] [H] [L] [M] [K{+|-xx}] [R{+|-xx}] [V{xx}]\n"
    "\n"
    "Where: [song]     is the .MID file to be played\n"
    "       [A{-|+}]   Active Sense Enable(+) or Disable(-)\n"
    "       [H]        High end synth playing on channels 1-10.\n"
    "       [I]        to receive only.\n"
    "       [K{+|-}xx] shifts all key #s up|down by xx count (cheap transpose).\n"
    "       [L]        Low end synth playing on channels 11-16.\n"
    "       [Mxxxx]    patch Map file name (256 bytes for 2 tables).\n"
    "       [Pxx]      selects a SKQ device at this (xx) user preference level.\n"
    "       [R{+|-}xx] shifts all patch #s up|down by xx count.\n"
    "       [T+|-xx]   Tempo shift faster (+) or (-) slower, in percent.\n"
    "       [V{xx}]    verbose mode to dump events as they play. xx can be 1-5.\n"
    "\n";

// The name appears as the program received it. In-process cases must therefore pass it through
// expand() first, while the runs through CaptureRig give it as typed.
std::string attempting(const std::string& song) {
    return "Attempting to use \"" + song + "\" input file as a MIDI file\n";
}

// Channel map files: 16 bytes (channel n holds n) with the given channels' bytes set to FFh,
// plus extra trailing bytes.
std::string channelMap(std::vector<int> off, int length = 16) {
    // The default of 16 is the shortest map that loads. A length of 15 makes the file that is
    // refused, and 17 one with a surplus byte. Entries of `off` index the string directly, so they
    // must be below `length`.
    std::string m;
    // A surplus byte is 55h, which is neither a channel number nor FFh. With a length of 17, bytes
    // 0 to 15 hold 0 to 15 and byte 16 holds 55h.
    for (int n = 0; n < length; ++n) m.push_back(char(n < 16 ? n : 0x55));
    for (int n : off) m[size_t(n)] = char(0xFF);
    return m;
}

// Channel numbers here count from 0, so 9 is what a musician calls channel 10. The result is in
// rising order and can be compared with a plain list.
std::vector<int> playingChannels() {
    std::vector<int> on;
    for (int n = 0; n < 16; ++n) {
        if (globals().DoTracks[n] != 0) on.push_back(n);
    }
    return on;
}

// One command line with its expected output and settings. The loop compares the output first and
// then runs `check`, which reads the globals that the same CommandLine call left behind.
struct OptionCase {
    const char* name;
    std::vector<std::string> args;   // the song first; "@" stands for the map folder
    std::vector<std::string> lines;  // the lines after "Attempting ...", "@" as in args
    std::function<void()> check;
};

// Runs CommandLine inside the test process, so that its settings can be read from globals()
// afterwards. The map files are written once per test, and freshProgram() can be called again
// between cases without losing them.
class TuneplayCliTest : public ::testing::Test {
  protected:
    void SetUp() override {
        freshProgram();
        dir_.write("c17.map", channelMap({9, 15}, 17));
        dir_.write("c2.map", channelMap({2, 9, 15}));
        std::string patches;
        // The falling values differ from the start setting n & 7Fh at each index, because 255 - n
        // and n have opposite parity. An entry that the map failed to replace therefore shows.
        // Entry 0 becomes 255 and entry 200 becomes 55.
        for (int n = 0; n < 256; ++n) patches.push_back(char(255 - n));
        dir_.write("p.map", patches);
    }

    // A fresh machine: the settings as the program starts.
    static void freshProgram() {
        resetMachine(test::virtualMachine());
        // EEh is above 7Fh, so it can't pass for a start value of n & 7Fh. An entry that
        // CommandLine leaves unwritten fails the check of the start settings.
        for (auto& p : globals().PatchXlate) p = 0xEE;  // CommandLine fills it
    }

    std::string expand(const std::string& s) const {
        std::string out;
        for (char c : s) out += c == '@' ? dir_.path().string() + "/" : std::string(1, c);
        return out;
    }

    // Runs CommandLine on the arguments and gives what it printed.
    std::string commandLine(const std::vector<std::string>& args) {
        // The strings live in the fixture and not in this function, since the checks read
        // MIDFileName after commandLine() has returned. The next call replaces them, so a check
        // must run before it.
        args_ = {"tuneplay"};
        for (const auto& a : args) args_.push_back(expand(a));
        std::vector<char*> argv;
        // The pointers are taken only once args_ is complete. Adding another string later could
        // move the earlier ones and leave argv pointing at freed memory.
        for (auto& a : args_) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::testing::internal::CaptureStdout();
        // The count comes from args_ and so leaves out the closing null pointer, as argc does for
        // a real main.
        CommandLine(int(args_.size()), argv.data());
        return ::testing::internal::GetCapturedStdout();
    }

    TempDir dir_;
    std::vector<std::string> args_;  // CommandLine keeps a pointer to the song's name
};

// Each case checks the complete printed text, including the order of the lines, and then the
// settings. Options are applied from left to right, so several cases give the same letter twice to
// show that the later one wins.
TEST_F(TuneplayCliTest, OptionsPrintTheirLinesAndSetTheirSettings) {
    const std::vector<int> all = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    const std::vector<OptionCase> cases = {
        {"song only: the start settings",
         {"song.mid"},
         {},
         [&] {
             // These switches hold -1 for on and 0 for off, so compare with those values and not
             // with 1.
             EXPECT_EQ(globals().ActiveSensing, -1);
             EXPECT_EQ(globals().ScatteredMessages, -1);
             EXPECT_EQ(playingChannels(), all);
             // Both halves of the table start with the same 128 values: entry 5 and entry 133 hold
             // 5. A failed ASSERT leaves only this lambda, and the loop over the cases goes on.
             for (int n = 0; n < 256; ++n) ASSERT_EQ(globals().PatchXlate[n], n & 0x7F) << n;
         }},
        {"the first argument is the song whatever it is",
         {"-v", "song.mid"},
         {"Status mode = 10"},
         [] {
             EXPECT_STREQ(globals().MIDFileName, "-v");
             // The second argument "song.mid" is read as an option because a leading dash isn't
             // required. Its letter is s, and "ong.mid" is no number, so the default of 10
             // applies.
             EXPECT_EQ(globals().StatusMode, 10);
         }},
        {"s3 -S4 /s5 all apply",
         {"x", "s3", "-S4", "/s5", "-/S6"},
         {"Status mode = 3", "Status mode = 4", "Status mode = 5", "Status mode = 6"},
         [] { EXPECT_EQ(globals().StatusMode, 6); }},
        {"verbose numbers",
         {"x", "-V08", "-V010", "-V0x1f", "-V0X1F", "-V0", "-V-", "-V7abc"},
         {"Verbose level = 10", "Verbose level = 8", "Verbose level = 31", "Verbose level = 31",
          "Verbose level = 0", "Verbose level = -10", "Verbose level = 7"},
         [] { EXPECT_EQ(globals().VerboseMode, 7); }},
        {"V alone and text that is no number",
         {"x", "v", "-Vzz"},
         {"Verbose level = 10", "Verbose level = 10"},
         [] { EXPECT_EQ(globals().VerboseMode, 10); }},
        {"active sensing off",
         {"x", "-A-"},
         {"Active sensing is turned OFF"},
         [] { EXPECT_EQ(globals().ActiveSensing, 0); }},
        {"active sensing back on with A",
         {"x", "-A-", "-A"},
         {"Active sensing is turned OFF", "Active sensing is turned ON"},
         [] { EXPECT_EQ(globals().ActiveSensing, -1); }},
        {"active sensing back on with a+",
         {"x", "-A-", "a+"},
         {"Active sensing is turned OFF", "Active sensing is turned ON"},
         [] { EXPECT_EQ(globals().ActiveSensing, -1); }},
        {"patch and key offsets",
         {"x", "-R-3", "-K5"},
         {"Patch offset by -3 program steps", "Key offset by 5 keys"},
         [] {
             // The first minus in "-R-3" marks the option and the second is the sign of the
             // number. "-K5" has only the mark and gives plus 5.
             EXPECT_EQ(globals().patchoffset, -3);
             EXPECT_EQ(globals().keyoffset, 5);
         }},
        {"K--5: the option's minus and GetValue's",
         {"x", "-K--5"},
         {"Key offset by 5 keys"},
         [] { EXPECT_EQ(globals().keyoffset, 5); }},
        {"signed defaults and signs",
         {"x", "-K", "-K-", "-K+5", "-R", "-T", "-T-25", "-T+0x10"},
         {"Key offset by 1 keys", "Key offset by -1 keys", "Key offset by 5 keys",
          "Patch offset by 1 program steps", "Tempo offset by 10%", "Tempo offset by -25%",
          "Tempo offset by 16%"},
         [] {
             // The three K options give 1, -1 and 5 in turn. Each replaces the value before it and
             // none adds to it.
             EXPECT_EQ(globals().keyoffset, 5);
             EXPECT_EQ(globals().patchoffset, 1);
             // A sign may stand before a hexadecimal number: "+0x10" gives 16, which replaces the
             // 10 and the -25 set before it.
             EXPECT_EQ(globals().tempooffset, 16);
         }},
        {"the remaining letters",
         {"x", "-F", "-I", "-P-1", "-P", "-H"},
         {"Will process messages in full length", "In INPUT mode only - no output performed",
          "User Prefers (-1) level drivers", "User Prefers (0) level drivers",
          "High end synth for tracks 1 - 12"},
         [] {
             EXPECT_EQ(globals().ScatteredMessages, 0);
             EXPECT_EQ(globals().InputOnly, -1);
             // P without a number gives 0, unlike K, R and T, whose default is 1 or 10. The -1
             // from the option before it doesn't stay.
             EXPECT_EQ(globals().UserPref, 0);
             EXPECT_EQ(globals().MicrosoftGMfmt, 0);
             // H switches the last four channels off, so the highest one left is 11, counted from
             // 0.
             EXPECT_EQ(playingChannels(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
         }},
        {"L plays 13 to 16, and H after it does not clear the format",
         {"x", "-L", "-H"},
         {"Low end synth for tracks 13 - 16", "High end synth for tracks 1 - 12"},
         [] {
             // Only L sets this flag. H replaces the channels that L chose but leaves the flag at
             // -1, so the order of the two letters matters for one setting and not for the other.
             EXPECT_EQ(globals().MicrosoftGMfmt, -1);
             EXPECT_EQ(playingChannels(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
         }},
        {"L alone",
         {"x", "-L"},
         {"Low end synth for tracks 13 - 16"},
         [] {
             // L alone switches channels 0 to 11 off as well as keeping 12 to 15 on.
             EXPECT_EQ(playingChannels(), (std::vector<int>{12, 13, 14, 15}));
         }},
        {"a 17-byte channel map with bytes 9 and 15 FFh",
         {"x", "-C@c17.map"},
         {"Using Channel map file \"@c17.map\""},
         [] {
             EXPECT_EQ(playingChannels(),
                       (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13, 14}));
             // A byte other than FFh stays in the table as the channel's number, while FFh both
             // stays in the table and switches the channel off in DoTracks.
             EXPECT_EQ(globals().ChannelXlate[8], 8);
             EXPECT_EQ(globals().ChannelXlate[9], 0xFF);
             EXPECT_EQ(globals().ChannelXlate[15], 0xFF);
         }},
        {"map then verbose",
         {"x", "-C@c17.map", "-V3"},
         {"Using Channel map file \"@c17.map\"", "Verbose level = 3"},
         [] {
             EXPECT_EQ(globals().ChannelXlate[9], 0xFF);
             EXPECT_EQ(globals().VerboseMode, 3);
         }},
        {"H then a map: 1 to 12 less the map's",
         {"x", "-H", "-C@c2.map"},
         {"High end synth for tracks 1 - 12", "Using Channel map file \"@c2.map\""},
         [] {
             // A map only takes channels away. Its bytes 12 to 15 hold ordinary numbers, yet the
             // channels that H switched off stay off; 2 and 9 go as well, which leaves ten.
             EXPECT_EQ(playingChannels(), (std::vector<int>{0, 1, 3, 4, 5, 6, 7, 8, 10, 11}));
         }},
        {"a map then H: 1 to 12 whatever the map says",
         {"x", "-C@c2.map", "-H"},
         {"Using Channel map file \"@c2.map\"", "High end synth for tracks 1 - 12"},
         [] {
             // In this order H sets the channels anew, so 2 and 9, which the map had switched off,
             // play again.
             EXPECT_EQ(playingChannels(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
         }},
        {"patch map",
         {"x", "/m@p.map"},
         {"Using patch Map file \"@p.map\""},
         [] {
             // The bytes are taken as they are, without a mask to 7 bits: entry 0 is 255.
             for (int n = 0; n < 256; ++n) ASSERT_EQ(globals().PatchXlate[n], 255 - n) << n;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Settings last between calls of CommandLine, so without this a case would start with the
        // options of the one before.
        freshProgram();
        std::string expected = Banner + attempting(expand(c.args[0]));
        for (const auto& line : c.lines) expected += expand(line) + "\n";
        // An empty line closes the option lines, even when there are none.
        expected += "\n";
        EXPECT_EQ(commandLine(c.args), expected);
        c.check();
    }
}

TEST(TuneplayGetValue, NumberSyntax) {
    struct Case {
        const char* text;
        int32_t orig, expected;
    };
    // The second value is the default, returned when no number can be read. A minus applies to it
    // too: "-" with 10 gives -10. A leading 0 means octal, so "010" is 8 and "08" falls back to
    // the default, while "0abc" is a plain 0. Two minus signs cancel each other, and 65537 shows
    // that the result is wider than 16 bits.
    const Case cases[] = {
        {"", 10, 10},      {"abc", 7, 7},   {"42", 0, 42},   {"-42", 0, -42},     {"0", 10, 0},
        {"0abc", 10, 0},   {"08", 10, 10},  {"010", 10, 8},  {"-010", 10, -8},    {"0x1f", 10, 31},
        {"0XFF", 10, 255}, {"0xg", 10, 10}, {"-", 10, -10},  {"-0x", 3, -3},      {"7abc", 10, 7},
        {"  12", 0, 12},   {"--5", 1, 5},   {"0x-5", 0, -5}, {"65537", 0, 65537},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetValue(c.text, c.orig), c.expected) << '"' << c.text << '"';
    }
}

TEST(TuneplayCliRun, NoArgumentShowsTheUsageAndEndsWithZero) {
    auto r = skq::test::run("tuneplay", {});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, Banner + Usage);
}

TEST(TuneplayCliRun, RunsThatEndOnTheCommandLine) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string lines;  // after "Attempting ..."
        // An exit status keeps only the low 8 bits, so the program's code of -1 arrives here as
        // 255.
        int exit_code;
    };
    const std::vector<Case> cases = {
        {"-/ is an unknown option; later options are not read",
         {"song.mid", "-S3", "-/", "-V2"},
         "Status mode = 3\nUnknown option - \nBombing out! code = -1\n",
         255},
        {"unknown letters",
         {"song.mid", "-b"},
         "Unknown option - b\nBombing out! code = -1\n",
         255},
        {"an option letter outside A to V",
         {"song.mid", "/w9"},
         "Unknown option - w9\nBombing out! code = -1\n",
         255},
        {"a 15-byte channel map",
         {"song.mid", "-Cc15.map"},
         "Using Channel map file \"c15.map\"\nUnable to load the whole channel map file!\n",
         255},
        {"a channel map that does not exist",
         {"song.mid", "-Cnone.map"},
         "Using Channel map file \"none.map\"\nUnable to open the channel map file!\n",
         255},
        {"a 255-byte patch map",
         {"song.mid", "-Mp255.map"},
         "Using patch Map file \"p255.map\"\nUnable to load the whole patch map file!\n",
         255},
        {"a patch map that does not exist",
         {"song.mid", "-Mnone.map"},
         "Using patch Map file \"none.map\"\nUnable to open the patch map file!\n",
         255},
    };
    CaptureRig rig;
    rig.write("c15.map", channelMap({}, 15));
    // One byte short of the two tables of 128. The constructor with a count is needed, as a
    // literal of zero bytes would end at the first one.
    rig.write("p255.map", std::string(255, '\0'));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = rig.play(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_EQ(r.out, Banner + attempting(c.args[0]) + c.lines);
        // The options are read before a device is opened, so a run that ends on them must leave no
        // capture file. The rig is shared, so a file made in one case would also show in those
        // after it.
        EXPECT_FALSE(std::filesystem::exists(rig.capture())) << "the device was opened";
    }
}

// One note on each of the 16 channels; a channel map with bytes 9 and 15 FFh silences
// channels 10 and 16 at the device.
TEST(TuneplayCliRun, ChannelMapMutesChannelsAtTheDevice) {
    SmfBuilder smf;
    auto& t = smf.track().tempo(0, 500000);
    // The notes are sent at the same tick and differ only in the status byte, so the captured
    // calls tell which channels got through and in which order.
    for (int ch = 0; ch < 16; ++ch) t.event(0, {uint8_t(0x90 | ch), 60, 64});
    t.end(10);
    CaptureRig rig;
    rig.write("song.mid", smf.bytes());
    rig.write("c.map", channelMap({9, 15}, 17));

    // The list below must match call for call. -F keeps each message whole in one call, and -A-
    // keeps active sensing out of the list.
    auto r = rig.play({"song.mid", "-Cc.map", "-F", "-A-"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    std::vector<std::string> expected;
    for (int ch : {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13, 14}) {
        char buf[16];
        // Key 60 is 3c and velocity 64 is 40 in hexadecimal. Channel 8 gives "98 3c 40".
        std::snprintf(buf, sizeof buf, "%02x 3c 40", 0x90 | ch);
        expected.push_back(buf);
    }
    EXPECT_EQ(rig.calls(), expected);
}

// A driver with one MIDI device in this process.
void installOneDevice() {
    std::string error;
    auto config = config::parseConfig(
        "[[device]]\nclass = \"midi\"\nproduct = \"Exit test\"\ntimer_ticks = 50\n", "test.toml",
        error);
    // A failed ASSERT returns from this helper only, and its caller would go on without a driver.
    ASSERT_TRUE(config) << error;
    // The placement changes the configuration and so has to come before install, which is given
    // the result.
    config::placeFromEnvironment(*config, host::readEnvironment());
    driver::install(machine(), *config);
}

// Records every driver call (INT 10h) and hands it on to the driver.
std::vector<uint16_t> driverCalls;
// Call this after the device has been found and opened: calls made earlier aren't recorded, and
// the expected list then holds only what DoExit causes.
void watchDriverCalls() {
    // The driver's own entry has to be read before the probe takes its place, or the probe would
    // have nothing to hand the calls on to.
    const FarPtr driverEntry = machine().getVector(DriverInterrupt);
    const FarPtr probe =
        machine().bind(layout::ProgramCodeSegment, "probe", [driverEntry](CallFrame& f) {
            driverCalls.push_back(f.regs.bx);
            const FarPtr self = machine().getVector(DriverInterrupt);
            // The driver's entry goes back into the vector while the call is handed on. Otherwise
            // int86 would land in this probe again and never end. The probe is put back afterwards
            // so that the next call is recorded too.
            machine().setVector(DriverInterrupt, driverEntry);
            machine().int86(DriverInterrupt, f.regs);
            machine().setVector(DriverInterrupt, self);
            return uint32_t(0);
        });
    machine().setVector(DriverInterrupt, probe);
}

// What DoExit left behind, printed on standard error by the first shutdown hook.
void reportAtShutdown(size_t port_writes_before) {
    // Standard error is where the death tests look for their text. The count is captured by value
    // because the hook runs long after this function has returned.
    machine().addShutdownHook("report", [port_writes_before] {
        std::string calls;
        for (uint16_t bx : driverCalls) calls += " " + std::to_string(bx);
        std::fprintf(stderr, "driver calls:%s; port writes: %zu\n", calls.c_str(),
                     size_t(machine().portWrites() - port_writes_before));
    });
}

// Looks at the timer at every poll point.
struct TimerWatch : TimedSource {
    FarPtr biosVector;
    bool givenBack = false;
    // Naming the present moment as the next event makes the source due whenever the machine polls.
    std::optional<uint64_t> nextEventCounts() const override { return machine().now(); }
    void service(uint64_t) override {
        // Both halves count: the vector for the timer interrupt must be the BIOS one again, and
        // the divisor must be 65536, the full count of the BIOS rate. Each poll overwrites the
        // result, so the last one before the exit decides.
        givenBack = machine().getVector(8) == biosVector && machine().pit().divisor() == 65536;
    }
};

// The handle in hMIDI is valid here, but msv was never set by an open. DoExit must not take the
// handle alone as a sign that there is a device to close.
TEST(TuneplayExitDeathTest, BeforeADeviceIsOpenNothingIsClosedAndTheTimerIsUntouched) {
    EXPECT_EXIT(
        {
            resetMachine(test::virtualMachine());
            installOneDevice();
            globals().hMIDI = TALMOFindADevice(DEVCLASS_MIDI);  // found, but not opened
            watchDriverCalls();
            reportAtShutdown(machine().portWrites());
            DoExit(0);
        },
        ::testing::ExitedWithCode(0), "driver calls:; port writes: 0\n");
}

// The one driver call expected is the close, recorded as 4 in BX. The number of port writes is
// left out of the pattern. Status 3 would mean that the device didn't open, which keeps that
// failure apart from a wrong exit.
TEST(TuneplayExitDeathTest, AnOpenDeviceIsClosedAndBothTimersAreRemoved) {
    EXPECT_EXIT(
        {
            resetMachine(test::virtualMachine());
            installOneDevice();
            const FarPtr biosVector = machine().getVector(8);
            globals().hMIDI = TALMOFindADevice(DEVCLASS_MIDI);
            globals().msv = TALMOOpenADevice(globals().hMIDI, 0, AllocateBuffer(512));
            if (globals().msv.isNull()) std::_Exit(3);
            const FarPtr tick = machine().bind(layout::ProgramCodeSegment, "tick",
                                               [](CallFrame&) { return uint32_t(0); });
            TALMORegisterTimer(SystemTimerHandle, tick, TALMORateToDivisor(5));
            TALMORegisterTimer(SongTimerHandle, tick, TALMORateToDivisor(192));
            watchDriverCalls();
            reportAtShutdown(machine().portWrites());
            // The timer as the last poll point before the exit saw it: the machine's shutdown
            // would give a hooked timer back anyway, so the shutdown is too late to look.
            static TimerWatch watch;
            watch.biosVector = biosVector;
            machine().addTimedSource(&watch);
            machine().addShutdownHook("timer", [] {
                // This hook is added after the report, yet its line is expected first: the hooks
                // run in the reverse order of their adding. Swapping the two would break the
                // expected text.
                std::fprintf(stderr, "timer %s\n", watch.givenBack ? "given back" : "still hooked");
            });
            DoExit(-1);
        },
        ::testing::ExitedWithCode(255), "timer given back\ndriver calls: 4; ");
}

}  // namespace
