#include "host/environment.h"

#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "machine/layout.h"
#include "machine/machine.h"
#include "text/shown_text.h"

extern char** environ;

namespace skq {

namespace {

// The process's environment, the one place where it is read.
std::optional<std::string> hostVariable(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

// A variable that is set and not empty.
std::optional<std::string> setVariable(const char* name) {
    auto v = hostVariable(name);
    if (v && v->empty()) return std::nullopt;
    return v;
}

// One line naming the variable, its value and why it is refused; both texts with their control
// bytes escaped, as the reason may quote a part of the value.
[[noreturn]] void badSetting(const char* name, const std::string& value, const std::string& why) {
    std::fprintf(stderr, "%s=\"%s\": %s\n", name, shownText(value).c_str(),
                 shownText(why, std::string::npos).c_str());
    std::exit(1);
}

}  // namespace

namespace host {

std::filesystem::path kitDataFolder() {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    const fs::path dir = ec ? fs::current_path(ec) : exe.parent_path();
    const fs::path beside = dir / "data";
    if (fs::is_directory(beside, ec)) return beside;
    return (dir / ".." / "share" / "skq").lexically_normal();
}

}  // namespace host

namespace {

// A path of the environment, made absolute against the current folder: a later change of folder
// or a child process in another folder means the same file by it.
std::filesystem::path absolutePath(const std::string& path) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(path, ec);
    return ec ? std::filesystem::path(path) : p;
}

MachineConfig machineSettings() {
    MachineConfig c;
    if (auto v = hostVariable("SKQ_CLOCK")) {
        if (*v == "real") {
            c.clock = ClockKind::Real;
        } else if (*v == "virtual") {
            c.clock = ClockKind::Virtual;
        } else {
            badSetting("SKQ_CLOCK", *v, "must be real or virtual");
        }
    }
    if (auto v = hostVariable("SKQ_DOS_MEMORY")) {
        if (v->empty() || v->size() > 9 ||
            !std::all_of(v->begin(), v->end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
            badSetting("SKQ_DOS_MEMORY", *v, "not a number of KiB");
        }
        const uint32_t kib = uint32_t(std::stoul(*v));
        if (kib > layout::MaxDosMemoryKib) {
            badSetting("SKQ_DOS_MEMORY", *v,
                       "more than the " + std::to_string(layout::MaxDosMemoryKib) +
                           " KiB of conventional memory");
        }
        if (kib <= layout::BelowDosArenaKib) {
            badSetting("SKQ_DOS_MEMORY", *v,
                       "not more than the " + std::to_string(layout::BelowDosArenaKib) +
                           " KiB below the DOS memory arena");
        }
        c.dos_memory_kib = kib;
    }
    if (auto v = hostVariable("SKQ_RUN_AHEAD_MS")) {
        // Whole milliseconds, 0 (never ahead) to the most the machine allows.
        constexpr uint64_t max_ms = MaxRunAheadCounts * 1000 / PitInputHz;
        if (v->empty() || v->size() > 3 ||
            !std::all_of(v->begin(), v->end(), [](char ch) { return ch >= '0' && ch <= '9'; }) ||
            std::stoul(*v) > max_ms) {
            badSetting("SKQ_RUN_AHEAD_MS", *v,
                       "not a whole number of milliseconds from 0 to " + std::to_string(max_ms));
        }
        c.run_ahead_counts = uint64_t(std::stoul(*v)) * PitInputHz / 1000;
    }
    if (auto v = hostVariable("SKQ_SCREEN"); v && !v->empty()) c.screen_file = absolutePath(*v);
    if (auto v = hostVariable("SKQ_KEYS")) {
        std::string error;
        auto keys = parseKeyScript(*v, error);
        if (!keys) badSetting("SKQ_KEYS", *v, error);
        c.keys = std::move(*keys);
    }
    if (auto v = hostVariable("SKQ_DRIVE_C"); v && !v->empty()) {
        c.drive_c = absolutePath(*v);
    } else {
        c.drive_c = host::kitDataFolder();
    }
    for (char letter = 'D'; letter <= 'Z'; ++letter) {
        const std::string name = std::string("SKQ_DRIVE_") + letter;
        if (auto v = hostVariable(name.c_str()); v && !v->empty())
            c.drives[letter] = absolutePath(*v);
    }
    if (auto v = hostVariable("SKQ_DOS_PATH")) {
        c.dos_path = *v;
    } else if (auto path = hostVariable("PATH")) {
        std::replace(path->begin(), path->end(), ':', ';');
        c.dos_path = *path;
    }
    return c;
}

// The user's home folder: HOME, else the password entry's; "/" when there is neither.
std::filesystem::path homeFolder() {
    if (auto home = setVariable("HOME")) return absolutePath(*home);
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
        return pw->pw_dir;
    return "/";
}

// An XDG base folder: the variable when it is set, else the folder under the home.
std::filesystem::path baseFolder(const char* variable, const char* under_home) {
    if (auto v = setVariable(variable)) return absolutePath(*v);
    return homeFolder() / under_home;
}

// NAME=VALUE entries of the environment, the paths of the variables that name files made absolute.
std::vector<std::string> entries() {
    std::vector<std::string> all;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        const size_t eq = entry.find('=');
        const std::string name = entry.substr(0, eq);
        if (eq != std::string::npos && eq + 1 < entry.size() &&
            (name == "SKQ_SOUNDFONT" || name.starts_with("SKQ_DRIVE_")))
            entry = name + "=" + absolutePath(entry.substr(eq + 1)).string();
        all.push_back(std::move(entry));
    }
    return all;
}

}  // namespace

namespace host {

Environment readEnvironment() {
    Environment e;
    e.machine = machineSettings();
    e.term = hostVariable("TERM").value_or("");
    if (auto v = setVariable("SKQ_DRIVER_CONFIG")) {
        e.device_file = absolutePath(*v);
        e.device_file_named = true;
    } else {
        e.device_file = baseFolder("XDG_CONFIG_HOME", ".config") / "skq" / "driver.toml";
    }
    e.output = setVariable("SKQ_OUTPUT").value_or("");
    if (auto v = setVariable("SKQ_SOUNDFONT")) e.soundfont = absolutePath(*v);
    if (auto v = setVariable("SKQ_STATE"))
        e.state_file = absolutePath(*v);
    else
        e.state_file = baseFolder("XDG_STATE_HOME", ".local/state") / "skq" / "preferences";
    if (auto v = setVariable("SKQ_LOCK_DIR"))
        e.lock_dir = absolutePath(*v);
    else if (auto r = setVariable("XDG_RUNTIME_DIR"))
        e.lock_dir = absolutePath(*r) / "skq" / "locks";
    else
        e.lock_dir = "/tmp/skq-locks-" + std::to_string(::getuid());
    e.jack_server = setVariable("JACK_DEFAULT_SERVER").value_or("default");
    if (auto v = setVariable("SKQ_LIVE_LOG")) e.live_log = absolutePath(*v);
    e.pulse_sink = setVariable("PULSE_SINK").value_or("");
    e.temp_dir = absolutePath(setVariable("TMPDIR").value_or("/tmp"));
    e.entries = entries();
    return e;
}

MachineConfig machineConfigFromEnvironment() {
    return readEnvironment().machine;
}

}  // namespace host

}  // namespace skq
