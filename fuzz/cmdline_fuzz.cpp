// The command lines and SKQ_* environments of the kit's four programs, run in process. The input
// is lines: the first may name the program (tuneplay, devrank, mkpatchlib, skq-render; else the
// first byte picks one and every line is an argument), a line SKQ_NAME=VALUE sets a variable, any
// other line is the next argument. Each run starts in an emptied scratch folder holding a song,
// maps, a patch library description, an FM bank and a song list, on a fresh machine on the
// virtual clock with a capture device, and ESC typed after the input's own keys so that nothing
// waits.
//
// skq-render runs only as far as its command line and song list are read and each song's
// output is chosen: the rendering itself spawns tuneplay children, which a fuzz target does not.
// The machine's own variables are checked as it checks them before it is made, since a bad one
// ends the process there; SKQ_CLOCK is always virtual. Names stay in the scratch folder: an input
// is refused when a word has "..", an environment value or a name a program reads has a "/" at
// its start, or a word has more than one "/".
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "boot/boot.h"
#include "fuzz/support.h"
#include "guest/devrank/devrank.h"
#include "guest/tuneplay/tuneplay.h"
#include "host/environment.h"
#include "host/machine_host.h"
#include "machine/keyboard.h"
#include "machine/layout.h"
#include "machine/machine.h"
#include "midi/smf_length.h"
#include "tools/mkpatchlib.h"
#include "tools/render/device_file.h"
#include "tools/render/options.h"
#include "tools/render/sound_check.h"

namespace fs = std::filesystem;
using namespace skq;
using namespace skq::fuzz;

namespace {

enum class Program { Tuneplay, Devrank, Mkpatchlib, Render };
constexpr const char* ProgramNames[] = {"tuneplay", "devrank", "mkpatchlib", "skq-render"};

// The scratch folder's files at the start of every run.
struct Fixture {
    std::string name, bytes;
};

const std::vector<Fixture>& fixtures() {
    static const std::vector<Fixture> files = [] {
        std::string notes = std::string("\0\xFF\x51\x03\x07\xA1\x20", 7);
        notes += std::string("\0\x90\x3C\x40\x60\x80\x3C\x00\0\xC0\x05\0\x99\x24\x40", 15);
        notes += std::string("\x30\x89\x24\x00\0\xFF\x2F\x00", 8);
        std::string chan(16, '\0'), patch(256, '\0');
        for (int i = 0; i < 16; ++i) chan[size_t(i)] = char(i == 3 ? 0xFF : 15 - i);
        for (int i = 0; i < 256; ++i) patch[size_t(i)] = char((i * 7) & 0x7F);
        std::ifstream bank(SKQ_FM_BANK, std::ios::binary);
        return std::vector<Fixture>{
            {"driver.toml", captureDevice() + captureDevice("preference = 1", "Second")},
            {"song.mid", oneTrackSong(notes)},
            {"chan.map", chan},
            {"patch.map", patch},
            {"desc.txt",
             "# two patches\nzstr names\npatch 0 hex 01 02 03\npatch 130 file data.bin\n"},
            {"data.bin", std::string("\x10\x20\x30\x40", 4)},
            {"bank.op2", std::string(std::istreambuf_iterator<char>(bank), {})},
            {"songs.txt", "song.mid\nsong.mid\r\nmissing.mid\n\nchan.map\n"},
        };
    }();
    return files;
}

// Empties the scratch folder and writes the fixtures again: what one run writes (a patch library,
// a preference state, a WAV) is not seen by the next.
void freshScratch() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(scratch(), ec)) fs::remove_all(e.path(), ec);
    for (const auto& f : fixtures()) writeFile(f.name, f.bytes);
}

// The variables every run starts from, and those the input may set on top.
void defaultEnvironment(const std::set<std::string>& setBefore) {
    for (const auto& name : setBefore) unsetenv(name.c_str());
    const fs::path& d = scratch();
    setenv("SKQ_STATE", (d / "preferences").c_str(), 1);
    setenv("SKQ_LOCK_DIR", (d / "locks").c_str(), 1);
    setenv("SKQ_OUTPUT", "none", 1);
    setenv("SKQ_DRIVER_CONFIG", (d / "driver.toml").c_str(), 1);
    setenv("SKQ_DRIVE_C", d.c_str(), 1);
    setenv("SKQ_CLOCK", "virtual", 1);
    setenv("XDG_CONFIG_HOME", d.c_str(), 1);
    setenv("XDG_STATE_HOME", d.c_str(), 1);
    for (const char* v :
         {"SKQ_SOUNDFONT", "SKQ_SCREEN", "SKQ_KEYS", "SKQ_DOS_MEMORY", "SKQ_DOS_PATH"})
        unsetenv(v);
}

