// A device held open by a running tuneplay is reported as opened by devrank in another process,
// and is closed neither by devrank nor for it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/run.h"

// Both tests start real programs from the build directory with posix_spawn and an environment
// rebuilt from environ, so that they can signal and reap the child themselves. The first keeps
// tuneplay waiting with a device open, polls devrank until it reports the device as opened, then
// ends tuneplay and expects the services table back. The second holds the preference lock itself,
// sends SIGTERM to a devrank waiting for it, and checks that no preference file appeared.
extern char** environ;

namespace {

using skq::test::run;
using skq::test::TempDir;

TEST(DevrankHeld, DeviceOpenInARunningTuneplayIsReportedAsOpened) {
    TempDir dir;
    auto config = dir.write("driver.toml", R"([[device]]
class = "midi"
vendor = "Bench Works"
product = "Sink"
memreq = 512
)");
    // tuneplay and devrank both get these three variables, so they see the same device and meet in
    // the same lock directory.
    std::map<std::string, std::string> env = {{"SKQ_DRIVER_CONFIG", config.string()},
                                              {"SKQ_LOCK_DIR", (dir / "locks").string()},
                                              {"SKQ_STATE", (dir / "prefs").string()}};

    // tuneplay in receive-only mode on the real clock: it opens the device and waits for ESC.
    std::vector<std::string> env_s;
    // Inherited SKQ_ and XDG_ settings are dropped so that the caller's shell cannot steer the
    // child, and so that the values added below occur once.
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        if (kv.rfind("SKQ_", 0) == 0 || kv.rfind("XDG_", 0) == 0) continue;
        env_s.push_back(kv);
    }
    for (auto& [k, v] : env) env_s.push_back(k + "=" + v);
    env_s.push_back("SKQ_CLOCK=real");
    env_s.push_back("SKQ_KEYS=3600:x");  // a key still to come keeps it waiting
    env_s.push_back("XDG_RUNTIME_DIR=" + (dir / "run").string());
    // envp points into the strings of env_s, so nothing may be added to env_s from here on; the
    // null pointer ends the list.
    std::vector<char*> envp;
    for (auto& s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string prog = (skq::test::buildDir() / "tuneplay").string();
    std::string song = (dir / "unused.mid").string(), only = "-I";
    std::vector<char*> argv{prog.data(), song.data(), only.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (dir / "tuneplay.out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);

    skq::test::RunOptions devrank;
    devrank.env = env;
    const std::string opened = "This MIDI device is opened, thus cannot be displayed.\n";
    std::string report;
    // posix_spawn returns before tuneplay has opened anything, so early rounds may still see the
    // device free. 200 rounds of 50 ms allow at least ten seconds.
    for (int i = 0; i < 200 && report.find(opened) == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        report = run("devrank", {"V1"}, devrank).out;
    }
    EXPECT_NE(report.find(opened), std::string::npos) << report;
    // A second look finds it still held: devrank closed nothing.
    EXPECT_NE(run("devrank", {"V1"}, devrank).out.find(opened), std::string::npos);

    // tuneplay is still running; SIGTERM ends it through the machine's shutdown.
    int status = 0;
    // With WNOHANG, 0 means the child is still running, so the reports above came from a live
    // holder and not from something left behind.
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0);
    kill(pid, SIGTERM);
    // This wait blocks until the process is gone, as the next devrank run must not meet a tuneplay
    // that is still ending.
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_NE(skq::test::readFile(dir / "tuneplay.out").find("Type [ESC] to exit the program"),
              std::string::npos);

    // Once tuneplay has gone the services table shows again.
    std::string after = run("devrank", {"V1"}, devrank).out;
    EXPECT_EQ(after.find(opened), std::string::npos);
    EXPECT_NE(after.find("    MIDI Services:\n"), std::string::npos) << after;
}

TEST(DevrankHeld, SigtermWhileWaitingForThePreferenceLockEndsWithoutWriting) {
    TempDir dir;
    auto config = dir.write("driver.toml", "[[device]]\nclass = \"midi\"\nproduct = \"Sink\"\n");
    const auto prefs = dir / "prefs";
    // The lock is a file of its own beside the preference file. Opening it creates only the .lock
    // file, so a prefs file found at the end can only come from devrank.
    const int held = ::open((prefs.string() + ".lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);  // another devrank is writing

    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        if (kv.rfind("SKQ_", 0) == 0 || kv.rfind("XDG_", 0) == 0) continue;
        env_s.push_back(kv);
    }
    // The two plain literals are wrapped in std::string because a braced list in a range-for needs
    // one element type throughout.
    for (const std::string& kv :
         {"SKQ_DRIVER_CONFIG=" + config.string(), "SKQ_STATE=" + prefs.string(),
          "SKQ_LOCK_DIR=" + (dir / "locks").string(), std::string("SKQ_CLOCK=virtual"),
          std::string("SKQ_OUTPUT=none"), "XDG_RUNTIME_DIR=" + (dir / "run").string()}) {
        env_s.push_back(kv);
    }
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string prog = (skq::test::buildDir() / "devrank").string(), raise = "+1";
    std::vector<char*> argv{prog.data(), raise.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);

    // Nothing visible from outside tells when devrank has reached the lock, so the test gives it
    // half a second. A signal sent earlier would end it without testing the wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    kill(pid, SIGTERM);
    int status = 0;
    bool ended = false;
    // Polls for up to two seconds instead of blocking, so a devrank that ignores the signal fails
    // the test and does not hang it.
    for (int i = 0; i < 100 && !ended; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ended = waitpid(pid, &status, WNOHANG) == pid;
    }
    EXPECT_TRUE(ended) << "SIGTERM did not end the wait for the lock";
    ::close(held);  // a devrank still waiting takes the lock now
    // A child already reaped in the loop must not be waited for again, and its status is already
    // filled in.
    if (!ended) waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_FALSE(std::filesystem::exists(prefs)) << "the preference was written after SIGTERM";
}

}  // namespace
