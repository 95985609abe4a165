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
#include <sstream>
#include <string_view>
#include <vector>

#include "config/builtin_devices.h"
#include "config/input_script.h"
#include "files/read_file.h"
#include "records/codes.h"
#include "records/records.h"
#include "text/shown_text.h"

namespace skq::config {

using namespace skq::devices;
using namespace skq::files;

namespace {

constexpr size_t MaxDeviceFileBytes = 1u << 20;  // a device file of all the devices is far less
// 1000 devices of 64 bytes take 64000 bytes, which stays below the 65536 that a 16-bit offset can
// reach.
constexpr size_t MaxDevices = 1000;  // each device has 64 bytes of entry addresses in C800h

// Ranges of the record fields. A 16-bit field also takes 32768..65535 as its bit pattern.
constexpr int64_t Min8 = -128, Max8 = 255;
constexpr int64_t Min16 = -32768, Max16 = 65535;
constexpr int64_t Min32 = std::numeric_limits<int32_t>::min();
constexpr int64_t Max32 = std::numeric_limits<uint32_t>::max();
// A count or a rate held in a signed 16-bit field: a negative one means nothing sensible (a
// timer rate of -100 calls per second stalls the timer for hours).
constexpr int64_t MaxCount = std::numeric_limits<int16_t>::max();

// The article is part of the answer because wrongType puts it straight into its line, as in
// "expected an integer, got a string".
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
    // The longest results of %g, such as "-1.79769e+308", are 13 characters, so 32 bytes leave
    // room.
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
        // Later faults are dropped, so callers may go on after a failure without hiding the cause.
        // A line of 0 or less is left out; otherwise the result has the form "file:12: device.min:
        // 70000 is out of range (-32768 to 65535)". The answer is false in either case, which lets
        // a reader end with "return fail(...)".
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
        // This is null for a float too, so 1.0 is refused where an integer is expected.
        auto i = v.as_integer();
        if (!i) return wrongType(v, key, "an integer");
        int64_t n = i->get();
        if (n < lo || n > hi)
            return fail(lineOf(v), key,
                        std::to_string(n) + " is out of range (" + std::to_string(lo) + " to " +
                            std::to_string(hi) + ")");
        using U = std::make_unsigned_t<T>;
        // Going through the unsigned type keeps the low bits of a value that the signed field
        // cannot hold: for an int16_t, 65535 is stored as -1 and 32768 as -32768, while -1 passes
        // through as -1.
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
        // The test is negated because comparisons with nan are false: "n < lo || n > hi" would let
        // nan through.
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
        // A flag word may use its top bit this way: 0xFFFFFFFF is in range and is stored as -1.
        return integer(v, key, Min32, Max32, out);
    }

