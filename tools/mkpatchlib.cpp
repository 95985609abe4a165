// mkpatchlib: writes a patch library file from a plain text description, from an .op2 FM
// instrument bank or from a General MIDI SoundFont, then reads it back the way the library's loader
// does and refuses to leave behind a file that the loader rejects.
#include "tools/mkpatchlib.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "boot/boot.h"
#include "devices/fm/fm_patch.h"
#include "devices/fm/op2_bank.h"
#include "devices/wavetable/soundfont.h"
#include "files/replace_file.h"
#include "guest/talmo/talmo.h"
#include "host/environment.h"
#include "host/machine_host.h"
#include "machine/machine.h"
#include "records/patchlib_format.h"
#include "text/shown_text.h"

namespace fs = std::filesystem;

namespace skq {
namespace {

constexpr const char* Help =
    "usage: mkpatchlib DESCRIPTION OUTPUT\n"
    "       mkpatchlib --bank OP2FILE OUTPUT\n"
    "       mkpatchlib --soundfont SF2FILE OUTPUT\n"
    "       mkpatchlib --help | -h | --version\n"
    "Each form takes --pad BYTES: that many zero bytes (up to 2147418112) after the last patch\n"
    "record, to make the patch data long enough to stay on disk. The options may stand anywhere\n"
    "and take their value as the next argument or after \"=\" (--pad=BYTES).\n"
    "\n"
    "With --bank, OUTPUT holds the FM instruments of the .op2 bank OP2FILE (\"#OPL_II#\", 128\n"
    "melodic then 47 percussion instruments, then their names), each as one 32-byte FM patch\n"
    "record: melodic program n at patch n, the percussion sound of key k at patch 128 + k.\n"
    "A ZSTR chunk lists the names, a line each: the patch number, a blank, the name; names\n"
    "that would push the \"krop\" chunk past the file's first 4096 bytes are left out.\n"
    "\n"
    "With --soundfont, OUTPUT holds the General MIDI SoundFont SF2FILE split into patches, each\n"
    "a SoundFont of its own with the instruments and samples it plays: melodic program n at\n"
    "patch n (the preset of bank 0, program n), the percussion sound of key k at patch 128 + k\n"
    "(the zones of each drum kit, a preset of bank 128, that sound key k). A program or key\n"
    "the SoundFont has nothing for gets an empty index entry. SF2FILE may be 268435456 bytes;\n"
    "a SoundFont it cannot read (cut short, a wrong chunk, a size that lies) is refused.\n"
    "\n"
    "Otherwise OUTPUT is written from the text file DESCRIPTION, one statement a line:\n"
    "  # ...                 a comment; blank lines are skipped too\n"
    "  zstr TEXT             a ZSTR chunk holding TEXT (the rest of the line) and a zero byte\n"
    "  patch N file PATH     patch N holds the bytes of the file PATH (relative to the folder\n"
    "                        of DESCRIPTION unless absolute)\n"
    "  patch N hex BYTES     patch N holds BYTES, two hex digits each, spaces allowed between\n"
    "                        them; no bytes make a patch of length 0\n"
    "N is 0 to 255: 0 to 127 the melodic programs, 128 + key the percussion sounds. A patch\n"
    "number not described gets an empty index entry. The ZSTR chunks must leave the \"krop\"\n"
    "chunk's identifier and length within the file's first 4096 bytes. Patch data shorter than\n"
    "65535 bytes is held in memory by the loader, longer data is read from disk. No input\n"
    "file (DESCRIPTION, a patch's PATH, OP2FILE) may be longer than 1048576 bytes.\n"
    "OUTPUT is read back as the loader reads it before it takes the old file's place; a file\n"
    "it would refuse is not kept. OUTPUT is a plain file or nothing yet; a link is followed,\n"
    "and a device, a FIFO or a folder is refused.\n"
    "\n"
    "--help (or -h alone) prints this text and --version the kit's release; both end with 0.\n"
    "Exit status 1: a fault (one line on standard error names it; OUTPUT is left as it was).\n"
    "Exit status 2: wrong arguments, an unknown argument beginning with \"--\" among them (one\n"
    "line on standard error says what is wrong).\n"
    "See mkpatchlib(1).\n";

const boot::Command Mkpatchlib = {"mkpatchlib", Help, nullptr};

// A fault the run ends on is kept in fault, said once at the end of the run: these give what a
// step that fails returns.
std::nullopt_t fail(std::string& fault, std::string line) {
    fault = std::move(line);
    return std::nullopt;
}
bool failed(std::string& fault, std::string line) {
    fault = std::move(line);
    return false;
}

// The new library, in a temporary beside the output until it has read back right: a failure
// removes the temporary and leaves what was at the output as it was.
files::FileReplacement replacement;

// The largest input file taken: a description, a patch or a bank. A device such as /dev/zero
// would be read for ever.
constexpr size_t MaxInputBytes = 1 << 20;

// The bytes of a file; nothing when it cannot be read, with why (the system's reason, a folder, or
// longer than limit).
std::optional<std::vector<uint8_t>> readHostFile(const fs::path& path, std::string& why,
                                                 size_t limit = MaxInputBytes) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
        why = "it is a folder";
        return std::nullopt;
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!f) {
        why = std::strerror(errno);
        return std::nullopt;
    }
    std::vector<uint8_t> bytes;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) {
        bytes.insert(bytes.end(), buf, buf + n);
        if (bytes.size() > limit) {
            why = "it is longer than " + std::to_string(limit) + " bytes";
            return std::nullopt;
        }
    }
    if (std::ferror(f.get())) {
        why = std::strerror(errno);
        return std::nullopt;
    }
    return bytes;
}

