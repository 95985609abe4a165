// devrank's command line, number syntax, one-line listing and preference changes, run end to end
// against small driver configurations.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <future>
#include <string>
#include <vector>

#include "guest/devrank/devrank.h"
#include "support/run.h"

namespace {

using skq::test::RunResult;
using skq::test::TempDir;

// Expected outputs are compared from the first byte, so the leading newline and the closing blank
// line are part of the banner and a changed space fails the tests.
const std::string Banner =
    "\nTALMO SKQ Preference setting Program, 01.00\n"
    "Copyright (C) 2026 The SKQ audio kit developers. MIT licence, no warranty.\n\n";

// The help text is compared exactly, so its spelling is kept as the program prints it. It stands
// alone after H or ?, and ahead of the device listing when there are no arguments at all.
const std::string Usage =
    "To Use: DOS>DEVRANK [H|?] [L] [+] [+xx] [-] [-xxx] [Vxxx]\n\n"
    "Where:     [L]        lists all devices.\n"
    "           [+]        increments all preference levels by 1\n"
    "           [+xxx]     increments a specific devices's preference.\n"
    "           [-]        decrements all preference levels by 1\n"
    "           [-xxx]     decrements a specific devices's preference.\n"
    "           [Vxxx]     verbose listing of this devices's configuration.\n"
    "\n"
    "NOTE: The highest preference level is zero (0), so incrementing the\n"
    "      preference actually lowers the user preference, and visa versa.\n"
    "\n";

// Wave, MIDI and volume devices, one of another interface version, one of an unknown class,
// and a handle above 9.
const char* const Devices = R"(
[[device]]
class = "wave"
product = "Wave One"
preference = 0

[[device]]
class = "midi"
product = "Synth Two"
preference = 3

[[device]]
class = "volume"
product = "Mixer"

[[device]]
class = "wave"
version = 0x0200
product = "Future Wave"
preference = 4

[[device]]
class = "midi"
product = "Five"
preference = 2

[[device]]
class = 7
product = "Strange"

[[device]]
handle = 10
class = "midi"
product = "Ten"
preference = 1
)";

// These lines match the devices above by position: a device with no handle key takes its place in
// the list as its handle. Preferences print in decimal but handles in hexadecimal, so handle 10
// reads as a below.
const std::string Wave1 = "WAVE device Class (handle=1,pref=0) Wave One\n";
const std::string Midi2 = "MIDI device Class (handle=2,pref=3) Synth Two\n";
const std::string Vol3 = "VOLUME device Class (handle=3,no preferences) Mixer\n";
const std::string Midi5 = "MIDI device Class (handle=5,pref=2) Five\n";
// An unknown class gets this line instead of a product name. When a preference change also covers
// the device the line appears twice, once from the listing and once from the refused change.
const std::string Odd6 = "Invalid, or unknown device class! (handle=6)\n";
const std::string Midi10 = "MIDI device Class (handle=a,pref=1) Ten\n";
// Handle 4 is missing on purpose: its interface version 0x0200 keeps it out of the listing, while
// the devices after it keep their own handles.
const std::string Listing = Wave1 + Midi2 + Vol3 + Midi5 + Odd6 + Midi10;

// The line printed after a device's listing line when its level is written. It appears even if
// nothing moves, as in change(0, 0) for a level already at the lowest value.
std::string change(int from, int to) {
    return "    Old setting = " + std::to_string(from) + "  New setting = " + std::to_string(to) +
           "\n";
}

// One configuration and one preference state per fixture; each run sees what earlier runs of
// the same fixture wrote.
class DevrankRun {
  public:
    // The locks directory is created here, before the first run is pointed at it. The preferences
    // file is not created, so the first run starts from the levels in the configuration.
    explicit DevrankRun(const std::string& config) {
        config_ = dir_.write("driver.toml", config);
        std::filesystem::create_directories(dir_ / "locks");
    }
    // Each call starts a new process. Levels can pass from one call to the next only through the
    // files in dir_, which is what the persistence tests rely on.
    RunResult operator()(const std::vector<std::string>& args) const {
        skq::test::RunOptions options;
        options.env = {{"SKQ_DRIVER_CONFIG", config_.string()},
                       {"SKQ_STATE", (dir_ / "preferences").string()},
                       {"SKQ_LOCK_DIR", (dir_ / "locks").string()}};
        return skq::test::run("devrank", args, options);
    }

  private:
    // Declared before config_ because the constructor writes the configuration into this directory
    // and keeps the resulting path.
    TempDir dir_;
    std::filesystem::path config_;
};