    bool string(const toml::node& v, const std::string& key, std::string& out) {
        auto s = v.as_string();
        if (!s) return wrongType(v, key, "a string");
        // TOML can put a NUL into a string with an escape, and code that takes the text as a C
        // string would stop there.
        if (s->get().find('\0') != std::string::npos)
            return fail(lineOf(v), key, "text holds a NUL character");
        out = s->get();
        return true;
    }
    // A text field of a record: at most max_len bytes (the field keeps its NUL), printable.
    bool text(const toml::node& v, const std::string& key, size_t max_len, std::string& out) {
        // Reads into a local string, so out keeps its old value when the text is refused. The
        // limit counts bytes, not characters: an accented letter in UTF-8 uses two of them.
        std::string s;
        if (!string(v, key, s)) return false;
        if (s.size() > max_len)
            return fail(
                lineOf(v), key,
                "\"" + shownText(s) + "\" is longer than " + std::to_string(max_len) + " bytes");
        // The cast matters where char is signed: bytes from 0x80 up would be negative there, and
        // UTF-8 text would be refused as control characters.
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

// A value of a table, handed to a backend's key reader.
class TomlValue final : public KeyValue {
  public:
    // Holds references to the reader, the node and the key, so it must not outlive them;
    // readBackendKey makes one for a single call.
    TomlValue(Reader& r, const toml::node& v, const std::string& key) : r_(r), v_(v), key_(key) {}
    bool string(std::string& out) override { return r_.string(v_, key_, out); }
    bool strings(std::vector<std::string>& out) override {
        // A key that takes a list may be given as an array or as one plain string, which becomes a
        // list of one; an empty array gives an empty list. After a refused item out holds a
        // partial list, and the false answer ends the reading of the table.
        out.clear();
        if (const toml::array* a = v_.as_array()) {
            for (const toml::node& item : *a)
                if (!r_.string(item, key_, out.emplace_back())) return false;
            return true;
        }
        return r_.string(v_, key_, out.emplace_back());
    }
    bool integer(int64_t lo, int64_t hi, int64_t& out) override {
        return r_.integer(v_, key_, lo, hi, out);
    }
    bool number(double lo, double hi, double& out) override {
        return r_.number(v_, key_, lo, hi, out);
    }
    // Lets a backend refuse a value of the right type for a reason of its own, reported with the
    // same line and key as the other faults.
    bool refuse(const std::string& why) override { return r_.fail(lineOf(v_), key_, why); }

  private:
    Reader& r_;
    const toml::node& v_;
    const std::string& key_;
};

// A key's value as TOML writes it.
void insertValue(toml::table& out, std::string_view name, const KeyText& value) {
    std::visit(
        [&](const auto& v) {
            // A list of strings has to be built into a TOML array item by item; the other
            // alternatives are handed to the table as they are, so a type added to KeyText must be
            // one that TOML can store or get a branch here.
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::vector<std::string>>) {
                toml::array a;
                for (const std::string& item : v) a.push_back(item);
                out.insert_or_assign(name, std::move(a));
            } else {
                out.insert_or_assign(name, v);
            }
        },
        value);
}

// One key of a table, its reader and its writer. Target is what the table's values go into,
// Record what is written: the record itself, and one as a table without the key gives it (a
// writer leaves out what equals it).
template <class Target, class Record>
struct Key {
    using Reader = std::function<bool(skq::config::Reader&, const toml::node&,
                                      const std::string& key, Target&)>;
    using Writer = std::function<void(toml::table& out, std::string_view name, const Record& r,
                                      const Record& base)>;
    std::string_view name;
    Reader read;
    // May be empty: writeTable passes over a key that has no writer.
    Writer write;
};

// Reads every key of t by its table entry, else by other (which answers nothing for a key it
// does not know); a key that neither knows is unknown.
template <class Target, class Record, class Other>
bool readTable(Reader& r, const toml::table& t, const std::string& prefix,
               const std::vector<Key<Target, Record>>& keys, Target& target, Other other) {
    // Stops at the first key that fails, with the target partly filled, so a caller must not use
    // the target after a false answer.
    for (auto&& [k, v] : t) {
        std::string key = prefix + std::string(k.str());
        // Apart from k: clang lets no lambda name a structured binding.
        const std::string_view name = k.str();
        auto entry = std::find_if(keys.begin(), keys.end(),
                                  [&](const Key<Target, Record>& e) { return e.name == name; });
        // Has three states: empty means that nobody knew the key, false that a fault is already
        // recorded, and true that the value was taken. Only the empty one turns into "unknown key"
        // below.
        std::optional<bool> ok;
        if (entry != keys.end())
            ok = entry->read(r, v, key, target);
        else
            ok = other(r, v, key, name, target);
        if (!ok) ok = r.fail(static_cast<int>(k.source().begin.line), key, "unknown key");
        if (!*ok) return false;
    }
    return true;
}
template <class Target, class Record>
bool readTable(Reader& r, const toml::table& t, const std::string& prefix,
               const std::vector<Key<Target, Record>>& keys, Target& target) {
    // For a table with no keys beyond its own list: the fallback answers nothing, which makes any
    // other key unknown.
    return readTable(r, t, prefix, keys, target,
                     [](Reader&, const toml::node&, const std::string&, std::string_view, Target&) {
                         return std::optional<bool>();
                     });
}

// Writes the keys of record whose values differ from base's.
template <class Target, class Record>
void writeTable(toml::table& out, const std::vector<Key<Target, Record>>& keys,
                const Record& record, const Record& base) {
    // The comparison with base is left to the writers, so a writer that ignores base can put its
    // key out regardless.
    for (const auto& k : keys)
        if (k.write) k.write(out, k.name, record, base);
}

// A device while its table is read: the settings of every backend are kept until the table's
// end, where the device takes those of the backend it names (the keys may come in any order).
struct DeviceDraft {
    DeviceConfig config;
    // Tells a handle given in the file from the default by position, which decides the wording and
    // the line of a duplicate-handle fault.
    bool has_handle = false;
    // Stands when the table names no backend. It has to be a name that backendSettings knows,
    // because readDevice dereferences the result without a test.
    std::string backend = "null";
    EveryBackendSettings settings;
};

// The two overloads give Fields one way to reach the record behind a target: a draft leads to the
// configuration inside it, a volume table to itself.
DeviceConfig& fieldsOf(DeviceDraft& d) {
    return d.config;
}
VolumeConfig& fieldsOf(VolumeConfig& v) {
    return v;
}

// Keys of plain fields of Target's record (DeviceConfig for a device, VolumeConfig for its
// volume table), by member.
template <class Target>
struct Fields {
    using Record = std::remove_reference_t<decltype(fieldsOf(std::declval<Target&>()))>;
    using K = Key<Target, Record>;

