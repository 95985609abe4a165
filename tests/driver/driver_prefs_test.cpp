// Preference levels written through the driver persist for the next program, and writers that
// run at the same time lose no change.
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <vector>

#include "support/driver_fixture.h"

namespace skq::driver::testing {

using namespace skq::config;
using namespace skq::devices;
namespace {

using Preferences = DriverTest;

// The levels are 3 for Synth and 2 for Wave, so a test can tell the two devices apart and can tell
// a stored level from a configured one. The product names matter too: the lines of the state file
// carry them, as in `1 7 Synth`.
const char* const Devices = R"(
[[device]]
class = "midi"
product = "Synth"
preference = 3
[[device]]
class = "wave"
product = "Wave"
preference = 2
)";

// Asks the driver to fill Buffer and reads the preference back as a signed 16-bit word, at offset
// 142 for handle 1 and at 128 for any other handle. A failed query is recorded but does not end
// the function, so the value returned then is whatever Buffer held.
int16_t level(uint16_t handle) {
    EXPECT_TRUE(DriverTest::query(handle, QC_GENERAL, DriverTest::Buffer.toDword()));
    return int16_t(machine().memory().read16(DriverTest::Buffer + (handle == 1 ? 142 : 128)));
}

TEST_F(Preferences, AWrittenLevelIsWhatTheNextProgramSees) {
    start(Devices);
    EXPECT_EQ(level(1), 3);
    EXPECT_EQ(level(2), 2);
    EXPECT_TRUE(query(1, QC_SET_MIDI_PREF, 5));
    // Zero is a stored level like any other: after the next start the wave device must read 0, not
    // fall back to its configured 2.
    EXPECT_TRUE(query(2, QC_SET_WAVE_PREF, 0));
    EXPECT_EQ(level(1), 5) << "this program sees its own write";

    start(Devices);
    EXPECT_EQ(level(1), 5);
    EXPECT_EQ(level(2), 0);
    EXPECT_TRUE(query(1, QC_SET_MIDI_PREF, uint32_t(-1)));
    start(Devices);
    EXPECT_EQ(level(1), 0) << "never below 0";

    // The level belongs to the handle and the product name together.
    start(R"(
[[device]]
class = "midi"
product = "Another Synth"
preference = 3
)");
    EXPECT_EQ(level(1), 3);
}

// Goes up, stays, and goes down again within one run: 3, 4, 4, 7, 6. If each write added its
// distance from the level at the start, the result would be 3 + 1 + 1 + 4 + 3 = 12; the last
// written level, 6, must win.
TEST_F(Preferences, InOneRunAWriteStoresTheWrittenLevel) {
    start(Devices);
    EXPECT_EQ(level(1), 3);
    EXPECT_TRUE(query(1, QC_SET_MIDI_PREF, 4));
    EXPECT_TRUE(query(1, QC_SET_MIDI_PREF, 4));
    EXPECT_TRUE(query(1, QC_SET_MIDI_PREF, 7));
    EXPECT_TRUE(query(1, QC_SET_MIDI_PREF, 6));
    start(Devices);
    EXPECT_EQ(level(1), 6);
}

// Each child writes the level it read plus one. Children that all read 3 all write 4, yet the end
// must be 3 + 8 = 11, so a write has to count as a change against what its program saw and be
// added to what the file holds by then.
TEST_F(Preferences, ConcurrentWritersEachRaisingByOneAddUp) {
    constexpr int Writers = 8;
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < Writers; ++i) {
        // fork copies the stdio buffers, and text still waiting in them could be printed by a
        // child as well.
        std::fflush(nullptr);
        pid_t pid = fork();
        // The child must close its own copy of the write end. A read on the empty pipe returns
        // only when no process holds that end any more, so one copy left open would keep every
        // child waiting.
        if (pid == 0) {
            ::close(gate[1]);
            start(Devices);
            int16_t old = level(1);  // most writers read before any of them writes
            char c;
            (void)!read(gate[0], &c, 1);  // wait until the gate opens
            // _exit skips the test framework's and the fixture's clean-up, which belongs to the
            // parent, and the exit code carries the result of the write back.
            _exit(query(1, QC_SET_MIDI_PREF, uint32_t(old + 1)) ? 0 : 1);
        }
        children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);  // opens the gate for all at once
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        // A child ended by a signal counts as failed too, not only one with a code other than 0.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    start(Devices);
    EXPECT_EQ(level(1), 3 + Writers);
    EXPECT_EQ(level(2), 2) << "the other device is untouched";
}

namespace fs = std::filesystem;

// Counts line ends, so a last line without one is not counted.
size_t lineCount(const std::string& text) {
    return size_t(std::count(text.begin(), text.end(), '\n'));
}

