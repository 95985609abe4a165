/*
 * Turns the command line of skq-render into an Options value, then into the list of songs to
 * render and the output path of each. parseOptions comes first: it scans argv, settles the sound
 * format and the job count, and refuses contradictory input. selectSongs then joins the songs of
 * argv with those of a list file, sorts them, drops duplicates and keeps one shard. outputPath
 * relies on the format settled by parseOptions. Failures come back as an empty optional with one
 * line of text in the caller's error string, and nothing is printed here.
 */
#include "tools/render/options.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>
#include <utility>
#include <variant>

#include "devices/backend_settings.h"
#include "driver/driver.h"
#include "files/unique_fd.h"

namespace skq::render {

namespace {

// A number in its shortest exact form: 44100, 0.2, 1.
template <class T>
std::string shortest(T v) {
    // 32 bytes hold the shortest form of the numbers used here, a double included. If to_chars
    // failed, the result would be an empty string rather than unset bytes.
    char text[32];
    auto [end, ec] = std::to_chars(text, text + sizeof text, v);
    return std::string(text, ec == std::errc() ? end : text);
}

// A list of songs is read with bounds, so that a device such as /dev/zero or a runaway file is
// refused at once instead of filling the memory: a line is a path, at most PATH_MAX bytes and no
// NUL byte, and a list has at most a million lines.
constexpr size_t MaxListLineBytes = 4096;
// Blank lines count towards this bound too, so a stream of bare newlines also comes to an end.
constexpr size_t MaxListLines = 1'000'000;

// The non-empty lines of the list at path ("-": standard input) added to songs; false with why.
bool readList(const std::string& path, std::vector<std::string>& songs, std::string& why) {
    // Owns only a descriptor opened here and closes it on every return. Standard input is used
    // through fd alone, so it stays open for the process.
    files::UniqueFd own;
    int fd = STDIN_FILENO;
    if (path != "-") {
        std::error_code ec;
        // On Linux a folder opens for reading without complaint and only the read fails, so it is
        // told apart beforehand for a clearer message.
        if (std::filesystem::is_directory(path, ec)) {
            why = "is a folder";
            return false;
        }
        own.reset(::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
        if (!own) {
            why = std::string("cannot be read: ") + std::strerror(errno);
            return false;
        }
        fd = own.get();
    }
    // Lives outside the read loop, because a path may begin in one buffer and end in the next.
    std::string line;
    size_t lines = 0;
    // Each complete line; false with why when it breaks a bound.
    auto take = [&]() {
        ++lines;
        if (lines > MaxListLines) {
            why = "more than " + std::to_string(MaxListLines) + " lines";
            return false;
        }
        // A list with CRLF line ends gives the same paths as one with LF. A line holding only a
        // carriage return becomes empty and is skipped like a blank one.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) songs.push_back(line);
        line.clear();
        return true;
    };
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // A read broken off by a signal has taken no data, so it is simply tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = std::string("cannot be read: ") + std::strerror(errno);
            return false;
        }
        if (n == 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            const char c = buf[i];
            if (c == '\n') {
                if (!take()) return false;
                continue;
            }
            if (c == '\0') {
                // take() counts only the lines already ended, hence the one added to name the line
                // being read.
                why = "line " + std::to_string(lines + 1) + " holds a NUL byte, not a path";
                return false;
            }
            // Tested before the byte is added: a line of 4096 bytes passes, and its 4097th byte is
            // refused before the string can grow further.
            if (line.size() == MaxListLineBytes) {
                why = "line " + std::to_string(lines + 1) + " is longer than " +
                      std::to_string(MaxListLineBytes) + " bytes, not a path";
                return false;
            }
            line.push_back(c);
        }
    }
    // A last line without a newline still counts as a song. After a final newline the line is
    // empty, and the list ends without counting another.
    return line.empty() || take();
}

// The device kind of a backend that renders audio, or nothing.
std::optional<DeviceKind> renderingKind(const devices::BackendSettings& backend) {
    // Backends not tested here yield nothing, which keeps their devices out of the levels that
    // --device offers.
    if (std::holds_alternative<devices::SynthSettings>(backend)) return DeviceKind::Synth;
    if (std::holds_alternative<devices::FmSettings>(backend)) return DeviceKind::Fm;
    if (std::holds_alternative<devices::WavetableSettings>(backend)) return DeviceKind::Wavetable;
    return std::nullopt;
}

// The MIDI devices of the built-in device set that render, by preference level.
std::vector<std::pair<int, DeviceKind>> renderingLevels() {
    std::vector<std::pair<int, DeviceKind>> levels;
    for (const auto& d : config::defaultConfig().devices)
        if (auto kind = renderingKind(d.backend); kind && d.classid == 2)
            levels.emplace_back(d.preference, *kind);
    return levels;
}

// --device: a rendering backend by its name, or the MIDI device of that preference level in the
// built-in set (as tuneplay -P picks it); nothing, with the choices in why, for another.
std::optional<DeviceKind> deviceNamed(const std::string& arg, std::string& why) {
    // Read from the built-in set at each call, so the levels accepted and the levels listed in the
    // error are the same ones.
    const auto levels = renderingLevels();
    std::string names;
    for (DeviceKind kind : {DeviceKind::Synth, DeviceKind::Fm, DeviceKind::Wavetable}) {
        if (arg == deviceKindName(kind)) return kind;
        // Names gather while the loop looks for a match. The list is complete only when none
        // matched, which is the one case that prints it.
        names += (names.empty() ? "" : ", ") + std::string(deviceKindName(kind));
    }
    // At most five digits keeps std::stoi within int, since 99999 is the largest value it can
    // meet. Leading zeros do not matter: "02" picks level 2. If several devices share a level, the
    // first in the set's order wins.
    if (!arg.empty() && arg.size() <= 5 && arg.find_first_not_of("0123456789") == std::string::npos)
        for (const auto& [level, kind] : levels)
            if (level == std::stoi(arg)) return kind;
    std::string numbers;
    for (const auto& [level, kind] : levels)
        numbers += (numbers.empty() ? "" : ", ") + std::to_string(level);
    why = "--device: \"" + arg + "\" is no MIDI device that renders (" + names +
          (numbers.empty() ? "" : ", or the level " + numbers) + ")";
    return std::nullopt;
}

}  // namespace

