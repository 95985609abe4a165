// The MIDI backends by name. One table: makeBackend, backendNames and backendSettings all read
// it, and each entry names one alternative of BackendSettings.
#include <array>
#include <cstdio>
#include <mutex>
#include <set>
#include <type_traits>

#include "driver/capture_backend.h"
#include "driver/driver.h"
#include "driver/fm_backend.h"
#include "driver/port_backend.h"
#include "driver/synth_backend.h"
#include "machine/machine.h"

namespace skq::driver {

namespace {

// A MIDI sink that drops what it gets: the backend that needs nothing.
class NullBackend : public MidiBackend {
  public:
    bool open(std::string&) override { return true; }
    void close() override {}
    void message(std::span<const uint8_t>, uint64_t) override {}
};

std::unique_ptr<MidiBackend> makeNull(Machine&, const NullSettings&, std::string&) {
    return std::make_unique<NullBackend>();
}

// On a virtual clock the backend gets the settings alone; on any other clock it also gets a
// function that reads the host's time. That function holds the machine by reference, so the
// machine must outlive the backend.
std::unique_ptr<MidiBackend> makeCapture(Machine& m, const CaptureSettings& s, std::string&) {
    if (m.config().clock == ClockKind::Virtual) return std::make_unique<CaptureBackend>(s);
    return std::make_unique<CaptureBackend>(s, [&m] { return m.hostNow(); });
}

std::unique_ptr<MidiBackend> makePort(Machine&, const PortSettings& s, std::string& error) {
    return makePortBackend(s, error);
}

// The index of Settings among the alternatives of BackendSettings.
template <class Settings, size_t I = 0>
constexpr size_t alternativeOf() {
    if constexpr (std::is_same_v<Settings, std::variant_alternative_t<I, BackendSettings>>)
        return I;
    else
        return alternativeOf<Settings, I + 1>();
}

// One row of the table. The function pointers hide the settings type, so rows for different
// backends fit in one array; alternative is what ties a row to the variant index of its settings.
struct BackendEntry {
    const char* name;
    size_t alternative;
    BackendSettings (*pick)(const EveryBackendSettings& every);
    std::unique_ptr<MidiBackend> (*make)(Machine& machine, const BackendSettings& settings,
                                         std::string& error);
};

// Make is a template argument, not a parameter, so the lambdas below capture nothing and convert
// to plain function pointers.
template <class Settings,
          std::unique_ptr<MidiBackend> (*Make)(Machine&, const Settings&, std::string&)>
constexpr BackendEntry entry(const char* name) {
    return {name, alternativeOf<Settings>(),
            [](const EveryBackendSettings& every) -> BackendSettings {
                return std::get<Settings>(every);
            },
            [](Machine& machine, const BackendSettings& settings, std::string& error) {
                // get_if gives null for another alternative and the result is dereferenced
                // unchecked, so call make only with settings whose index equals this row's
                // alternative, as makeBackend does.
                return Make(machine, *std::get_if<Settings>(&settings), error);
            }};
}

constexpr std::array<BackendEntry, 5> Backends = {{
    entry<NullSettings, makeNull>("null"),
    entry<CaptureSettings, makeCapture>("capture"),
    entry<SynthSettings, makeSynthBackend>("synth"),
    entry<PortSettings, makePort>("port"),
    entry<FmSettings, makeFmBackend>("fm"),
}};

// Every alternative of BackendSettings has exactly one entry.
constexpr bool eachAlternativeOnce() {
    for (size_t a = 0; a < std::variant_size_v<BackendSettings>; ++a) {
        int n = 0;
        // Counts the rows for alternative a: 0 means a settings type without a backend, 2 means
        // the same settings type listed twice. Either one stops the build through the
        // static_assert.
        for (const auto& b : Backends) n += b.alternative == a ? 1 : 0;
        if (n != 1) return false;
    }
    return Backends.size() == std::variant_size_v<BackendSettings>;
}
static_assert(eachAlternativeOnce());

}  // namespace

// The set and its mutex are shared by the whole process, so devices and machines on different
// threads can call this. Lines are compared as whole text: one that differs in a single character
// is printed as new.
void sayWhereSoundGoes(const std::string& line) {
    static std::mutex mutex;
    static std::set<std::string> said;
    std::lock_guard lock(mutex);
    if (said.insert(line).second) std::fprintf(stderr, "%s\n", line.c_str());
}

std::unique_ptr<MidiBackend> makeBackend(Machine& machine, const BackendSettings& settings,
                                         std::string& error) {
    for (const auto& b : Backends)
        if (b.alternative == settings.index()) return b.make(machine, settings, error);
    error = "no MIDI backend for these settings";
    return nullptr;
}

std::vector<std::string> backendNames() {
    std::vector<std::string> names;
    for (const auto& b : Backends) names.push_back(b.name);
    return names;
}

// Copies out the one struct that belongs to the named backend. The match is exact, case included,
// and an unknown name gives nullopt.
std::optional<BackendSettings> backendSettings(const std::string& name,
                                               const EveryBackendSettings& every) {
    for (const auto& b : Backends)
        if (name == b.name) return b.pick(every);
    return std::nullopt;
}

}  // namespace skq::driver