    template <class T>
    static typename K::Writer writer(T Record::*field) {
        // Captures the member pointer by value, since the returned function is kept in a key list
        // long after this call. A field equal to its counterpart in base writes nothing.
        return [=](toml::table& out, std::string_view name, const Record& r, const Record& base) {
            if (r.*field == base.*field) return;
            // Integers are widened to TOML's 64-bit integer. bool counts as integral in C++ and is
            // kept out so that it is written as true or false. An int16 key read as 65535 is
            // written as -1, which reads back to the same bits.
            if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>)
                out.insert_or_assign(name, int64_t(r.*field));
            else
                out.insert_or_assign(name, r.*field);
        };
    }
    template <class T>
    static K integer(std::string_view name, T Record::*field, int64_t lo, int64_t hi) {
        // T follows from the member pointer, so the stored width comes from the field while lo and
        // hi set what the file may say. The two can differ on purpose, as for counts whose field
        // could hold negative numbers.
        return {name,
                [=](Reader& r, const toml::node& v, const std::string& key, Target& t) {
                    return r.integer(v, key, lo, hi, fieldsOf(t).*field);
                },
                writer(field)};
    }
    static K int16(std::string_view name, int16_t Record::*field) {
        return integer(name, field, Min16, Max16);
    }
    static K int32(std::string_view name, int32_t Record::*field) {
        return integer(name, field, Min32, Max32);
    }
    static K text(std::string_view name, std::string Record::*field, size_t max_len) {
        return {name,
                [=](Reader& r, const toml::node& v, const std::string& key, Target& t) {
                    return r.text(v, key, max_len, fieldsOf(t).*field);
                },
                writer(field)};
    }
    static K string(std::string_view name, std::string Record::*field) {
        // Unlike text, this sets no length limit and lets control characters through; a NUL is
        // still refused.
        return {name,
                [=](Reader& r, const toml::node& v, const std::string& key, Target& t) {
                    return r.string(v, key, fieldsOf(t).*field);
                },
                writer(field)};
    }
    static K boolean(std::string_view name, bool Record::*field) {
        return {name,
                [=](Reader& r, const toml::node& v, const std::string& key, Target& t) {
                    return r.boolean(v, key, fieldsOf(t).*field);
                },
                writer(field)};
    }
};