// These names are both what --device accepts and what messages print, so changing one changes the
// command line. A new kind needs a case here and a place in the loop of deviceNamed.
const char* deviceKindName(DeviceKind kind) {
    switch (kind) {
        case DeviceKind::Synth:
            return "synth";
        case DeviceKind::Fm:
            return "fm";
        case DeviceKind::Wavetable:
            return "wavetable";
    }
    // Reached only by a value outside the enumerators; it gives the function a result on every
    // path.
    return "synth";
}

const std::string& usageText() {
    // Built once, at the first call, and kept for the life of the process, so the returned
    // reference stays valid. The ranges and defaults come from the device constants and follow
    // them when they change.
    static const std::string text =
        "Usage: skq-render [OPTION]... SONG...\n"
        "Render Standard MIDI Files to WAV, FLAC or Ogg Vorbis through the SKQ player on the\n"
        "virtual clock, several at a time.\n"
        "\n"
        "  -o, --output=FILE      write the one SONG to FILE (-: standard output, as a stream)\n"
        "  -d, --directory=DIR    write each SONG to DIR/NAME.wav, .flac or .ogg (default: the\n"
        "                         current folder)\n"
        "      --format=FORMAT    the sound file format: " +
        devices::soundFormatList("|") +
        " (default: what the\n"
        "                         extension of --output names, else wav)\n"
        "      --device=DEVICE    the device to render with: synth (default), fm or wavetable,\n"
        "                         or a preference level of the built-in device set\n"
        "      --soundfont=FILE   the SoundFont of the synth device\n"
        "      --rate=HZ          the sample rate of the device (" +
        shortest(devices::MinRenderRate) + " to " + shortest(devices::MaxRenderRate) +
        "; default " + shortest(devices::RenderSettings{}.rate) +
        ")\n"
        "      --gain=G           the output gain of the device (0 to " +
        shortest(devices::MaxRenderGain) + "; default " +
        shortest(devices::SynthSettings{}.render.gain) +
        " for the\n"
        "                         synth, " +
        shortest(devices::FmSettings{}.render.gain) +
        " for fm)\n"
        "  -j, --jobs=N           render N songs at a time (default and 0: one per core)\n"
        "  -q, --quiet            print only what failed\n"
        "      --shard=K/N        render every N-th song of the sorted list, from the K-th on\n"
        "      --from-list=FILE   read more songs from FILE, one a line (-: standard input)\n"
        "  -f, --force            render again a song whose file is already whole\n"
        "  -h, --help             show this help and exit\n"
        "  -V, --version          show the version and exit\n"
        "\n"
        "With -o - the notes go to standard error.\n"
        "The exit status is 0 when every song was rendered or skipped, 1 when one failed,\n"
        "2 when the command line or the device is wrong.\n";
    return text;
}