struct CommandLineCase {
    const char* name;
    std::vector<std::string> args;
    // The table leaves the banner out and the loop puts it in front, so a case lists only what its
    // own arguments cause.
    std::string out;  // after the banner
    int exit_code = 0;
};

// Options are handled from left to right and print their messages first; the device listing
// follows once all are read. A number picks a handle, and 0 means every device, which is why
// +65536, whose low 16 bits are 0, acts like a bare +. With both + and - given, the two steps
// cancel: "-5" then "+" leaves handle 5 at 2, and the bare + still names handle 5 because its
// default is the number already set.
TEST(DevrankCommandLine, OptionsMessagesListingAndChanges) {
    const std::string IncAll = "Will increment all preferences\n\n";
    const std::vector<CommandLineCase> cases = {
        {"no arguments: usage, then every device", {}, Usage + Listing},
        {"help ends at once, after earlier options", {"+", "?", "-"}, IncAll + Usage},
        {"h", {"h"}, Usage},
        {"H after L lists nothing", {"L", "H"}, Usage},
        {"unknown options are reported and skipped",
         {"x", "Q9", ""},
         "Unknown option - x\nUnknown option - Q9\nUnknown option - \n" + Listing},
        {"bare + raises every wave and MIDI level",
         {"+"},
         IncAll + Wave1 + change(0, 1) + Midi2 + change(3, 4) + Vol3 + Midi5 + change(2, 3) + Odd6 +
             Odd6 + Midi10 + change(1, 2)},
        {"bare - lowers them, clamped at 0",
         {"-"},
         "Will Decrement all preferences\n\n" + Wave1 + change(0, 0) + Midi2 + change(3, 2) + Vol3 +
             Midi5 + change(2, 1) + Odd6 + Odd6 + Midi10 + change(1, 0)},
        {"+0 is every device",
         {"+0"},
         IncAll + Wave1 + change(0, 1) + Midi2 + change(3, 4) + Vol3 + Midi5 + change(2, 3) + Odd6 +
             Odd6 + Midi10 + change(1, 2)},
        {"+10 is decimal, listed as a",
         {"+10"},
         "Will increment 10's preference\n\n" + Midi10 + change(1, 2)},
        {"+0xA is hexadecimal",
         {"+0xA"},
         "Will increment 10's preference\n\n" + Midi10 + change(1, 2)},
        {"+012 is octal", {"+012"}, "Will increment 10's preference\n\n" + Midi10 + change(1, 2)},
        {"+08 is no number and keeps DevHan",
         {"-2", "+08"},
         "Will Decrement 2's preference\n\nWill increment 2's preference\n\n" + Midi2 +
             change(3, 3)},
        {"+65536 keeps the low 16 bits",
         {"+65536"},
         IncAll + Wave1 + change(0, 1) + Midi2 + change(3, 4) + Vol3 + Midi5 + change(2, 3) + Odd6 +
             Odd6 + Midi10 + change(1, 2)},
        {"-5 then + writes the level back unchanged",
         {"-5", "+"},
         "Will Decrement 5's preference\n\nWill increment 5's preference\n\n" + Midi5 +
             change(2, 2)},
        {"a volume device gets its line and no change",
         {"+3"},
         "Will increment 3's preference\n\n" + Vol3},
        {"an unknown class is reported again and not changed",
         {"-6"},
         "Will Decrement 6's preference\n\n" + Odd6 + Odd6},
        {"another interface version is neither listed nor changed",
         {"+4"},
         "Will increment 4's preference\n\n"},
        {"a handle nobody has lists nothing", {"+99"}, "Will increment 99's preference\n\n"},
        {"V alone keeps Verbose at -1", {"V"}, Listing},
        {"lower-case v and a number of nobody", {"v77"}, Listing},
    };
    // Each case gets a fixture of its own, so a case that writes levels cannot alter the starting
    // levels of the next one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DevrankRun devrank(Devices);
        RunResult r = devrank(c.args);
        EXPECT_EQ(r.out, Banner + c.out);
        EXPECT_EQ(r.exit_code, c.exit_code);
        // Even reports about unknown options or classes belong on standard output; standard error
        // must stay empty.
        EXPECT_EQ(r.err, "");
    }
}