// A key of a backend: read into the settings of every backend that has a key of that name (the
// device keeps those of its own backend); nothing when no backend has one.
std::optional<bool> readBackendKey(Reader& r, const toml::node& v, const std::string& key,
                                   std::string_view name, DeviceDraft& d) {
    // Stays empty when no backend has the key, which readTable reports as an unknown key.
    std::optional<bool> ok;
    forEachBackend(d.settings, [&](auto& settings) {
        for (const auto& k : std::decay_t<decltype(settings)>::keys()) {
            // Several backends may share a key name, and each gets the value through its own
            // reader with its own limits. Once one of them has refused it, the rest are skipped,
            // so a later success cannot cover the failure.
            if (k.name != name || (ok && !*ok)) continue;
            TomlValue value(r, v, key);
            ok = k.read(value, settings);
        }
    });
    return ok;
}

// The keys of a backend's settings whose values differ from its defaults.
void writeBackendKeys(toml::table& out, const BackendSettings& backend) {
    std::visit(
        [&](const auto& settings) {
            using S = std::decay_t<decltype(settings)>;
            // Compared with a fresh object of the same settings type in the written form, key by
            // key, so a setting that has no key plays no part in the result.
            const S defaults{};
            for (const auto& k : S::keys()) {
                KeyText value = k.write(settings);
                if (value != k.write(defaults)) insertValue(out, k.name, value);
            }
        },
        backend);
}

// What a device of backend takes when its table names no `library` or `tones`, and the
// device's library given to a backend that keeps it.
void takeBackendDefaults(DeviceConfig& d, bool has_library, bool has_tones) {
    std::visit(
        [&](auto& settings) {
            using S = std::decay_t<decltype(settings)>;
            // The defaults must be in place before the copies below, which hand the final library
            // to the backend. Presence of the key counts, not its content: a table with an empty
            // `library` keeps it empty. A backend that declares no default leaves the device's own
            // value.
            if constexpr (requires { S::DefaultLibrary; })
                if (!has_library) d.library = S::DefaultLibrary;
            if constexpr (requires { S::DefaultTones; })
                if (!has_tones) d.tones = S::DefaultTones;
            if constexpr (KeepsLibrary<S>) settings.library = d.library;
            if constexpr (KeepsProduct<S>) settings.product = d.product;
            if constexpr (RendersAudio<S>) settings.render.product = d.product;
        },
        d.backend);
}

using V = Fields<VolumeConfig>;
// One entry serves both directions: a field listed here is read from a [device.volume] table and
// written back when it differs from a plain VolumeConfig. Target and record are the same type, as
// no draft is needed.
const std::vector<Key<VolumeConfig, VolumeConfig>> VolumeKeys = {
    V::text("vendor", &VolumeConfig::vendor, NameTextChars),
    V::text("product", &VolumeConfig::product, NameTextChars),
    V::text("chip", &VolumeConfig::chip, NameTextChars),
    V::text("cname", &VolumeConfig::cname, ControlTextChars),
    V::integer("board_id", &VolumeConfig::board_id, Min8, Max8),
    V::int32("features", &VolumeConfig::features),
    V::int16("min", &VolumeConfig::min),
    V::int16("max", &VolumeConfig::max),
    V::int16("cross", &VolumeConfig::cross),
    V::boolean("services", &VolumeConfig::services),
};

