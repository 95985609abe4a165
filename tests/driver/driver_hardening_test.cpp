// The driver's outputs under hostile or careless conditions: a look at a device that keeps the
// outputs of an earlier run, the lock folder that another user could have prepared, and the
// notes still sounding when a program is ended by a signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "devices/backends.h"
#include "devices/port/port_backend.h"
#include "devices/synth/synth_backend.h"
#include "driver/driver.h"
#include "driver/midi_service.h"
#include "support/capture_rig.h"
#include "support/driver_fixture.h"
#include "support/run.h"
#include "support/smf_builder.h"
#include "support/virtual_machine.h"

namespace skq::driver {

using namespace skq::config;
using namespace skq::devices;
using namespace skq::files;
namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

const std::string SmallSoundFont = "/usr/share/sounds/sf2/TimGM6mb.sf2";
const std::string Earlier = "the output of an earlier run";

// A synth and an FM synthesizer that write named WAVs and a port that is a regular file: the
// outputs exist before the device is looked at.
struct LookedAtOutputs {
    // This has to stay the first member: members are initialised in the order of their
    // declaration, and the ones below write into the folder.
    test::TempDir dir;
    fs::path wav = dir.write("synth.wav", Earlier);
    fs::path fmWav = dir.write("fm.wav", Earlier);
    fs::path port = dir.write("port.bin", Earlier);