TEST_F(Preferences, StateFileLinesEndInLfOrCrLfAndABadLineIsNamedOnce) {
    const fs::path state = dir() / "state" / "preferences";
    struct Case {
        const char* name;
        std::string text;
        int16_t synth, wave;
        const char* said;  // in the one line on standard error; nullptr: nothing said
    };
    const Case cases[] = {
        {"LF", "# levels\n1 7 Synth\n2 1 Wave\n", 7, 1, nullptr},
        {"CR LF", "# levels\r\n1 7 Synth\r\n\r\n2 1 Wave\r\n", 7, 1, nullptr},
        {"no end of line", "1 7 Synth\n2 1 Wave", 7, 1, nullptr},
        {"blanks between the numbers", "1\t7 Synth\n2  1 Wave\n", 7, 1, nullptr},
        {"bad lines", "1 7 Synth\n1 x Synth\nnonsense\n2 -1 Wave\n70000 1 Wave\n", 7, 2,
         "line 2 (and 3 more) cannot be read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(state.parent_path());
        dir().write("state/preferences", c.text);
        start(Devices);
        ::testing::internal::CaptureStderr();
        // The capture begins after start, so the complaint has to come from these reads.
        EXPECT_EQ(level(1), c.synth);
        EXPECT_EQ(level(2), c.wave);
        // A further read of the same level must not repeat the complaint.
        EXPECT_EQ(level(1), c.synth);
        std::string err = ::testing::internal::GetCapturedStderr();
        if (!c.said) {
            EXPECT_EQ(err, "");
            continue;
        }
        EXPECT_EQ(lineCount(err), 1u) << err;
        EXPECT_NE(err.find(state.string()), std::string::npos) << err;
        EXPECT_NE(err.find(c.said), std::string::npos) << err;
    }
}

TEST_F(Preferences, AStateFileThatIsNoPlainFileOrTooLargeIsLeftAloneWithOneLine) {
    const fs::path fifo = dir() / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // 10 + 71680 + 1 = 71691 bytes, above the limit of 65536. The good first line would give level
    // 7 if the file were read in part, so the expected 3 shows that none of it is used.
    const fs::path large = dir().write("large", "1 7 Synth\n" + std::string(70 * 1024, '#') + "\n");
    struct Case {
        const char* name;
        fs::path file;
        bool write;    // a level is written too (never to a device)
        size_t lines;  // one for the reads (not for a FIFO: it reads as empty), one for the write
    };
    const Case cases[] = {
        {"larger than 64 KiB", large, true, 2},
        {"a FIFO", fifo, true, 1},
        {"a device that reads for ever", "/dev/zero", false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // In a child that would be stopped if it waited or took memory without end.
        int code = inChild([&] {
            // SIGALRM ends the child if it still waits after 20 seconds, for example on a FIFO
            // that nobody writes to.
            alarm(20);
#if !defined(__SANITIZE_ADDRESS__)
            // With 1 GiB of address space, reading /dev/zero without end soon fails to get memory.
            // AddressSanitizer reserves far more than that for itself, so the limit is left out
            // there.
            rlimit memory{1u << 30, 1u << 30};
            setrlimit(RLIMIT_AS, &memory);
#endif
            setenv("SKQ_STATE", c.file.c_str(), 1);
            start(Devices);
            ::testing::internal::CaptureStderr();
            // Read twice, so that a line said per read instead of once would make the count wrong.
            bool ok = level(1) == 3 && level(1) == 3;
            // The write must report failure to the program, not just leave the file alone.
            if (c.write) ok = ok && !query(1, QC_SET_MIDI_PREF, 5);
            std::string err = ::testing::internal::GetCapturedStderr();
            ok = ok && lineCount(err) == c.lines && err.find(c.file.string()) != std::string::npos;
            return ok ? 0 : 1;
        });
        EXPECT_EQ(code, 0) << "the configured level, and the lines that say why";
    }
    EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo) << "not replaced";
    EXPECT_EQ(fs::file_size(large), 10u + 70 * 1024 + 1) << "not replaced";
}

TEST_F(Preferences, TheFileIsReplacedThroughAFreshTemporaryWithItsOwnMode) {
    // A link planted where a predictable temporary would be, and a tight umask.
    const fs::path state = dir() / "state" / "preferences";
    const fs::path victim = dir() / "victim";
    fs::create_directories(state.parent_path());
    // The link leads to a file that does not exist. Opening this name for writing without care for
    // links would create `victim`, which the test looks for afterwards.
    fs::create_symlink(victim, state.string() + ".tmp." + std::to_string(getpid()));
    // This umask would cut 0644 down to 0600, so the mode expected below cannot come from file
    // creation alone. The umask belongs to the whole process and is put back right after the
    // write.
    mode_t saved = umask(077);
    start(Devices);
    EXPECT_TRUE(query(1, QC_SET_MIDI_PREF, 6));
    umask(saved);
    EXPECT_FALSE(fs::exists(victim)) << "nothing written through the link";
    EXPECT_EQ(fs::symlink_status(state).type(), fs::file_type::regular);
    EXPECT_EQ(fs::status(state).permissions() & fs::perms::mask, fs::perms(0644));
    size_t entries = 0;
    // The planted link still lies in the folder and is left out of the count.
    for (const auto& e : fs::directory_iterator(state.parent_path())) entries += !e.is_symlink();
    EXPECT_EQ(entries, 2u) << "the file and its lock, no temporary left";
    start(Devices);
    EXPECT_EQ(level(1), 6);
}

TEST_F(Preferences, ALinkedStateFileIsUpdatedWhereTheLinkLeads) {
    // SKQ_STATE names a relative link into another folder, as a dotfiles repository makes it.
    const fs::path state = dir() / "state" / "preferences";
    fs::create_directories(state.parent_path());
    fs::create_directories(dir() / "kept");
    dir().write("kept/preferences", "1 4 Synth\n");
    // The target is relative to the folder that holds the link, not to the working directory.
    fs::create_symlink("../kept/preferences", state);
    start(Devices);
    EXPECT_EQ(level(1), 4);
    EXPECT_TRUE(query(1, QC_SET_MIDI_PREF, 6));
    EXPECT_TRUE(fs::is_symlink(state)) << "the link stays";
    // The target itself must hold the new level, as handle, level and product name.
    EXPECT_NE(test::readFile(dir() / "kept" / "preferences").find("1 6 Synth\n"),
              std::string::npos);
    start(Devices);
    EXPECT_EQ(level(1), 6);
}

}  // namespace
}  // namespace skq::driver::testing
