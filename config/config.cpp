// The driver's device set: from a TOML file, or the built-in default set.
#include "config/config.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <limits>
#include <set>
#include <string_view>
#include <vector>

#include "config/builtin_devices.h"
#include "config/input_script.h"
#include "files/read_file.h"
#include "records/codes.h"
#include "records/records.h"
#include "text/shown_text.h"

namespace skq::driver {

namespace {

constexpr size_t MaxDeviceFileBytes = 1u << 20;  // a device file of all the devices is far less
constexpr size_t MaxDevices = 1000;  // each device has 64 bytes of entry addresses in C800h

// Ranges of the record fields. A 16-bit field also takes 32768..65535 as its bit pattern.
constexpr int64_t Min8 = -128, Max8 = 255;
constexpr int64_t Min16 = -32768, Max16 = 65535;
constexpr int64_t Min32 = std::numeric_limits<int32_t>::min();
constexpr int64_t Max32 = std::numeric_limits<uint32_t>::max();
// A count or a rate held in a signed 16-bit field: a negative one means nothing sensible (a
// timer rate of -100 calls per second stalls the timer for hours).
constexpr int64_t MaxCount = std::numeric_limits<int16_t>::max();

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

// A float as a line shows it: "0.5", "10", "1e+20".
std::string shownNumber(double n) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", n);
    return text;
}

int lineOf(const toml::node& n) {
    return static_cast<int>(n.source().begin.line);
}

// Reads the values of one file, keeping the first fault as the one line to report.
class Reader {
  public:
    explicit Reader(std::string file) : file_(std::move(file)) {}