    std::string config() const {
        return "[[device]]\nclass = \"midi\"\nproduct = \"Synth\"\nbackend = \"synth\"\n"
               "soundfont = \"" +
               SmallSoundFont + "\"\noutput = \"wav:" + wav.string() +
               "\"\n"
               "[[device]]\nclass = \"midi\"\nproduct = \"FM\"\nbackend = \"fm\"\n"
               "output = \"wav:" +
               fmWav.string() +
               "\"\n"
               "[[device]]\nclass = \"midi\"\nproduct = \"Port\"\nbackend = \"port\"\n"
               "port = \"" +
               port.string() + "\"\n";
    }
};

TEST(DeviceLook, ADeviceReportLeavesTheOutputsOfAnEarlierRunAlone) {
    if (!fs::exists(SmallSoundFont)) GTEST_SKIP() << "needs timgm6mb-soundfont";
    LookedAtOutputs outputs;
    test::RunOptions options;
    // The program runs as a process of its own and gets its configuration through the environment.
    // The lock folder is put into the temporary folder too, so the run does not meet the locks of
    // other programs.
    options.env = {
        {"SKQ_DRIVER_CONFIG", outputs.dir.write("driver.toml", outputs.config()).string()},
        {"SKQ_OUTPUT", ""},  // the device's own output setting
        {"SKQ_LOCK_DIR", (outputs.dir / "locks").string()}};
    for (const char* verbose : {"V1", "V2"}) {
        test::RunResult r = test::run("devrank", {verbose}, options);
        EXPECT_EQ(r.exit_code, 0) << verbose << r.out << r.err;
        EXPECT_EQ(test::readFile(outputs.wav), Earlier) << verbose;
        EXPECT_EQ(test::readFile(outputs.fmWav), Earlier) << verbose;
        EXPECT_EQ(test::readFile(outputs.port), Earlier) << verbose;
    }
}

TEST(DeviceLook, TheFirstUseStartsTheOutputAfresh) {
    if (!fs::exists(SmallSoundFont)) GTEST_SKIP() << "needs timgm6mb-soundfont";
    LookedAtOutputs outputs;
    struct Case {
        const char* name;
        BackendSettings settings;
        fs::path file;
        std::function<void(const std::string&)> check;
    };
    SynthSettings synthSettings;
    synthSettings.soundfont = SmallSoundFont;
    synthSettings.render.output = {OutputMode::File, outputs.wav.string()};
    FmSettings fmSettings;
    fmSettings.render.output = {OutputMode::File, outputs.fmWav.string()};
    const BackendSettings synth = synthSettings;
    const BackendSettings fm = fmSettings;
    const BackendSettings port = PortSettings{outputs.port.string()};
    const DeviceClock clock;  // the virtual clock
    const Case cases[] = {
        {"synth", synth, outputs.wav,
         [](const std::string& out) {
             EXPECT_EQ(out.substr(0, 4), "RIFF");
             // A plain WAV header takes 44 bytes. At four bytes to a sample frame, the rest stands
             // for a tenth of a second, half of the 0.2 s played below.
             EXPECT_GT(out.size(), 44u + SynthSampleRate / 10 * 4) << "the note was rendered";
         }},
        {"fm", fm, outputs.fmWav,
         [](const std::string& out) {
             EXPECT_EQ(out.substr(0, 4), "RIFF");
             EXPECT_GT(out.size(), 44u + OutputSampleRate / 10 * 4) << "the time was rendered";
         }},
        {"port", port, outputs.port,
         [](const std::string& out) { EXPECT_EQ(out, std::string("\x90\x3C\x64\x80\x3C\x40")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        auto backend = makeBackend(clock, c.settings, error);
        ASSERT_TRUE(backend) << error;
        // The service takes over the backend and is opened twice, so the second round also shows
        // that both work again after a close.
        MidiService service(std::move(backend), "");
        ASSERT_TRUE(service.open(error)) << error;
        service.close();
        EXPECT_EQ(test::readFile(c.file), Earlier) << "opened and closed without a message";

        ASSERT_TRUE(service.open(error)) << error;
        service.midiMessage(Bytes{0x90, 0x3C, 0x64}, 0);
        // The tick moves the time to 0.2 s while the note is on, before the note-off with the same
        // count arrives. The WAV cases need this stretch of time; the port case expects just the
        // six bytes of the two messages.
        service.timerTick(PitInputHz / 5);
        service.midiMessage(Bytes{0x80, 0x3C, 0x40}, PitInputHz / 5);
        service.close();
        c.check(test::readFile(c.file));
    }
}

using LockFolder = testing::DriverTest;

const char* const OneMidiDevice = "[[device]]\nclass = \"midi\"\nproduct = \"Synth\"\n";

// symlink_status looks at the path itself, so a link cannot pass with the permissions of its
// target. The mask keeps the set-id and sticky bits along with the usual nine.
fs::perms permsOf(const fs::path& p) {
    return fs::symlink_status(p).permissions() & fs::perms::mask;
}

size_t lineCount(const std::string& text) {
    return size_t(std::count(text.begin(), text.end(), '\n'));
}

TEST_F(LockFolder, WhatTheDriverMakesIsPrivateWhateverTheUmask) {
    // With a umask of 0 the modes checked below are exactly those the driver asked for; a usual
    // umask could hide one that is too wide.
    mode_t saved = ::umask(0);
    start(OneMidiDevice);
    EXPECT_FALSE(open(1).isNull());
    EXPECT_TRUE(query(1, QC_SET_MIDI_PREF, 4)) << "makes the state folder";
    close(1);
    ::umask(saved);
    EXPECT_EQ(permsOf(dir() / "locks"), fs::perms(0700));
    EXPECT_EQ(permsOf(dir() / "locks" / "device-0001-Synth.lock"), fs::perms(0600));
    EXPECT_EQ(permsOf(dir() / "state"), fs::perms(0700));
    EXPECT_EQ(permsOf(dir() / "state" / "preferences"), fs::perms(0644));
}

TEST_F(LockFolder, AFolderThatAnotherUserCouldUseIsRefusedWithOneLine) {
    const fs::path locks = dir() / "locks";
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* why;
    };
    const Case cases[] = {
        {"another user's",
         [&] {
             fs::create_directory(locks);
             ASSERT_EQ(::chown(locks.c_str(), ::geteuid() + 4242, ::getegid()), 0);
         },
         "belongs to user"},
        {"group writable",
         [&] {
             fs::create_directory(locks);
             // The mode is set in a second step because the umask can take the write bit from a
             // new folder.
             fs::permissions(locks, fs::perms(0770));
         },
         "can be written by others"},
        {"writable by all, sticky like /tmp",
         [&] {
             // The sticky bit stops others from deleting files they do not own, but not from
             // creating new ones, so this folder is refused like the one before.
             fs::create_directory(locks);
             fs::permissions(locks, fs::perms(01777));
         },
         "can be written by others"},
        {"a symbolic link to a folder of the user's",
         [&] {
             fs::create_directory(dir() / "elsewhere");
             fs::create_directory_symlink(dir() / "elsewhere", locks);
         },
         "symbolic link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name) == "another user's" && ::geteuid() != 0) continue;  // needs chown
        // remove_all deletes a link without following it, so the folder behind the link is removed
        // separately.
        fs::remove_all(locks);
        fs::remove_all(dir() / "elsewhere");
        c.make();
        start(OneMidiDevice);
        ::testing::internal::CaptureStderr();
        EXPECT_TRUE(open(1).isNull());
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(lineCount(err), 1u) << err;
        EXPECT_NE(err.find(locks.string()), std::string::npos) << err;
        EXPECT_NE(err.find(c.why), std::string::npos) << err;
        // In the last case this path leads through the link, so it also shows that nothing was
        // made in the folder behind it.
        EXPECT_FALSE(fs::exists(locks / "device-0001-Synth.lock")) << "nothing made in it";
    }
}

TEST_F(LockFolder, ALockFileThatIsASymbolicLinkIsNeverFollowed) {
    struct Case {
        const char* name;
        fs::path link;
        std::function<bool()> take;
    };
    // Each take returns true when the lock was obtained: an open that gives a table, or a
    // preference that could be saved.
    const Case cases[] = {
        {"a device's open lock", dir() / "locks" / "device-0001-Synth.lock",
         [] { return !open(1).isNull(); }},
        {"the preference file's lock", dir() / "state" / "preferences.lock",
         [] { return bool(query(1, QC_SET_MIDI_PREF, 4)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path victim = dir() / "victim";
        fs::create_directories(c.link.parent_path());
        // The target does not exist, so creating the lock file through the link would make it, and
        // the check of victim below would notice.
        fs::create_symlink(victim, c.link);
        start(OneMidiDevice);
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(c.take());
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(lineCount(err), 1u) << err;
        EXPECT_NE(err.find(c.link.string()), std::string::npos) << err;
        EXPECT_FALSE(fs::exists(victim)) << "no file made where the link points";
        // This deletes the link and not its target, so the device lock is free again for the next
        // case.
        fs::remove(c.link);
    }
}

using ShutdownDeathTest = testing::DriverTest;

// The bytes of each call in a capture log ("90 3c 40").
std::vector<std::string> loggedCalls(const fs::path& log) {
    std::vector<std::string> calls;
    std::string text = test::readFile(log), line;
    // A line counts once its newline is there, so one cut off halfway is left out. For a line
    // without a tab, npos + 1 is 0 and the whole line is taken.
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
        line = text.substr(at, nl - at);
        calls.push_back(line.substr(line.find('\t') + 1));
    }
    return calls;
}

// Through the open device's msMIDImsg entry (device index 0).
void sendCall(const Bytes& bytes) {
    machine().memory().writeBytes(testing::DriverTest::Buffer, bytes);
    machine().farCall(FarPtr(0xC800, 0x14),
                      {Arg::far(testing::DriverTest::Buffer), Arg::word(uint16_t(bytes.size()))});
}

TEST_F(ShutdownDeathTest, NotesStillSoundingAreTurnedOffWhenTheProgramIsEnded) {
    const fs::path log = dir() / "capture.log";
    // Keys go down and up in every way a stream can say it; a pedal stays held on channel 3.
    const std::vector<Bytes> played = {{0xC0, 0x13},       {0x90, 0x3C, 0x40}, {0x40, 0x40},
                                       {0x91, 0x3C, 0x40}, {0x90, 0x40, 0x00}, {0xB2, 0x40, 0x7F},
                                       {0x92, 0x45, 0x40}, {0x82, 0x45, 0x00}, {0x93, 0x30, 0x40},
                                       {0xB3, 0x7B, 0x00}, {0x94, 0x30},       {0xF8, 0x50}};
    // What played leaves on: 40 40 reuses the status 90 and starts key 40, which 90 40 00 ends,
    // since velocity 0 means off. b3 7b turns off all notes of its channel. The last two calls
    // make one note-on: after 94 30 comes the real-time byte f8, which does not disturb it, and 50
    // is its velocity. Key 3c on two channels, the pedal and key 30 remain, with one message for
    // each.
    const std::vector<std::string> turnedOff = {"80 3c 40", "81 3c 40", "b2 40 00", "84 30 40"};
    // The same four are released here, one of them by a note-on with velocity 0, which has to
    // count as a release too.
    const std::vector<Bytes> endedCleanly = {
        {0x80, 0x3C, 0x00}, {0x91, 0x3C, 0x00}, {0xB2, 0x40, 0x00}, {0x84, 0x30, 0x00}};
    struct Ending {
        const char* name;
        int signal;  // 0: an exit with code 3
        bool clean;  // every note was turned off before
    };
    const Ending endings[] = {
        {"SIGTERM", SIGTERM, false},
        {"SIGHUP", SIGHUP, false},
        {"an exit with the device open", 0, false},
        {"SIGTERM after a clean end", SIGTERM, true},
    };
    for (const Ending& e : endings) {
        SCOPED_TRACE(e.name);
        // EXPECT_EXIT runs this in a child process, so the machine and the driver end with it, and
        // the parent judges by the log left on disk.
        auto play = [&] {
            start("[[device]]\nclass = \"midi\"\nbackend = \"capture\"\ncapture = \"" +
                  log.string() + "\"\n");
            // No ending expects code 100, so a failed open cannot pass for a proper end.
            if (open(1).isNull()) std::_Exit(100);
            for (const Bytes& b : played) sendCall(b);
            if (e.clean)
                for (const Bytes& b : endedCleanly) sendCall(b);
            if (e.signal == 0) machine().exit(3);
            raise(e.signal);
            // If raise returns, the process has to end here; should play return, EXPECT_EXIT would
            // fail.
            machine().poll();
        };
        if (e.signal == 0)
            EXPECT_EXIT(play(), ::testing::ExitedWithCode(3), "");
        else
            EXPECT_EXIT(play(), ::testing::KilledBySignal(e.signal), "");
        std::vector<std::string> calls = loggedCalls(log);
        size_t sent = played.size() + (e.clean ? endedCleanly.size() : 0);
        // The iterator arithmetic below needs at least this many entries, as going past the end
        // would be undefined. The first use in each run starts the log afresh, so counting from
        // its beginning is right.
        ASSERT_GE(calls.size(), sent);
        std::vector<std::string> added(calls.begin() + ptrdiff_t(sent), calls.end());
        // After a clean end nothing may be added, so what was already released is not turned off
        // twice.
        EXPECT_EQ(added, e.clean ? std::vector<std::string>{} : turnedOff);
    }
}

TEST(Shutdown, ASongEndedBySigtermMidNoteLeavesNoNoteSounding) {
    test::CaptureRig rig;
    test::SmfBuilder smf;  // one note held for 20 s
    // At 96 ticks to a quarter note, 96 * 40 ticks are 40 quarter notes of 500000 microseconds,
    // which make the 20 s.
    smf.track()
        .tempo(0, 500000)
        .event(0, {0xC0, 19})
        .event(0, {0x90, 0x3C, 0x64})
        .event(96 * 40, {0x80, 0x3C, 0x40})
        .end();
    rig.write("song.mid", smf.bytes());
    // On the real clock, ended once the note is in the capture log.
    const std::string script =
        "\"$1\" song.mid >play.txt 2>&1 & p=$!; n=0; "
        "until grep -q '90 3c 64' capture.log 2>/dev/null || [ $n -ge 1000 ]; do "
        "sleep 0.01; n=$((n+1)); done; kill -TERM $p; wait $p; echo $?";
    test::RunOptions options;
    options.cwd = rig.dir().path();
    options.env = {{"SKQ_DRIVER_CONFIG", (rig.dir() / "driver.toml").string()},
                   {"SKQ_CLOCK", "real"}};
    // The script looks for the note up to 1000 times with 0.01 s between, so for a little over 10
    // s, and then sends the signal. The limit here must stay above that wait.
    options.timeout_s = 30;
    test::RunResult r = test::run(
        "/bin/sh", {"-c", script, "sh", (test::buildDir() / "tuneplay").string()}, options);
    // A shell reports a process ended by a signal as 128 plus the signal's number, and SIGTERM is
    // 15.
    EXPECT_EQ(r.out, "143\n") << "ended by SIGTERM: " << r.err;
    std::vector<std::string> calls = rig.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "80 3c 40") << "the held note is let go at the shutdown";
    // The song's own note-off has the same bytes but is due at 20 s, after the signal, so the
    // single one in the log comes from the shutdown.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "80 3c 40"), 1);
}

// A writer killed while it replaced a file (the preference file, the capture's MIDI file) leaves
// its temporary: the next writer of that file removes it, but not the temporary of a writer that
// still runs, nor one of another host.
TEST(Temporaries, AKilledWritersTemporaryIsRemovedByTheNextWriter) {
    // The array is zeroed and one byte is held back because gethostname need not end a shortened
    // name with a zero.
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    // The child ends at once and waitpid collects it, so its number no longer stands for a
    // process. Without the wait it would stay as a zombie and still count as existing.
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    waitpid(gone, nullptr, 0);
    struct Writer {
        const char* name;
        const char* target;  // in the run's folder
        const char* program;
        std::vector<std::string> args;
    };
    const Writer writers[] = {
        {"devrank +", "prefs", "devrank", {"+"}},
        {"tuneplay on a capture device", "capture.mid", "tuneplay", {"song.mid"}},
    };
    for (const Writer& w : writers) {
        SCOPED_TRACE(w.name);
        test::CaptureRig rig("smf = \"capture.mid\"");
        test::SmfBuilder smf;
        smf.track().event(0, {0x90, 0x3C, 0x40}).event(96, {0x80, 0x3C, 0x40}).end();
        rig.write("song.mid", smf.bytes());
        // A temporary is named after its target, then the host, the process number and a suffix,
        // as in prefs.tmp.HOST.1234.a1b2c3. Host and number let the next writer tell whether the
        // maker still runs.
        const std::string stem = std::string(w.target) + ".tmp.";
        const fs::path stale = rig.write(stem + host + "." + std::to_string(gone) + ".a1b2c3", "");
        const fs::path running =
            rig.write(stem + host + "." + std::to_string(getpid()) + ".a1b2c3", "");
        // This has the number of the ended process under another host's name. A process number
        // says nothing about a process on another host, so the file has to stay.
        const fs::path elsewhere =
            rig.write(stem + "elsewhere." + std::to_string(gone) + ".a1b2c3", "");
        test::RunOptions options;
        options.cwd = rig.dir().path();
        // Both programs get the same settings: SKQ_STATE names the file that devrank + replaces,
        // and the rig's configuration names the MIDI file that tuneplay writes.
        options.env = {{"SKQ_DRIVER_CONFIG", (rig.dir() / "driver.toml").string()},
                       {"SKQ_STATE", (rig.dir() / "prefs").string()}};
        const test::RunResult r = test::run(w.program, w.args, options);
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        // Without the target the writer would not have come as far as replacing it, and the checks
        // on the temporaries would prove little.
        EXPECT_TRUE(fs::exists(rig.dir() / w.target));
        EXPECT_FALSE(fs::exists(stale)) << "a killed writer's temporary";
        EXPECT_TRUE(fs::exists(running)) << "the temporary of a writer that runs";
        EXPECT_TRUE(fs::exists(elsewhere)) << "the temporary of a writer on another host";
    }
}

}  // namespace
}  // namespace skq::driver
