// The driver's outputs under hostile or careless conditions: a look at a device that keeps the
// outputs of an earlier run, the lock folder that another user could have prepared, and the
// notes still sounding when a program is ended by a signal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "driver/midi_service.h"
#include "driver/port_backend.h"
#include "driver/synth_backend.h"
#include "driver_fixture.h"
#include "support/run.h"

namespace skq::driver {
namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

const std::string SmallSoundFont = "/usr/share/sounds/sf2/TimGM6mb.sf2";
// Both outputs hold this text beforehand, so any truncation or write shows as a difference.
const std::string Earlier = "the output of an earlier run";

// A synth that writes a named WAV and a port that is a regular file: both outputs exist
// before the device is looked at.
struct LookedAtOutputs {
    // The folder must be declared first, because the initializers of the two files below write
    // into it.
    test::TempDir dir;
    fs::path wav = dir.write("synth.wav", Earlier);
    fs::path port = dir.write("port.bin", Earlier);

    std::string config() const {
        return "[[device]]\nclass = \"midi\"\nproduct = \"Synth\"\nbackend = \"synth\"\n"
               "soundfont = \"" +
               SmallSoundFont + "\"\noutput = \"wav:" + wav.string() +
               "\"\n"
               "[[device]]\nclass = \"midi\"\nproduct = \"Port\"\nbackend = \"port\"\n"
               "port = \"" +
               port.string() + "\"\n";
    }
};

// The report runs as a separate process with its configuration and lock folder inside the
// temporary one. Both files are compared after each report level, so the level that touched them
// is named.
TEST(DeviceLook, ADeviceReportLeavesTheOutputsOfAnEarlierRunAlone) {
    if (!fs::exists(SmallSoundFont)) GTEST_SKIP() << "needs timgm6mb-soundfont";
    LookedAtOutputs outputs;
    test::RunOptions options;
    options.env = {
        {"SKQ_DRIVER_CONFIG", outputs.dir.write("driver.toml", outputs.config()).string()},
        {"SKQ_OUTPUT", ""},  // the device's own output setting
        {"SKQ_LOCK_DIR", (outputs.dir / "locks").string()}};
    for (const char* verbose : {"V1", "V2"}) {
        test::RunResult r = test::run("devrank", {verbose}, options);
        EXPECT_EQ(r.exit_code, 0) << verbose << r.out << r.err;
        EXPECT_EQ(test::readFile(outputs.wav), Earlier) << verbose;
        EXPECT_EQ(test::readFile(outputs.port), Earlier) << verbose;
    }
}

// Opening must not touch the file; the first message must replace it. Each backend goes through
// both halves with one service, which also has to open again after a close.
TEST(DeviceLook, TheFirstUseStartsTheOutputAfresh) {
    if (!fs::exists(SmallSoundFont)) GTEST_SKIP() << "needs timgm6mb-soundfont";
    LookedAtOutputs outputs;
    struct Case {
        const char* name;
        DeviceConfig device;
        fs::path file;
        std::function<void(const std::string&)> check;
    };
    DeviceConfig synth, port;
    synth.backend = "synth";
    synth.options = {{"soundfont", SmallSoundFont}, {"output", "wav:" + outputs.wav.string()}};
    port.backend = "port";
    port.options = {{"port", outputs.port.string()}};
    const Case cases[] = {
        {"synth", synth, outputs.wav,
         [](const std::string& out) {
             EXPECT_EQ(out.substr(0, 4), "RIFF");
             // More than a plain 44-byte WAV header plus four bytes for each sample of a tenth of
             // a second. The note is held for a fifth of a second, so the bound leaves a wide
             // margin.
             EXPECT_GT(out.size(), 44u + SynthSampleRate / 10 * 4) << "the note was rendered";
         }},
        {"port", port, outputs.port,
         [](const std::string& out) { EXPECT_EQ(out, std::string("\x90\x3C\x64\x80\x3C\x40")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        auto backend = c.device.backend == "synth" ? makeSynthBackend(c.device, error)
                                                   : makePortBackend(c.device, error);
        ASSERT_TRUE(backend) << error;
        // The service takes over the backend, so everything after this goes through the service.
        MidiService service(std::move(backend), "");
        ASSERT_TRUE(service.open(error)) << error;
        service.close();
        EXPECT_EQ(test::readFile(c.file), Earlier) << "opened and closed without a message";

        ASSERT_TRUE(service.open(error)) << error;
        service.midiMessage(Bytes{0x90, 0x3C, 0x64}, 0);
        // Moves the service's time forward to the note off, so that the synth has a stretch of
        // sound to render between the two messages.
        service.timerTick(PitInputHz / 5);
        service.midiMessage(Bytes{0x80, 0x3C, 0x40}, PitInputHz / 5);
        service.close();
        c.check(test::readFile(c.file));
    }
}

using LockFolder = testing::DriverTest;

// The lock file name the tests below look for, device-0001-Synth.lock, contains this product name,
// so the two must change together.
const char* const OneMidiDevice = "[[device]]\nclass = \"midi\"\nproduct = \"Synth\"\n";

// Does not follow a link. The mask keeps the sticky and set-id bits as well, so a folder with
// 01777 would not compare equal to 0777.
fs::perms permsOf(const fs::path& p) {
    return fs::symlink_status(p).permissions() & fs::perms::mask;
}

// Counts newline characters, so a count of one also requires that the message ends its line.
size_t lineCount(const std::string& text) {
    return size_t(std::count(text.begin(), text.end(), '\n'));
}

TEST_F(LockFolder, WhatTheDriverMakesIsPrivateWhateverTheUmask) {
    // A umask of 0 takes nothing away, so the modes found afterwards are the ones the driver
    // itself asked for. It belongs to the whole process, so it is put back before the checks.
    mode_t saved = ::umask(0);
    start(OneMidiDevice);
    EXPECT_FALSE(open(1).isNull());
    EXPECT_TRUE(query(1, QC_SET_MIDI_PREF, 4)) << "makes the state folder";
    close(1);
    ::umask(saved);
    EXPECT_EQ(permsOf(dir() / "locks"), fs::perms(0700));
    EXPECT_EQ(permsOf(dir() / "locks" / "device-0001-Synth.lock"), fs::perms(0600));
    EXPECT_EQ(permsOf(dir() / "state"), fs::perms(0700));
    // The file may be readable by all because the folder around it, at 0700, lets no other
    // ordinary user reach it.
    EXPECT_EQ(permsOf(dir() / "state" / "preferences"), fs::perms(0644));
}

// Each case prepares the lock folder before the driver starts. The open must then fail with one
// line that names the folder and the reason, and must leave no lock file behind.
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
             // Any user id other than the test's own will do; giving a folder away like this needs
             // root, so the loop skips the case for other users.
             ASSERT_EQ(::chown(locks.c_str(), ::geteuid() + 4242, ::getegid()), 0);
         },
         "belongs to user"},
        {"group writable",
         [&] {
             fs::create_directory(locks);
             fs::permissions(locks, fs::perms(0770));
         },
         "can be written by others"},
        {"writable by all, sticky like /tmp",
         [&] {
             fs::create_directory(locks);
             // The sticky bit stops others from removing files they do not own, but they can still
             // create some, such as a lock file of a known name.
             fs::permissions(locks, fs::perms(01777));
         },
         "can be written by others"},
        {"a symbolic link to a folder of the user's",
         [&] {
             fs::create_directory(dir() / "elsewhere");
             // The target is a proper folder of the user's own, so the link alone must be the
             // reason for the refusal.
             fs::create_directory_symlink(dir() / "elsewhere", locks);
         },
         "symbolic link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name) == "another user's" && ::geteuid() != 0) continue;  // needs chown
        // remove_all deletes a link and not what it points to, so the target folder has to be
        // removed separately.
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
        EXPECT_FALSE(fs::exists(locks / "device-0001-Synth.lock")) << "nothing made in it";
    }
}

// The link points to a file that does not exist. A plain open that creates files would follow it
// and make the victim, so its absence afterwards shows that the link was not followed.
TEST_F(LockFolder, ALockFileThatIsASymbolicLinkIsNeverFollowed) {
    struct Case {
        const char* name;
        fs::path link;
        // Tries to get the lock by the operation that needs it, and tells whether that succeeded.
        std::function<bool()> take;
    };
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
        fs::create_symlink(victim, c.link);
        start(OneMidiDevice);
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(c.take());
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(lineCount(err), 1u) << err;
        EXPECT_NE(err.find(c.link.string()), std::string::npos) << err;
        EXPECT_FALSE(fs::exists(victim)) << "no file made where the link points";
        // Removed so that the next case meets no link but its own.
        fs::remove(c.link);
    }
}

}  // namespace
}  // namespace skq::driver