// TOML keys are text, so the code is parsed from the key's name and the answer from its value.
// "0x13" and "19" both mean code 19 and share one map entry, where the one read later stands.
bool readChecks(Reader& r, const toml::table& t, std::map<uint16_t, int32_t>& checks) {
    for (auto&& [k, v] : t) {
        std::string name(k.str());
        std::string key = "device.checks." + name;
        // "0x" alone is too short to count as hexadecimal; it is then tested as decimal and
        // refused for its "x".
        bool hex = name.size() > 2 && name[0] == '0' && (name[1] == 'x' || name[1] == 'X');
        std::string digits = hex ? name.substr(2) : name;
        // At most six digits keep strtol far from overflow (0xFFFFFF is 16777215), while still
        // allowing some leading zeros. Testing each character also shuts out the signs and leading
        // spaces that strtol would accept.
        bool valid = !digits.empty() && digits.size() <= 6 &&
                     std::all_of(digits.begin(), digits.end(), [hex](char c) {
                         return hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                                    : std::isdigit(static_cast<unsigned char>(c)) != 0;
                     });
        // A malformed name becomes -1, so the range test below catches both kinds of fault with
        // one message.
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
// Searched both ways: by name when a file is read, by id when one is written. A class added here
// is known to both, but the text in readClass that lists the names has to be extended by hand.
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
    // A number is taken as the class id without a look at ClassNames, so a device may have a class
    // that has no name here.
    if (v.is_integer()) return r.int16(v, key, classid);
    return r.wrongType(v, key, expected);
}

bool readHandle(Reader& r, const toml::node& v, const std::string& key, DeviceDraft& d) {
    d.has_handle = true;
    // The limits let both spellings of a handle through: 65534 and -2 give the same 16 bits. The
    // refusal below quotes the number from the node, so a file that says 65535 is told 65535 and
    // not -1.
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
    // Only the name is settled here. The backend's settings are picked in readDevice, because keys
    // that belong to them may still follow.
    if (!r.string(v, key, d.backend)) return false;
    auto names = backendNames();
    if (std::find(names.begin(), names.end(), d.backend) != names.end()) return true;
    // Builds the list for the message with each name in quotes and a comma between them, so that
    // the line itself says what would be accepted.
    std::string known;
    for (const auto& n : names) known += (known.empty() ? "\"" : ", \"") + n + "\"";
    return r.fail(lineOf(v), key,
                  "unknown backend \"" + shownText(d.backend) + "\" (known: " + known + ")");
}

using D = Fields<DeviceDraft>;
using DeviceKey = D::K;

// A key written always (its reader gives it a meaning of its own when it is missing).
template <class Write>
DeviceKey::Writer always(Write write) {
    // Adapts a function that needs no base to the writer's signature. What it wraps may still
    // write nothing, as the ones for "checks" and "volume" do when the device has none.
    return [=](toml::table& out, std::string_view name, const DeviceConfig& d,
               const DeviceConfig&) { write(out, name, d); };
}

// The keys of a [[device]] table apart from those of the backends. readTable looks here first, so
// a backend key with the same name as one of these would not reach readBackendKey.
const std::vector<DeviceKey> DeviceKeys = {
    {"handle", readHandle,
     always([](toml::table& out, std::string_view name, const DeviceConfig& d) {
         out.insert_or_assign(name, int64_t(d.handle));
     })},
    {"class",
     [](Reader& r, const toml::node& v, const std::string&, DeviceDraft& d) {
         return readClass(r, v, d.config.classid);
     },
     always([](toml::table& out, std::string_view name, const DeviceConfig& d) {
         // A class id without a name is written as a number, which readClass accepts, so the
         // device survives a round trip.
         auto known = std::find_if(std::begin(ClassNames), std::end(ClassNames),
                                   [&](const ClassName& n) { return n.id == d.classid; });
         if (known != std::end(ClassNames))
             out.insert_or_assign(name, std::string(known->name));
         else
             out.insert_or_assign(name, int64_t(d.classid));
     })},
    D::int16("version", &DeviceConfig::version),
    D::text("vendor", &DeviceConfig::vendor, NameTextChars),
    D::text("product", &DeviceConfig::product, NameTextChars),
    D::text("chip", &DeviceConfig::chip, NameTextChars),
    D::integer("board_id", &DeviceConfig::board_id, Min8, Max8),
    D::int16("preference", &DeviceConfig::preference),
    D::integer("memreq", &DeviceConfig::memreq, 0, Max16),
    D::integer("timer_ticks", &DeviceConfig::timer_ticks, 0, MaxCount),
    D::text("library", &DeviceConfig::library, LibraryTextChars),
    D::int32("features", &DeviceConfig::features),
    D::int16("channels", &DeviceConfig::channels),
    D::int16("sample_size", &DeviceConfig::sample_size),
    D::integer("tones", &DeviceConfig::tones, 0, MaxCount),
    D::text("cname", &DeviceConfig::cname, ControlTextChars),
    D::int16("min", &DeviceConfig::min),
    D::int16("max", &DeviceConfig::max),
    D::int16("cross", &DeviceConfig::cross),
    // The backend's own keys follow it; they are read by readBackendKey.
    {"backend", readBackend,
     always([](toml::table& out, std::string_view name, const DeviceConfig& d) {
         std::visit([&](const auto& s) { out.insert_or_assign(name, std::string(s.Name)); },
                    d.backend);
         // The backend's keys go into the device's own table, not a nested one, which matches how
         // reading passes unknown device keys on to readBackendKey.
         writeBackendKeys(out, d.backend);
     })},
    D::string("input", &DeviceConfig::input),
    {"input_script",
     [](Reader& r, const toml::node& v, const std::string& key, DeviceDraft& d) {
         if (!r.string(v, key, d.config.input_script)) return false;
         std::string why;
         // Parsed here just to refuse a faulty script with its line in the file; the result is
         // dropped and the configuration keeps the text.
         return parseInputScript(d.config.input_script, why)
                    ? true
                    : r.fail(lineOf(v), key, shownText(why, 160));
     },
     D::writer(&DeviceConfig::input_script)},
    {"table_tag",
     [](Reader& r, const toml::node& v, const std::string& key, DeviceDraft& d) {
         std::string& tag = d.config.table_tag;
         if (!r.string(v, key, tag)) return false;
         // size() counts bytes, so a tag with a character outside ASCII reaches 4 with fewer than
         // four characters. A table without the key skips this test and keeps the field's default.
         return tag.size() == 4
                    ? true
                    : r.fail(lineOf(v), key,
                             "\"" + shownText(tag) + "\" is not a tag of exactly 4 characters");
     },
     D::writer(&DeviceConfig::table_tag)},
    {"checks",
     [](Reader& r, const toml::node& v, const std::string& key, DeviceDraft& d) {
         auto table = v.as_table();
         return table ? readChecks(r, *table, d.config.checks) : r.wrongType(v, key, "a table");
     },
     always([](toml::table& out, std::string_view name, const DeviceConfig& d) {
         if (d.checks.empty()) return;
         toml::table checks;
         for (const auto& [code, answer] : d.checks) {
             // The longest code, "0xFFFF", takes 7 bytes with its NUL.
             char hex[8];
             std::snprintf(hex, sizeof hex, "0x%X", unsigned(code));
             checks.insert_or_assign(std::string_view(hex), int64_t(answer));
         }
         out.insert_or_assign(name, std::move(checks));
     })},
    {"volume",
     [](Reader& r, const toml::node& v, const std::string& key, DeviceDraft& d) {
         auto table = v.as_table();
         // emplace creates the volume before its keys are read, so an empty [device.volume] table
         // still gives the device a volume control, with default fields.
         return table ? readTable(r, *table, key + ".", VolumeKeys, d.config.volume.emplace())
                      : r.wrongType(v, key, "a table");
     },
     always([](toml::table& out, std::string_view name, const DeviceConfig& d) {
         // The presence of the table carries meaning of its own: a volume whose fields are all
         // defaults is written as an empty table, and a device without one writes nothing.
         if (!d.volume) return;
         toml::table volume;
         writeTable(volume, VolumeKeys, *d.volume, VolumeConfig{});
         out.insert_or_assign(name, std::move(volume));
     })},
    D::boolean("fail_query", &DeviceConfig::fail_query),
    D::boolean("fail_open", &DeviceConfig::fail_open),
    D::integer("last_error", &DeviceConfig::last_error, Min16, Max16),
};

// A device's table; the device takes the settings of its backend.
bool readDevice(Reader& r, const toml::table& t, DeviceDraft& d) {
    // readBackendKey is the fallback for keys that DeviceKeys lacks, filling the settings of all
    // the backends that know the name.
    if (!readTable(r, t, "device.", DeviceKeys, d, readBackendKey)) return false;
    // Done after the whole table, when the backend's name is final. The dereference holds because
    // readBackend has refused unknown names and the draft's initial name stands otherwise.
    d.config.backend = *backendSettings(d.backend, d.settings);
    // Comes last because it copies the device's library and product into the chosen settings;
    // before the line above those copies would be overwritten.
    takeBackendDefaults(d.config, t.contains("library"), t.contains("tones"));
    return true;
}

// The table of device d: the keys whose values differ from those of a device of its backend.
toml::table deviceTable(const DeviceConfig& d) {
    BackendSettings defaults = d.backend;
    // Resets the settings while keeping the variant on the same backend, so the base differs from
    // d in its values and not in its kind.
    std::visit([](auto& s) { s = std::decay_t<decltype(s)>{}; }, defaults);
    toml::table t;
    // The base has the library and tones that the backend supplies by default. A device whose
    // tones equal its backend's DefaultTones therefore writes no `tones` key, and reading the text
    // back fills in the same number.
    writeTable(t, DeviceKeys, d, deviceOf(defaults));
    return t;
}

}  // namespace

