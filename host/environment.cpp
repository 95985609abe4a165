#include "host/environment.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "machine/layout.h"
#include "machine/machine.h"
#include "text/shown_text.h"

namespace skq {

namespace {

std::optional<std::string> hostVariable(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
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

}  // namespace

namespace host {

Environment readEnvironment() {
    Environment e;
    e.machine = machineSettings();
    e.term = hostVariable("TERM").value_or("");
    return e;
}

MachineConfig machineConfigFromEnvironment() {
    return readEnvironment().machine;
}

}  // namespace host

}  // namespace skq