// An empty why adds nothing, so the message ends after the path; otherwise it goes on as in ": it
// is a folder".
std::string because(const std::string& why) {
    return why.empty() ? "" : ": " + why;
}

// Blanks are dropped before the digits are paired, so "9 03 C" gives the bytes 90 3C, while "0 1
// 2" has an odd count and is refused. Empty text gives an empty vector, not nullopt: that is a
// patch of length 0, which differs from no patch.
std::optional<std::vector<uint8_t>> parseHex(const std::string& text) {
    std::vector<uint8_t> out;
    std::string digits;
    for (char c : text) {
        if (c == ' ' || c == '\t') continue;
        // The cast matters: isxdigit is undefined for a negative char, which a byte above 0x7F can
        // be.
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        digits += c;
    }
    if (digits.size() % 2 != 0) return std::nullopt;
    for (size_t i = 0; i < digits.size(); i += 2)
        out.push_back(uint8_t(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// Three characters at most, all digits, so stoi cannot overflow and a sign is refused. "007" is
// patch 7; "256" has the right form but fails the range test.
std::optional<int> parsePatchNumber(const std::string& word) {
    if (word.empty() || word.size() > 3) return std::nullopt;
    for (char c : word)
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    const int n = std::stoi(word);
    if (n >= patchlib::PatchCount) return std::nullopt;
    return n;
}

// The next word of line from pos on, and pos moved past it and the blanks after it.
std::string nextWord(const std::string& line, size_t& pos) {
    const size_t start = line.find_first_not_of(" \t", pos);
    if (start == std::string::npos) {
        pos = line.size();
        return {};
    }
    // find_first_of gives npos when the word runs to the end of the line; min turns that into
    // line.size(), so pos stays a valid argument for substr. In "patch 5 hex 90 3C" pos moves to
    // 6, 8 and 12, and what is left from there is "90 3C".
    const size_t end = std::min(line.find_first_of(" \t", start), line.size());
    pos = std::min(line.find_first_not_of(" \t", end), line.size());
    return line.substr(start, end - start);
}

std::optional<patchlib::Library> parseDescription(const fs::path& desc, std::string& fault) {
    std::string why;
    const auto text = readHostFile(desc, why);
    if (!text) return fail(fault, "cannot read the description " + desc.string() + because(why));
    std::istringstream in(std::string(text->begin(), text->end()));
    patchlib::Library lib;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::string where = desc.string() + ":" + std::to_string(number) + ": ";
        size_t pos = 0;
        const std::string keyword = nextWord(line, pos);
        if (keyword.empty() || keyword[0] == '#') continue;
        if (keyword == "zstr") {
            // The text is the rest of the line after one blank, kept as written.
            const size_t after = line.find("zstr") + 4;
            lib.texts.push_back(after < line.size() ? line.substr(after + 1) : "");
            continue;
        }
        if (keyword != "patch") return fail(fault, where + "unknown statement \"" + keyword + "\"");
        const std::string numberWord = nextWord(line, pos);
        const auto p = parsePatchNumber(numberWord);
        if (!p) return fail(fault, where + "patch number \"" + numberWord + "\" is not 0 to 255");
        if (lib.patches[*p])
            return fail(fault, where + "patch " + std::to_string(*p) + " is described twice");
        const std::string kind = nextWord(line, pos);
        const std::string rest = line.substr(pos);
        if (kind == "hex") {
            auto bytes = parseHex(rest);
            if (!bytes) return fail(fault, where + "the bytes are not pairs of hex digits");
            lib.patches[*p] = std::move(*bytes);
        } else if (kind == "file") {
            if (rest.empty()) return fail(fault, where + "no file named");
            const fs::path path =
                fs::path(rest).is_absolute() ? fs::path(rest) : desc.parent_path() / rest;
            auto bytes = readHostFile(path, why);
            if (!bytes) return fail(fault, where + "cannot read " + path.string() + because(why));
            lib.patches[*p] = std::move(*bytes);
        } else {
            return fail(fault,
                        where + "\"patch N\" must be followed by \"file PATH\" or \"hex BYTES\"");
        }
    }
    return lib;
}

// The library of an .op2 bank: one FM patch record per instrument, the names in a ZSTR chunk.
std::optional<patchlib::Library> bankLibrary(const fs::path& bank_path, std::string& fault) {
    std::string why;
    const auto bytes = readHostFile(bank_path, why);
    if (!bytes) return fail(fault, "cannot read the bank " + bank_path.string() + because(why));
    const fm::BankRead read = fm::readOp2(*bytes);
    if (!read.whole())
        return fail(fault, bank_path.string() + " is not an .op2 bank: " + read.error);
    patchlib::Library lib;
    std::string names = bank_path.filename().string() +
                        ": FM instruments, a line each: the patch number, a blank, the name";
    // The krop chunk's identifier and length must stay within the first 4096 bytes.
    const size_t room =
        patchlib::HeadBytes - patchlib::FirstChunkOffset - 2 * patchlib::ChunkHeaderBytes - 1;
    for (int i = 0; i < fm::Op2InstrumentCount; ++i) {
        const int p = fm::op2LibraryIndex(i);
        const auto record = fm::encodePatch(read.bank.patches[i]);
        lib.patches[p] = std::vector<uint8_t>(record.begin(), record.end());
        const std::string line = "\n" + std::to_string(p) + " " + read.bank.names[i];
        if (names.size() + line.size() <= room) names += line;
    }
    lib.texts.push_back(names);
    return lib;
}

// The largest SoundFont taken: General MIDI sets are a few to a few hundred megabytes.
constexpr size_t MaxSoundFontBytes = 256u << 20;
// The most patch data a library holds, its records' headers and padding among it.
constexpr uint64_t MaxPatchDataBytes = 0x7FFF0000u;

// The library of a General MIDI SoundFont: a small SoundFont per program and percussion key.
std::optional<patchlib::Library> soundFontLibrary(const fs::path& path, std::string& fault) {
    std::string why;
    const auto bytes = readHostFile(path, why, MaxSoundFontBytes);
    if (!bytes) return fail(fault, "cannot read the SoundFont " + path.string() + because(why));
    const sf2::ReadResult read = sf2::read(*bytes);
    if (!read.whole())
        return fail(fault, path.string() + " is not a SoundFont we can split: " + read.error);
    // A sample that many patches play is in each of them: the sizes are summed before any
    // patch is made, so that a split too large is refused without holding it.
    uint64_t total = 0;
    int count = 0;
    for (int p = 0; p < patchlib::PatchCount; ++p) {
        if (const uint64_t bytes = sf2::patchBytes(read.font, p); bytes != 0) {
            total += patchlib::RecordHeaderBytes + bytes;
            ++count;
        }
    }
    if (total > MaxPatchDataBytes)
        return fail(fault, path.string() + ": its " + std::to_string(count) +
                               " patches would take " + std::to_string(total) +
                               " bytes, more than the library's " +
                               std::to_string(MaxPatchDataBytes));
    patchlib::Library lib;
    try {
        for (int p = 0; p < patchlib::PatchCount; ++p) {
            const auto patch =
                p < patchlib::FirstPercussionPatch
                    ? sf2::melodicPatch(read.font, p)
                    : sf2::percussionPatch(read.font, p - patchlib::FirstPercussionPatch);
            if (patch) lib.patches[p] = sf2::write(*patch);
        }
    } catch (const std::bad_alloc&) {
        return fail(fault, "not enough memory to split " + path.string() + " into " +
                               std::to_string(count) + " patches of " + std::to_string(total) +
                               " bytes");
    }
    if (std::none_of(lib.patches.begin(), lib.patches.end(), [](const auto& p) { return p; }))
        return fail(fault, path.string() + " has no preset of bank 0 nor a drum kit of bank 128");
    lib.texts.push_back(path.filename().string() + ": General MIDI SoundFont patches" +
                        (read.font.name.empty() ? "" : " of " + read.font.name));
    return lib;
}

// The reasons the loader would refuse the file, or hand over patches other than described.
[[nodiscard]] bool checkImage(const patchlib::Library& lib, const std::vector<uint8_t>& image,
                              std::string& fault) {
    uint64_t krop = patchlib::FirstChunkOffset;
    for (const auto& text : lib.texts) krop += patchlib::ChunkHeaderBytes + text.size() + 1;
    if (krop + patchlib::ChunkHeaderBytes > patchlib::HeadBytes)
        return failed(
            fault,
            "the ZSTR chunks end at byte " + std::to_string(krop) +
                ", past 4088: the loader needs the \"krop\" identifier and length within the "
                "first 4096 bytes");
    const auto read = patchlib::read(image);
    if (!read.whole()) return failed(fault, "the library would be refused: " + read.error);
    if (!read.entriesOutside.empty())
        return failed(fault, "the index entry of patch " +
                                 std::to_string(read.entriesOutside.front()) +
                                 " points outside the patch data");
    for (int p = 0; p < patchlib::PatchCount; ++p) {
        if (!lib.patches[p]) continue;
        const auto bytes = patchlib::patchBytes(image, read, p);
        if (!bytes || !std::equal(bytes->begin(), bytes->end(), lib.patches[p]->begin(),
                                  lib.patches[p]->end()))
            return failed(fault, "patch " + std::to_string(p) + " does not read back as described");
    }
    return true;
}

// Load the written file with the library's own loader and compare what it holds; output names
// it in a failure.
[[nodiscard]] bool checkWithLoader(const patchlib::Library& lib, const fs::path& file,
                                   const fs::path& output, std::string& fault) {
    std::error_code ec;
    std::string name = fs::absolute(file, ec).lexically_normal().string();
    const std::string relative = fs::relative(file, ec).string();
    if (!relative.empty() && relative.size() < name.size()) name = relative;
    if (name.size() >= 100) return true;  // the loader's names are shorter; the image check stands

    const FarPtr ms = AllocateBuffer(sizeof(MIDIServices));
    const FarPtr bnk = AllocateBuffer(int32_t(name.size() + 1));
    if (ms.isNull() || bnk.isNull()) return failed(fault, "no memory to read the library back");
    store(ms, MIDIServices{});
    machine().memory().writeString(bnk, name);
    constexpr int16_t Handle = 1;
    if (TALMOLoadPatchBank(Handle, ms, bnk) == 0)
        return failed(fault, "the loader refuses " + output.string() + because(PatchBankRefusal()));
    for (int16_t p = 0; p < patchlib::PatchCount; ++p) {
        const size_t len = lib.patches[p] ? lib.patches[p]->size() : 0;
        bool same = GetPatchLength(Handle, p) == int32_t(len);
        const FarPtr at = GetPatch(Handle, p);
        if (same && lib.patches[p] && !at.isNull())
            same = machine().memory().bytes(at, uint32_t(len)) == *lib.patches[p];
        if (!same)
            return failed(fault, "the loader reads patch " + std::to_string(p) + " differently");
    }
    TALMOFreePatchBank(Handle);
    return true;
}

// What the command line asks for.
struct Options {
    enum class Form { Description, Bank, SoundFont } form = Form::Description;
    bool help = false;
    uint32_t padding = 0;
    fs::path source;  // the description, the bank or the SoundFont
    fs::path output;
};

constexpr uint32_t MaxPadding = uint32_t(MaxPatchDataBytes);  // the data stays below 2 GiB

// The options, or nothing with the one line that says what is wrong. Options may stand anywhere
// and take their value as the next argument or after "=".
std::optional<Options> parseOptions(const std::vector<std::string>& args, std::string& error) {
    Options o;
    if (args.size() == 1 && args[0] == "-h") {
        o.help = true;
        return o;
    }
    std::vector<std::string> files;
    bool padded = false, formed = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const size_t eq = a.find('=');
        const std::string name = a.substr(0, a.rfind("--", 0) == 0 ? eq : 0);
        if (name != "--pad" && name != "--bank" && name != "--soundfont") {
            files.push_back(a);
            continue;
        }
        const char* what = name == "--pad"    ? "a number of bytes"
                           : name == "--bank" ? "an .op2 file"
                                              : "a SoundFont";
        std::string value;
        if (eq != std::string::npos) {
            value = a.substr(eq + 1);
        } else if (i + 1 < args.size()) {
            value = args[++i];
        } else {
            return fail(error, name + " needs " + what);
        }
        if (name == "--pad") {
            if (padded) return fail(error, "--pad is given twice");
            padded = true;
            const bool digits = !value.empty() && value.size() <= 10 &&
                                std::all_of(value.begin(), value.end(), [](char c) {
                                    return std::isdigit(static_cast<unsigned char>(c));
                                });
            if (!digits || std::stoull(value) > MaxPadding)
                return fail(error, "--pad takes a number of bytes from 0 to " +
                                       std::to_string(MaxPadding) + ", not \"" + value + "\"");
            o.padding = uint32_t(std::stoul(value));
            continue;
        }
        if (formed) return fail(error, "only one of --bank and --soundfont may be given, and once");
        formed = true;
        if (value.empty()) return fail(error, name + " needs " + what);
        o.form = name == "--bank" ? Options::Form::Bank : Options::Form::SoundFont;
        o.source = value;
    }
    const size_t wanted = o.form == Options::Form::Description ? 2 : 1;
    if (files.size() < wanted)
        return fail(error, files.size() + 2 == wanted ? "no DESCRIPTION and OUTPUT given"
                                                      : "no OUTPUT given");
    if (files.size() > wanted)
        return fail(error, "one file too many: \"" + files[wanted] + "\" after \"" +
                               files[wanted - 1] + "\"");
    if (wanted == 2) o.source = files[0];
    o.output = files.back();
    return o;
}

// The run once the options are read: 0 when the library is written, 1 on a fault, which fault
// names.
int WriteLibrary(const Options& options, std::string& fault) {
    const auto stop = [&](std::string line) {
        fault = std::move(line);
        return 1;
    };
    std::optional<patchlib::Library> made =
        options.form == Options::Form::Bank        ? bankLibrary(options.source, fault)
        : options.form == Options::Form::SoundFont ? soundFontLibrary(options.source, fault)
                                                   : parseDescription(options.source, fault);
    if (!made) return 1;
    patchlib::Library& lib = *made;
    lib.padding = options.padding;
    uint64_t total = 0;
    int count = 0;
    for (const auto& p : lib.patches) {
        if (!p) continue;
        total += patchlib::RecordHeaderBytes + p->size();
        ++count;
    }
    if (total + lib.padding > MaxPatchDataBytes) return stop("the patches take more than 2 GiB");
    const auto image = patchlib::write(lib);
    if (!checkImage(lib, image, fault)) return 1;

    // Only a plain file is replaced (a link is followed); a device, a FIFO or a folder is
    // refused before anything is written.
    const fs::path& output = options.output;
    std::string error;
    if (!replacement.begin(output, 0644, error)) return stop(error);
    if (!replacement.write(image.data(), image.size()))
        return stop("cannot write " + output.string() + ": " + std::strerror(errno));
    std::string why;
    const auto back = readHostFile(replacement.temporary(), why, SIZE_MAX);
    if (!back || *back != image) return stop(output.string() + " does not read back as written");
    if (!checkWithLoader(lib, replacement.temporary(), output, fault)) return 1;
    if (!replacement.commit(error)) return stop(error);

    const auto read = patchlib::read(image);
    std::printf("%s: %d patch%s, %u bytes of patch data, %s\n",
                shownText(output.string(), std::string::npos).c_str(), count,
                count == 1 ? "" : "es", unsigned(read.dataLength),
                read.inMemory() ? "held in memory" : "read from disk");
    return 0;
}

// Standard output's text is whole, or the run is not a good one and one line says so.
int written(int code) {
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return code;
    std::fprintf(stderr, "mkpatchlib: cannot write standard output: %s\n", std::strerror(errno));
    return std::max(code, 1);
}

}  // namespace

