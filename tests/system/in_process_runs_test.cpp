// A program run in process on a fresh machine starts afresh: whatever an earlier run in the same
// process set, the next run ends as the program does in a process of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "boot/boot.h"
#include "guest/devrank/devrank.h"
#include "guest/tuneplay/tuneplay.h"
#include "machine/machine.h"
#include "support/run.h"
#include "support/smf_builder.h"
#include "support/virtual_machine.h"

namespace skq::test {
namespace {

using Env = std::map<std::string, std::string>;

// Sets variables for one in-process run and puts the old values back after it.
class ScopedEnv {
  public:
    explicit ScopedEnv(const Env& env) {
        for (const auto& [k, v] : env) {
            const char* old = std::getenv(k.c_str());
            saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
            setenv(k.c_str(), v.c_str(), 1);
        }
    }
    ~ScopedEnv() {
        for (const auto& [k, v] : saved_) {
            if (v)
                setenv(k.c_str(), v->c_str(), 1);
            else
                unsetenv(k.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::map<std::string, std::optional<std::string>> saved_;
};

using Body = int (*)(int, char**);

// The program run in this process on a fresh virtual-clock machine configured for in-process
// runs, with the variables a run of the built program gets (see run()).
RunResult inProcess(const TempDir& dir, Body body, const char* name,
                    const std::vector<std::string>& args, Env env) {
    env["SKQ_OUTPUT"] = "none";
    env["XDG_CONFIG_HOME"] = (dir / "home/config").string();
    env["XDG_STATE_HOME"] = (dir / "home/state").string();
    env["XDG_RUNTIME_DIR"] = (dir / "home/run").string();
    std::filesystem::create_directories(dir / "home/run");
    const ScopedEnv scoped(env);

    MachineConfig config = virtualMachine();
    // A run that would wait for ever ends at ESC, long after the songs here have played.
    config.keys = {{60.0, {0x1B}}};
    resetMachine(config);
    std::vector<std::string> words{name};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    RunResult r;
    testing::internal::CaptureStdout();
    r.exit_code = boot::RunInProcess(body, int(words.size()), argv.data());
    r.out = testing::internal::GetCapturedStdout();
    resetMachine(virtualMachine());  // the driver goes: outputs finished, locks let go
    return r;
}

RunResult fresh(const std::string& program, const std::vector<std::string>& args, const Env& env) {
    RunOptions options;
    options.env = env;
    return run(program, args, options);
}

std::string captureConfig(const TempDir& dir, const std::string& extra = "") {
    return dir
        .write("driver.toml",
               "[[device]]\nclass = \"midi\"\nproduct = \"Capture\"\ntimer_ticks = 0\n"
               "backend = \"capture\"\ncapture = \"" +
                   (dir / "capture.log").string() + "\"\n" + extra)
        .string();
}

TEST(InProcessRuns, TuneplayStartsAfreshAfterAnyEarlierRun) {
    TempDir dir;
    SmfBuilder smf;
    smf.track()
        .tempo(0, 400000)
        .meta(0, 0x58, {4, 2, 24, 8})
        .event(0, {0xC0, 5})
        .event(0, {0x90, 0x3C, 0x40})
        .event(0, {0x99, 0x26, 0x40})
        .event(48, {0x80, 0x3C, 0})
        .event(0, {0x89, 0x26, 0})
        .end();
    smf.track().event(0, {0xC1, 20}).event(10, {0x91, 0x40, 0x50}).event(30, {0x41, 0}).end();
    const std::string song = dir.write("song.mid", smf.bytes()).string();
    SmfBuilder broken;
    broken.track().event(0, {0x90, 0x3C, 0x40}).event(0, {0xFF}).padTo(40, 0x81);
    const std::string bad = dir.write("broken.mid", broken.bytes()).string();
    const std::string channels =
        dir.write("channels.map", std::string(16, '\0').replace(1, 1, 1, '\xFF')).string();
    std::string patches(256, '\x07');
    const std::string patchMap = dir.write("patches.map", patches).string();
    const Env env = {{"SKQ_DRIVER_CONFIG", captureConfig(dir)},
                     {"SKQ_STATE", (dir / "state").string()},
                     {"SKQ_LOCK_DIR", (dir / "locks").string()}};

    const RunResult plain = fresh("tuneplay", {song}, env);
    ASSERT_EQ(plain.exit_code, 0) << plain.out;

    struct Case {
        const char* name;
        std::vector<std::string> first;  // the run before the plain one
    };
    const Case cases[] = {
        {"every setting changed",
         {song, "-V9", "-K-3", "R2", "T+50", "A-", "F", "L", "S5", "P0", "C" + channels,
          "M" + patchMap}},
        {"high end channels", {song, "H", "V1"}},
        {"a broken stream", {bad, "V9"}},
        {"receive only", {song, "I"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult first = inProcess(dir, player::PlayerMain, "tuneplay", c.first, env);
        EXPECT_NE(first.out, plain.out);
        const RunResult again = inProcess(dir, player::PlayerMain, "tuneplay", {song}, env);
        EXPECT_EQ(again.exit_code, plain.exit_code);
        EXPECT_EQ(again.out, plain.out);
    }
}

TEST(InProcessRuns, DevrankSavesAfterARunThatCouldNotSave) {
    TempDir dir;
    dir.write("plain", "");
    const std::string config = captureConfig(dir, "preference = 2\n");
    auto env = [&](const std::string& state) {
        return Env{{"SKQ_DRIVER_CONFIG", config},
                   {"SKQ_STATE", (dir / state).string()},
                   {"SKQ_LOCK_DIR", (dir / "locks").string()}};
    };
    // Each run that saves starts from a state of its own, at level 2.
    const RunResult saves = fresh("devrank", {"+"}, env("fresh-state"));
    ASSERT_EQ(saves.exit_code, 0) << saves.out;
    ASSERT_NE(saves.out.find("New setting = 3"), std::string::npos) << saves.out;

    // The state's folder is a plain file: nothing can be saved there.
    const RunResult unsaved =
        inProcess(dir, devrank::DevrankMain, "devrank", {"+", "V1", "L"}, env("plain/state"));
    EXPECT_EQ(unsaved.exit_code, 1);
    EXPECT_NE(unsaved.out.find(" could not be saved!\n"), std::string::npos) << unsaved.out;

    const RunResult again = inProcess(dir, devrank::DevrankMain, "devrank", {"+"}, env("state"));
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_EQ(again.out, saves.out);
}

}  // namespace
}  // namespace skq::test