std::optional<DriverConfig> parseConfig(const std::string& text, const std::string& file_name,
                                        std::string& error) {
    Reader r(file_name);
    toml::table doc;
    try {
        // toml::parse reports a syntax error by throwing; it is turned here into the same
        // "file:line: ..." form that Reader gives its faults.
        doc = toml::parse(text, file_name);
    } catch (const toml::parse_error& e) {
        error = shownText(file_name, std::string::npos) + ":" +
                std::to_string(e.source().begin.line) +
                ": syntax error: " + shownText(e.description(), 160);
        return std::nullopt;
    }

    DriverConfig config;
    config.source = file_name;
    // Faults inside this loop are recorded in r and leave it by break; the single test of
    // r.error() after it decides the result. A file without keys passes and gives a configuration
    // with no devices.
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
            // Index MaxDevices is the first device beyond the limit, so the fault points at the
            // 1001st table.
            r.fail(lineOf(*devices->get(MaxDevices)), "device",
                   "more than " + std::to_string(MaxDevices) + " devices");
            break;
        }
        // Keyed by the unsigned 16 bits, so that -2 in one table and 65534 in another count as the
        // same handle.
        std::map<uint16_t, int> handleLines;
        for (size_t i = 0; i < devices->size(); ++i) {
            const toml::table& t = *devices->get(i)->as_table();
            DeviceDraft draft;
            DeviceConfig& d = draft.config;
            d.line = lineOf(t);
            // The default is the table's position, set before reading so that a `handle` key
            // replaces it. MaxDevices keeps i + 1 well inside int16_t.
            d.handle = static_cast<int16_t>(i + 1);
            // This leaves the inner loop alone. The outer one may go on to another key, but the
            // reader keeps the first fault.
            if (!readDevice(r, t, draft)) break;
            bool hasHandle = draft.has_handle;
            uint16_t h = static_cast<uint16_t>(d.handle);
            // Defaults take part in the test as well: if the first table says handle = 3 and the
            // third gives none, the third is refused with "default handle 3 is already the handle
            // of the device at line ...".
            if (auto seen = handleLines.find(h); seen != handleLines.end()) {
                // Points at the `handle` key when there is one, else at the start of the table.
                int line = hasHandle ? lineOf(*t.get("handle")) : d.line;
                r.fail(line, "device.handle",
                       std::string(hasHandle ? "" : "default ") + "handle " + std::to_string(h) +
                           " is already the handle of the device at line " +
                           std::to_string(seen->second));
                break;
            }
            handleLines[h] = d.line;
            // d refers into draft, so it is moved out last, after its handle and line have been
            // used.
            config.devices.push_back(std::move(d));
        }
    }
    // One fault refuses the whole file; devices read before it are dropped with config.
    if (!r.error().empty()) {
        error = r.error();
        return std::nullopt;
    }
    return config;
}

