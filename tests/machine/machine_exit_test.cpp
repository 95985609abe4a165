// Exit codes, shutdown hooks, fatal errors, signals and the SKQ_* settings.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "host/environment.h"
#include "machine/layout.h"
#include "machine/machine.h"
#include "support/virtual_machine.h"

namespace skq {
namespace {

using test::virtualMachine;

// Registers two hooks whose output shows the order they ran in. Only the second one's text lacks a
// newline, so running them last to first gives the single line "second first", while registration
// order would give "first", a line break and then "second ". The anchored patterns of the tests
// that use it also catch a hook that ran twice or not at all.
void addReportingHooks(Machine& m) {
    m.addShutdownHook("first", [] { std::fputs("first\n", stderr); });
    m.addShutdownHook("second", [] { std::fputs("second ", stderr); });
}

TEST(MachineExitDeathTest, CodesAndHooksInReverseOrder) {
    struct Case {
        int code;
        int status;
    };
    // A parent process sees only the low eight bits of an exit code: -1 arrives as 255, and 256 +
    // 7 = 263 arrives as 7.
    for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{-1, 255}, Case{256 + 7, 7}}) {
        SCOPED_TRACE(c.code);
        EXPECT_EXIT(
            {
                Machine& m = resetMachine(virtualMachine());
                addReportingHooks(m);
                m.exit(c.code);
            },
            testing::ExitedWithCode(c.status), "^second first\n$");
    }
}

// The first fatal prints its line and starts the hooks, last registered first. "failing" then
// calls fatal from inside the shutdown: its line is printed, "first" still runs, neither hook
// starts again, and the nested call's 9 becomes the exit code.
TEST(MachineExitDeathTest, FatalPrintsOneLineAndStillRunsEveryHookOnce) {
    EXPECT_EXIT(
        {
            Machine& m = resetMachine(virtualMachine());
            m.addShutdownHook("first", [] { std::fputs("first\n", stderr); });
            m.addShutdownHook("failing", [&m] { m.fatal("hook failed", 9); });
            m.fatal("cannot go on");
        },
        testing::ExitedWithCode(9), "^cannot go on\nhook failed\nfirst\n$");
}

// The text printed after raise proves that the signal does not end the process on the spot, as its
// default action would: the hooks run at the next poll point. The process then still dies of that
// same signal, so whoever waits for it sees the signal and not an exit code.
TEST(MachineExitDeathTest, TerminationSignalsEndThroughTheShutdown) {
    for (int sig : {SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM}) {
        SCOPED_TRACE(sig);
        EXPECT_EXIT(
            {
                Machine& m = resetMachine(virtualMachine());
                addReportingHooks(m);
                raise(sig);
                std::fputs("before the poll point ", stderr);
                m.poll();
                std::fputs("not reached\n", stderr);
            },
            testing::KilledBySignal(sig), "^before the poll point second first\n$");
    }
}