TEST(DevrankGetValue, NumberSyntax) {
    using skq::devrank::GetValue;
    // orig is the default that comes back when the text holds no number. Cases that use 7 tell
    // "default returned" from "zero parsed": "0x" gives 7, while "0z" gives 0.
    struct Case {
        const char* text;
        int32_t orig;
        int32_t want;
    } cases[] = {
        {"", 7, 7},             // nothing: the default
        {"abc", 7, 7},          //
        {"-", 7, -7},           // the default, negated
        {"-", -1, 1},           //
        {"10", 0, 10},          //
        {"-10", 0, -10},        //
        {"12abc", 0, 12},       // stops at the first character that does not fit
        {"  42", 0, 42},        // leading white space
        {"+42", 0, 42},         // and a sign
        {"--3", 0, 3},          // the second "-" is the conversion's sign, then negated
        {"0", 7, 0},            // 0 followed by the end
        {"0z", 7, 0},           // 0 followed by anything but x or a digit
        {"-0", 7, 0},           //
        {"0x1F", 0, 31},        //
        {"0Xff", 0, 255},       //
        {"0x", 7, 7},           // no hex digit: the default
        {"0xg", 7, 7},          //
        {"-0x10", 0, -16},      //
        {"012", 0, 10},         // octal
        {"08", 7, 7},           // 8 is no octal digit: the default
        {"017", 0, 15},         //
        {"0179", 0, 15},        // stops at 9
        {"65536", 0, 65536},    // 32 bits are kept here; callers take the low 16
        {"4294967295", 0, -1},  // wraps to 32 bits
        {"0xFFFFFFFF", 0, -1},  //
        {"-2147483648", 0, INT32_MIN},
    };
    // The function is called directly here, without a process, so the full 32-bit result is
    // visible before a caller narrows it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(GetValue(c.text, c.orig), c.want);
    }
}

TEST(DevrankPreferences, ChangesPersistAcrossRuns) {
    DevrankRun devrank(Devices);
    ASSERT_EQ(devrank({"+", "+"}).exit_code, 0);  // a flag, not a count: one step
    // The unknown option x serves as a read-only look: with no arguments the usage text would come
    // first, and L would switch to the long form.
    RunResult r = devrank({"x"});
    // Each level is exactly one above its configured value, for example 3 to 4 for handle 2. The
    // volume device and the unknown class have no level, so their lines stay as they were.
    EXPECT_EQ(r.out, Banner + "Unknown option - x\n" +
                         "WAVE device Class (handle=1,pref=1) Wave One\n" +
                         "MIDI device Class (handle=2,pref=4) Synth Two\n" + Vol3 +
                         "MIDI device Class (handle=5,pref=3) Five\n" + Odd6 +
                         "MIDI device Class (handle=a,pref=2) Ten\n");
    // One step down brings every level back.
    ASSERT_EQ(devrank({"-"}).exit_code, 0);
    EXPECT_EQ(devrank({"x"}).out, Banner + "Unknown option - x\n" + Listing);
}

// Each run reads the levels, adds one and writes them back. If two runs could interleave between
// the read and the write, one step would vanish and the final levels would be too low.
TEST(DevrankPreferences, RunsAtTheSameTimeLoseNoChange) {
    DevrankRun devrank(Devices);
    std::vector<std::future<RunResult>> runs;
    for (int i = 0; i < 4; ++i)
        runs.push_back(std::async(std::launch::async, [&] { return devrank({"+"}); }));
    // get() waits for each process to end, so the check below reads the state only after all four
    // writes are done.
    for (auto& r : runs) EXPECT_EQ(r.get().exit_code, 0);
    // Four steps on each configured level: 0 to 4, 3 to 7, 2 to 6 and 1 to 5.
    EXPECT_EQ(devrank({"x"}).out, Banner + "Unknown option - x\n" +
                                      "WAVE device Class (handle=1,pref=4) Wave One\n" +
                                      "MIDI device Class (handle=2,pref=7) Synth Two\n" + Vol3 +
                                      "MIDI device Class (handle=5,pref=6) Five\n" + Odd6 +
                                      "MIDI device Class (handle=a,pref=5) Ten\n");
}

TEST(DevrankPreferences, LevelZeroLoweredStaysZeroAndIsWritten) {
    DevrankRun devrank(Devices);
    // The clamp must store 0 and not a hidden -1; otherwise the next +1 would show an old setting
    // of -1 or end at 0 instead of 1.
    EXPECT_EQ(devrank({"-1"}).out,
              Banner + "Will Decrement 1's preference\n\n" + Wave1 + change(0, 0));
    EXPECT_EQ(devrank({"+1"}).out,
              Banner + "Will increment 1's preference\n\n" + Wave1 + change(0, 1));
    EXPECT_EQ(devrank({"+1"}).out, Banner + "Will increment 1's preference\n\n" +
                                       "WAVE device Class (handle=1,pref=1) Wave One\n" +
                                       change(1, 2));
}

