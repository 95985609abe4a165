// Preference levels written through the driver persist for the next program, and writers that
// run at the same time lose no change.
#include <vector>

#include "driver_fixture.h"

namespace skq::driver::testing {
namespace {

using Preferences = DriverTest;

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

int16_t level(uint16_t handle) {
    EXPECT_TRUE(DriverTest::query(handle, QC_GENERAL, DriverTest::Buffer.toDword()));
    return int16_t(machine().memory().read16(DriverTest::Buffer + (handle == 1 ? 142 : 128)));
}

TEST_F(Preferences, AWrittenLevelIsWhatTheNextProgramSees) {
    start(Devices);
    EXPECT_EQ(level(1), 3);
    EXPECT_EQ(level(2), 2);
    EXPECT_TRUE(query(1, QC_SET_MIDI_PREF, 5));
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

TEST_F(Preferences, ConcurrentWritersEachRaisingByOneAddUp) {
    constexpr int Writers = 8;
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < Writers; ++i) {
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            ::close(gate[1]);
            start(Devices);
            int16_t old = level(1);  // most writers read before any of them writes
            char c;
            (void)!read(gate[0], &c, 1);  // wait until the gate opens
            _exit(query(1, QC_SET_MIDI_PREF, uint32_t(old + 1)) ? 0 : 1);
        }
        children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);  // opens the gate for all at once
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    start(Devices);
    EXPECT_EQ(level(1), 3 + Writers);
    EXPECT_EQ(level(2), 2) << "the other device is untouched";
}

}  // namespace
}  // namespace skq::driver::testing
