// The driver's device set: from a TOML file, or the built-in default set.
#include <toml++/toml.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>

#include "driver/driver.h"
#include "driver/input_script.h"

namespace skq::driver {

namespace {

// Turns the text of a TOML file into a complete DriverConfig, or into nothing plus one line of
// error text. configFromEnvironment picks the file or falls back to defaultConfig, parseConfig
// parses the text, and readDevice with its helpers fills one DeviceConfig per [[device]] table.
// The helpers share one Reader, which checks type and range before it stores a value and remembers
// the first fault. A false return carries a failure upward, and parseConfig tests the Reader's
// error once at the end. defaultConfig does not go through these checks, so its values must keep
// the same limits by hand.
constexpr size_t MaxDevices = 1000;  // each device has 64 bytes of entry addresses in C800h

// Ranges of the record fields. A 16-bit field also takes 32768..65535 as its bit pattern.
constexpr int64_t Min8 = -128, Max8 = 255;
constexpr int64_t Min16 = -32768, Max16 = 65535;
// The 32-bit range joins the signed minimum to the unsigned maximum, so a mask such as 0xFFFFFFFF
// can be written as it looks. int64_t holds both ends without wrapping, which lets the range check
// run before any narrowing.
constexpr int64_t Min32 = std::numeric_limits<int32_t>::min();
constexpr int64_t Max32 = std::numeric_limits<uint32_t>::max();

// Each name carries its article because wrongType puts it straight after "got" in the message.
const char* typeName(toml::node_type t) {
    switch (t) {
        case toml::node_type::table:
            return "a table";
        case toml::node_type::array:
            return "an array";
        case toml::node_type::string:
            return "a string";
        case toml::node_type::integer:
            return "an integer";
        case toml::node_type::floating_point:
            return "a float";
        case toml::node_type::boolean:
            return "a boolean";
        case toml::node_type::date:
            return "a date";
        case toml::node_type::time:
            return "a time";
        case toml::node_type::date_time:
            return "a date-time";
        default:
            return "nothing";
    }
}

// Lines count from 1; a node that did not come from parsed text gives 0, and fail then leaves the
// line out.
int lineOf(const toml::node& n) {
    return static_cast<int>(n.source().begin.line);
}

// Reads the values of one file, keeping the first fault as the one line to report.
class Reader {
  public:
    explicit Reader(std::string file) : file_(std::move(file)) {}

    // Always returns false, so a caller can record the fault and leave in one statement. Later
    // faults are ignored, which lets callers go on after a failure without replacing the message
    // that names the real cause.
    bool fail(int line, const std::string& key, const std::string& what) {
        if (error_.empty()) {
            error_ = file_;
            if (line > 0) error_ += ":" + std::to_string(line);
            error_ += ": " + key + ": " + what;
        }
        return false;
    }
    bool wrongType(const toml::node& v, const std::string& key, const char* expected) {
        return fail(lineOf(v), key,
                    std::string("expected ") + expected + ", got " + typeName(v.type()));
    }

    // Stores n in out only when it lies within lo to hi, both included; on a fault out keeps its
    // old value. The caller chooses the bounds, so they must fit the width of T or high bits would
    // be lost unnoticed.
    template <class T>
    bool integer(const toml::node& v, const std::string& key, int64_t lo, int64_t hi, T& out) {
        auto i = v.as_integer();
        if (!i) return wrongType(v, key, "an integer");
        int64_t n = i->get();
        if (n < lo || n > hi)
            return fail(lineOf(v), key,
                        std::to_string(n) + " is out of range (" + std::to_string(lo) + " to " +
                            std::to_string(hi) + ")");
        using U = std::make_unsigned_t<T>;
        // Going through the unsigned type keeps the low bits of n. For an int16_t, 65535 and -1
        // both become FFFFh and are stored as -1; 40000 becomes 9C40h and is stored as -25536.
        out = static_cast<T>(static_cast<U>(n));
        return true;
    }
    bool int16(const toml::node& v, const std::string& key, int16_t& out) {
        return integer(v, key, Min16, Max16, out);
    }
    bool int32(const toml::node& v, const std::string& key, int32_t& out) {
        return integer(v, key, Min32, Max32, out);
    }