TEST(DevrankListing, ConfigFileDevicesInItsOrder) {
    // Explicit handles out of numeric order show that the listing follows the file and does not
    // sort. The handle 0x1c checks hexadecimal output, and the preference 0xFFFF must read back as
    // a signed 16-bit -1.
    DevrankRun devrank(R"(
[[device]]
handle = 7
class = "midi"
product = "Seventh"
preference = 5
[[device]]
handle = 3
class = "wave"
product = "Third"
[[device]]
handle = 0x1c
class = "volume"
product = "Twenty-eight"
[[device]]
handle = 2
class = "midi"
product = ""
preference = 0xFFFF
)");
    RunResult r = devrank({"x"});
    // An empty product name still leaves the blank after the closing bracket, so the last line
    // ends in a space.
    EXPECT_EQ(r.out, Banner + "Unknown option - x\n" +
                         "MIDI device Class (handle=7,pref=5) Seventh\n"
                         "WAVE device Class (handle=3,pref=0) Third\n"
                         "VOLUME device Class (handle=1c,no preferences) Twenty-eight\n"
                         "MIDI device Class (handle=2,pref=-1) \n");
    EXPECT_EQ(r.exit_code, 0);
}

TEST(DevrankListing, NoDevicesPrintsOnlyTheBanner) {
    // An empty configuration is a valid one: having no devices is no error, and the exit code
    // stays 0.
    DevrankRun devrank("");
    RunResult r = devrank({"L"});
    EXPECT_EQ(r.out, Banner);
    EXPECT_EQ(r.exit_code, 0);
    r = devrank({"+"});
    EXPECT_EQ(r.out, Banner + "Will increment all preferences\n\n");
}

TEST(DevrankListing, FailedQueryEndsWith255AfterEarlierDevices) {
    // The broken device sits between two good ones, which shows both that the device before it is
    // handled in full and that the one after it is never looked at.
    DevrankRun devrank(R"(
[[device]]
class = "wave"
product = "Fine"
[[device]]
class = "midi"
product = "Broken"
fail_query = true
[[device]]
class = "midi"
product = "Never reached"
)");
    RunResult r = devrank({"+"});
    EXPECT_EQ(r.out, Banner + "Will increment all preferences\n\n" +
                         "WAVE device Class (handle=1,pref=0) Fine\n" + change(0, 1) +
                         "Cannot query the installed SKQ devices!\n");
    EXPECT_EQ(r.exit_code, 255);
    // The first device's change was written before the failure.
    r = devrank({"x"});
    // Even a plain listing stops at the broken device with the same exit code, but the first
    // device now shows the level 1 written by the failed run.
    EXPECT_EQ(r.out, Banner + "Unknown option - x\n" +
                         "WAVE device Class (handle=1,pref=1) Fine\n" +
                         "Cannot query the installed SKQ devices!\n");
    EXPECT_EQ(r.exit_code, 255);
}

// The levels of one command reach the file in one replacement, so that a kill part way through
// leaves either the old levels or all the new ones.
TEST(DevrankChanges, OneCommandReplacesTheFileOnce) {
    TempDir dir;
    const auto config = dir.write("driver.toml", Devices);
    // Non-blocking, so that the read loop below ends when the queue is empty instead of waiting
    // for more events.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The watch must be in place before devrank starts, or its rename could go unseen.
    // IN_MOVED_FROM reports the old name of a renamed file, here the temporary one.
    ASSERT_GE(inotify_add_watch(watch, dir.path().c_str(), IN_MOVED_FROM), 0);
    skq::test::RunOptions options;
    options.env = {{"SKQ_DRIVER_CONFIG", config.string()},
                   {"SKQ_STATE", (dir / "preferences").string()}};
    const RunResult r = skq::test::run("devrank", {"+"}, options);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find(change(1, 2)), std::string::npos) << r.out;
    int replacements = 0;
    // read() fills the buffer with packed event records that are then accessed through a pointer,
    // so the buffer needs the alignment of inotify_event.
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = read(watch, buf, sizeof buf)) > 0;) {
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
            // A temporary renamed (each has a name of its own, so no two events merge).
            if (e->len > 0 && std::string(e->name).rfind("preferences.tmp.", 0) == 0)
                ++replacements;
            // Records vary in size: len counts the bytes of the name field, padding included, that
            // follow the fixed part.
            at += ssize_t(sizeof(inotify_event) + e->len);
        }
    }
    close(watch);
    // Four devices change level in this run, so writing the file once per device would count 4
    // here.
    EXPECT_EQ(replacements, 1);
    const std::string text = skq::test::readFile(dir / "preferences");
    // Each line holds the handle in decimal, the new level and the product name. Handle 10 goes
    // from 1 to 2 and reads "10 2 Ten", unlike the listing, which shows the handle as a.
    for (const char* line : {"1 1 Wave One\n", "2 4 Synth Two\n", "5 3 Five\n", "10 2 Ten\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << " in " << text;
}

}  // namespace