namespace {

// Values start at 256, above any character code, so an option without a short letter cannot
// collide with a letter in the switch of parseOptions.
enum LongOnly { OptDevice = 256, OptSoundfont, OptRate, OptGain, OptShard, OptFromList, OptFormat };

// Options with a short form carry its letter as their value, so both spellings reach the same
// case. The all-zero last entry ends the table for getopt_long and for the loop in parseOptions
// that looks up a name.
const option LongOptions[] = {
    {"output", required_argument, nullptr, 'o'},
    {"directory", required_argument, nullptr, 'd'},
    {"format", required_argument, nullptr, OptFormat},
    {"device", required_argument, nullptr, OptDevice},
    {"soundfont", required_argument, nullptr, OptSoundfont},
    {"rate", required_argument, nullptr, OptRate},
    {"gain", required_argument, nullptr, OptGain},
    {"jobs", required_argument, nullptr, 'j'},
    {"quiet", no_argument, nullptr, 'q'},
    {"shard", required_argument, nullptr, OptShard},
    {"from-list", required_argument, nullptr, OptFromList},
    {"force", no_argument, nullptr, 'f'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

constexpr const char* DashHint = " (a song whose name begins with - goes after --)";

// A whole decimal number from lo to hi.
std::optional<unsigned long> whole(const std::string& s, unsigned long lo, unsigned long hi) {
    // Digits are checked by hand because strtoul also takes leading blanks and signs, and would
    // turn "-1" into a huge number.
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    errno = 0;
    unsigned long v = std::strtoul(s.c_str(), nullptr, 10);
    // errno catches a number too large for unsigned long, which strtoul would otherwise report as
    // the largest value. Both bounds are included.
    if (errno != 0 || v < lo || v > hi) return std::nullopt;
    return v;
}

std::optional<double> decimal(const std::string& s) {
    if (s.empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(s.c_str(), &end);
    // The whole string must be consumed, so "1.5x" fails, and so do "inf" and "nan", which strtod
    // itself accepts. A range error covers overflow as well as values too small to represent, such
    // as 1e-400.
    if (errno != 0 || *end != '\0' || !std::isfinite(v)) return std::nullopt;
    return v;
}

}  // namespace

std::optional<Options> parseOptions(int argc, char** argv, std::string& error) {
    Options o;
    std::optional<devices::SoundFormat> given_format;
    // Sets the caller's error and returns nullopt, so each refusal is a single return statement.
    // On success error is left untouched.
    auto bad = [&](const std::string& what) {
        error = what;
        return std::nullopt;
    };
    // Keeps getopt_long from printing its own messages; the cases below word them through bad.
    opterr = 0;
    optind = 0;  // a fresh scan, also when called again
    int c;
    // The leading + stops the scan at the first word that is no option, so in "a.mid -f" the -f is
    // taken as a song. The colon after it makes a missing value come back as ':' instead of '?'.
    while ((c = getopt_long(argc, argv, "+:o:d:j:qfhV", LongOptions, nullptr)) != -1) {
        const std::string arg = optarg ? optarg : "";
        // A song whose name begins with "-" read as a short option with its value glued on
        // (-dash.mid as -d ash.mid).
        if (const char* whole = argv[optind - 1]; optarg && whole[0] == '-' && whole[1] != '-' &&
                                                  optarg > whole &&
                                                  optarg < whole + std::strlen(whole)) {
            // Reached only when the value lies inside the option's own word: for -dash.mid it
            // points at "ash.mid" within it, while for "-d ash.mid" it is a word of its own. A
            // glued value such as -dout still works unless a regular file is really named "-dout".
            std::error_code ec;
            if (std::filesystem::is_regular_file(whole, ec))
                return bad(std::string(whole) +
                           " is read as options; a song whose name begins with - goes after "
                           "--: skq-render [OPTION]... -- " +
                           whole);
        }
        switch (c) {
            case 'o':
                o.output_file = arg;
                if (arg.empty()) return bad("--output: the file name is empty");
                break;
            case 'd':
                o.output_dir = arg;
                if (arg.empty()) return bad("--directory: the folder name is empty");
                break;
            case OptDevice: {
                std::string why;
                const auto kind = deviceNamed(arg, why);
                if (!kind) return bad(why);
                o.device = *kind;
                break;
            }
            case OptFormat:
                // Kept apart from o.format until the scan ends, so that an explicit choice can be
                // told from the default and --format may stand before or after --output.
                given_format = devices::soundFormatNamed(arg);
                if (!given_format)
                    return bad("--format: \"" + arg + "\" is none of " +
                               devices::soundFormatList());
                break;
            case OptSoundfont:
                if (arg.empty()) return bad("--soundfont: the file name is empty");
                o.soundfont = arg;
                break;
            case OptRate: {
                auto v = whole(arg, devices::MinRenderRate, devices::MaxRenderRate);
                if (!v)
                    return bad("--rate: \"" + arg + "\" is not a rate from " +
                               std::to_string(devices::MinRenderRate) + " to " +
                               std::to_string(devices::MaxRenderRate) + " Hz");
                // Set only when the option is given; while it is empty, the device keeps its own
                // rate. The gain works the same way, so an explicit 0 differs from no gain at all.
                o.rate_hz = uint32_t(*v);
                break;
            }
            case OptGain: {
                auto v = decimal(arg);
                if (!v || *v < 0 || *v > devices::MaxRenderGain)
                    return bad("--gain: \"" + arg + "\" is not a gain from 0 to 10");
                o.gain = *v;
                break;
            }
            case 'j': {
                auto v = whole(arg, 0, 1024);
                if (!v) return bad("--jobs: \"" + arg + "\" is not a number from 0 to 1024");
                // Zero is stored as it is and replaced by the number of cores after the scan.
                o.jobs = unsigned(*v);
                break;
            }
            case 'q':
                o.quiet = true;
                break;
            case OptShard: {
                // K counts from 0: "0/4" to "3/4" are the four shards of four, and "4/4" is
                // refused. Without a slash both halves stay empty and fail the same test, and
                // "1/2/3" fails because "2/3" is no whole number.
                auto slash = arg.find('/');
                auto k = slash == std::string::npos ? std::nullopt
                                                    : whole(arg.substr(0, slash), 0, 1u << 20);
                // N is at least 1 because selectSongs steps through the list by it, and a step of
                // zero would never reach the end.
                auto n = slash == std::string::npos ? std::nullopt
                                                    : whole(arg.substr(slash + 1), 1, 1u << 20);
                if (!k || !n || *k >= *n)
                    return bad("--shard: \"" + arg + "\" is not K/N with 0 <= K < N");
                o.shard = unsigned(*k);
                o.shards = unsigned(*n);
                break;
            }
            case OptFromList:
                if (arg.empty()) return bad("--from-list: the file name is empty");
                o.from_list = arg;
                break;
            case 'f':
                o.force = true;
                break;
            case 'h':
                o.help = true;
                break;
            case 'V':
                o.version = true;
                break;
            case ':':
                // The option stands last on the command line here, so the word before optind is
                // the one that lacks its value.
                return bad(std::string("option ") + argv[optind - 1] + " needs a value");
            default:
                // A known option here is a long one given a value it does not take.
                for (const option* l = LongOptions; l->name; ++l)
                    if (optopt != 0 && l->val == optopt)
                        return bad(std::string("option --") + l->name + " takes no value");
                // getopt_long leaves optopt at 0 for a long name it does not know, and sets it to
                // the character for an unknown short option. The long name is therefore reported
                // by its whole word below.
                if (optopt != 0)
                    return bad(std::string("unknown option -") + char(optopt) + DashHint);
                return bad(std::string("unknown option ") + argv[optind - 1]);
        }
    }
    // The format: as given, else as the output's extension names it; the two agree.
    std::optional<devices::SoundFormat> named;
    // Left empty for standard output, where the file name is no path with an extension; a stream
    // takes --format or the default.
    if (!toStandardOutput(o)) named = devices::soundFormatOfPath(o.output_file);
    if (given_format)
        if (const auto other = devices::extensionDisagrees(o.output_file, *given_format))
            return bad("--output " + o.output_file + ": the extension names " +
                       devices::soundFormatName(*other).title + ", --format " +
                       devices::soundFormatName(*given_format).name);
    // An extension that names no format would name a file of another than it holds.
    if (const std::string extension = std::filesystem::path(o.output_file).extension().string();
        !given_format && !toStandardOutput(o) && !extension.empty() &&
        !devices::soundFormatOfPath(o.output_file))
        return bad("--output " + o.output_file + ": the extension " + extension +
                   " names none of " + devices::soundFormatList() + " (or give --format)");
    // A --format at odds with the extension has already been refused, so the order matters only
    // when one of the two is absent. With neither, o.format keeps its default.
    if (given_format)
        o.format = *given_format;
    else if (named)
        o.format = *named;
    // optind is now the first word after the options, past a "--" if there was one. Everything
    // from there on is a song, even a name that begins with a dash.
    for (int i = optind; i < argc; ++i) o.songs.emplace_back(argv[i]);
    if (o.jobs == 0) {
        const long cores = sysconf(_SC_NPROCESSORS_ONLN);
        // The count must not stay 0: the render loop starts a song only while fewer than jobs are
        // running, and would wait forever. sysconf gives -1 when the number of cores is unknown,
        // which becomes one job.
        o.jobs = cores > 0 ? unsigned(cores) : 1;
    }
    // Help and version need no song, so they return before the checks that ask for one.
    if (o.help || o.version) return o;
    if (!o.output_file.empty() && !o.output_dir.empty())
        return bad("--output and --directory exclude each other");
    if (o.songs.empty() && o.from_list.empty()) return bad("no song given");
    return o;
}

std::optional<std::vector<std::string>> selectSongs(const Options& options, std::string& error) {
    // Songs from argv and from the list are pooled before sorting, so it makes no difference which
    // of the two named a song.
    std::vector<std::string> all = options.songs;
    if (!options.from_list.empty()) {
        std::string why;
        if (!readList(options.from_list, all, why)) {
            error = options.from_list + ": " + why;
            return std::nullopt;
        }
    }
    // std::unique drops only neighbours that are equal, so the sort must come first. The sorted
    // order also lets separate runs given the same songs and different shards divide them without
    // overlap.
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    // Each file once, by its identity, whatever its names (x.mid, ./x.mid, a link): the first
    // name in the sorted list stays. A name that is no file stays too, to fail on its own.
    std::set<std::pair<dev_t, ino_t>> seen;
    // Done before the shards are cut, or two names of one file could fall into different shards
    // and be rendered twice. A failed stat ends the condition early and keeps the name.
    std::erase_if(all, [&](const std::string& song) {
        struct stat st {};
        return ::stat(song.c_str(), &st) == 0 && !seen.emplace(st.st_dev, st.st_ino).second;
    });
    // parseOptions asks for a song or a list, so an empty result can only come from a list without
    // songs, and the message names that list.
    if (all.empty()) {
        error = options.from_list + ": names no song";
        return std::nullopt;
    }
    std::vector<std::string> mine;
    // With five songs and --shard=1/2 this takes indexes 1 and 3. A shard that starts past the
    // end, such as 3/4 of two songs, gives an empty list, which is a success and not an error.
    for (size_t i = options.shard; i < all.size(); i += options.shards) mine.push_back(all[i]);
    // Counted after the shard is cut, so --output is accepted with two songs when the shard keeps
    // one of them.
    if (!options.output_file.empty() && mine.size() > 1) {
        error = "--output names one file, for one song; " + std::to_string(mine.size()) +
                " songs given (use --directory)";
        return std::nullopt;
    }
    return mine;
}

std::string outputPath(const Options& options, const std::string& song) {
    // The name given with --output is used exactly as written, whatever the song is called.
    if (!options.output_file.empty()) return options.output_file;
    std::filesystem::path name = std::filesystem::path(song).filename();
    // Only the last extension is replaced: "live.take2.mid" becomes "live.take2" with the
    // extension of the format. The song's folder is dropped, so a/x.mid and b/x.mid map to the
    // same path, and the caller has to catch that clash.
    name.replace_extension(devices::soundFormatName(options.format).extension);
    const std::filesystem::path dir = options.output_dir.empty() ? "." : options.output_dir;
    return (dir / name).string();
}

}  // namespace skq::render
