// A backend's keys in a device's table: each a name with its reader and its writer. The device
// file reader hands a reader each value through KeyValue (over TOML, in config/), and writes
// what a writer gives back; so a backend names its keys and their ranges, and nothing here
// knows the file's syntax.
#pragma once
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace skq::devices {

// One value of a device's table as a key's reader takes it. Each call reads the value as the
// kind asked for; false once the value has been reported as wrong (the reader names the file,
// the line and the key, with why).
class KeyValue {
  public:
    virtual ~KeyValue() = default;
    [[nodiscard]] virtual bool string(std::string& out) = 0;
    // An integer from lo to hi.
    [[nodiscard]] virtual bool integer(int64_t lo, int64_t hi, int64_t& out) = 0;
    // A number from lo to hi: a float, or an integer taken as one.
    [[nodiscard]] virtual bool number(double lo, double hi, double& out) = 0;
    // The value read, refused for why; always false.
    [[nodiscard]] virtual bool refuse(const std::string& why) = 0;
};

// A key's value as its writer gives it.
using KeyText = std::variant<std::string, int64_t, double>;

// One key of the settings S.
template <class S>
struct SettingKey {
    std::string_view name;
    std::function<bool(KeyValue& value, S& settings)> read;
    std::function<KeyText(const S& settings)> write;
};
template <class S>
using SettingKeys = std::vector<SettingKey<S>>;

// The key sets given, one after another.
template <class S>
SettingKeys<S> joinKeys(std::initializer_list<SettingKeys<S>> sets) {
    SettingKeys<S> all;
    for (const auto& set : sets) all.insert(all.end(), set.begin(), set.end());
    return all;
}

// A text kept in field, as it comes.
template <class S, class Field>
SettingKey<S> textKey(std::string_view name, Field field) {
    return {name, [=](KeyValue& v, S& s) { return v.string(std::invoke(field, s)); },
            [=](const S& s) { return KeyText(std::invoke(field, s)); }};
}

// An integer from lo to hi kept in field.
template <class S, class Field>
SettingKey<S> integerKey(std::string_view name, Field field, int64_t lo, int64_t hi) {
    return {name,
            [=](KeyValue& v, S& s) {
                int64_t n = 0;
                if (!v.integer(lo, hi, n)) return false;
                auto& out = std::invoke(field, s);
                out = static_cast<std::remove_reference_t<decltype(out)>>(n);
                return true;
            },
            [=](const S& s) { return KeyText(int64_t(std::invoke(field, s))); }};
}

// A number from lo to hi kept in field.
template <class S, class Field>
SettingKey<S> numberKey(std::string_view name, Field field, double lo, double hi) {
    return {name, [=](KeyValue& v, S& s) { return v.number(lo, hi, std::invoke(field, s)); },
            [=](const S& s) { return KeyText(double(std::invoke(field, s))); }};
}

}  // namespace skq::devices