TEST(MachineExitDeathTest, SignalsDuringTheShutdownWaitForIt) {
    // Ctrl-\ ends like SIGTERM, and a signal that comes while the hooks run (a second one, or the
    // first during an ordinary exit) lets every hook after it run.
    for (int sig : {SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(sig);
        EXPECT_EXIT(
            {
                Machine& m = resetMachine(virtualMachine());
                m.addShutdownHook("last", [] { std::fputs("last\n", stderr); });
                m.addShutdownHook("signalled", [sig] {
                    // Raised twice, since the shutdown must outlast repeated signals: "again "
                    // appears only if both calls return, and "last", registered earlier, must
                    // still run after this hook.
                    raise(sig);
                    raise(sig);
                    std::fputs("again ", stderr);
                });
                raise(sig);
                m.poll();
            },
            testing::KilledBySignal(sig), "^again last\n$");
        // Here the shutdown began with an ordinary exit, so the signals raised by the hook must
        // not replace its result: the status stays exit code 3 and not death by the signal.
        EXPECT_EXIT(
            {
                Machine& m = resetMachine(virtualMachine());
                m.addShutdownHook("last", [] { std::fputs("last\n", stderr); });
                m.addShutdownHook("signalled", [sig] {
                    raise(sig);
                    raise(sig);
                });
                m.exit(3);
            },
            testing::ExitedWithCode(3), "^last\n$");
    }
}

TEST(MachineExitDeathTest, AHostExceptionInAGuestCallIsOneLineAndTheShutdown) {
    // Thrown by the routine itself, or by reading past the arguments pushed; through each way in.
    struct Case {
        const char* how;
        // A pattern for the one line expected on stderr; the hook's own line is appended to it in
        // the check below.
        const char* line;
    };
    const auto body = [](CallFrame& f) -> uint32_t {
        // Taken by the "interrupt" and "int86" cases, which push no argument words.
        if (f.wordsPushed() == 0) throw std::runtime_error("no room");
        // The "far" case pushes one word. This read takes it, and the next one goes past the
        // arguments and throws.
        f.word();
        return f.word();
    };
    for (const Case& c :
         {Case{"far", "^far call to thrower at [0-9A-F:]+ failed: .*past.*\n"},
          Case{"interrupt", "^interrupt call to thrower at .* failed: no room\n"},
          Case{"int86", "^software interrupt to thrower at .* failed: no room\n"}}) {
        SCOPED_TRACE(c.how);
        EXPECT_EXIT(
            {
                Machine& m = resetMachine(virtualMachine());
                m.addShutdownHook("hook", [] { std::fputs("hook ran\n", stderr); });
                const FarPtr at = m.bind(layout::ProgramCodeSegment, "thrower", body);
                const std::string how = c.how;
                if (how == "far") m.farCall(at, {Arg::word(uint16_t(1))});
                if (how == "interrupt") m.interruptCall(at);
                Regs regs;
                m.setVector(0x60, at);
                if (how == "int86") m.int86(0x60, regs);
                std::_Exit(0);
            },
            testing::ExitedWithCode(255), std::string(c.line) + "hook ran\n$");
    }
}

// runProgram turns the end of a run into a return value, so no child process is needed and the
// hooks can count in a local variable: 300 comes back as 300 & 0xFF = 44, and an exception in a
// guest call as 255.
TEST(MachineInProcess, ExitAndFatalEndTheRunNotTheProcess) {
    MachineConfig config = virtualMachine();
    int hooks = 0;
    resetMachine(config).addShutdownHook("count", [&hooks] { ++hooks; });
    EXPECT_EQ(runProgram([] { return 300; }), 300 & 0xFF);
    // A new machine starts without hooks, so the counter is registered again; the final count of 2
    // means one call for each run.
    resetMachine(config).addShutdownHook("count", [&hooks] { ++hooks; });
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(runProgram([]() -> int {
                  Machine& m = machine();
                  const FarPtr at = m.bind(layout::ProgramCodeSegment, "thrower",
                                           [](CallFrame&) -> uint32_t { throw std::bad_alloc(); });
                  m.farCall(at, {});
                  return 0;
              }),
              255);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("thrower"), std::string::npos);
    EXPECT_EQ(hooks, 2);
    // Replaces the machine so that no hook that refers to the local counter outlives this test.
    resetMachine(virtualMachine());
}

// The empty stderr shows that the old machine's hooks run neither when it is replaced nor when the
// new one exits.
TEST(MachineExitDeathTest, ResetMachineDropsTheOldHooks) {
    EXPECT_EXIT(
        {
            addReportingHooks(resetMachine(virtualMachine()));
            resetMachine(virtualMachine()).exit(0);
        },
        testing::ExitedWithCode(0), "^$");
}