int MkpatchlibMain(int argc, char** argv) {
    if (auto code = boot::TakeCommandOptionsInProcess(Mkpatchlib, argc, argv,
                                                      {"--bank", "--soundfont", "--pad"},
                                                      {"--bank", "--soundfont", "--pad"}))
        return *code;
    std::string error;
    const auto options = parseOptions({argv + 1, argv + argc}, error);
    if (!options) {
        std::fprintf(stderr, "mkpatchlib: %s\nTry 'mkpatchlib --help' for more information.\n",
                     shownText(error, std::string::npos).c_str());
        return 2;
    }
    if (options->help) {
        std::fputs(Help, stdout);
        return written(0);
    }
    // The loader reads the library back on a machine of the tool's own, which neither paints
    // nor takes the keyboard.
    MachineConfig config = host::machineConfigFromEnvironment();
    config.use_terminal = false;
    resetMachine(config);
    replacement.abandon();  // nothing left of an earlier run in process
    std::string fault;
    int code = 1;
    try {
        code = WriteLibrary(*options, fault);
    } catch (const std::bad_alloc&) {
        fault = "not enough memory to build the library";
    }
    if (code != 0) {
        replacement.abandon();
        std::fflush(stdout);
        std::fprintf(stderr, "mkpatchlib: %s\n", shownText(fault, std::string::npos).c_str());
    }
    return written(code);
}

}  // namespace skq