// Gives what a table naming just the backend would yield as the first device of a file, apart from
// the line number. deviceTable uses it as the base for deciding which keys to write, so a default
// changed here or in takeBackendDefaults also changes the written text.
DeviceConfig deviceOf(const BackendSettings& backend) {
    DeviceConfig d;
    d.handle = 1;
    d.backend = backend;
    takeBackendDefaults(d, false, false);
    return d;
}

std::string deviceFileText(const std::vector<DeviceConfig>& devices) {
    toml::array tables;
    // The array of tables under "device" is the form that parseConfig expects, so the text can be
    // read back by it.
    for (const DeviceConfig& d : devices) tables.push_back(deviceTable(d));
    toml::table file;
    file.insert("device", std::move(tables));
    std::ostringstream out;
    out << file << "\n";
    return out.str();
}

DriverConfig defaultConfig() {
    std::string error;
    // The built-in set goes through the same parser as a user's file, so it gets the same checks
    // and the same defaults from its backends.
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
std::optional<DriverConfig> deviceFileOf(const host::Environment& environment, std::string& error) {
    const std::filesystem::path& path = environment.device_file;
    std::error_code ec;
    // A missing file is a fault only when the environment named it; at a path that was not named
    // it selects the built-in set. The form of exists that takes ec reports trouble through it
    // instead of throwing.
    if (!environment.device_file_named && !std::filesystem::exists(path, ec))
        return defaultConfig();
    if (environment.device_file_named && !std::filesystem::exists(path, ec)) {
        error = shownText(path.string(), std::string::npos) + ": no such file";
        return std::nullopt;
    }
    // Only a regular file: a FIFO would wait for a writer, a device might never end.
    if (!std::filesystem::is_regular_file(path, ec)) {
        error =
            shownText(path.string(), std::string::npos) + ": cannot be read: not a regular file";
        return std::nullopt;
    }
    std::string why;
    const std::optional<std::string> text = readBoundedFile(path, MaxDeviceFileBytes, why);
    if (!text) {
        error = shownText(path.string(), std::string::npos) + ": " + why;
        return std::nullopt;
    }
    // A fault in the text needs no handling here: parseConfig has set error and its empty result
    // is passed on.
    return parseConfig(*text, path.string(), error);
}

}  // namespace