    // Keys and values from the file reach the line through shownText (control bytes escaped,
    // long ones cut); what itself is escaped too.
    bool fail(int line, const std::string& key, const std::string& what) {
        if (error_.empty()) {
            error_ = shownText(file_, std::string::npos);
            if (line > 0) error_ += ":" + std::to_string(line);
            error_ += ": " + shownText(key) + ": " + shownText(what, std::string::npos);
        }
        return false;
    }
    bool wrongType(const toml::node& v, const std::string& key, const char* expected) {
        return fail(lineOf(v), key,
                    std::string("expected ") + expected + ", got " + typeName(v.type()));
    }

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
        out = static_cast<T>(static_cast<U>(n));
        return true;
    }
    // A number from lo to hi: a float, or an integer taken as one.
    bool number(const toml::node& v, const std::string& key, double lo, double hi, double& out) {
        double n = 0;
        if (auto f = v.as_floating_point())
            n = f->get();
        else if (auto i = v.as_integer())
            n = double(i->get());
        else
            return wrongType(v, key, "a number");
        if (!(n >= lo && n <= hi))  // also nan
            return fail(lineOf(v), key,
                        shownNumber(n) + " is out of range (" + shownNumber(lo) + " to " +
                            shownNumber(hi) + ")");
        out = n;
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
        std::string s;
        if (!string(v, key, s)) return false;
        if (s.size() > max_len)
            return fail(
                lineOf(v), key,
                "\"" + shownText(s) + "\" is longer than " + std::to_string(max_len) + " bytes");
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

// One key of a table and its reader. Target is what the table's values go into.
template <class Target>
using KeyReader = std::function<bool(Reader&, const toml::node&, const std::string& key, Target&)>;
template <class Target>
struct Key {
    std::string_view name;
    KeyReader<Target> read;
};

// Reads every key of t by its table entry; a key with no entry is unknown.
template <class Target>
bool readTable(Reader& r, const toml::table& t, const std::string& prefix,
               const std::vector<Key<Target>>& keys, Target& target) {
    for (auto&& [k, v] : t) {
        std::string key = prefix + std::string(k.str());
        // Apart from k: clang lets no lambda name a structured binding.
        const std::string_view name = k.str();
        auto entry = std::find_if(keys.begin(), keys.end(),
                                  [&](const Key<Target>& e) { return e.name == name; });
        bool ok = entry != keys.end()
                      ? entry->read(r, v, key, target)
                      : r.fail(static_cast<int>(k.source().begin.line), key, "unknown key");
        if (!ok) return false;
    }
    return true;
}

// A device while its table is read: the settings of every backend are kept until the table's
// end, where the device takes those of the backend it names (the keys may come in any order).
struct DeviceDraft {
    DeviceConfig config;
    bool has_handle = false;
    std::string backend = "null";
    EveryBackendSettings settings;
};

DeviceConfig& fieldsOf(DeviceDraft& d) {
    return d.config;
}
VolumeConfig& fieldsOf(VolumeConfig& v) {
    return v;
}

// Readers of plain fields of Target's record (DeviceConfig for a device, VolumeConfig for its
// volume table), by member.
template <class Target>
struct Fields {
    using Record = std::remove_reference_t<decltype(fieldsOf(std::declval<Target&>()))>;

    template <class T>
    static KeyReader<Target> integer(T Record::*field, int64_t lo, int64_t hi) {
        return [=](Reader& r, const toml::node& v, const std::string& key, Target& t) {
            return r.integer(v, key, lo, hi, fieldsOf(t).*field);
        };
    }
    static KeyReader<Target> int16(int16_t Record::*field) { return integer(field, Min16, Max16); }
    static KeyReader<Target> int32(int32_t Record::*field) { return integer(field, Min32, Max32); }
    static KeyReader<Target> text(std::string Record::*field, size_t max_len) {
        return [=](Reader& r, const toml::node& v, const std::string& key, Target& t) {
            return r.text(v, key, max_len, fieldsOf(t).*field);
        };
    }
    static KeyReader<Target> string(std::string Record::*field) {
        return [=](Reader& r, const toml::node& v, const std::string& key, Target& t) {
            return r.string(v, key, fieldsOf(t).*field);
        };
    }
    static KeyReader<Target> boolean(bool Record::*field) {
        return [=](Reader& r, const toml::node& v, const std::string& key, Target& t) {
            return r.boolean(v, key, fieldsOf(t).*field);
        };
    }
};

// A backend's setting: a string kept in that backend's settings.
template <class Settings>
KeyReader<DeviceDraft> setting(std::string Settings::*field) {
    return [=](Reader& r, const toml::node& v, const std::string& key, DeviceDraft& d) {
        return r.string(v, key, std::get<Settings>(d.settings).*field);
    };
}

// A backend's setting: an integer from lo to hi kept in that backend's settings.
template <class Settings, class T>
KeyReader<DeviceDraft> setting(T Settings::*field, int64_t lo, int64_t hi) {
    return [=](Reader& r, const toml::node& v, const std::string& key, DeviceDraft& d) {
        return r.integer(v, key, lo, hi, std::get<Settings>(d.settings).*field);
    };
}

// An integer setting from lo to hi that the backends which take patches (fm and wavetable)
// each keep; each has its own default.
KeyReader<DeviceDraft> patchSetting(uint16_t FmSettings::*fm, uint16_t WavetableSettings::*wave,
                                    int64_t lo, int64_t hi) {
    return [=](Reader& r, const toml::node& v, const std::string& key, DeviceDraft& d) {
        uint16_t& value = std::get<FmSettings>(d.settings).*fm;
        if (!r.integer(v, key, lo, hi, value)) return false;
        std::get<WavetableSettings>(d.settings).*wave = value;
        return true;
    };
}

// `output`, `rate` and `gain`: a render setting, which every rendering backend keeps; read is
// the reader of that one field.
template <class T, class Read>
KeyReader<DeviceDraft> renderSetting(T RenderSettings::*field, Read read) {
    return [=](Reader& r, const toml::node& v, const std::string& key, DeviceDraft& d) {
        T value{};
        if (!read(r, v, key, value)) return false;
        forEachRenderSettings(d.settings, [&](RenderSettings& render) { render.*field = value; });
        return true;
    };
}
KeyReader<DeviceDraft> renderOutput() {
    return renderSetting(&RenderSettings::output, [](Reader& r, const toml::node& v,
                                                     const std::string& key, OutputChoice& out) {
        std::string text, why;
        if (!r.string(v, key, text)) return false;
        auto choice = parseOutputChoice(text, why);
        if (!choice) return r.fail(lineOf(v), key, why);
        out = *choice;
        return true;
    });
}
KeyReader<DeviceDraft> renderRate() {
    return renderSetting(&RenderSettings::rate,
                         [](Reader& r, const toml::node& v, const std::string& key, uint32_t& out) {
                             return r.integer(v, key, MinRenderRate, MaxRenderRate, out);
                         });
}
KeyReader<DeviceDraft> renderGain() {
    return renderSetting(&RenderSettings::gain,
                         [](Reader& r, const toml::node& v, const std::string& key, double& out) {
                             return r.number(v, key, 0.0, MaxRenderGain, out);
                         });
}

using V = Fields<VolumeConfig>;
const std::vector<Key<VolumeConfig>> VolumeKeys = {
    {"vendor", V::text(&VolumeConfig::vendor, NameTextChars)},
    {"product", V::text(&VolumeConfig::product, NameTextChars)},
    {"chip", V::text(&VolumeConfig::chip, NameTextChars)},
    {"cname", V::text(&VolumeConfig::cname, ControlTextChars)},
    {"board_id", V::integer(&VolumeConfig::board_id, Min8, Max8)},
    {"features", V::int32(&VolumeConfig::features)},
    {"min", V::int16(&VolumeConfig::min)},
    {"max", V::int16(&VolumeConfig::max)},
    {"cross", V::int16(&VolumeConfig::cross)},
    {"services", V::boolean(&VolumeConfig::services)},
};

bool readChecks(Reader& r, const toml::table& t, std::map<uint16_t, int32_t>& checks) {
    for (auto&& [k, v] : t) {
        std::string name(k.str());
        std::string key = "device.checks." + name;
        bool hex = name.size() > 2 && name[0] == '0' && (name[1] == 'x' || name[1] == 'X');
        std::string digits = hex ? name.substr(2) : name;
        bool valid = !digits.empty() && digits.size() <= 6 &&
                     std::all_of(digits.begin(), digits.end(), [hex](char c) {
                         return hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                                    : std::isdigit(static_cast<unsigned char>(c)) != 0;
                     });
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

// The class names a device file gives, and the class ids they stand for.
struct ClassName {
    int16_t id;
    std::string_view name;
};
constexpr ClassName ClassNames[] = {
    {DEVCLASS_WAVE, "wave"},
    {DEVCLASS_MIDI, "midi"},
    {DEVCLASS_VOLUME, "volume"},
};

bool readClass(Reader& r, const toml::node& v, int16_t& classid) {
    const std::string key = "device.class";
    const char* expected = "\"wave\", \"midi\", \"volume\" or a number";
    if (auto s = v.as_string()) {
        const std::string& c = s->get();
        auto known = std::find_if(std::begin(ClassNames), std::end(ClassNames),
                                  [&](const ClassName& n) { return n.name == c; });
        if (known == std::end(ClassNames))
            return r.fail(lineOf(v), key, "\"" + shownText(c) + "\" is not " + expected);
        classid = known->id;
        return true;
    }
    if (v.is_integer()) return r.int16(v, key, classid);
    return r.wrongType(v, key, expected);
}

bool readHandle(Reader& r, const toml::node& v, const std::string& key, DeviceDraft& d) {
    d.has_handle = true;
    if (!r.integer(v, key, Min16, Max16, d.config.handle)) return false;
    // 0 is no handle, and -1 (FFFFh) marks the timer multiplexer's own slot and devrank's
    // "no verbose device".
    if (d.config.handle == 0 || d.config.handle == -1)
        return r.fail(lineOf(v), key,
                      std::to_string(v.as_integer()->get()) +
                          " is not a device handle (handles are 1 to 65534)");
    return true;
}

bool readBackend(Reader& r, const toml::node& v, const std::string& key, DeviceDraft& d) {
    if (!r.string(v, key, d.backend)) return false;
    auto names = backendNames();
    if (std::find(names.begin(), names.end(), d.backend) != names.end()) return true;
    std::string known;
    for (const auto& n : names) known += (known.empty() ? "\"" : ", \"") + n + "\"";
    return r.fail(lineOf(v), key,
                  "unknown backend \"" + shownText(d.backend) + "\" (known: " + known + ")");
}

using D = Fields<DeviceDraft>;
const std::vector<Key<DeviceDraft>> DeviceKeys = {
    {"handle", readHandle},
    {"class", [](Reader& r, const toml::node& v, const std::string&,
                 DeviceDraft& d) { return readClass(r, v, d.config.classid); }},
    {"version", D::int16(&DeviceConfig::version)},
    {"vendor", D::text(&DeviceConfig::vendor, NameTextChars)},
    {"product", D::text(&DeviceConfig::product, NameTextChars)},
    {"chip", D::text(&DeviceConfig::chip, NameTextChars)},
    {"board_id", D::integer(&DeviceConfig::board_id, Min8, Max8)},
    {"preference", D::int16(&DeviceConfig::preference)},
    {"memreq", D::integer(&DeviceConfig::memreq, 0, Max16)},
    {"timer_ticks", D::integer(&DeviceConfig::timer_ticks, 0, MaxCount)},
    {"library", D::text(&DeviceConfig::library, LibraryTextChars)},
    {"features", D::int32(&DeviceConfig::features)},
    {"channels", D::int16(&DeviceConfig::channels)},
    {"sample_size", D::int16(&DeviceConfig::sample_size)},
    {"tones", D::integer(&DeviceConfig::tones, 0, MaxCount)},
    {"cname", D::text(&DeviceConfig::cname, ControlTextChars)},
    {"min", D::int16(&DeviceConfig::min)},
    {"max", D::int16(&DeviceConfig::max)},
    {"cross", D::int16(&DeviceConfig::cross)},
    {"backend", readBackend},
    {"capture", setting(&CaptureSettings::log_path)},
    {"smf", setting(&CaptureSettings::smf_path)},
    {"soundfont", setting(&SynthSettings::soundfont)},
    {"output", renderOutput()},
    {"rate", renderRate()},
    {"gain", renderGain()},
    {"block_size",
     patchSetting(&FmSettings::block_size, &WavetableSettings::block_size, 1, 0x7FFF)},
    {"hold_blocks", patchSetting(&FmSettings::hold_blocks, &WavetableSettings::hold_blocks, 0, 64)},
    {"memory_kib",
     setting(&WavetableSettings::memory_kib, MinWavetableMemoryKib, MaxWavetableMemoryKib)},
    {"port", setting(&PortSettings::port)},
    {"input", D::string(&DeviceConfig::input)},
    {"input_script",
     [](Reader& r, const toml::node& v, const std::string& key, DeviceDraft& d) {
         if (!r.string(v, key, d.config.input_script)) return false;
         std::string why;
         return parseInputScript(d.config.input_script, why)
                    ? true
                    : r.fail(lineOf(v), key, shownText(why, 160));
     }},
    {"table_tag",
     [](Reader& r, const toml::node& v, const std::string& key, DeviceDraft& d) {
         std::string& tag = d.config.table_tag;
         if (!r.string(v, key, tag)) return false;
         return tag.size() == 4
                    ? true
                    : r.fail(lineOf(v), key,
                             "\"" + shownText(tag) + "\" is not a tag of exactly 4 characters");
     }},
    {"checks",
     [](Reader& r, const toml::node& v, const std::string& key, DeviceDraft& d) {
         auto table = v.as_table();
         return table ? readChecks(r, *table, d.config.checks) : r.wrongType(v, key, "a table");
     }},
    {"volume",
     [](Reader& r, const toml::node& v, const std::string& key, DeviceDraft& d) {
         auto table = v.as_table();
         return table ? readTable(r, *table, key + ".", VolumeKeys, d.config.volume.emplace())
                      : r.wrongType(v, key, "a table");
     }},
    {"fail_query", D::boolean(&DeviceConfig::fail_query)},
    {"fail_open", D::boolean(&DeviceConfig::fail_open)},
    {"last_error", D::integer(&DeviceConfig::last_error, Min16, Max16)},
};

// A device's table; the device takes the settings of its backend.
bool readDevice(Reader& r, const toml::table& t, DeviceDraft& d) {
    if (!readTable(r, t, "device.", DeviceKeys, d)) return false;
    d.config.backend = *backendSettings(d.backend, d.settings);
    if (std::holds_alternative<FmSettings>(d.config.backend)) {
        // The FM synthesizer takes its instruments from the kit's library and has its voices.
        if (!t.contains("library")) d.config.library = FmDefaultLibrary;
        if (!t.contains("tones")) d.config.tones = FmVoices;
    }
    // The wavetable synthesizer's instruments come from the kit's SoundFont library.
    if (std::holds_alternative<WavetableSettings>(d.config.backend) && !t.contains("library"))
        d.config.library = WavetableDefaultLibrary;
    return true;
}

}  // namespace

std::optional<DriverConfig> parseConfig(const std::string& text, const std::string& file_name,
                                        std::string& error) {
    Reader r(file_name);
    toml::table doc;
    try {
        doc = toml::parse(text, file_name);
    } catch (const toml::parse_error& e) {
        error = shownText(file_name, std::string::npos) + ":" +
                std::to_string(e.source().begin.line) +
                ": syntax error: " + shownText(e.description(), 160);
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
            r.fail(lineOf(*devices->get(MaxDevices)), "device",
                   "more than " + std::to_string(MaxDevices) + " devices");
            break;
        }
        std::map<uint16_t, int> handleLines;
        for (size_t i = 0; i < devices->size(); ++i) {
            const toml::table& t = *devices->get(i)->as_table();
            DeviceDraft draft;
            DeviceConfig& d = draft.config;
            d.line = lineOf(t);
            d.handle = static_cast<int16_t>(i + 1);
            if (!readDevice(r, t, draft)) break;
            bool hasHandle = draft.has_handle;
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
    if (!r.error().empty()) {
        error = r.error();
        return std::nullopt;
    }
    return config;
}

DriverConfig defaultConfig() {
    std::string error;
    auto config = parseConfig(std::string(BuiltinDevices), "built-in", error);
    if (!config) {
        // The text is part of the program: a fault in it is the program's, never the user's.
        std::fprintf(stderr, "the built-in device set: %s\n", error.c_str());
        std::abort();
    }
    for (DeviceConfig& d : config->devices) d.line = 0;  // no file to point into
    return *std::move(config);
}

namespace {

// The device file the environment names, else the built-in set.
std::optional<DriverConfig> deviceFileOf(const host::Environment& environment,
                                         std::string& error) {
    const std::filesystem::path& path = environment.device_file;
    std::error_code ec;
    if (!environment.device_file_named && !std::filesystem::exists(path, ec))
        return defaultConfig();
    if (environment.device_file_named && !std::filesystem::exists(path, ec)) {
        error = shownText(path.string(), std::string::npos) + ": no such file";
        return std::nullopt;
    }
    // Only a regular file: a FIFO would wait for a writer, a device might never end.
    if (!std::filesystem::is_regular_file(path, ec)) {
        error = shownText(path.string(), std::string::npos) + ": cannot be read: not a regular file";
        return std::nullopt;
    }
    std::string why;
    const std::optional<std::string> text = readBoundedFile(path, MaxDeviceFileBytes, why);
    if (!text) {
        error = shownText(path.string(), std::string::npos) + ": " + why;
        return std::nullopt;
    }
    return parseConfig(*text, path.string(), error);
}

}  // namespace

bool overrideOutput(DriverConfig& config, std::string_view value, std::string& error) {
    if (value.empty()) return true;
    std::string why;
    const std::optional<OutputChoice> choice = parseOutputChoice(value, why);
    if (!choice) {
        error = "SKQ_OUTPUT: " + why;
        return false;
    }
    for (DeviceConfig& d : config.devices)
        if (RenderSettings* render = renderSettings(d.backend)) render->output = *choice;
    return true;
}

bool audioToStandardOutput(const DriverConfig& config) {
    return std::any_of(config.devices.begin(), config.devices.end(), [](const DeviceConfig& d) {
        const RenderSettings* render = renderSettings(d.backend);
        return render && render->output.toStandardOutput();
    });
}

void placeFromEnvironment(DriverConfig& config, const host::Environment& environment) {
    config.state_file = environment.state_file;
    config.lock_dir = environment.lock_dir;
}

std::optional<DriverConfig> configFromEnvironment(const host::Environment& environment,
                                                  std::string& error) {
    std::optional<DriverConfig> config = deviceFileOf(environment, error);
    if (!config) return std::nullopt;
    if (!overrideOutput(*config, environment.output, error)) return std::nullopt;
    for (DeviceConfig& d : config->devices) {
        if (auto* synth = std::get_if<SynthSettings>(&d.backend))
            synth->soundfont_variable = environment.soundfont.string();
        if (RenderSettings* render = renderSettings(d.backend))
            render->live_log = environment.live_log.string();
    }
    placeFromEnvironment(*config, environment);
    return config;
}

std::optional<DriverConfig> configFromEnvironment(std::string& error) {
    return configFromEnvironment(host::readEnvironment(), error);
}

}  // namespace skq::driver