// Environment variables belong to the whole process, so what one test sets would leak into the
// next. A setting that a test here newly sets has to join this list.
class MachineSettings : public testing::Test {
  protected:
    void TearDown() override {
        for (const char* v : {"SKQ_CLOCK", "SKQ_DOS_MEMORY", "SKQ_KEYS", "SKQ_SCREEN",
                              "SKQ_DRIVE_C", "SKQ_DRIVE_D", "SKQ_DOS_PATH"}) {
            unsetenv(v);
        }
    }
};

TEST_F(MachineSettings, ReadFromTheEnvironment) {
    // Clears what the test process inherited from its caller, as the first checks are about the
    // defaults.
    TearDown();
    MachineConfig d = host::machineConfigFromEnvironment();
    EXPECT_EQ(d.clock, ClockKind::Real);
    EXPECT_EQ(d.dos_memory_kib, 640u);
    EXPECT_FALSE(d.drive_c.empty());
    // The check for null is needed because a std::string cannot be built from a null pointer.
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    std::replace(path.begin(), path.end(), ':', ';');
    EXPECT_EQ(d.dos_path.value_or(""), path) << "the host PATH with ';'";

    setenv("SKQ_CLOCK", "virtual", 1);
    setenv("SKQ_DOS_MEMORY", "156", 1);
    setenv("SKQ_KEYS", "1:esc", 1);
    setenv("SKQ_SCREEN", "/tmp/s.txt", 1);
    setenv("SKQ_DRIVE_C", "/srv/c", 1);
    setenv("SKQ_DOS_PATH", "C:\\", 1);
    const MachineConfig c = host::machineConfigFromEnvironment();
    EXPECT_EQ(c.clock, ClockKind::Virtual);
    EXPECT_EQ(c.dos_memory_kib, 156u);
    ASSERT_EQ(c.keys.size(), 1u);
    EXPECT_EQ(c.screen_file, "/tmp/s.txt");
    EXPECT_EQ(c.drive_c, "/srv/c");
    EXPECT_EQ(c.dos_path, std::optional<std::string>("C:\\"));

    // Paths are made absolute as they are read, so that they mean the same in another folder.
    setenv("SKQ_DRIVE_C", "songs", 1);
    setenv("SKQ_DRIVE_D", "d/e", 1);
    setenv("SKQ_SCREEN", "screen.txt", 1);
    const MachineConfig r = host::machineConfigFromEnvironment();
    const auto here = std::filesystem::current_path();
    EXPECT_EQ(r.drive_c, here / "songs");
    EXPECT_EQ(r.drives.at('D'), here / "d/e");
    EXPECT_EQ(r.screen_file, (here / "screen.txt").string());
    EXPECT_FALSE(r.drives.count('E'));

    MachineConfig small = virtualMachine();
    small.dos_memory_kib = 156;  // 64 KiB above the first 92
    Machine& m = resetMachine(small);
    EXPECT_EQ(m.dos().firstSegment(), layout::DosArenaSegment);
    // A paragraph is 16 bytes, so 1 KiB is 64 of them: 156 - 92 = 64 KiB gives 64 * 64 = 4096
    // paragraphs.
    EXPECT_EQ(m.dos().paragraphs(), 64u * 64);
    // One paragraph too many is refused and must leave the arena untouched, since the next line
    // then takes all of it in one block.
    EXPECT_EQ(m.dos().allocate(64 * 64 + 1), std::nullopt);
    EXPECT_TRUE(m.dos().allocate(64 * 64));

    MachineConfig largest = virtualMachine();
    largest.dos_memory_kib = 640;  // all of 1700h up to A000h
    // 1700h paragraphs are the first 92 KiB and A000h is 640 KiB, so 8900h = 35072 paragraphs
    // remain, which is 548 KiB.
    EXPECT_EQ(resetMachine(largest).dos().paragraphs(), uint32_t(0xA000 - 0x1700));
}