    bool string(const toml::node& v, const std::string& key, std::string& out) {
        auto s = v.as_string();
        if (!s) return wrongType(v, key, "a string");
        if (s->get().find('\0') != std::string::npos)
            return fail(lineOf(v), key, "text holds a NUL character");
        out = s->get();
        return true;
    }
    // A text field of a record: at most max_len bytes (the field keeps its NUL), printable.
    bool text(const toml::node& v, const std::string& key, size_t max_len, std::string& out) {
        // The text is checked in a local copy first, so out changes only when every check has
        // passed.
        std::string s;
        if (!string(v, key, s)) return false;
        // size() counts bytes, not characters: a two-byte UTF-8 letter uses up two of max_len.
        if (s.size() > max_len)
            return fail(lineOf(v), key,
                        "\"" + s + "\" is longer than " + std::to_string(max_len) + " bytes");
        // The cast matters where char is signed: a UTF-8 byte such as C3h would be negative,
        // compare below 20h and be refused as a control character. Bytes from 80h up are let
        // through.
        if (std::any_of(s.begin(), s.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
            return fail(lineOf(v), key, "text holds a control character");
        out = std::move(s);
        return true;
    }
    bool boolean(const toml::node& v, const std::string& key, bool& out) {
        auto b = v.as_boolean();
        if (!b) return wrongType(v, key, "a boolean (true or false)");
        out = b->get();
        return true;
    }

    const std::string& file() const { return file_; }
    const std::string& error() const { return error_; }

  private:
    std::string file_;
    std::string error_;
};

// Keys missing from the table leave the matching fields of vol as they were. A fault stops the
// loop with vol partly filled, so the caller must drop it.
bool readVolume(Reader& r, const toml::table& t, VolumeConfig& vol) {
    for (auto&& [k, v] : t) {
        std::string name(k.str());
        // The full dotted path is used only in messages; the comparisons below use the bare name.
        std::string key = "device.volume." + name;
        bool ok;
        if (name == "vendor")
            ok = r.text(v, key, 31, vol.vendor);
        else if (name == "product")
            ok = r.text(v, key, 31, vol.product);
        else if (name == "chip")
            ok = r.text(v, key, 31, vol.chip);
        else if (name == "cname")
            ok = r.text(v, key, 23, vol.cname);
        else if (name == "board_id")
            ok = r.integer(v, key, Min8, Max8, vol.board_id);
        else if (name == "features")
            ok = r.int32(v, key, vol.features);
        else if (name == "min")
            ok = r.int16(v, key, vol.min);
        else if (name == "max")
            ok = r.int16(v, key, vol.max);
        else if (name == "cross")
            ok = r.int16(v, key, vol.cross);
        else if (name == "services")
            ok = r.boolean(v, key, vol.services);
        else
            ok = r.fail(static_cast<int>(k.source().begin.line), key, "unknown key");
        if (!ok) return false;
    }
    return true;
}

// TOML keys are text, so each code is converted from its key here. Two spellings of one code, such
// as "0x13" and "19", are different keys to TOML but share one entry in checks, and the one
// visited later wins.
bool readChecks(Reader& r, const toml::table& t, std::map<uint16_t, int32_t>& checks) {
    for (auto&& [k, v] : t) {
        std::string name(k.str());
        std::string key = "device.checks." + name;
        // A bare "0x" is too short to count as hex; it is then tested as decimal and fails on the
        // x.
        bool hex = name.size() > 2 && name[0] == '0' && (name[1] == 'x' || name[1] == 'X');
        std::string digits = hex ? name.substr(2) : name;
        // Six digits at most keep strtol far from overflow: FFFFFF is 16777215. The digit test
        // also refuses signs and spaces, which strtol would accept.
        bool valid = !digits.empty() && digits.size() <= 6 &&
                     std::all_of(digits.begin(), digits.end(), [hex](char c) {
                         return hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                                    : std::isdigit(static_cast<unsigned char>(c)) != 0;
                     });
        // The base is given outright, so a leading zero does not mean octal: "010" is 10 and
        // "0x10" is 16. An invalid key becomes -1 and shares the range error below.
        long code = valid ? std::strtol(digits.c_str(), nullptr, hex ? 16 : 10) : -1;
        if (code < 0 || code > 0xFFFF)
            return r.fail(static_cast<int>(k.source().begin.line), key,
                          "a device-check code is a number from 0 to 0xFFFF, such as \"0x13\"");
        int32_t answer = 0;
        if (!r.int32(v, key, answer)) return false;
        checks[static_cast<uint16_t>(code)] = answer;
    }
    return true;
}

// The three names stand for 1, 2 and 3. A number is not limited to those: whatever int16 accepts
// is stored.
bool readClass(Reader& r, const toml::node& v, int16_t& classid) {
    const std::string key = "device.class";
    if (auto s = v.as_string()) {
        const std::string& c = s->get();
        if (c == "wave")
            classid = 1;
        else if (c == "midi")
            classid = 2;
        else if (c == "volume")
            classid = 3;
        else
            return r.fail(lineOf(v), key,
                          "\"" + c + "\" is not \"wave\", \"midi\", \"volume\" or a number");
        return true;
    }
    if (v.is_integer()) return r.int16(v, key, classid);
    return r.wrongType(v, key, "\"wave\", \"midi\", \"volume\" or a number");
}

// These options are only checked to be strings here and are stored under their own names.
// input_script is not in the list because its content is also checked.
const char* const OptionKeys[] = {"capture", "smf", "soundfont", "output", "port", "input"};

// Fills d from one [[device]] table. The caller sets d.handle to its default beforehand, and
// has_handle tells it whether the file gave one, which decides the wording and line of a duplicate
// report. After a false return d may be half filled and must be dropped.
bool readDevice(Reader& r, const toml::table& t, DeviceConfig& d, bool& has_handle) {
    for (auto&& [k, v] : t) {
        std::string name(k.str());
        std::string key = "device." + name;
        bool ok;
        if (name == "handle") {
            // The check below sees the stored 16-bit value, so 65535 is caught as -1. The message
            // prints the number as the file wrote it.
            ok = r.integer(v, key, Min16, Max16, d.handle);
            // 0 is no handle, and -1 (FFFFh) marks the timer multiplexer's own slot and
            // devrank's "no verbose device".
            if (ok && (d.handle == 0 || d.handle == -1))
                ok = r.fail(lineOf(v), key,
                            std::to_string(v.as_integer()->get()) +
                                " is not a device handle (handles are 1 to 65534)");
            has_handle = true;
        } else if (name == "class") {
            ok = readClass(r, v, d.classid);
        } else if (name == "version") {
            ok = r.int16(v, key, d.version);
        } else if (name == "vendor") {
            ok = r.text(v, key, 31, d.vendor);
        } else if (name == "product") {
            ok = r.text(v, key, 31, d.product);
        } else if (name == "chip") {
            ok = r.text(v, key, 31, d.chip);
        } else if (name == "board_id") {
            ok = r.integer(v, key, Min8, Max8, d.board_id);
        } else if (name == "preference") {
            ok = r.int16(v, key, d.preference);
        } else if (name == "memreq") {
            ok = r.integer(v, key, 0, Max16, d.memreq);
        } else if (name == "timer_ticks") {
            ok = r.int16(v, key, d.timer_ticks);
        } else if (name == "library") {
            ok = r.text(v, key, 13, d.library);
        } else if (name == "features") {
            ok = r.int32(v, key, d.features);
        } else if (name == "channels") {
            ok = r.int16(v, key, d.channels);
        } else if (name == "sample_size") {
            ok = r.int16(v, key, d.sample_size);
        } else if (name == "tones") {
            ok = r.int16(v, key, d.tones);
        } else if (name == "cname") {
            ok = r.text(v, key, 23, d.cname);
        } else if (name == "min") {
            ok = r.int16(v, key, d.min);
        } else if (name == "max") {
            ok = r.int16(v, key, d.max);
        } else if (name == "cross") {
            ok = r.int16(v, key, d.cross);
        } else if (name == "backend") {
            ok = r.string(v, key, d.backend);
            // Checking the name at load time lets the message point at the line in the file and
            // list the valid choices.
            auto names = backendNames();
            if (ok && std::find(names.begin(), names.end(), d.backend) == names.end()) {
                std::string known;
                // Only the first name goes without a comma, so names a and b come out as "a", "b".
                for (const auto& n : names) known += (known.empty() ? "\"" : ", \"") + n + "\"";
                ok = r.fail(lineOf(v), key,
                            "unknown backend \"" + d.backend + "\" (known: " + known + ")");
            }
        } else if (std::find(std::begin(OptionKeys), std::end(OptionKeys), name) !=
                   std::end(OptionKeys)) {
            ok = r.string(v, key, d.options[name]);
        } else if (name == "input_script") {
            ok = r.string(v, key, d.options[name]);
            std::string why;
            // The script is parsed here only to find faults while its line is known; the text
            // itself is what stays in options.
            if (ok && !parseInputScript(d.options[name], why)) ok = r.fail(lineOf(v), key, why);
        } else if (name == "table_tag") {
            ok = r.string(v, key, d.table_tag);
            // The length is counted in bytes, so a character that takes several bytes in UTF-8
            // counts as several.
            if (ok && d.table_tag.size() != 4)
                ok = r.fail(lineOf(v), key,
                            "\"" + d.table_tag + "\" is not a tag of exactly 4 characters");
        } else if (name == "checks") {
            auto table = v.as_table();
            ok = table ? readChecks(r, *table, d.checks) : r.wrongType(v, key, "a table");
        } else if (name == "volume") {
            auto table = v.as_table();
            // emplace creates the volume before its keys are read, so even an empty table gives
            // the device one, with default fields. Without the table, volume is left untouched.
            ok = table ? readVolume(r, *table, d.volume.emplace()) : r.wrongType(v, key, "a table");
        } else if (name == "fail_query") {
            ok = r.boolean(v, key, d.fail_query);
        } else if (name == "fail_open") {
            ok = r.boolean(v, key, d.fail_open);
        } else if (name == "last_error") {
            ok = r.integer(v, key, Min16, Max16, d.last_error);
        } else {
            // An unknown key is a fault rather than being skipped, so a misspelt setting cannot
            // quietly leave its default in force. The line is that of the key.
            ok = r.fail(static_cast<int>(k.source().begin.line), key, "unknown key");
        }
        if (!ok) return false;
    }
    return true;
}

}  // namespace

// Text without any device tables is valid and gives a config with no devices; the built-in set is
// not used in its place.
std::optional<DriverConfig> parseConfig(const std::string& text, const std::string& file_name,
                                        std::string& error) {
    Reader r(file_name);
    toml::table doc;
    try {
        doc = toml::parse(text, file_name);
    } catch (const toml::parse_error& e) {
        // A syntax error belongs to no key, so its message is built here without the Reader.
        error = file_name + ":" + std::to_string(e.source().begin.line) +
                ": syntax error: " + std::string(e.description());
        return std::nullopt;
    }

    DriverConfig config;
    config.source = file_name;
    for (auto&& [k, v] : doc) {
        if (k.str() != "device") {
            r.fail(static_cast<int>(k.source().begin.line), std::string(k.str()),
                   "unknown key (the file holds [[device]] tables)");
            break;
        }
        auto devices = v.as_array();
        if (!devices || !devices->is_array_of_tables()) {
            r.fail(lineOf(v), "device",
                   "expected [[device]] tables, got " + std::string(typeName(v.type())));
            break;
        }
        if (devices->size() > MaxDevices) {
            // Index MaxDevices is the first device beyond the limit, so the message points at the
            // 1001st table.
            r.fail(lineOf(*devices->get(MaxDevices)), "device",
                   "more than " + std::to_string(MaxDevices) + " devices");
            break;
        }
        // Keyed by the unsigned value, so 40000 and -25536, which are the same 16 bits, count as
        // one handle.
        std::map<uint16_t, int> handleLines;
        for (size_t i = 0; i < devices->size(); ++i) {
            const toml::table& t = *devices->get(i)->as_table();
            DeviceConfig d;
            d.line = lineOf(t);
            // The default handle is the position counted from 1. It can clash with an explicit
            // one: if the first device sets handle = 2, a second device without a handle also gets
            // 2 and is refused.
            d.handle = static_cast<int16_t>(i + 1);
            bool hasHandle = false;
            if (!readDevice(r, t, d, hasHandle)) break;
            uint16_t h = static_cast<uint16_t>(d.handle);
            if (auto seen = handleLines.find(h); seen != handleLines.end()) {
                int line = hasHandle ? lineOf(*t.get("handle")) : d.line;
                r.fail(line, "device.handle",
                       std::string(hasHandle ? "" : "default ") + "handle " + std::to_string(h) +
                           " is already the handle of the device at line " +
                           std::to_string(seen->second));
                break;
            }
            handleLines[h] = d.line;
            config.devices.push_back(std::move(d));
        }
    }
    // The breaks above only leave their loops, so this one test catches every recorded fault and
    // discards the devices gathered so far.
    if (!r.error().empty()) {
        error = r.error();
        return std::nullopt;
    }
    return config;
}

DriverConfig defaultConfig() {
    DriverConfig config;
    config.source = "built-in";
    const char* vendor = "SKQ Audio Kit";

    DeviceConfig wave;
    wave.handle = 1;
    wave.classid = 1;
    wave.vendor = vendor;
    wave.product = "Wave 16 Stereo";
    wave.chip = "PCM-1644 codec";
    wave.board_id = 0x21;
    wave.preference = 0;
    wave.memreq = 512;
    wave.features = 0x0007BDEF;  // mono and stereo playback and record at the four rates
    wave.channels = 2;
    wave.sample_size = 0x0033;  // 8- and 16-bit playback and record
    // The values are matched to the members by position, so reordering VolumeConfig's members
    // means reordering this list and the synth's.
    wave.volume = VolumeConfig{
        vendor, "Wave Output Level", "MX-8 mixer", "PCM", 0x41, 0x3, 0, 255, 128, true};
    config.devices.push_back(wave);

    DeviceConfig synth;
    synth.handle = 2;
    synth.classid = 2;
    synth.vendor = vendor;
    synth.product = "Wavetable GM Synthesizer";
    synth.chip = "WT-128 sample engine";
    synth.board_id = 0x22;
    synth.preference = 0;
    synth.memreq = 1024;
    synth.timer_ticks = 100;
    synth.features = 0x0001;  // General MIDI sound set
    synth.tones = 128;
    synth.backend = "synth";
    synth.volume = VolumeConfig{
        vendor, "Synth Output Level", "MX-8 mixer", "Synth", 0x42, 0x3, 0, 255, 128, true};
    config.devices.push_back(synth);

    DeviceConfig capture;
    capture.handle = 3;
    capture.classid = 2;
    capture.vendor = vendor;
    capture.product = "MIDI Capture Recorder";
    capture.chip = "SMF-1 stream recorder";
    capture.board_id = 0x23;
    capture.preference = 1;
    capture.memreq = 256;
    capture.features = 0x0000;
    capture.tones = 16;
    capture.backend = "capture";
    // The same entry that an smf key in a file would make.
    capture.options["smf"] = "skq-capture.mid";
    config.devices.push_back(capture);

    DeviceConfig mixer;
    mixer.handle = 4;
    mixer.classid = 3;
    mixer.vendor = vendor;
    mixer.product = "Master Volume Mixer";
    mixer.chip = "MX-8 mixer";
    mixer.board_id = 0x24;
    mixer.features = 0x7;
    // A volume-class device carries its name, range and crossover in its own fields, where the
    // wave and synth devices hold them in a nested volume.
    mixer.cname = "Master";
    mixer.min = 0;
    mixer.max = 255;
    mixer.cross = 128;
    config.devices.push_back(mixer);
    return config;
}

// A file named by SKQ_DRIVER_CONFIG must exist, while a missing file at the standard place simply
// means the built-in set. An empty variable counts as unset.
std::optional<DriverConfig> configFromEnvironment(std::string& error) {
    std::string path;
    bool named = false;
    if (const char* p = std::getenv("SKQ_DRIVER_CONFIG"); p && *p) {
        path = p;
        named = true;
    } else {
        std::filesystem::path base;
        if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) {
            base = x;
        } else {
            const char* home = std::getenv("HOME");
            base = std::filesystem::path(home ? home : "/") / ".config";
        }
        std::filesystem::path file = base / "skq" / "driver.toml";
        std::error_code ec;
        // With an error code passed, exists returns false instead of throwing, so a lookup that
        // fails also leads to the built-in set.
        if (!std::filesystem::exists(file, ec)) return defaultConfig();
        path = file.string();
    }
    std::error_code ec;
    if (named && !std::filesystem::exists(path, ec)) {
        error = path + ": no such file";
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    // Opening a folder for reading can succeed on some systems, so the stream's state alone would
    // not refuse one.
    if (!std::filesystem::is_regular_file(path, ec) || !in) {
        error = path + ": cannot be read";
        return std::nullopt;
    }
    // The parentheses around the first argument are needed: without them this line would declare a
    // function named text.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        error = path + ": cannot be read";
        return std::nullopt;
    }
    return parseConfig(text, path, error);
}

}  // namespace skq::driver