bool overrideOutput(DriverConfig& config, std::string_view value, std::string& error) {
    // An empty value means no override, so the outputs from the device file stand.
    if (value.empty()) return true;
    std::string why;
    const std::optional<OutputChoice> choice = parseOutputChoice(value, why);
    if (!choice) {
        error = "SKQ_OUTPUT: " + why;
        return false;
    }
    // Reached only with a valid choice, so a refused value leaves the configuration untouched.
    // renderSettings gives null for a backend that does not render, and those devices are passed
    // over.
    for (DeviceConfig& d : config.devices)
        if (RenderSettings* render = renderSettings(d.backend)) render->output = *choice;
    return true;
}

bool audioToStandardOutput(const DriverConfig& config) {
    // One such device is enough. InstallDriver asks this of the finished configuration, after
    // SKQ_OUTPUT has been applied, since the override can change the answer.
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
    // Applied on top of the file, so a value in the environment wins over the output of each
    // rendering device.
    if (!overrideOutput(*config, environment.output, error)) return std::nullopt;
    for (DeviceConfig& d : config->devices) {
        // get_if gives null unless the device has that backend. The three tests are independent
        // and not an else chain, so a device that matches a backend and also has render settings
        // receives both sets of values.
        if (auto* synth = std::get_if<SynthSettings>(&d.backend))
            synth->soundfont_variable = environment.soundfont.string();
        if (auto* jack = std::get_if<JackSettings>(&d.backend))
            jack->default_server = environment.jack_server;
        if (RenderSettings* render = renderSettings(d.backend)) {
            render->live_log = environment.live_log.string();
            render->pulse_sink = environment.pulse_sink;
            render->jack_server = environment.jack_server;
        }
    }
    placeFromEnvironment(*config, environment);
    return config;
}

std::optional<DriverConfig> configFromEnvironment(std::string& error) {
    // Reads the environment at the time of the call; a caller that already holds one should pass
    // it, so that all its settings come from the same reading.
    return configFromEnvironment(host::readEnvironment(), error);
}

}  // namespace skq::config