// What the machine takes from the environment, as it takes it: nothing when a value would end
// the process as it is read.
std::optional<MachineConfig> machineConfig() {
    if (const char* v = std::getenv("SKQ_DOS_MEMORY")) {
        const std::string s = v;
        if (s.empty() || s.size() > 9 ||
            !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        const unsigned long kib = std::stoul(s);
        if (kib > layout::MaxDosMemoryKib || kib <= layout::BelowDosArenaKib) return std::nullopt;
    }
    double last = 0;
    if (const char* v = std::getenv("SKQ_KEYS")) {
        std::string error;
        const auto keys = parseKeyScript(v, error);
        if (!keys) return std::nullopt;
        for (const auto& k : *keys) last = std::max(last, k.time_s);
        if (last > 10) return std::nullopt;  // the run would wait that long in machine time
    }
    MachineConfig c = host::machineConfigFromEnvironment();
    c.use_terminal = false;
    c.clock = ClockKind::Virtual;
    // ESC after the input's keys, a second one for a pause it ended, a third for a rest skipped.
    for (int i = 1; i <= 3; ++i) c.keys.push_back({std::max(last, 1.0) + i, {0x1B}});
    return c;
}

struct Argv {
    std::vector<std::string> words;
    std::vector<char*> pointers;
    explicit Argv(const char* name, const std::vector<std::string>& args) : words{name} {
        words.insert(words.end(), args.begin(), args.end());
        for (auto& w : words) pointers.push_back(w.data());
        pointers.push_back(nullptr);
    }
    int argc() const { return int(words.size()); }
    char** argv() { return pointers.data(); }
};

int runDosProgram(Program p, const std::vector<std::string>& args) {
    const bool player = p == Program::Tuneplay;
    const boot::Command command = {ProgramNames[int(p)], "help\n",
                                   player ? &player::Tuneplay : &devrank::Devrank};
    Argv a(command.name, args);
    const auto code = player ? boot::TakeCommandOptionsInProcess(command, a.argc(), a.argv(),
                                                                 {"--length"}, {"--length"})
                             : boot::TakeCommandOptionsInProcess(command, a.argc(), a.argv());
    if (code) return *code;
    if (player && std::find(args.begin(), args.end(), "--length") != args.end()) {
        // As tuneplay's main: one song after --length, its playing time.
        if (args.size() != 2 || args[0] != "--length") return 2;
        return midi::songFileLength(args[1]).verdict == midi::SongVerdict::Refused ? 1 : 0;
    }
    const auto config = machineConfig();
    if (!config) return -1;
    resetMachine(*config);
    return boot::RunInProcess(player ? player::PlayerMain : devrank::DevrankMain, a.argc(),
                              a.argv());
}

int runMkpatchlib(const std::vector<std::string>& args) {
    if (!machineConfig()) return -1;
    Argv a("mkpatchlib", args);
    return MkpatchlibMain(a.argc(), a.argv());
}

// skq-render up to the rendering: its options, its list of songs, each song's output and
// whether it would be skipped or refused, and the device file it would give the driver.
int runRender(const std::vector<std::string>& args) {
    Argv a("skq-render", args);
    std::string error;
    const auto options = render::parseOptions(a.argc(), a.argv(), error);
    if (!options) return 2;
    if (options->help) return render::usageText().empty() ? 1 : 0;
    if (options->version) return 0;
    std::cin.clear();  // standard input is empty; a list read from it left it at its end
    const auto songs = render::selectSongs(*options, error);
    if (!songs) return 2;
    for (const auto& song : *songs) {
        render::soundIsWhole(render::outputPath(*options, song), options->format);
        midi::songFileLength(song);
    }
    return render::driverRefuses(render::deviceFile(*options)) ? 2 : 0;
}

bool startsWithProgramName(std::string_view line, Program& p) {
    for (int i = 0; i < 4; ++i)
        if (line == ProgramNames[i]) return p = Program(i), true;
    return false;
}

bool isAssignment(const std::string& line) {
    if (line.rfind("SKQ_", 0) != 0) return false;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) return false;
    return std::all_of(line.begin(), line.begin() + long(eq), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::set<std::string> setBefore;
    static const bool once = [] {
        std::freopen("/dev/null", "r", stdin);  // --from-list - reads an empty list
        return true;
    }();
    (void)once;
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> lines;
    for (size_t start = 0; start <= text.size();) {
        const size_t end = std::min(text.find('\n', start), text.size());
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    Program program = Program(data[0] % 4);
    if (startsWithProgramName(lines.front(), program)) lines.erase(lines.begin());
    if (lines.size() > 64) return -1;

    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> vars;
    for (const auto& line : lines) {
        if (line.find("..") != std::string::npos) return -1;
        if (std::count(line.begin(), line.end(), '/') > 1) return -1;
        if (isAssignment(line)) {
            const size_t eq = line.find('=');
            const std::string value = line.substr(eq + 1);
            // Nothing is written at the root, nor audio to the fuzzer's own standard output.
            const size_t colon = value.find(':');
            const std::string path = colon == std::string::npos ? value : value.substr(colon + 1);
            if (value.rfind("/", 0) == 0 || path.rfind("/", 0) == 0) return -1;
            if (line.rfind("SKQ_OUTPUT=", 0) == 0 && path == "-") return -1;
            vars.emplace_back(line.substr(0, eq), value);
        } else {
            args.push_back(line);
        }
    }
    // A name read or written as a host path does not start at the root. DOS options (tuneplay's
    // after the song, devrank's) may begin with their "/" switch character.
    for (size_t i = 0; i < args.size(); ++i) {
        const bool dosOption = program == Program::Devrank ||
                               (program == Program::Tuneplay && i > 0 && args[i - 1] != "--length");
        if (!dosOption && !args[i].empty() && args[i][0] == '/') return -1;
        if (args[i].find("=/") != std::string::npos) return -1;
    }

    freshScratch();
    defaultEnvironment(setBefore);
    setBefore.clear();
    for (const auto& [name, value] : vars) {
        if (name == "SKQ_CLOCK") continue;  // always virtual: a real clock waits
        setenv(name.c_str(), value.c_str(), 1);
        setBefore.insert(name);
    }
    int code = 0;
    switch (program) {
        case Program::Tuneplay:
        case Program::Devrank:
            code = runDosProgram(program, args);
            break;
        case Program::Mkpatchlib:
            code = runMkpatchlib(args);
            break;
        case Program::Render:
            code = runRender(args);
            break;
    }
    return code < 0 ? -1 : 0;
}