namespace {
// work's result as the exit code of a child process.
int inChild(const std::function<int()>& work) {
    // Empties the stdio buffers before the fork, or the child would inherit pending output and
    // could print it a second time.
    std::fflush(nullptr);
    const pid_t pid = fork();
    // _exit skips the exit handlers and static destructors, which belong to the parent's test run.
    // Only the low eight bits of the result get through.
    if (pid == 0) _exit(work());
    int status = 0;
    waitpid(pid, &status, 0);
    // -1 stands for a child that did not exit normally; no exit code can equal it, as those are 0
    // to 255.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
}  // namespace

// The driver's files: each variable, else its XDG folder, else one home; relative values are
// made absolute. In a child, so that the process's own HOME and XDG variables are untouched.
TEST(DriverPlaces, EachFromItsVariableElseItsXdgFolderElseTheHome) {
    const auto here = std::filesystem::current_path();
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> set;
        std::string device_file, state_file, lock_dir;
    };
    // The lock folder has no place under the home: without its variable or XDG_RUNTIME_DIR it is a
    // folder in /tmp with the user's id in its name. The last case also sets XDG_CONFIG_HOME, to
    // show that SKQ_DRIVER_CONFIG wins over it.
    const Case cases[] = {
        {"the home alone",
         {{"HOME", "/h"}},
         "/h/.config/skq/driver.toml",
         "/h/.local/state/skq/preferences",
         "/tmp/skq-locks-" + std::to_string(getuid())},
        {"XDG folders",
         {{"HOME", "/h"},
          {"XDG_CONFIG_HOME", "/c"},
          {"XDG_STATE_HOME", "/s"},
          {"XDG_RUNTIME_DIR", "/r"}},
         "/c/skq/driver.toml",
         "/s/skq/preferences",
         "/r/skq/locks"},
        {"the variables, relative",
         {{"HOME", "/h"},
          {"XDG_CONFIG_HOME", "/c"},
          {"SKQ_DRIVER_CONFIG", "d.toml"},
          {"SKQ_STATE", "st/prefs"},
          {"SKQ_LOCK_DIR", "locks"}},
         (here / "d.toml").string(),
         (here / "st/prefs").string(),
         (here / "locks").string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int code = inChild([&] {
            // Inherited values go first, or a variable that a case leaves out would still decide
            // the result.
            for (const char* v : {"HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR",
                                  "SKQ_DRIVER_CONFIG", "SKQ_STATE", "SKQ_LOCK_DIR"})
                unsetenv(v);
            for (const auto& [name, value] : c.set) setenv(name, value, 1);
            const host::Environment e = host::readEnvironment();
            // Each mismatch has its own bit, so one exit code names them all: a differing state
            // file and lock folder give 2 | 4 = 6.
            return (e.device_file == c.device_file ? 0 : 1) |
                   (e.state_file == c.state_file ? 0 : 2) | (e.lock_dir == c.lock_dir ? 0 : 4);
        });
        EXPECT_EQ(code, 0) << "1: device file, 2: state file, 4: lock folder";
    }
}

// A variable set to an empty value is an error too, not a request for the default. For the memory
// size both ends are tried: 641 is just above the largest, and 92 leaves nothing above the first
// 92 KiB.
TEST_F(MachineSettings, BadValuesEndWithOneLineNamingThem) {
    const struct {
        const char* name;
        const char* value;
    } cases[] = {{"SKQ_CLOCK", "fast"},     {"SKQ_CLOCK", ""},         {"SKQ_DOS_MEMORY", "lots"},
                 {"SKQ_DOS_MEMORY", "-5"},  {"SKQ_DOS_MEMORY", "641"}, {"SKQ_DOS_MEMORY", "92"},
                 {"SKQ_DOS_MEMORY", "12k"}, {"SKQ_KEYS", "1:nokey"},   {"SKQ_KEYS", "esc"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        // The variable is set inside the child, so the test process keeps its own environment.
        EXPECT_EXIT(
            {
                setenv(c.name, c.value, 1);
                host::machineConfigFromEnvironment();
            },
            testing::ExitedWithCode(1),
            std::string("^") + c.name + "=\"" + c.value + "\": [^\n]+\n$");
    }
}

}  // namespace
}  // namespace skq
