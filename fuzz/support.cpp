/*
 * Gives the fuzz targets a private folder and environment, and runs the kit's programs inside the
 * fuzzer's own process. The first use of the folder also sets the environment variables and
 * silences standard output, so a target needs no set-up call of its own. A run writes the driver
 * configuration, resets the machine and only then enters the program. The machine is made anew for
 * each run, while the folder is shared by all runs of the process.
 */
#include "fuzz/support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "boot/boot.h"
#include "guest/devrank/devrank.h"
#include "guest/frame/frame.h"
#include "guest/tuneplay/tuneplay.h"
#include "host/environment.h"
#include "host/machine_host.h"
#include "machine/machine.h"

namespace skq::fuzz {

namespace fs = std::filesystem;

const fs::path& scratch() {
    static const fs::path dir = [] {
        std::string pattern = (fs::temp_directory_path() / "skq-fuzz-XXXXXX").string();
        // mkdtemp fills in the X's in place, so the path is taken from pattern only after this
        // call.
        if (!mkdtemp(pattern.data())) std::abort();
        fs::path d = pattern;
        fs::current_path(d);  // relative names in a configuration stay in here
        setenv("SKQ_STATE", (d / "preferences").c_str(), 1);
        setenv("SKQ_LOCK_DIR", (d / "locks").c_str(), 1);
        setenv("SKQ_OUTPUT", "none", 1);
        setenv("XDG_RUNTIME_DIR", d.c_str(), 1);
        // The programs' output is not looked at, only crashes, hangs and leaks are (SKQ_FUZZ_SHOW
        // keeps it, to see what an input does).
        if (!std::getenv("SKQ_FUZZ_SHOW")) {
            const int null = ::open("/dev/null", O_WRONLY);
            if (null >= 0) ::dup2(null, STDOUT_FILENO), ::close(null);
        }
        // Removed at exit; the name is kept apart, as this object is gone by then.
        static const char* const made = strdup(d.c_str());
        // An atexit handler cannot capture, hence the static name. It leaves the folder before
        // removing it, and the error code keeps a failure from throwing during exit.
        std::atexit([] {
            std::error_code ec;
            fs::current_path(fs::temp_directory_path(), ec);
            fs::remove_all(made, ec);
        });
        return d;
    }();
    return dir;
}

fs::path writeFile(const std::string& name, std::string_view bytes) {
    const fs::path p = scratch() / name;
    // The stream is a temporary, closed at the end of this statement, so the bytes are written out
    // before the path is handed back.
    std::ofstream(p, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), std::streamsize(bytes.size()));
    return p;
}

std::string captureDevice(const std::string& extra, const std::string& product) {
    return "[[device]]\nclass = \"midi\"\nproduct = \"" + product +
           "\"\ntimer_ticks = 0\n"
           "backend = \"capture\"\ncapture = \"" +
           (scratch() / "capture.log").string() + "\"\nsmf = \"" +
           (scratch() / "capture.mid").string() + "\"\n" + extra + "\n";
}

namespace {

int runProgram(const char* name, int (*body)(int, char**), const std::string& config,
               const std::vector<std::string>& args, const std::vector<ScriptedKey>& keys) {
    setenv("SKQ_DRIVER_CONFIG", writeFile("driver.toml", config).c_str(), 1);
    MachineConfig mc;
    mc.clock = ClockKind::Virtual;
    mc.use_terminal = false;
    mc.drive_c = scratch();
    mc.keys = keys;
    resetMachine(mc);
    std::vector<std::string> words{name};
    words.insert(words.end(), args.begin(), args.end());
    // These pointers lead into the strings of words, which must not grow or change after this
    // point. The closing null is not counted in argc.
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    return boot::RunInProcess(body, int(words.size()), argv.data());
}

}  // namespace

int runTuneplay(const std::string& config, const std::vector<std::string>& args, double key_at) {
    return runProgram("tuneplay", player::PlayerMain, config, args, {{key_at, {0x1B}}});
}

int runDevrank(const std::string& config, const std::vector<std::string>& args) {
    return runProgram("devrank", devrank::DevrankMain, config, args, {});
}

std::string oneTrackSong(std::string_view events) {
    auto be32 = [](uint32_t v) {
        return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    };
    // The length 6 is given because the literal holds NULs that would otherwise end it. It encodes
    // format 0, one track and 0x60 = 96 ticks per quarter note.
    std::string s = "MThd" + be32(6) + std::string("\0\0\0\1\0\x60", 6);
    s += "MTrk" + be32(uint32_t(events.size())) + std::string(events);
    return s;
}

}  // namespace skq::fuzz
